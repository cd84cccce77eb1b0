// The real program as a process: the single-instance guard, and a start that fails while the main
// window is built. The program is given a pseudo-terminal with --extra-port (it sorts before the
// machine's own ttyS* ports, so it is the one chosen) and runs from a scratch folder of its own, where its
// settings file and its runtime directory live.
#include "tests/support/ProgramProcess.h"
#include "tests/support/VirtualDisplay.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using quorvix::testsupport::ProgramCopy;
using quorvix::testsupport::PseudoTerminal;
using quorvix::testsupport::VirtualDisplay;

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void secondStartEndsAtOnce();
    void badSettingsShowOneBoxAndEndWithZero();
    void portListIsOneWalkOfTheSystemsDevices();
    void helpAndVersionNeedNoDisplay_data();
    void helpAndVersionNeedNoDisplay();
};

void TestStartup::secondStartEndsAtOnce() {
    PseudoTerminal pty;
    QVERIFY(!pty.path().isEmpty());
    ProgramCopy copy;
    auto first = copy.start(pty.path());
    QVERIFY(first->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(copy.nameHeld(), 60000);

    auto second = copy.start(pty.path());
    QVERIFY(second->waitForFinished(60000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QVERIFY(second->readAllStandardOutput().isEmpty());
    QCOMPARE(first->state(), QProcess::Running);

    // A killed instance leaves no claim behind: the next start runs as the first instance.
    ::kill(static_cast<pid_t>(first->processId()), SIGKILL);
    QVERIFY(first->waitForFinished(10000));
    QVERIFY(!copy.nameHeld());
    auto third = copy.start(pty.path());
    QVERIFY(third->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(copy.nameHeld(), 60000);
    QCOMPARE(third->state(), QProcess::Running);
    third->kill();
    third->waitForFinished(10000);
}

void TestStartup::badSettingsShowOneBoxAndEndWithZero() {
    VirtualDisplay display;
    if (display.name().isEmpty())
        QSKIP("no Xvfb to show the box on");
    PseudoTerminal pty;
    ProgramCopy copy;
    QFile settings(QDir(copy.folder()).filePath(QStringLiteral("netsetup.ini")));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("[\xBB\xF9\xB1\xBE\xB2\xCE\xCA\xFD]\r\nPowAmp=\r\n");
    settings.close();

    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), display.name());
    auto process = copy.start(pty.path(), env);
    QVERIFY(process->waitForStarted());
    QStringList boxes;
    QElapsedTimer waited;
    waited.start();
    while ((boxes = display.windows(QStringLiteral("Quorvix"))).isEmpty() && waited.elapsed() < 60000 &&
           process->state() == QProcess::Running)
        QTest::qWait(50);
    QVERIFY2(!boxes.isEmpty(),
             qPrintable(QStringLiteral("no box; program %1, its output: %2")
                            .arg(process->state() == QProcess::Running ? "running" : "ended")
                            .arg(QString::fromLocal8Bit(process->readAllStandardError()))));
    QCOMPARE(boxes.size(), 1);
    QVERIFY(display.windows(QStringLiteral("Orvane Tools for ADF702x series")).isEmpty());
    display.pressReturn(boxes.first());
    QVERIFY(process->waitForFinished(60000));
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 0);
}

// The start walks the system's tty devices once (udev and the sysfs fallback both read /sys/class/tty)
// for the port list's names and all its tooltips, and opens no port but the one it chose. Seen from the
// outside with strace, so that it counts for the program as it is put together.
void TestStartup::portListIsOneWalkOfTheSystemsDevices() {
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
        QSKIP("no strace to watch the program with");
    PseudoTerminal pty;
    ProgramCopy copy;
    QTemporaryDir scratch;
    const QString trace = scratch.filePath(QStringLiteral("trace"));
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), copy.runtimeFolder());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), copy.configFolder());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("strace"),
                  {"-f", "-e", "trace=openat,open", "-o", trace, QDir(copy.folder()).filePath("quorvix"),
                   "--extra-port", pty.path()});
    QVERIFY(process.waitForStarted(60000));

    // The chosen port is opened after the list is built: by then every walk of the start is in the trace.
    const QRegularExpression portOpened(
        QStringLiteral("^(\\d+) +open(at)?\\(.*\"%1\", O_RDWR").arg(QRegularExpression::escape(pty.path())),
        QRegularExpression::MultilineOption);
    QString lines;
    QRegularExpressionMatch opened;
    QElapsedTimer waited;
    waited.start();
    while (!(opened = portOpened.match(lines)).hasMatch() && waited.elapsed() < 60000 &&
           process.state() == QProcess::Running) {
        QTest::qWait(50);
        QFile file(trace);
        if (file.open(QIODevice::ReadOnly))
            lines = QString::fromLocal8Bit(file.readAll());
    }
    if (process.state() != QProcess::Running && !opened.hasMatch() && lines.contains("PTRACE"))
        QSKIP("strace may not trace here");
    QVERIFY2(opened.hasMatch(), qPrintable(QString::fromLocal8Bit(process.readAllStandardError())));
    ::kill(static_cast<pid_t>(opened.captured(1).toLongLong()), SIGTERM);
    QVERIFY(process.waitForFinished(60000));

    QFile file(trace);
    QVERIFY(file.open(QIODevice::ReadOnly));
    lines = QString::fromLocal8Bit(file.readAll());
    const QRegularExpression walk(QStringLiteral("open(at)?\\(.*\"/sys/class/tty/?\", [^)]*O_DIRECTORY"));
    QCOMPARE(lines.count(walk), 1);
    // No device of the system's list is opened, only the chosen pseudo-terminal.
    const QRegularExpression device(QStringLiteral("open(at)?\\(.*\"(/dev/tty[^\"]*)\", [^)]*O_RDWR"));
    for (auto it = device.globalMatch(lines); it.hasNext();)
        QFAIL(qPrintable(QStringLiteral("the start opened %1").arg(it.next().captured(2))));
}

void TestStartup::helpAndVersionNeedNoDisplay_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("output");
    const QStringList help{"Usage: quorvix [options]\n", "\n  -h, --help ", "\n  -v, --version ",
                           "\n  --extra-port <path> ", "\n  --log <file> "};
    const QStringList version{QStringLiteral("quorvix " QUORVIX_VERSION "\n")};
    QTest::newRow("--help") << QStringList{"--help"} << help;
    QTest::newRow("-h after other options") << QStringList{"--extra-port", "/dev/pts/9", "-h"} << help;
    QTest::newRow("--version") << QStringList{"--version"} << version;
    QTest::newRow("-v after a toolkit option") << QStringList{"-platform", "xcb", "-v"} << version;
}

// Printed on stdout, exit 0, with no display at all: no DISPLAY, no WAYLAND_DISPLAY, no platform chosen.
void TestStartup::helpAndVersionNeedNoDisplay() {
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, output);
    ProgramCopy copy;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), copy.runtimeFolder());
    process.setProcessEnvironment(env);
    process.start(QDir(copy.folder()).filePath(QStringLiteral("quorvix")), arguments);
    QVERIFY(process.waitForFinished(60000));
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
             qPrintable(QStringLiteral("exit %1; stderr: %2").arg(process.exitCode()).arg(errors)));
    QVERIFY2(errors.isEmpty(), qPrintable(errors));
    if (output.size() == 1)
        QCOMPARE(out, output.constFirst());
    for (const QString& part : output)
        QVERIFY2(out.contains(part), qPrintable(out));
    QVERIFY(out.startsWith(output.constFirst()));
    // It ran as no instance: the settings file is not written, the instance name not held.
    QCOMPARE(QDir(copy.folder()).entryList(QDir::Files), QStringList{"quorvix"});
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
