#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvix::serial {

// What the system reports about one serial port.
struct PortFacts {
    QString name;           // "ttyUSB0", as the port list shows it
    QString systemLocation; // "/dev/ttyUSB0"
    QString description;    // the product, e.g. "FT232R USB UART"
    QString manufacturer;
    QString serialNumber;
    std::optional<quint16> vendorId;
    std::optional<quint16> productId;

    friend bool operator==(const PortFacts&, const PortFacts&) = default;
};

// The facts of every port the system lists, sorted by name: one walk of /sys/class/tty (sysfsPortFacts),
// which opens none of them, without the kernel's serial console (consolePortNames), which no module can
// use and which must not be opened. A caller that needs both the names and the facts takes them from one
// answer (portNames) instead of walking again.
QList<PortFacts> systemPortFacts(const QString& classFolder = QStringLiteral("/sys/class/tty"),
                                 const QString& deviceFolder = QStringLiteral("/dev"));

// The names in byIdFolder (normally /dev/serial/by-id, where udev names USB serial devices after their
// maker, product and serial number) that lead to the same device as devicePath, sorted; empty when
// none does or the folder does not exist.
QStringList byIdNames(const QString& devicePath,
                      const QString& byIdFolder = QStringLiteral("/dev/serial/by-id"));

// What an operator needs to tell the port called name apart from its neighbours, one fact a line
// ("Manufacturer: FTDI", "USB serial number: A10K5Z3Q", "VID:PID 0403:6001", "/dev/serial/by-id/..."),
// from the facts in ports and the names in byIdFolder. A port the list does not know, such as a
// pseudo-terminal given on the command line, gets only its by-id names, if any. Empty when nothing is
// known.
QStringList portDescriptionLines(const QString& name, const QList<PortFacts>& ports,
                                 const QString& byIdFolder = QStringLiteral("/dev/serial/by-id"));

// One port as the operator named it, with the system's other names for it.
struct PortNames {
    QString name;
    QString path;   // the device file, symlinks resolved
    QString byId;   // /dev/serial/by-id/… pointing at it, when there is one
    QString byPath; // /dev/serial/by-path/…
};
// Looks the names up without opening the device.
PortNames describePort(const QString& name);

} // namespace quorvix::serial
