/*
 * Checks how a port is judged to be free, missing, not a serial device, busy or closed to the
 * user, and the explanation given for it. The tests use real pseudo terminals and a helper
 * process, portholder, which claims a terminal in a chosen way. diagnosePort may open the device,
 * while inspectPort must reach its answer without doing so. For the view of another user, the
 * helper itself runs as nobody and prints its diagnosis as JSON. Those tests need root, and
 * initTestCase() prepares the helper's copy for them.
 */
#include "PortHolder.h"
#include "PseudoTerminal.h"
#include "serial/PortDiagnosis.h"
#include "serial/QtSerialBackend.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

using quorvix::serial::diagnosePort;
using quorvix::serial::inspectPort;
using quorvix::serial::PortDiagnosis;
using quorvix::serial::PortProblem;
using quorvix::testsupport::PortHolder;
using quorvix::testsupport::PseudoTerminal;

// Lets PortProblem be a column type in the test tables and be fetched from them.
Q_DECLARE_METATYPE(PortProblem)

namespace {

// Sees every open of a device file, through whatever name (inotify watches the inode): the proof that a
// diagnosis that must not open the device did not.
class OpenWatch {
public:
    explicit OpenWatch(const QString& path) {
        // Non-blocking, so that opened() can read until nothing is left without waiting for an
        // event.
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            watching_ = ::inotify_add_watch(fd_, QFile::encodeName(path).constData(), IN_OPEN) >= 0;
    }
    // Closing the descriptor also removes its watch.
    ~OpenWatch() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    // To be checked before opened() is relied on: without a watch, opened() finds no events and
    // would look like proof that nothing was opened.
    bool watching() const { return watching_; }
    // Whether the device was opened since the last call.
    bool opened() {
        // Reads in a loop until the queue is empty, so the next call reports only opens that came
        // after this one. The content of the events does not matter, since the watch asks for
        // opens.
        char events[4096];
        bool any = false;
        while (::read(fd_, events, sizeof events) > 0)
            any = true;
        return any;
    }

private:
    int fd_ = -1;
    bool watching_ = false;
};

// Runs the diagnosis named by how: "diagnose" (diagnosePort, which opens) or "inspect" (inspectPort).
PortDiagnosis classify(const QString& how, const QString& name) {
    // Any text other than "inspect" selects diagnosePort.
    return how == QLatin1String("inspect") ? inspectPort(name) : diagnosePort(name);
}

} // namespace

class TestPortDiagnosis : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void freeTerminalCanBeOpened();
    void missingPorts_data();
    void missingPorts();
    void notASerialDevice_data();
    void notASerialDevice();
    void heldPortIsBusyWithItsHolder_data();
    void heldPortIsBusyWithItsHolder();
    void inspectionOpensNothing_data();
    void inspectionOpensNothing();
    void inspectionAsAnotherUser_data();
    void inspectionAsAnotherUser();
    void exclusiveOpenRefusesAnotherUser();
    void permissionAsAnotherUser_data();
    void permissionAsAnotherUser();
    void permissionExplanations_data();
    void permissionExplanations();

private:
    // Runs "portholder <how> path" (diagnose or inspect) as the user nobody with the given real and
    // effective group and no supplementary groups; the JSON it prints.
    QJsonObject diagnoseAsNobody(const QString& path, gid_t group,
                                 const QString& how = QStringLiteral("diagnose"));

    QTemporaryDir scratch_;
    // Stays empty when the tests do not run as root; the tests that start it skip themselves in
    // that case.
    QString nobodyProgram_;
    // A character device that is no terminal, of this test alone (a copy of /dev/null made as root; else
    // /dev/null itself): the serial back end's tests open /dev/null, with its lock file, at the same time.
    QString nullDevice_ = QStringLiteral("/dev/null");
};

void TestPortDiagnosis::initTestCase() {
    QVERIFY(scratch_.isValid());
    // Making a device node and switching to another user both need root. Without it nullDevice_
    // stays /dev/null and no copy of the helper is made.
    if (::geteuid() != 0)
        return;
    const QString node = scratch_.filePath(QStringLiteral("null"));
    // Major 1, minor 3 is the null device on Linux. The new node behaves like /dev/null but has a
    // path of its own, and so a lock file of its own.
    QCOMPARE(::mknod(QFile::encodeName(node).constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
    nullDevice_ = node;
    // A copy the user nobody may run: the build tree can sit below folders closed to other users.
    QVERIFY(QFile::setPermissions(scratch_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                                       QFile::ExeGroup));
    nobodyProgram_ = scratch_.filePath(QStringLiteral("portholder"));
    QVERIFY(QFile::copy(PortHolder::programPath(), nobodyProgram_));
    // Set explicitly, so that nobody may run the copy whatever rights the built program had.
    QVERIFY(QFile::setPermissions(nobodyProgram_, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther |
                                                      QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup));
}

// Returns an empty object on a timeout, a crash, a non-zero exit code or output that is not a JSON
// object. Callers therefore check isEmpty() first, before a missing key can pass for a 0 or a
// false.
QJsonObject TestPortDiagnosis::diagnoseAsNobody(const QString& path, gid_t group, const QString& how) {
    QProcess child;
    // Error messages go straight to the test's own output, so standard output holds the JSON
    // alone.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Without --clear-groups the child would keep root's supplementary groups, and one of them
    // might grant the access that a test expects to be refused. The -- ends setpriv's own options.
    child.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=%1").arg(group),
                 QStringLiteral("--clear-groups"), QStringLiteral("--"), nobodyProgram_, how, path});
    if (!child.waitForFinished(30000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(child.readAllStandardOutput()).object();
}

void TestPortDiagnosis::freeTerminalCanBeOpened() {
    PseudoTerminal pty;
    QVERIFY(pty.ok());
    const PortDiagnosis d = diagnosePort(pty.path());
    QCOMPARE(d.problem, PortProblem::None);
    QCOMPARE(d.devicePath, pty.path());
    QVERIFY(!d.holderPid);
    // Diagnosing took nothing: the real back end opens it straight after.
    quorvix::serial::QtSerialBackend backend;
    // A lock or an exclusive claim left behind by the diagnosis would make this open fail.
    QVERIFY(backend.open(pty.path()));
}

// The shownPath column pins how a name is displayed: a short name gets /dev/ in front, a full path
// stays as it is, and an empty name is replaced by a note.
void TestPortDiagnosis::missingPorts_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shownPath");
    QTest::newRow("missing path") << QStringLiteral("/dev/pts/quorvix-none")
                                  << QStringLiteral("/dev/pts/quorvix-none");
    QTest::newRow("missing short name")
        << QStringLiteral("ttyQuorvixNone") << QStringLiteral("/dev/ttyQuorvixNone");
    // /dev/null is no folder, so the lookup fails with a different system error (ENOTDIR) than for
    // a name that is simply absent. The user must get the same answer.
    QTest::newRow("path through a file")
        << QStringLiteral("/dev/null/ttyUSB0") << QStringLiteral("/dev/null/ttyUSB0");
    QTest::newRow("empty name") << QString() << QStringLiteral("(no port name)");
}

void TestPortDiagnosis::missingPorts() {
    QFETCH(const QString, name);
    QFETCH(const QString, shownPath);
    const PortDiagnosis d = diagnosePort(name);
    QCOMPARE(d.problem, PortProblem::Missing);
    QCOMPARE(d.devicePath, shownPath);
    QCOMPARE(d.explanation(),
             shownPath + QStringLiteral(" does not exist: the device is not attached, or it goes "
                                        "by another name (the port list shows the names there are)."));
}

void TestPortDiagnosis::notASerialDevice_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("name"); // empty: the test's own character device that is no terminal
    QTest::addColumn<bool>("locked");  // under a lock file of another process
    // Every case runs through both functions, which must agree. The tag keeps the row names apart.
    for (const QString& how : {QStringLiteral("diagnose"), QStringLiteral("inspect")}) {
        const QByteArray tag = how.toLatin1() + ": ";
        QTest::newRow(tag + "a character device that is no terminal") << how << QString() << false;
        // With both findings present, the kind of device must win over the lock file. Calling it
        // busy would send the user off to close a program, and the device would still be of no
        // use.
        QTest::newRow(tag + "a character device that is no terminal, under another program's lock file")
            << how << QString() << true;
        QTest::newRow(tag + "a directory") << how << QStringLiteral("/dev") << false;
    }
}

void TestPortDiagnosis::notASerialDevice() {
    QFETCH(const QString, how);
    QFETCH(QString, name);
    QFETCH(const bool, locked);
    // Filled in here, so that the table need not know whether initTestCase() could make a node.
    if (name.isEmpty())
        name = nullDevice_;
    if (locked && name == QLatin1String("/dev/null"))
        QSKIP("needs root to make a device node of the test's own; /dev/null's lock file is shared");
    // Declared outside the if, so that the helper lives on through the diagnosis below.
    PortHolder holder;
    if (locked)
        QVERIFY(holder.start(QStringLiteral("lockfile"), name));
    const PortDiagnosis d = classify(how, name);
    QCOMPARE(d.problem, PortProblem::Other);
    QCOMPARE(d.explanation(), name + QStringLiteral(" cannot be opened: it is not a serial device."));
}

// The mode column names the way portholder claims the terminal. Each claim is tried alone as well
// as in the combination the real back end uses, so each way of detecting it is tested by itself.
void TestPortDiagnosis::heldPortIsBusyWithItsHolder_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("throughLink");
    QTest::newRow("real back end (lock file, flock)") << QStringLiteral("hold") << false;
    QTest::newRow("real back end, asked under a symlink") << QStringLiteral("hold") << true;
    QTest::newRow("lock file only") << QStringLiteral("lockfile") << false;
    QTest::newRow("flock only, asked under a symlink") << QStringLiteral("flock") << true;
    QTest::newRow("exclusive open only, seen by root") << QStringLiteral("exclusive") << false;
}

void TestPortDiagnosis::heldPortIsBusyWithItsHolder() {
    QFETCH(const QString, mode);
    QFETCH(const bool, throughLink);
    // As root, the open succeeds in spite of the exclusive claim, so this row shows that the
    // holder is found without an EBUSY to point at it.
    if (mode == QLatin1String("exclusive") && ::geteuid() != 0)
        QSKIP("only root passes another program's exclusive open; a non-root user gets EBUSY (tested below)");
    PseudoTerminal pty;
    QVERIFY(pty.ok());
    QTemporaryDir dir;
    QString name = pty.path();
    // The holder always gets the real path and only the question goes through the link, so the
    // diagnosis has to resolve the link to find the claim.
    if (throughLink) {
        name = dir.filePath(QStringLiteral("ttyModule"));
        QVERIFY(QFile::link(pty.path(), name));
    }
    PortHolder holder;
    QVERIFY(holder.start(mode, pty.path()));
    // Taken after the holder has started, since the holder may change the settings itself. From
    // here on they must stay as they are.
    const QByteArray settings = pty.lineSettings();
    QVERIFY(!settings.isEmpty());

    const PortDiagnosis d = diagnosePort(name);
    QCOMPARE(d.problem, PortProblem::Busy);
    // The real device path is reported, not the symlink that was asked about.
    QCOMPARE(d.devicePath, pty.path());
    QVERIFY(d.holderPid);
    QCOMPARE(*d.holderPid, holder.pid());
    QCOMPARE(d.holderProgram, QStringLiteral("portholder"));
    QCOMPARE(d.explanation(),
             QStringLiteral("%1 is in use by portholder (pid %2): close that program, or pick "
                            "another port.")
                 .arg(pty.path())
                 .arg(holder.pid()));
    // The holder's line is as it was.
    QCOMPARE(pty.lineSettings(), settings);
}

void TestPortDiagnosis::inspectionOpensNothing_data() {
    QTest::addColumn<QString>("mode"); // portholder's; empty for no holder
    QTest::addColumn<bool>("throughLink");
    QTest::addColumn<PortProblem>("problem");
    QTest::newRow("a free terminal") << QString() << false << PortProblem::None;
    QTest::newRow("real back end (lock file, flock, exclusive open)")
        << QStringLiteral("hold") << false << PortProblem::Busy;
    QTest::newRow("real back end, asked under a symlink")
        << QStringLiteral("hold") << true << PortProblem::Busy;
    QTest::newRow("lock file only") << QStringLiteral("lockfile") << false << PortProblem::Busy;
    QTest::newRow("flock only, asked under a symlink")
        << QStringLiteral("flock") << true << PortProblem::Busy;
    QTest::newRow("POSIX lock only") << QStringLiteral("posixlock") << false << PortProblem::Busy;
    QTest::newRow("exclusive open only") << QStringLiteral("exclusive") << false << PortProblem::Busy;
    // No lock and no exclusive mode: a process that merely has the device open is enough to make
    // it busy.
    QTest::newRow("open without any claim") << QStringLiteral("open") << false << PortProblem::Busy;
    // quorvix-sim keeps the slave of its own pty open beside the master: that is the port's far end.
    QTest::newRow("the far end of a pty, holding its slave open")
        << QStringLiteral("pty") << false << PortProblem::None;
}

// inspectPort tells what diagnosePort tells, and never opens the device: an inotify watch on the device
// sees every open, whatever the name.
void TestPortDiagnosis::inspectionOpensNothing() {
    QFETCH(const QString, mode);
    QFETCH(const bool, throughLink);
    QFETCH(const PortProblem, problem);
    PseudoTerminal pty;
    QVERIFY(pty.ok());
    PortHolder holder;
    QString device = pty.path();
    // In this mode portholder creates the terminal itself, so it gets no path and its own path()
    // becomes the device to inspect.
    if (mode == QLatin1String("pty")) {
        QVERIFY(holder.start(mode, QStringLiteral("-")));
        device = holder.path();
    } else if (!mode.isEmpty()) {
        QVERIFY(holder.start(mode, pty.path()));
    }
    QTemporaryDir dir;
    QString name = device;
    if (throughLink) {
        name = dir.filePath(QStringLiteral("ttyModule"));
        QVERIFY(QFile::link(device, name));
    }
    const QByteArray settings = pty.lineSettings();
    // Set up only now, after the holder has opened the device, so that the holder's open is not
    // counted.
    OpenWatch watch(device);
    QVERIFY(watch.watching());

    const PortDiagnosis d = inspectPort(name);
    // Asked right after the inspection, before any other check can touch the device.
    QVERIFY2(!watch.opened(), "inspectPort opened the device");
    QCOMPARE(d.problem, problem);
    QCOMPARE(d.devicePath, device);
    if (problem == PortProblem::Busy) {
        // Busy must come with a holder, and the other branch without one. For the far end of a pty
        // this means that the process keeping the slave open is not blamed.
        QVERIFY(d.holderPid);
        QCOMPARE(*d.holderPid, holder.pid());
        QCOMPARE(d.holderProgram, QStringLiteral("portholder"));
    } else {
        QVERIFY(!d.holderPid);
    }
    QCOMPARE(pty.lineSettings(), settings);

    // The watch sees an open: diagnosePort, which opens, shows up in it.
    if (mode.isEmpty()) {
        QCOMPARE(diagnosePort(name).problem, PortProblem::None);
        // The earlier call emptied the queue, so what is seen here came later. It proves that the
        // quiet result above was not due to a watch that sees nothing.
        QVERIFY(watch.opened());
    }
}

// The row without any claim and the one with an exclusive open only are left out: neither leaves a
// trace in a lock file or in /proc/locks.
void TestPortDiagnosis::inspectionAsAnotherUser_data() {
    QTest::addColumn<QString>("mode");
    // Another user's /proc/<pid>/fd is closed to this one; lock files and /proc/locks are not.
    QTest::newRow("lock file") << QStringLiteral("lockfile");
    QTest::newRow("flock, from /proc/locks") << QStringLiteral("flock");
    QTest::newRow("POSIX lock, from /proc/locks") << QStringLiteral("posixlock");
}

void TestPortDiagnosis::inspectionAsAnotherUser() {
    QFETCH(const QString, mode);
    if (::geteuid() != 0)
        QSKIP("needs root to hold the terminal as one user and inspect it as the user nobody");
    PseudoTerminal pty;
    QVERIFY(pty.ok());
    // Opens the terminal to all users; otherwise the answer could be about permissions instead of
    // the holder.
    QVERIFY(::chmod(QFile::encodeName(pty.path()).constData(), 0666) == 0);
    PortHolder holder;
    QVERIFY(holder.start(mode, pty.path()));
    // Under the inspect mode the helper must find the holder from what nobody may read, without
    // opening the terminal.
    const QJsonObject d = diagnoseAsNobody(pty.path(), 65534, QStringLiteral("inspect"));
    QVERIFY(!d.isEmpty());
    QCOMPARE(d.value(QStringLiteral("problem")).toInt(), int(PortProblem::Busy));
    // The pid must be the holder's, not that of the second portholder process, which runs the
    // inspection.
    QCOMPARE(d.value(QStringLiteral("holderPid")).toInteger(), holder.pid());
    QCOMPARE(d.value(QStringLiteral("holderProgram")).toString(), QStringLiteral("portholder"));
}

// TIOCEXCL holds back every user but root with EBUSY; who holds it is hidden from another user.
void TestPortDiagnosis::exclusiveOpenRefusesAnotherUser() {
    if (::geteuid() != 0)
        QSKIP("needs root to run the diagnosis as the user nobody");
    PseudoTerminal pty;
    QVERIFY(pty.ok());
    QVERIFY(::chmod(QFile::encodeName(pty.path()).constData(), 0666) == 0);
    PortHolder holder;
    QVERIFY(holder.start(QStringLiteral("exclusive"), pty.path()));
    // Uses the default mode, diagnose, because EBUSY only shows when the device is really opened.
    const QJsonObject d = diagnoseAsNobody(pty.path(), 65534);
    QVERIFY(!d.isEmpty());
    QCOMPARE(d.value(QStringLiteral("problem")).toInt(), int(PortProblem::Busy));
    // The text has neither program name nor pid: when the holder cannot be found, the explanation
    // speaks of another program.
    QCOMPARE(d.value(QStringLiteral("explanation")).toString(),
             pty.path() +
                 QStringLiteral(" is in use by another program: close that program, or pick another port."));
}

// groupName and mode are given to the terminal, while sessionGroup is the group the helper runs
// with. Setting them separately makes the difference between being listed in a group and having it
// in the session.
void TestPortDiagnosis::permissionAsAnotherUser_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("groupName");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("sessionGroup");
    QTest::addColumn<PortProblem>("problem");
    QTest::addColumn<bool>("userInGroup");
    QTest::addColumn<bool>("sessionHasGroup");
    QTest::addColumn<QString>("advice");

    // nobody's own group is nogroup; the terminal's default group tty does not list nobody.
    for (const QString& how : {QStringLiteral("diagnose"), QStringLiteral("inspect")}) {
        const QByteArray tag = how.toLatin1() + ": ";
        // 65534 is the session's group, and the terminal belongs to tty. The user is neither
        // listed in tty nor running with it, so joining the group is the right advice.
        QTest::newRow(tag + "group without the user: the usermod command")
            << how << QStringLiteral("tty") << 0660 << 65534 << PortProblem::PermissionDenied << false
            << false
            << QStringLiteral(
                   "The device belongs to group tty. Add yourself to it:\n  sudo usermod -aG tty \"$USER\"\n"
                   "then log out and in again.");
        // nobody belongs to nogroup by its account, but the session runs with group 4242 instead.
        // That is the state of a user who was added to a group after logging in.
        QTest::newRow(tag + "user in the group, session without it: log out and in")
            << how << QStringLiteral("nogroup") << 0660 << 4242 << PortProblem::PermissionDenied << true
            << false
            << QStringLiteral(
                   "You are in group nogroup, which the device belongs to, but this session started before "
                   "you were added: log out and in again.");
        // With no rights for the group, neither joining it nor a new login would change anything,
        // so the advice turns to the device's mode.
        QTest::newRow(tag + "mode 000: the group does not help")
            << how << QStringLiteral("nogroup") << 0000 << 4242 << PortProblem::PermissionDenied << true
            << false
            << QStringLiteral(
                   "Its group nogroup may not read and write it either, so joining the group does not help: "
                   "ask the administrator to fix the device's mode (a udev rule).");
        // The two false values and the empty advice are fillers: the test returns before it reads
        // them when the problem is None.
        QTest::newRow(tag + "session with the group: it opens")
            << how << QStringLiteral("nogroup") << 0660 << 65534 << PortProblem::None << false << false
            << QString();
    }
}

void TestPortDiagnosis::permissionAsAnotherUser() {
    QFETCH(const QString, how);
    QFETCH(const QString, groupName);
    QFETCH(const int, mode);
    QFETCH(const int, sessionGroup);
    QFETCH(const PortProblem, problem);
    QFETCH(const bool, userInGroup);
    QFETCH(const bool, sessionHasGroup);
    QFETCH(const QString, advice);
    if (::geteuid() != 0)
        QSKIP("needs root to hand the terminal to a group and run the diagnosis as the user nobody");
    PseudoTerminal pty;
    QVERIFY(pty.ok());
    // Looked up by name because group numbers differ between systems. The result points to storage
    // that the C library may reuse, so its id is used straight away.
    const struct group* group = ::getgrnam(groupName.toLocal8Bit().constData());
    QVERIFY(group);
    const QByteArray path = QFile::encodeName(pty.path());
    // With root as owner and nobody asking, the owner bits never apply. Both modes in the table
    // give others nothing, so the group alone decides.
    QCOMPARE(::chown(path.constData(), 0, group->gr_gid), 0);
    QCOMPARE(::chmod(path.constData(), static_cast<mode_t>(mode)), 0);

    const QJsonObject d = diagnoseAsNobody(pty.path(), static_cast<gid_t>(sessionGroup), how);
    QVERIFY(!d.isEmpty());
    QCOMPARE(d.value(QStringLiteral("problem")).toInt(), int(problem));
    // A port that opens has no refusal to explain, so the remaining columns do not apply.
    if (problem == PortProblem::None)
        return;
    QCOMPARE(d.value(QStringLiteral("deviceGroup")).toString(), groupName);
    QCOMPARE(d.value(QStringLiteral("userInGroup")).toBool(), userInGroup);
    QCOMPARE(d.value(QStringLiteral("sessionHasGroup")).toBool(), sessionHasGroup);
    // The mode is written in octal with at least four digits: 0660 gives "0660" and 0 gives
    // "0000". Passing all the texts to one arg() call replaces the markers in a single pass, so a
    // percent sign in an inserted text is not taken for a marker.
    const QString expected =
        QStringLiteral("This user may not open %1 (owner root, group %2, mode %3).\n%4")
            .arg(pty.path(), groupName, QStringLiteral("%1").arg(mode, 4, 8, QLatin1Char('0')), advice);
    QCOMPARE(d.value(QStringLiteral("explanation")).toString(), expected);
}

// The advice for each combination of the user's groups, for cases the system here cannot set up.
void TestPortDiagnosis::permissionExplanations_data() {
    QTest::addColumn<bool>("userInGroup");
    QTest::addColumn<bool>("sessionHasGroup");
    QTest::addColumn<QString>("mustContain");
    // Guards against two pieces of advice in one text, such as the usermod command for a user who
    // is already in the group.
    QTest::addColumn<QString>("mustNotContain");
    QTest::newRow("not in the group")
        << false << false << QStringLiteral("sudo usermod -aG dialout \"$USER\"")
        << QStringLiteral("You are in group");
    // Joining again would not help here; only a new login picks up the group.
    QTest::newRow("listed, session lacks it")
        << true << false << QStringLiteral("log out and in again") << QStringLiteral("usermod");
    // Both memberships are in order and the mode allows the group, so no group advice fits and the
    // system's own words are passed on.
    QTest::newRow("session has it, still refused")
        << true << true << QStringLiteral("yet the system refused (Permission denied)")
        << QStringLiteral("usermod");
}

void TestPortDiagnosis::permissionExplanations() {
    QFETCH(const bool, userInGroup);
    QFETCH(const bool, sessionHasGroup);
    QFETCH(const QString, mustContain);
    QFETCH(const QString, mustNotContain);
    // Filled in by hand instead of by a diagnosis, so the combinations need no device, no root and
    // no matching groups on the machine.
    PortDiagnosis d;
    d.problem = PortProblem::PermissionDenied;
    d.devicePath = QStringLiteral("/dev/ttyUSB0");
    d.deviceOwner = QStringLiteral("root");
    d.deviceGroup = QStringLiteral("dialout");
    // Grants the group read and write, which keeps the advice about a mode that shuts the group
    // out from being chosen.
    d.deviceMode = 0660;
    d.userInGroup = userInGroup;
    d.sessionHasGroup = sessionHasGroup;
    // The wording that the last row expects to find in brackets.
    d.detail = QStringLiteral("Permission denied");
    const QString text = d.explanation();
    // The first line must be the same for every combination; only the advice after it changes.
    QVERIFY2(text.startsWith(QStringLiteral(
                 "This user may not open /dev/ttyUSB0 (owner root, group dialout, mode 0660).\n")),
             qPrintable(text));
    QVERIFY2(text.contains(mustContain), qPrintable(text));
    QVERIFY2(!text.contains(mustNotContain), qPrintable(text));
}

// Creates a core application without a GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(TestPortDiagnosis)
#include "tst_portdiagnosis.moc"
