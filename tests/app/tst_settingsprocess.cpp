// The settings file of the real program as a process: saved when the session ends by a signal, also when
// the save fails then; and kept in the user's configuration folder when the program's folder is
// read-only, as after an install.
//
// A read-only folder needs a user that the folder refuses: the tests run as root, whom permissions do not
// stop, so the program runs as the unprivileged uid 65534 (nobody) in those tests. That is the case the
// behaviour is for (an installed copy run by an ordinary user), it needs no mount rights, and it works on
// any filesystem.
#include "tests/support/ProgramProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <sys/stat.h>

using quorvix::testsupport::ProgramCopy;
using quorvix::testsupport::PseudoTerminal;

namespace {

constexpr uid_t kOrdinaryUser = 65534;
const QByteArray kSection = QByteArray("[\xBB\xF9\xB1\xBE\xB2\xCE\xCA\xFD]");

QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System);
}

// How a run ended.
struct Ending {
    bool finished = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int code = -1;
    QString errors; // its stderr

    // Ended by itself with exit code 0.
    bool cleanly() const { return finished && status == QProcess::NormalExit && code == 0; }
    QByteArray describe() const {
        return QStringLiteral("finished %1, %2, code %3; stderr: %4")
            .arg(finished)
            .arg(status == QProcess::NormalExit ? "normal exit" : "ended by a signal")
            .arg(code)
            .arg(errors)
            .toLocal8Bit();
    }
};

// Starts the program on port, waits until it runs as the first instance, sends it signalNumber and waits
// for it to end.
Ending runUntilSignal(const ProgramCopy& copy, const QString& port, int signalNumber) {
    const auto process = copy.start(port);
    Ending ending;
    if (!process->waitForStarted(60000))
        return ending;
    for (int i = 0; i < 1200 && !copy.nameHeld() && process->state() == QProcess::Running; ++i)
        QTest::qWait(50);
    if (process->state() == QProcess::Running)
        ::kill(static_cast<pid_t>(process->processId()), signalNumber);
    ending.finished = process->waitForFinished(60000);
    if (!ending.finished) {
        process->kill();
        process->waitForFinished(10000);
    }
    ending.status = process->exitStatus();
    ending.code = process->exitCode();
    ending.errors = QString::fromLocal8Bit(process->readAllStandardError());
    return ending;
}

} // namespace

class TestSettingsProcess : public QObject {
    Q_OBJECT

private slots:
    void terminationSignalSaves_data();
    void terminationSignalSaves();
    void sessionEndsEvenWhenTheSaveFails_data();
    void sessionEndsEvenWhenTheSaveFails();
    void readOnlyProgramFolderUsesTheUsersFolder_data();
    void readOnlyProgramFolderUsesTheUsersFolder();
    void writableProgramFolderKeepsTheFileBeside();
};

void TestSettingsProcess::terminationSignalSaves_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// The file names another port than the one the program opens, so the close has a changed value to save.
void TestSettingsProcess::terminationSignalSaves() {
    QFETCH(int, signalNumber);
    PseudoTerminal pty;
    QVERIFY(!pty.path().isEmpty());
    ProgramCopy copy;
    QVERIFY(writeBytes(copy.settingsPath(), kSection + "\r\nSetupBox=COM7\r\nNetID=4711\r\n"));

    const Ending ending = runUntilSignal(copy, pty.path(), signalNumber);
    QVERIFY2(ending.cleanly(), ending.describe());
    const QByteArray saved = readBytes(copy.settingsPath());
    QVERIFY2(saved.contains("\r\nSetupBox=" + pty.path().toLocal8Bit() + "\r\n"), saved.constData());
    QVERIFY(saved.contains("\r\nNetID=4711\r\n"));
    QVERIFY(saved.contains("\r\nSeriesParity=0\r\n"));
    QCOMPARE(entries(copy.folder()), (QStringList{"netsetup.ini", "quorvix"}));
    QVERIFY(!QFileInfo::exists(copy.configFolder() + "/quorvix"));
}

void TestSettingsProcess::sessionEndsEvenWhenTheSaveFails_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a read-only file") << "read-only"
                                      << "the file is read-only";
    QTest::newRow("a file size limit") << "limit" << qt_error_string(EFBIG);
}

// The session is ending, so the program ends with 0 all the same; the reason is on stderr and the old
// file keeps every byte.
void TestSettingsProcess::sessionEndsEvenWhenTheSaveFails() {
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    PseudoTerminal pty;
    ProgramCopy copy;
    const QByteArray original = kSection + "\r\nSetupBox=COM7\r\n";
    QVERIFY(writeBytes(copy.settingsPath(), original));
    if (kind == "read-only")
        QVERIFY(QFile::setPermissions(copy.settingsPath(),
                                      QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    else
        copy.limitFileSize(static_cast<rlim_t>(original.size()));

    const Ending ending = runUntilSignal(copy, pty.path(), SIGTERM);
    QVERIFY2(ending.cleanly(), ending.describe());
    const QString errors = ending.errors;
    QVERIFY2(errors.contains(QStringLiteral("quorvix: Unable to write to %1: ").arg(copy.settingsPath())) &&
                 errors.contains(reason),
             qPrintable(errors));
    QCOMPARE(readBytes(copy.settingsPath()), original);
    QCOMPARE(entries(copy.folder()), (QStringList{"netsetup.ini", "quorvix"}));
}

void TestSettingsProcess::readOnlyProgramFolderUsesTheUsersFolder_data() {
    QTest::addColumn<bool>("seeded");
    QTest::newRow("no file beside the program: the defaults") << false;
    QTest::newRow("a file beside the program seeds the user's") << true;
}

// An installed copy: the program's folder belongs to root and the program runs as an ordinary user.
// The first close saves into the user's folder; the next run loads from there.
void TestSettingsProcess::readOnlyProgramFolderUsesTheUsersFolder() {
    QFETCH(bool, seeded);
    ProgramCopy copy;
    QVERIFY(copy.runAs(kOrdinaryUser));
    const QByteArray seed = kSection + "\r\nSetupBox=COM7\r\nNetID=4711\r\nOperator=Li\r\n";
    if (seeded)
        QVERIFY(writeBytes(copy.settingsPath(), seed));
    QVERIFY(QFile::setPermissions(copy.folder(), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                     QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    PseudoTerminal first;
    QVERIFY(first.giveTo(kOrdinaryUser));

    Ending ending = runUntilSignal(copy, first.path(), SIGTERM);
    QVERIFY2(ending.cleanly(), ending.describe());
    QVERIFY2(!ending.errors.contains("Unable to write"), ending.describe());
    const QByteArray saved = readBytes(copy.userSettingsPath());
    QVERIFY2(saved.contains("\r\nSetupBox=" + first.path().toLocal8Bit() + "\r\n"), saved.constData());
    QVERIFY(saved.contains(seeded ? "\r\nNetID=4711\r\n" : "\r\nNetID=12345\r\n"));
    QCOMPARE(saved.contains("\r\nOperator=Li\r\n"), seeded);
    QVERIFY(saved.contains("\r\nFrqBox=470\r\n"));
    struct stat status {};
    QCOMPARE(::stat(QFile::encodeName(copy.userSettingsPath()).constData(), &status), 0);
    QCOMPARE(status.st_uid, kOrdinaryUser); // written by the ordinary user, not by root
    // The program's folder is as it was: the seed only read, nothing added.
    const QStringList programEntries =
        seeded ? QStringList{"netsetup.ini", "quorvix"} : QStringList{"quorvix"};
    QCOMPARE(entries(copy.folder()), programEntries);
    if (seeded)
        QCOMPARE(readBytes(copy.settingsPath()), seed);

    // The next run loads the user's file, not the seed: a value changed in it by hand comes back.
    QVERIFY(writeBytes(copy.userSettingsPath(),
                       QByteArray(saved).replace(seeded ? "NetID=4711" : "NetID=12345", "NetID=2468")));
    PseudoTerminal second;
    QVERIFY(second.giveTo(kOrdinaryUser));
    ending = runUntilSignal(copy, second.path(), SIGTERM);
    QVERIFY2(ending.cleanly(), ending.describe());
    const QByteArray again = readBytes(copy.userSettingsPath());
    QVERIFY2(again.contains("\r\nNetID=2468\r\n"), again.constData());
    QVERIFY(again.contains("\r\nSetupBox=" + second.path().toLocal8Bit() + "\r\n"));
    if (seeded)
        QCOMPARE(readBytes(copy.settingsPath()), seed);
}

// A folder the user may write to keeps the file beside the program, and nothing goes to the user's folder.
void TestSettingsProcess::writableProgramFolderKeepsTheFileBeside() {
    ProgramCopy copy;
    QVERIFY(copy.runAs(kOrdinaryUser));
    QCOMPARE(::chown(QFile::encodeName(copy.folder()).constData(), kOrdinaryUser, kOrdinaryUser), 0);
    PseudoTerminal pty;
    QVERIFY(pty.giveTo(kOrdinaryUser));

    const Ending ending = runUntilSignal(copy, pty.path(), SIGTERM);
    QVERIFY2(ending.cleanly(), ending.describe());
    QVERIFY(readBytes(copy.settingsPath()).contains("\r\nSetupBox=" + pty.path().toLocal8Bit() + "\r\n"));
    QCOMPARE(entries(copy.configFolder()), QStringList());
}

QTEST_GUILESS_MAIN(TestSettingsProcess)
#include "tst_settingsprocess.moc"
