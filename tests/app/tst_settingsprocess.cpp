// The settings file of the real program as a process: saved when the session ends by a signal, also when
// the save fails then; kept in the user's configuration folder when the program's folder is read-only, as
// after an install; and saved after each auto-written module, so that a kill does not lose the run's
// place.
//
// A read-only folder needs a user that the folder refuses: the tests run as root, whom permissions do not
// stop, so the program runs as the unprivileged uid 65534 (nobody) in those tests. That is the case the
// behaviour is for (an installed copy run by an ordinary user), it needs no mount rights, and it works on
// any filesystem.
#include "production/LogFormat.h"
#include "production/LogHistory.h"
#include "production/LogVerifier.h"
#include "production/LogWriter.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/SimProcess.h"
#include "tests/support/VirtualDisplay.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <sys/stat.h>

using quorvix::testsupport::ProgramCopy;
using quorvix::testsupport::PseudoTerminal;
using quorvix::testsupport::SimProcess;
using quorvix::testsupport::VirtualDisplay;

namespace {

constexpr uid_t kOrdinaryUser = 65534;
const QByteArray kSection = QByteArray("[\xBB\xF9\xB1\xBE\xB2\xCE\xCA\xFD]");
const QString kWindowTitle = QStringLiteral("Orvane Tools for ADF702x series");
// Where the two AUTO check boxes are in the window's area (Unit1.ui), a few pixels into their boxes.
constexpr int kAddOneX = 271 + 6;
constexpr int kAddOneY = 117 + 8;
constexpr int kAutoWriteX = 270 + 6;
constexpr int kAutoWriteY = 246 + 8;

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
Ending runUntilSignal(const ProgramCopy& copy, const QString& port, int signalNumber,
                      bool portChosen = false) {
    const auto process = copy.start(port);
    Ending ending;
    if (!process->waitForStarted(60000))
        return ending;
    // Up once it holds its name and, where the test looks at the port it saves, its port: the window has
    // then chosen that port (its name is taken before, and a signal then would save the choice it read).
    const auto holdsPort = [&] {
        const QString target = QFileInfo(port).canonicalFilePath();
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(process->processId()));
        for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot))
            if (QFileInfo(fds.filePath(fd)).symLinkTarget() == target)
                return true;
        return false;
    };
    for (int i = 0; i < 1200 && !(copy.nameHeld() && (!portChosen || holdsPort())) &&
                    process->state() == QProcess::Running;
         ++i)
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

// The index of the n'th (1-based) log line of the simulator that is a write, or -1.
qsizetype nthWrite(const QList<QJsonObject>& lines, int n) {
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].value(QStringLiteral("kind")).toString() == QLatin1String("write") && --n == 0)
            return i;
    }
    return -1;
}

// How many lines after index `after` are of kind or event name.
qsizetype countAfter(const QList<QJsonObject>& lines, qsizetype after, const QString& name) {
    qsizetype count = 0;
    for (qsizetype i = after + 1; i < lines.size(); ++i) {
        if (lines[i].value(QStringLiteral("kind")).toString() == name ||
            lines[i].value(QStringLiteral("event")).toString() == name)
            ++count;
    }
    return count;
}

// The main window of the program on display, once it is shown; empty when it did not come up.
QString mainWindow(const VirtualDisplay& display, QProcess& process) {
    process.waitForStarted(60000);
    for (int i = 0; i < 1200 && process.state() == QProcess::Running; ++i) {
        const QStringList found = display.windows(kWindowTitle);
        if (!found.isEmpty())
            return found.constFirst();
        QTest::qWait(50);
    }
    return {};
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
    void killAfterAutoWritesKeepsTheRunsPlace();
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

    const Ending ending = runUntilSignal(copy, pty.path(), signalNumber, true);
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

    Ending ending = runUntilSignal(copy, first.path(), SIGTERM, true);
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
    ending = runUntilSignal(copy, second.path(), SIGTERM, true);
    QVERIFY2(ending.cleanly(), ending.describe());
    const QByteArray again = readBytes(copy.userSettingsPath());
    QVERIFY2(again.contains("\r\nNetID=2468\r\n"), again.constData());
    QVERIFY2(again.contains("\r\nSetupBox=" + second.path().toLocal8Bit() + "\r\n"),
             qPrintable(QString::fromUtf8(again) + ending.describe()));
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

    const Ending ending = runUntilSignal(copy, pty.path(), SIGTERM, true);
    QVERIFY2(ending.cleanly(), ending.describe());
    QVERIFY(readBytes(copy.settingsPath()).contains("\r\nSetupBox=" + pty.path().toLocal8Bit() + "\r\n"));
    QCOMPARE(entries(copy.configFolder()), QStringList());
}

// AUTO Write Mode with AUTO ADD1 against three modules attached one after another; the window is killed
// (SIGKILL: no close, no save) once the third is written. The settings file already holds the NODE ID after
// the third, so the next start writes that one; and the production log holds each module's unit-start
// before its unit record.
void TestSettingsProcess::killAfterAutoWritesKeepsTheRunsPlace() {
    VirtualDisplay display;
    if (display.name().isEmpty())
        QSKIP("no Xvfb to show the window on");
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), display.name());
    ProgramCopy copy;
    QTemporaryDir scratch;
    const QString log = scratch.filePath(QStringLiteral("production.jsonl"));
    QVERIFY(writeBytes(copy.settingsPath(), kSection + "\r\nNodeID=00000000A001\r\n"));

    SimProcess sim;
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    auto process = copy.start(sim.ptyPath(), env, {QStringLiteral("--log"), log});
    const QString window = mainWindow(display, *process);
    QVERIFY2(!window.isEmpty(), process->readAllStandardError().constData());
    display.click(window, kAddOneX, kAddOneY);
    display.click(window, kAutoWriteX, kAutoWriteY);

    for (int module = 1; module <= 3; ++module) {
        QTRY_VERIFY2_WITH_TIMEOUT(nthWrite(sim.logLines(), module) >= 0,
                                  qPrintable(QStringLiteral("module %1 was not written").arg(module)), 30000);
        // The window probes again only once it has handled the echo (and saved): then it is killed, or
        // the module is pulled and the next one plugged in.
        QTRY_VERIFY_WITH_TIMEOUT(
            countAfter(sim.logLines(), nthWrite(sim.logLines(), module), QStringLiteral("probe")) > 0, 30000);
        if (module == 3)
            break;
        QVERIFY(sim.sendSignal(SIGUSR1));
        QTRY_VERIFY_WITH_TIMEOUT(
            countAfter(sim.logLines(), nthWrite(sim.logLines(), module), QStringLiteral("unheard")) >= 10,
            30000);
        QVERIFY(sim.sendSignal(SIGUSR2));
    }
    ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
    QVERIFY(process->waitForFinished(30000));
    QCOMPARE(process->exitStatus(), QProcess::CrashExit);

    QStringList written;
    for (const QJsonObject& line : sim.logLines(QStringLiteral("write")))
        written << line.value("params").toObject().value("node_id").toString();
    QCOMPARE(written, (QStringList{"00000000a001", "00000000a002", "00000000a003"}));
    const QByteArray saved = readBytes(copy.settingsPath());
    QVERIFY2(saved.contains("\r\nNodeID=00000000A004\r\n"), saved.constData());

    QString error;
    const std::optional<quorvix::production::LogContents> contents =
        quorvix::production::readLog(log, &error);
    QVERIFY2(contents, qPrintable(error));
    QVERIFY(quorvix::production::verifyLog(*contents).ok());
    QStringList records;
    for (const quorvix::production::LogRecord& record : contents->records)
        records << record.type() + QLatin1Char(' ') + record.record.value("node_id").toString();
    QCOMPARE(records, (QStringList{"batch-start ", "unit-start 00000000A001", "unit 00000000A001",
                                   "unit-start 00000000A002", "unit 00000000A002", "unit-start 00000000A003",
                                   "unit 00000000A003"}));

    // The next start continues after the third module.
    SimProcess next;
    QVERIFY2(next.start(), qPrintable(next.errorString()));
    process = copy.start(next.ptyPath(), env);
    const QString again = mainWindow(display, *process);
    QVERIFY(!again.isEmpty());
    display.click(again, kAutoWriteX, kAutoWriteY);
    QTRY_VERIFY_WITH_TIMEOUT(!next.logLines(QStringLiteral("write")).isEmpty(), 30000);
    QCOMPARE(next.logLines(QStringLiteral("write")).constFirst().value("params").toObject().value("node_id"),
             QStringLiteral("00000000a004"));
    ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
    QVERIFY(process->waitForFinished(30000));
}

QTEST_GUILESS_MAIN(TestSettingsProcess)
#include "tst_settingsprocess.moc"
