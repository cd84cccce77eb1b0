// Picks in the port list with the real serial back end, on pseudo-terminals served by quorvix-sim.
#include "SimProcess.h"
#include "WindowFixture.h"
#include "app/PortHandle.h"
#include "serial/QtSerialBackend.h"

#include <QComboBox>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace quorvix::testsupport;

namespace {

void pick(TForm1& form, const QString& name) {
    auto* list = control<QComboBox>(form, "SetupBox");
    const int index = list->findText(name);
    list->setCurrentIndex(index);
    emit list->activated(index);
}

} // namespace

class TestRealPorts : public QObject {
    Q_OBJECT

private slots:
    void heldPortIsRefusedAndAFreeOneOpens();
    void lineIs115200WithOneStopBit();
};

void TestRealPorts::heldPortIsRefusedAndAFreeOneOpens() {
    SimProcess free;
    SimProcess held;
    QVERIFY2(free.start(), qPrintable(free.errorString()));
    QVERIFY2(held.start(), qPrintable(held.errorString()));

    // Another program holds the second terminal.
    QProcess holder;
    holder.start(QStringLiteral("flock"), {held.ptyPath(), QStringLiteral("sleep"), QStringLiteral("60")});
    QVERIFY(holder.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QProcess probe;
            probe.start(QStringLiteral("flock"), {"-n", held.ptyPath(), "true"});
            probe.waitForFinished(5000);
            return probe.exitCode() != 0;
        }(),
        10000);

    quorvix::serial::QtSerialBackend backend;
    WindowFixture fix(&backend);
    fix.environment.extraPorts = {free.ptyPath(), held.ptyPath()};
    // The free terminal is the saved port, whichever of the two sorts first.
    fix.writeSettings("[\xBB\xF9\xB1\xBE\xB2\xCE\xCA\xFD]\r\nSetupBox=" + free.ptyPath().toLocal8Bit() +
                      "\r\n");
    TForm1& form = fix.create();
    QVERIFY(PortIsOpen());
    const QString freeOpened = free.ptyPath() + QStringLiteral(" Opened");
    QCOMPARE(form.PanelText(0), freeOpened);
    QTRY_COMPARE_WITH_TIMEOUT(form.PanelText(2), QStringLiteral("Found device!"), 10000);

    fix.feedback.clear();
    pick(form, held.ptyPath());
    QCOMPARE(fix.feedback.sequence(),
             QStringList({"beep error", "application box [Err] open serial port error!!"}));
    QVERIFY(!PortIsOpen());
    QCOMPARE(form.PanelText(0), QStringLiteral(" "));
    QVERIFY(!form.Timer2->isActive());

    // A later pick of the free port opens it again and the probe runs: the module is found anew. Picking
    // the port that is open works too, since every pick closes first.
    fix.feedback.clear();
    pick(form, free.ptyPath());
    pick(form, free.ptyPath());
    QVERIFY(fix.feedback.events().empty());
    QVERIFY(PortIsOpen());
    QCOMPARE(form.PanelText(0), freeOpened);
    QVERIFY(form.Timer2->isActive());
    const qsizetype probesBefore = free.logLines(QStringLiteral("probe")).size();
    QTRY_VERIFY_WITH_TIMEOUT(free.logLines(QStringLiteral("probe")).size() > probesBefore + 5, 10000);

    holder.kill();
    holder.waitForFinished();
}

// The terminal is set to another speed and two stop bits first, then the window opens it. A
// pseudo-terminal always has 8 data bits and no parity, whatever it is told, so those two are checked as
// they come back but cannot be seen to change. The settings are read on the terminal's other side, which
// reports the same line.
void TestRealPorts::lineIs115200WithOneStopBit() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    const auto closeMaster = qScopeGuard([master] { ::close(master); });
    QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
    const QString path = QString::fromLocal8Bit(ptsname(master));
    {
        const int line = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
        QVERIFY(line >= 0);
        termios other{};
        QVERIFY(tcgetattr(line, &other) == 0);
        QVERIFY(cfsetispeed(&other, B9600) == 0 && cfsetospeed(&other, B9600) == 0);
        other.c_cflag |= CSTOPB;
        QVERIFY(tcsetattr(line, TCSANOW, &other) == 0);
        ::close(line);
    }
    termios before{};
    QVERIFY(tcgetattr(master, &before) == 0);
    QCOMPARE(cfgetospeed(&before), speed_t(B9600));
    QVERIFY(before.c_cflag & CSTOPB);

    quorvix::serial::QtSerialBackend backend;
    WindowFixture fix(&backend);
    fix.environment.extraPorts = {path};
    TForm1& form = fix.create();
    QVERIFY(PortIsOpen());
    QVERIFY(fix.feedback.events().empty());
    QCOMPARE(form.PanelText(0), path + QStringLiteral(" Opened"));

    termios after{};
    QVERIFY(tcgetattr(master, &after) == 0);
    QCOMPARE(cfgetospeed(&after), speed_t(B115200));
    QCOMPARE(cfgetispeed(&after), speed_t(B115200));
    QCOMPARE(after.c_cflag & CSIZE, tcflag_t(CS8));
    QCOMPARE(after.c_cflag & PARENB, tcflag_t(0));
    QCOMPARE(after.c_cflag & CSTOPB, tcflag_t(0));
    fix.reset();
}

QTEST_MAIN(TestRealPorts)
#include "tst_realports.moc"
