// How the program behaves as a desktop program: the reason a port did not open goes to stderr beside the
// box, and beeps stay quiet on stderr where no sound can play.
#include "WindowFixture.h"
#include "app/SystemFeedback.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

using namespace quorvix::testsupport;
using quorvix::app::SoundOutputs;

Q_DECLARE_METATYPE(SoundOutputs)

class TestDesktopIntegration : public QObject {
    Q_OBJECT

private slots:
    void openFailureReasonGoesToStderrBesideTheBox();
    void soundOutputPresent_data();
    void soundOutputPresent();
    void beepsPrintNothingWhereNoSoundCanPlay();
};

void TestDesktopIntegration::openFailureReasonGoesToStderrBesideTheBox() {
    // The fixture gets no backend and one listed port name. The failure reason hook, box hook and
    // expected warning must all be in place before create(), because the port is tried during that
    // call.
    WindowFixture fix(nullptr, {QStringLiteral("ttyUSB3")});
    QStringList asked;
    // Each call leaves a name in asked, so the list shows both which port was asked about and that
    // it was asked about once.
    fix.environment.openFailureReason = [&asked](const QString& name) {
        asked << name;
        return QStringLiteral(
            "/dev/ttyUSB3 is in use by minicom (pid 4242): close that program, or pick another "
            "port.");
    };
    // The reason is written before the box: an operator reads both together.
    fix.feedback.setBoxHook([&asked](const FeedbackEvent&) { QCOMPARE(asked.size(), 1); });
    // The whole text must match, and the test fails if this warning never arrives. It has to be
    // registered before the warning is printed.
    QTest::ignoreMessage(QtWarningMsg,
                         "Cannot open serial port ttyUSB3: /dev/ttyUSB3 is in use by minicom (pid "
                         "4242): close that program, or pick another port.");
    fix.create();
    QCOMPARE(asked, QStringList{QStringLiteral("ttyUSB3")});
    QCOMPARE(fix.feedback.sequence(),
             QStringList({QStringLiteral("beep error"),
                          QStringLiteral("application box [Err] open serial port error!!")}));
}

void TestDesktopIntegration::soundOutputPresent_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("socket");
    QTest::addColumn<QByteArray>("cards");
    QTest::addColumn<bool>("present");
    QTest::newRow("nothing: no server, no ALSA") << QString() << false << QByteArray() << false;
    // A card list that exists but names no card counts as no sound, so finding the file is not
    // enough.
    QTest::newRow("ALSA without a card")
        << QString() << false << QByteArray("--- no soundcards ---\n") << false;
    QTest::newRow("ALSA with a card")
        << QString() << false
        << QByteArray(
               " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n                      HDA Intel PCH at "
               "0xf7f10000 irq 33\n")
        << true;
    QTest::newRow("a sound server's socket, no card") << QString() << true << QByteArray() << true;
    QTest::newRow("a sound server named in the environment")
        << QStringLiteral("tcp:host") << false << QByteArray() << true;
}

// Both the socket path and the card list point into a fresh temporary directory, so the sound
// setup of the machine running the test has no influence on the result.
void TestDesktopIntegration::soundOutputPresent() {
    QFETCH(const QString, server);
    QFETCH(const bool, socket);
    QFETCH(const QByteArray, cards);
    QFETCH(const bool, present);
    QTemporaryDir dir;
    SoundOutputs outputs;
    outputs.pulseServer = server;
    outputs.serverSockets << dir.filePath(QStringLiteral("pulse/native"));
    // A plain file stands in for the socket. Its directory is made first because QFile::open does
    // not create missing directories.
    if (socket) {
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("pulse")));
        QFile file(outputs.serverSockets.first());
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    outputs.alsaCardsFile = dir.filePath(QStringLiteral("cards"));
    // With empty cards the file is not created at all, so the "no ALSA" rows test a missing file,
    // not an empty one. Leaving the block closes the file, which flushes its text before it is
    // read below.
    if (!cards.isEmpty()) {
        QFile file(outputs.alsaCardsFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(cards);
    }
    QCOMPARE(quorvix::app::soundOutputPresent(outputs), present);
}

// On this machine as it is: whatever it offers, beeping writes nothing on stderr (a machine without a
// sound card used to get a screen of ALSA errors).
void TestDesktopIntegration::beepsPrintNothingWhereNoSoundCanPlay() {
    QTemporaryDir dir;
    const QString capture = dir.filePath(QStringLiteral("stderr"));
    // Descriptor 2 itself is redirected, which also catches libraries that write to stderr without
    // going through Qt. The duplicate kept here is what restores it afterwards.
    const int saved = ::dup(STDERR_FILENO);
    QVERIFY(saved >= 0);
    // Text still buffered in stderr is flushed before the switch, so that it does not land in the
    // capture.
    const int file = ::open(QFile::encodeName(capture).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    QVERIFY(file >= 0);
    ::fflush(stderr);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    {
        // The inner scope destroys the feedback object while stderr is still redirected, so
        // anything its destructor prints is captured too.
        quorvix::app::SystemFeedback feedback;
        for (int i = 0; i < 3; ++i) {
            feedback.beep(quorvix::app::Beep::Error);
            feedback.beep(quorvix::app::Beep::Warning);
        }
    }
    ::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    QFile written(capture);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    // ALSA text is refused on every machine. Complete silence is demanded only where no sound
    // output is present.
    QVERIFY2(!text.contains("ALSA"), text.constData());
    if (!quorvix::app::soundOutputPresent(quorvix::app::systemSoundOutputs()))
        QVERIFY2(text.isEmpty(), text.constData());
}

QTEST_MAIN(TestDesktopIntegration)
#include "tst_desktopintegration.moc"
