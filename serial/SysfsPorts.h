#pragma once

#include "serial/PortDescription.h"

#include <QList>
#include <QString>

namespace quorvix::serial {

// The serial ports the kernel lists in classFolder (/sys/class/tty), with their facts, read from sysfs
// alone: no device is opened. QSerialPortInfo::availablePorts() opens every port of the 8250 driver (ttyS*)
// to ask whether a UART is behind it, which raises that port's modem lines and touches a serial console;
// sysfs tells the same from the port's "type" attribute (0, PORT_UNKNOWN, for a slot with no UART).
//
// A port is a terminal with hardware behind it (a "device" link): virtual consoles, the console, ptmx and
// pseudo-terminals have none. Its path is deviceFolder followed by the name the kernel gives the device
// node. A USB port gets the USB device's product, manufacturer, serial number and VID:PID, a PCI card
// its vendor and device numbers. Sorted by name; empty when classFolder cannot be read.
QList<PortFacts> sysfsPortFacts(const QString& classFolder = QStringLiteral("/sys/class/tty"),
                                const QString& deviceFolder = QStringLiteral("/dev"));

// The terminals the kernel writes its console to (classFolder/console/active, e.g. "ttyS0 tty0"): a
// serial console is in use by the system, so it is never a port for a module.
QStringList consolePortNames(const QString& classFolder = QStringLiteral("/sys/class/tty"));

} // namespace quorvix::serial
