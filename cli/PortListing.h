#pragma once

#include "serial/PortDescription.h"
#include "serial/PortDiagnosis.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// The rows of `quorvix-cli ports`: what the system tells of each port and whether this user can open it
// now, found out without opening any of them.
namespace quorvix::cli {

struct PortListing {
    QString name;       // as QtSerialBackend opens it: "ttyUSB0"
    QString path;       // the device file: "/dev/ttyUSB0"
    QStringList byId;   // the /dev/serial/by-id names that lead to it
    QStringList byPath; // the /dev/serial/by-path names that lead to it
    QString description;
    QString manufacturer;
    QString serialNumber;
    QString vidPid; // "0403:6001", empty when the port is no USB device
    serial::PortDiagnosis access;

    // "ok", "permission denied", "busy (held by NAME, pid N)", "missing", or the system's words.
    QString accessText() const;
    QJsonObject toJson() const;
};

using Diagnose = std::function<serial::PortDiagnosis(const QString& path)>;

// What the system tells of a port (name, path, description, maker, serial number, VID:PID).
PortListing portFacts(const serial::PortFacts& port);

// The rows for the system's ports, followed by one for each of extraPorts (device paths the system does not
// list, such as a pseudo-terminal) that leads to no port listed before it.
QList<PortListing> listedPorts(const QList<serial::PortFacts>& systemPorts, const QStringList& extraPorts);

// Completes the rows: the /dev/serial names that lead to each path (linksRoot holds by-id/ and by-path/,
// "/dev/serial" on the system) and whether the port can be opened now (diagnose: serial::inspectPort on the
// system, which opens nothing).
QList<PortListing> completePorts(QList<PortListing> rows, const QString& linksRoot, const Diagnose& diagnose);

// The rows as a table for people, one line a port.
QString portsTable(const QList<PortListing>& rows);

} // namespace quorvix::cli
