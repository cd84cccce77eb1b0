#pragma once

#include "serial/PortDescription.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace quorvix::serial {

// The system's serial ports by the names that QtSerialBackend opens ("ttyUSB0", "ttyS0", "COM3"), in
// the order the system lists them; empty when it lists none. One walk of the system's tty devices.
QStringList systemPortNames();
// The names of ports (the answer of one systemPortFacts()), in their order, with no walk of their own.
QStringList portNames(const QList<PortFacts>& ports);

// The ports to offer: the system's ones followed by extraPorts (full device paths, such as a simulator's
// pseudo-terminal given with --extra-port), leaving out empty names and any name already listed.
QStringList mergePortNames(const QStringList& systemPorts, const QStringList& extraPorts);

// Ascending order of the plain texts, as a sorted list box shows them: "COM10" comes before "COM2".
QStringList sortPortNames(QStringList names);

} // namespace quorvix::serial
