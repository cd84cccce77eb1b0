#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace quorvix::serial {

// Why a port cannot be opened, found out from the system itself (the device file, its lock file, the
// user's groups), since QSerialPort reports EACCES, EBUSY and a held lock file alike as PermissionError.
enum class PortProblem {
    None,             // nothing stands in the way: the port can be opened now
    Missing,          // no such device
    Busy,             // another process holds it (lock file, flock or exclusive open)
    PermissionDenied, // this user may not open it
    Other,            // anything else; detail says what the system said
};

struct PortDiagnosis {
    PortProblem problem = PortProblem::None;
    QString devicePath; // the device file the name leads to (symlinks resolved), or the path tried
    // Busy: the holder, when the lock file or the system names it.
    std::optional<long long> holderPid;
    QString holderProgram;
    // PermissionDenied: the device file's group, whether the user is listed in it, and whether this
    // session already has it (a user added to the group must log out and in again).
    QString deviceGroup;
    bool userInGroup = false;
    bool sessionHasGroup = false;
    // PermissionDenied: the device file's owner and mode, and whether its group may read and write it
    // at all (when not, joining the group does not help).
    QString deviceOwner;
    unsigned deviceMode = 0;
    bool groupHasAccess = true;
    QString detail; // the system's own words (strerror), when there are any

    // One or more lines for an operator: what is wrong and what to do about it, e.g. the exact
    // `sudo usermod -aG dialout "$USER"` command, or "log out and in again". portList names where the
    // operator finds the names there are: the window's port list, or `quorvix-cli ports`.
    QString explanation(const QString& portList = QStringLiteral("the port list")) const;
};

// Classifies name (a port name such as "ttyUSB0" or a device path) by opening it, for the one port an
// operator asked about or failed to open. It never changes the line settings of a port that someone else
// has open, but the open itself raises the modem lines (DTR, RTS) of a port nobody holds on many drivers:
// a listing calls inspectPort instead.
PortDiagnosis diagnosePort(const QString& name);

// Who holds which device, read from /proc once for a whole listing: the file locks in /proc/locks and the
// descriptors of every process this user may look into (/proc/<pid>/fd: another user's processes are
// hidden, and in a container even root may not look into the processes outside it).
class DeviceHolders {
public:
    static DeviceHolders scan();

    // The process that holds a file lock (flock or POSIX) on the inode of the file system device
    // (fileSystem, the device's st_dev); 0 when the lock belongs to no process (an open file description
    // lock); nullopt when nothing locks it.
    std::optional<long long> lockHolder(quint64 fileSystem, quint64 inode) const;
    // The processes with devicePath open, leaving out those that hold the master side of the
    // pseudo-terminal ptyIndex (the far end of a pty, such as quorvix-sim; -1 for no pty).
    std::vector<long long> openedBy(const QString& devicePath, long long ptyIndex) const;

private:
    struct FileLock {
        quint64 fileSystem = 0;
        quint64 inode = 0;
        long long pid = 0;
    };
    struct Descriptor {
        long long pid = 0;
        QString target;          // what /proc/<pid>/fd/<n> leads to
        long long ptyIndex = -1; // a pty master's "tty-index"
    };
    std::vector<FileLock> locks_;
    std::vector<Descriptor> descriptors_;
};

// Classifies name as diagnosePort does, from what the system records, without opening the device: its
// type (a character device of a terminal driver in /proc/tty/drivers), a live lock file, a file lock on
// its inode, another process that has it open, and whether this user's groups let it read and write the
// device (faccessat with AT_EACCESS). Since nothing is opened, an exclusive open (TIOCEXCL) cannot be
// told from a plain one: any other process with the device open holds it, except the one that serves a
// pseudo-terminal's other end.
PortDiagnosis inspectPort(const QString& name, const DeviceHolders& holders);
PortDiagnosis inspectPort(const QString& name);

} // namespace quorvix::serial
