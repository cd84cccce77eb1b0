#pragma once

#include "serial/PortDevice.h"

namespace quorvix::serial {

// The operating system's serial ports, through QSerialPort. Names are taken as QSerialPortInfo gives them
// ("ttyUSB0", "COM3") or as full device paths ("/dev/pts/3", a symlink to a device).
//
// A port is opened read+write, only if it exists, and exclusively: besides Qt's lock file and TIOCEXCL,
// the descriptor carries an flock(), so a device is refused while it is open under any of its names
// (a symlink gets a lock file of its own in Qt, and root is not held back by TIOCEXCL).
class QtSerialBackend : public PortBackend {
public:
    std::unique_ptr<PortDevice> open(const QString& name) override;
};

} // namespace quorvix::serial
