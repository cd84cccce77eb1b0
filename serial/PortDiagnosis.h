#pragma once

#include <QString>

#include <optional>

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
    // `sudo usermod -aG dialout "$USER"` command, or "log out and in again".
    QString explanation() const;
};

// Classifies name (a port name such as "ttyUSB0" or a device path) without disturbing a holder: it
// never changes the line settings of a port that someone else has open.
PortDiagnosis diagnosePort(const QString& name);

} // namespace quorvix::serial
