#include "serial/PortDiagnosis.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace quorvix::serial {

namespace {

QString modeText(unsigned mode) {
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QString PortDiagnosis::explanation(const QString& portList) const {
    const QString path = devicePath;
    switch (problem) {
    case PortProblem::None:
        return QStringLiteral("%1 can be opened: nothing holds it and this user may read and write it.")
            .arg(path);
    case PortProblem::Missing:
        return QStringLiteral("%1 does not exist: the device is not attached, or it goes by another name "
                              "(%2 shows the names there are).")
            .arg(path, portList);
    case PortProblem::Busy: {
        QString holder = QStringLiteral("another program");
        if (!holderProgram.isEmpty() && holderPid)
            holder = QStringLiteral("%1 (pid %2)").arg(holderProgram).arg(*holderPid);
        else if (!holderProgram.isEmpty())
            holder = holderProgram;
        else if (holderPid)
            holder = QStringLiteral("the program with pid %1").arg(*holderPid);
        return QStringLiteral("%1 is in use by %2: close that program, or pick another port.")
            .arg(path, holder);
    }
    case PortProblem::PermissionDenied: {
        QStringList lines;
        if (deviceOwner.isEmpty())
            lines << QStringLiteral("This user may not open %1.").arg(path);
        else
            lines << QStringLiteral("This user may not open %1 (owner %2, group %3, mode %4).")
                         .arg(path, deviceOwner, deviceGroup, modeText(deviceMode));
        if (deviceGroup.isEmpty()) {
            lines << QStringLiteral("Ask the administrator to give this user access to the device.");
        } else if (!groupHasAccess) {
            lines << QStringLiteral(
                         "Its group %1 may not read and write it either, so joining the group does "
                         "not help: ask the administrator to fix the device's mode (a udev rule).")
                         .arg(deviceGroup);
        } else if (!sessionHasGroup && !userInGroup) {
            lines << QStringLiteral("The device belongs to group %1. Add yourself to it:").arg(deviceGroup)
                  << QStringLiteral("  sudo usermod -aG %1 \"$USER\"").arg(deviceGroup)
                  << QStringLiteral("then log out and in again.");
        } else if (!sessionHasGroup) {
            lines << QStringLiteral(
                         "You are in group %1, which the device belongs to, but this session started "
                         "before you were added: log out and in again.")
                         .arg(deviceGroup);
        } else {
            lines << QStringLiteral("This session has group %1, which the device belongs to, yet the system "
                                    "refused (%2): ask the administrator.")
                         .arg(deviceGroup, detail);
        }
        return lines.join(QLatin1Char('\n'));
    }
    case PortProblem::Other:
        return QStringLiteral("%1 cannot be opened: %2.").arg(path, detail);
    }
    return {};
}

#ifdef Q_OS_UNIX

namespace {

// The program a process runs: the base name of its first argument, else its command name.
QString programOf(long long pid) {
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (cmdline.open(QIODevice::ReadOnly)) {
        const QByteArray all = cmdline.readAll();
        const QByteArray first = all.left(all.indexOf('\0'));
        if (!first.isEmpty())
            return QFileInfo(QFile::decodeName(first)).fileName();
    }
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (comm.open(QIODevice::ReadOnly))
        return QString::fromLocal8Bit(comm.readAll()).trimmed();
    return {};
}

bool processAlive(long long pid) {
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

void setHolder(PortDiagnosis& diagnosis, long long pid) {
    diagnosis.problem = PortProblem::Busy;
    if (pid <= 0)
        return;
    diagnosis.holderPid = pid;
    diagnosis.holderProgram = programOf(pid);
}

// The lock files that Qt's serial port (and the uucp convention it follows) would take for the device:
// "LCK.." and the device's name below /dev, with '/' turned into '_', in the usual lock folders.
QStringList lockFileCandidates(const QString& name, const QString& device) {
    QStringList stems;
    for (const QString& path : {device, name}) {
        QString stem = path;
        if (stem.startsWith(QLatin1String("/dev/")))
            stem = stem.mid(5);
        stem.replace(QLatin1Char('/'), QLatin1Char('_'));
        if (!stem.isEmpty() && !stems.contains(stem))
            stems << stem;
    }
    QStringList files;
    for (const char* folder :
         {"/var/lock", "/run/lock", "/var/spool/locks", "/var/spool/uucp", "/tmp", "/var/tmp"}) {
        for (const QString& stem : stems)
            files << QLatin1String(folder) + QLatin1String("/LCK..") + stem;
    }
    return files;
}

// The live holder named by a lock file, if any lock file for the device names one. A lock file whose
// process is gone is stale; Qt takes over such a file, so it holds nothing.
bool holderFromLockFile(const QString& name, const QString& device, PortDiagnosis& diagnosis) {
    for (const QString& file : lockFileCandidates(name, device)) {
        if (!QFileInfo::exists(file))
            continue;
        qint64 pid = 0;
        QString host;
        QString application;
        QLockFile lock(file);
        if (!lock.getLockInfo(&pid, &host, &application)) {
            // A uucp lock file written by another program: the pid alone, as text or as a binary int.
            QFile plain(file);
            if (!plain.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = plain.read(64);
            bool ok = false;
            pid = text.trimmed().split('\n').value(0).trimmed().toLongLong(&ok);
            if (!ok)
                continue;
        }
        if (!processAlive(pid))
            continue;
        setHolder(diagnosis, pid);
        if (diagnosis.holderProgram.isEmpty())
            diagnosis.holderProgram = application;
        return true;
    }
    return false;
}

// What /proc/tty/drivers says of a character device: whether a terminal driver serves it, and whether
// that driver is the pseudo-terminal slaves' one. Each line: name, node, major, minor or minor range,
// type ("serial  /dev/ttyS  4 64-111 serial", "pty_slave /dev/pts 136 0-1048575 pty:slave").
struct TerminalDriver {
    bool known = false; // the table could be read
    bool terminal = false;
    bool ptySlave = false;
};

TerminalDriver terminalDriver(dev_t device) {
    TerminalDriver driver;
    QFile table(QStringLiteral("/proc/tty/drivers"));
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text))
        return driver;
    const QStringList lines = QString::fromLatin1(table.readAll()).split(QLatin1Char('\n'));
    driver.known = !lines.isEmpty();
    for (const QString& line : lines) {
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        if (fields.size() < 5)
            continue;
        bool ok = false;
        const unsigned majorNumber = fields.at(2).toUInt(&ok);
        if (!ok || majorNumber != major(device))
            continue;
        const QStringList range = fields.at(3).split(QLatin1Char('-'));
        bool firstOk = false;
        bool lastOk = false;
        const qulonglong first = range.value(0).toULongLong(&firstOk);
        const qulonglong last = range.size() > 1 ? range.at(1).toULongLong(&lastOk) : first;
        if (!firstOk || (range.size() > 1 && !lastOk))
            continue;
        if (minor(device) < first || minor(device) > last)
            continue;
        driver.terminal = true;
        driver.ptySlave = fields.at(4) == QLatin1String("pty:slave");
        return driver;
    }
    return driver;
}

// The number N of a pseudo-terminal slave (/dev/pts/N), or -1 for any other device. The slaves' majors
// start at 136 (older kernels spread them over 136 to 143, 256 minors each).
long long ptySlaveIndex(const struct stat& info) {
    constexpr unsigned kFirstPtySlaveMajor = 136;
    if (!terminalDriver(info.st_rdev).ptySlave)
        return -1;
    return static_cast<long long>(major(info.st_rdev) - kFirstPtySlaveMajor) * 256 + minor(info.st_rdev);
}

// Locates name: fills devicePath and info, or sets the problem when there is no character device to look
// at. False when the diagnosis is complete.
bool locate(const QString& name, PortDiagnosis& diagnosis, struct stat& info) {
    const QString location = name.contains(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
    diagnosis.devicePath = location;
    if (name.isEmpty()) {
        diagnosis.problem = PortProblem::Missing;
        diagnosis.devicePath = QStringLiteral("(no port name)");
        return false;
    }
    if (::stat(QFile::encodeName(location).constData(), &info) != 0) {
        const int error = errno;
        diagnosis.detail = systemError(error);
        diagnosis.problem = (error == ENOENT || error == ENOTDIR) ? PortProblem::Missing
                            : error == EACCES                     ? PortProblem::PermissionDenied
                                                                  : PortProblem::Other;
        return false;
    }
    const QString device = QFileInfo(location).canonicalFilePath();
    if (!device.isEmpty())
        diagnosis.devicePath = device;
    // A lock file or a holder of something that is no terminal (/dev/null) does not make it a port.
    const TerminalDriver driver = S_ISCHR(info.st_mode) ? terminalDriver(info.st_rdev) : TerminalDriver{};
    if (!S_ISCHR(info.st_mode) || (driver.known && !driver.terminal)) {
        diagnosis.problem = PortProblem::Other;
        diagnosis.detail = QStringLiteral("it is not a serial device");
        return false;
    }
    return true;
}

void describeGroup(const struct stat& info, PortDiagnosis& diagnosis) {
    const struct group* group = ::getgrgid(info.st_gid);
    diagnosis.deviceGroup = group ? QString::fromLocal8Bit(group->gr_name)
                                  : QString::number(static_cast<qulonglong>(info.st_gid));
    // Listed: the group is the user's own (passwd) or names the user among its members.
    if (const struct passwd* user = ::getpwuid(::geteuid())) {
        if (user->pw_gid == info.st_gid) {
            diagnosis.userInGroup = true;
        } else if (group) {
            for (char** member = group->gr_mem; member && *member; ++member) {
                if (std::strcmp(*member, user->pw_name) == 0)
                    diagnosis.userInGroup = true;
            }
        }
    }
    // This session: the groups the process was started with.
    diagnosis.sessionHasGroup = ::getegid() == info.st_gid;
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        const int got = ::getgroups(count, groups.data());
        for (int i = 0; i < got; ++i) {
            if (groups[static_cast<std::size_t>(i)] == info.st_gid)
                diagnosis.sessionHasGroup = true;
        }
    }
}

void refuse(const struct stat& info, int error, PortDiagnosis& diagnosis) {
    diagnosis.detail = systemError(error);
    diagnosis.problem = PortProblem::PermissionDenied;
    const struct passwd* owner = ::getpwuid(info.st_uid);
    diagnosis.deviceOwner = owner ? QString::fromLocal8Bit(owner->pw_name)
                                  : QString::number(static_cast<qulonglong>(info.st_uid));
    diagnosis.deviceMode = info.st_mode & 07777;
    diagnosis.groupHasAccess = (info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    describeGroup(info, diagnosis);
}

// Busy, named after the first of the processes that have the device open: several can share one terminal
// (a program and the children it started), and the first in /proc, the lowest pid, is most often the one
// that opened it.
void setOpener(PortDiagnosis& diagnosis, const std::vector<long long>& openers) {
    diagnosis.problem = PortProblem::Busy;
    if (!openers.empty())
        setHolder(diagnosis, openers.front());
}

} // namespace

PortDiagnosis diagnosePort(const QString& name) {
    PortDiagnosis diagnosis;
    struct stat info {};
    if (!locate(name, diagnosis, info))
        return diagnosis;

    // A live lock file says who holds the port without touching the device at all.
    if (holderFromLockFile(name, diagnosis.devicePath, diagnosis))
        return diagnosis;

    // Opening a terminal leaves its line settings alone (only closing the last descriptor may drop the
    // modem lines, and a holder keeps its own descriptor open). O_NONBLOCK keeps a serial port's open from
    // waiting for carrier.
    const QByteArray encoded = QFile::encodeName(diagnosis.devicePath);
    const int fd = ::open(encoded.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        diagnosis.detail = systemError(error);
        if (error == EACCES || error == EPERM) {
            refuse(info, error, diagnosis);
        } else if (error == EBUSY) {
            // Another program opened the terminal exclusively (TIOCEXCL), which holds back everyone but root.
            setOpener(diagnosis, DeviceHolders::scan().openedBy(diagnosis.devicePath, ptySlaveIndex(info)));
        } else if (error == ENOENT || error == ENXIO || error == ENODEV) {
            diagnosis.problem = PortProblem::Missing;
        } else {
            diagnosis.problem = PortProblem::Other;
        }
        return diagnosis;
    }

    if (!::isatty(fd)) {
        ::close(fd);
        diagnosis.problem = PortProblem::Other;
        diagnosis.detail = QStringLiteral("it is not a serial device");
        return diagnosis;
    }

    // An flock is per device, whatever name its holder used. Ours is dropped again at once.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error != EWOULDBLOCK) {
            diagnosis.problem = PortProblem::Other;
            diagnosis.detail = systemError(error);
            return diagnosis;
        }
        diagnosis.problem = PortProblem::Busy;
        if (const auto pid = DeviceHolders::scan().lockHolder(info.st_dev, info.st_ino))
            setHolder(diagnosis, *pid);
        return diagnosis;
    }

    // Root passes another program's exclusive open; it is still that program's port.
    int exclusive = 0;
#ifdef TIOCGEXCL
    if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0)
        exclusive = 0;
#endif
    ::close(fd);
    if (exclusive != 0)
        setOpener(diagnosis, DeviceHolders::scan().openedBy(diagnosis.devicePath, ptySlaveIndex(info)));
    return diagnosis;
}

DeviceHolders DeviceHolders::scan() {
    DeviceHolders holders;
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF": the file system's device numbers in hexadecimal,
    // the inode in decimal. Waiters are listed as "1: -> FLOCK ..."; only holders count. An open file
    // description lock (OFDLCK) has no process: its pid is -1.
    QFile locks(QStringLiteral("/proc/locks"));
    if (locks.open(QIODevice::ReadOnly | QIODevice::Text)) {
        const QStringList lines = QString::fromLatin1(locks.readAll()).split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            const QStringList fields = line.simplified().split(QLatin1Char(' '));
            if (fields.size() < 6 || !QStringList{"FLOCK", "POSIX", "OFDLCK"}.contains(fields.at(1)))
                continue;
            const QStringList where = fields.at(5).split(QLatin1Char(':'));
            bool pidOk = false;
            bool majorOk = false;
            bool minorOk = false;
            bool inodeOk = false;
            FileLock lock;
            lock.pid = fields.at(4).toLongLong(&pidOk);
            const unsigned majorNumber = where.value(0).toUInt(&majorOk, 16);
            const unsigned minorNumber = where.value(1).toUInt(&minorOk, 16);
            lock.inode = where.value(2).toULongLong(&inodeOk);
            if (where.size() != 3 || !pidOk || !majorOk || !minorOk || !inodeOk)
                continue;
            lock.fileSystem = makedev(majorNumber, minorNumber);
            holders.locks_.push_back(lock);
        }
    }

    // Only descriptors of devices matter; those of a pty master (/dev/ptmx) also tell which pty they
    // serve ("tty-index" in fdinfo). readdir and readlink alone: a stat would follow each link to its
    // file, which can hang on a network or FUSE file system.
    const auto entries = [](const QByteArray& folder) {
        std::vector<QByteArray> names;
        if (DIR* dir = ::opendir(folder.constData())) {
            while (const struct dirent* entry = ::readdir(dir)) {
                if (entry->d_name[0] != '.')
                    names.emplace_back(entry->d_name);
            }
            ::closedir(dir);
        }
        return names;
    };
    for (const QByteArray& process : entries("/proc")) {
        bool ok = false;
        const long long pid = process.toLongLong(&ok);
        if (!ok)
            continue;
        const QByteArray folder = "/proc/" + process + "/fd/";
        for (const QByteArray& fd : entries(folder)) {
            char target[PATH_MAX];
            const ssize_t length = ::readlink((folder + fd).constData(), target, sizeof target);
            if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target ||
                std::strncmp(target, "/dev/", 5) != 0)
                continue;
            Descriptor descriptor;
            descriptor.pid = pid;
            descriptor.target = QFile::decodeName(QByteArray(target, static_cast<qsizetype>(length)));
            if (descriptor.target == QLatin1String("/dev/ptmx") ||
                descriptor.target == QLatin1String("/dev/pts/ptmx")) {
                QFile info(QString::fromLatin1("/proc/" + process + "/fdinfo/" + fd));
                if (info.open(QIODevice::ReadOnly | QIODevice::Text)) {
                    for (const QByteArray& line : info.readAll().split('\n')) {
                        if (line.startsWith("tty-index:"))
                            descriptor.ptyIndex = line.mid(10).trimmed().toLongLong();
                    }
                }
            }
            holders.descriptors_.push_back(descriptor);
        }
    }
    return holders;
}

std::optional<long long> DeviceHolders::lockHolder(quint64 fileSystem, quint64 inode) const {
    for (const FileLock& lock : locks_) {
        if (lock.fileSystem == fileSystem && lock.inode == inode)
            return lock.pid > 0 ? lock.pid : 0;
    }
    return std::nullopt;
}

std::vector<long long> DeviceHolders::openedBy(const QString& devicePath, long long ptyIndex) const {
    std::vector<long long> farEnd;
    if (ptyIndex >= 0) {
        for (const Descriptor& descriptor : descriptors_) {
            if (descriptor.ptyIndex == ptyIndex)
                farEnd.push_back(descriptor.pid);
        }
    }
    std::vector<long long> pids;
    for (const Descriptor& descriptor : descriptors_) {
        if (descriptor.target != devicePath)
            continue;
        if (std::find(farEnd.begin(), farEnd.end(), descriptor.pid) != farEnd.end())
            continue;
        if (std::find(pids.begin(), pids.end(), descriptor.pid) == pids.end())
            pids.push_back(descriptor.pid);
    }
    return pids;
}

PortDiagnosis inspectPort(const QString& name, const DeviceHolders& holders) {
    PortDiagnosis diagnosis;
    struct stat info {};
    if (!locate(name, diagnosis, info))
        return diagnosis;
    if (holderFromLockFile(name, diagnosis.devicePath, diagnosis))
        return diagnosis;
    // The effective user and all its groups, as open() would judge them (root passes).
    const QByteArray encoded = QFile::encodeName(diagnosis.devicePath);
    if (::faccessat(AT_FDCWD, encoded.constData(), R_OK | W_OK, AT_EACCESS) != 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            refuse(info, error, diagnosis);
        } else {
            diagnosis.problem = PortProblem::Other;
            diagnosis.detail = systemError(error);
        }
        return diagnosis;
    }
    if (const auto pid = holders.lockHolder(info.st_dev, info.st_ino)) {
        setHolder(diagnosis, *pid);
        return diagnosis;
    }
    const std::vector<long long> openers = holders.openedBy(diagnosis.devicePath, ptySlaveIndex(info));
    if (!openers.empty())
        setOpener(diagnosis, openers);
    return diagnosis;
}

PortDiagnosis inspectPort(const QString& name) {
    return inspectPort(name, DeviceHolders::scan());
}

#else

PortDiagnosis diagnosePort(const QString& name) {
    PortDiagnosis diagnosis;
    diagnosis.devicePath = name;
    if (name.isEmpty())
        diagnosis.problem = PortProblem::Missing;
    return diagnosis;
}

DeviceHolders DeviceHolders::scan() {
    return {};
}

std::optional<long long> DeviceHolders::lockHolder(quint64, quint64) const {
    return std::nullopt;
}

std::vector<long long> DeviceHolders::openedBy(const QString&, long long) const {
    return {};
}

PortDiagnosis inspectPort(const QString& name, const DeviceHolders&) {
    return diagnosePort(name);
}

PortDiagnosis inspectPort(const QString& name) {
    return diagnosePort(name);
}

#endif

} // namespace quorvix::serial
