#pragma once

#include <QString>
#include <QStringList>

namespace quorvix::serial {

// The system's serial ports by the names that QtSerialBackend opens ("ttyUSB0", "ttyS0", "COM3"), in
// the order the system lists them; empty when it lists none.
QStringList systemPortNames();

// The ports to offer: the system's ones followed by extraPorts (full device paths, such as a simulator's
// pseudo-terminal given with --extra-port), leaving out empty names and any name already listed.
QStringList mergePortNames(const QStringList& systemPorts, const QStringList& extraPorts);

// Ascending order of the plain texts, as a sorted list box shows them: "COM10" comes before "COM2".
QStringList sortPortNames(QStringList names);

} // namespace quorvix::serial
