#include "serial/PortDiagnosis.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include <cerrno>
#include <cstring>
#include <vector>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <grp.h>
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

QString PortDiagnosis::explanation() const {
    const QString path = devicePath;
    switch (problem) {
    case PortProblem::None:
        return QStringLiteral("%1 can be opened: nothing holds it and this user may read and write it.")
            .arg(path);
    case PortProblem::Missing:
        return QStringLiteral("%1 does not exist: the device is not attached, or it goes by another name "
                              "(the port list shows the names there are).")
            .arg(path);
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
        diagnosis.holderPid = pid;
        diagnosis.holderProgram = programOf(pid);
        if (diagnosis.holderProgram.isEmpty())
            diagnosis.holderProgram = application;
        return true;
    }
    return false;
}

// The process that holds an flock on the inode, from /proc/locks ("1: FLOCK ADVISORY WRITE <pid>
// <major>:<minor>:<inode> 0 EOF", the numbers of the device in hexadecimal).
std::optional<long long> flockHolder(const struct stat& info) {
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    const QString wanted = QStringLiteral("%1:%2:%3")
                               .arg(major(info.st_dev), 2, 16, QLatin1Char('0'))
                               .arg(minor(info.st_dev), 2, 16, QLatin1Char('0'))
                               .arg(static_cast<qulonglong>(info.st_ino));
    const QStringList lines = QString::fromLatin1(locks.readAll()).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        // Waiters are listed as "1: -> FLOCK ..."; only the holder counts.
        if (fields.size() < 6 || fields.at(1) != QLatin1String("FLOCK"))
            continue;
        if (fields.at(5).compare(wanted, Qt::CaseInsensitive) != 0)
            continue;
        bool ok = false;
        const long long pid = fields.at(4).toLongLong(&ok);
        if (ok && pid > 0)
            return pid;
    }
    return std::nullopt;
}

// The other processes with the device open, as far as this user may see them in /proc.
std::vector<long long> processesWithDeviceOpen(const QString& device) {
    std::vector<long long> found;
    const long long self = ::getpid();
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : processes) {
        bool ok = false;
        const long long pid = entry.toLongLong(&ok);
        if (!ok || pid == self)
            continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        const QStringList descriptors = fds.entryList(QDir::Files | QDir::System);
        for (const QString& fd : descriptors) {
            if (QFileInfo(fds.filePath(fd)).symLinkTarget() == device) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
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

} // namespace

PortDiagnosis diagnosePort(const QString& name) {
    PortDiagnosis diagnosis;
    const QString location = name.contains(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
    diagnosis.devicePath = location;
    if (name.isEmpty()) {
        diagnosis.problem = PortProblem::Missing;
        diagnosis.devicePath = QStringLiteral("(no port name)");
        return diagnosis;
    }

    const QByteArray encoded = QFile::encodeName(location);
    struct stat info {};
    if (::stat(encoded.constData(), &info) != 0) {
        const int error = errno;
        diagnosis.detail = systemError(error);
        diagnosis.problem = (error == ENOENT || error == ENOTDIR) ? PortProblem::Missing
                            : error == EACCES                     ? PortProblem::PermissionDenied
                                                                  : PortProblem::Other;
        return diagnosis;
    }
    const QString device = QFileInfo(location).canonicalFilePath();
    if (!device.isEmpty())
        diagnosis.devicePath = device;
    if (!S_ISCHR(info.st_mode)) {
        diagnosis.problem = PortProblem::Other;
        diagnosis.detail = QStringLiteral("it is not a serial device");
        return diagnosis;
    }

    // A live lock file says who holds the port without touching the device at all.
    if (holderFromLockFile(name, diagnosis.devicePath, diagnosis)) {
        diagnosis.problem = PortProblem::Busy;
        return diagnosis;
    }

    // Opening a terminal leaves its line settings alone (only closing the last descriptor may drop the
    // modem lines, and a holder keeps its own descriptor open). O_NONBLOCK keeps a serial port's open from
    // waiting for carrier.
    const int fd = ::open(encoded.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        diagnosis.detail = systemError(error);
        if (error == EACCES || error == EPERM) {
            diagnosis.problem = PortProblem::PermissionDenied;
            const struct passwd* owner = ::getpwuid(info.st_uid);
            diagnosis.deviceOwner = owner ? QString::fromLocal8Bit(owner->pw_name)
                                          : QString::number(static_cast<qulonglong>(info.st_uid));
            diagnosis.deviceMode = info.st_mode & 07777;
            diagnosis.groupHasAccess = (info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
            describeGroup(info, diagnosis);
        } else if (error == EBUSY) {
            // Another program opened the terminal exclusively (TIOCEXCL), which holds back everyone but root.
            diagnosis.problem = PortProblem::Busy;
            const std::vector<long long> holders = processesWithDeviceOpen(diagnosis.devicePath);
            if (holders.size() == 1) {
                diagnosis.holderPid = holders.front();
                diagnosis.holderProgram = programOf(holders.front());
            }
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
        diagnosis.holderPid = flockHolder(info);
        if (diagnosis.holderPid)
            diagnosis.holderProgram = programOf(*diagnosis.holderPid);
        return diagnosis;
    }

    // Root passes another program's exclusive open; it is still that program's port.
    int exclusive = 0;
#ifdef TIOCGEXCL
    if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0)
        exclusive = 0;
#endif
    ::close(fd);
    if (exclusive != 0) {
        diagnosis.problem = PortProblem::Busy;
        const std::vector<long long> holders = processesWithDeviceOpen(diagnosis.devicePath);
        if (holders.size() == 1) {
            diagnosis.holderPid = holders.front();
            diagnosis.holderProgram = programOf(holders.front());
        }
    }
    return diagnosis;
}

#else

PortDiagnosis diagnosePort(const QString& name) {
    PortDiagnosis diagnosis;
    diagnosis.devicePath = name;
    if (name.isEmpty())
        diagnosis.problem = PortProblem::Missing;
    return diagnosis;
}

#endif

} // namespace quorvix::serial
