#pragma once

#include "serial/PortDiagnosis.h"

#include <QJsonObject>
#include <QList>
#include <QSerialPortInfo>
#include <QString>

#include <functional>

// The rows of `quorvix-cli ports`: what the system tells of each port and whether this user can open it
// now.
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
PortListing portFacts(const QSerialPortInfo& port);

// Completes the rows: the /dev/serial names that lead to each path (linksRoot holds by-id/ and by-path/,
// "/dev/serial" on the system) and whether the port can be opened now (diagnose: serial::diagnosePort on
// the system, which opens the device to find out).
QList<PortListing> completePorts(QList<PortListing> rows, const QString& linksRoot, const Diagnose& diagnose);

// The rows as a table for people, one line a port.
QString portsTable(const QList<PortListing>& rows);

} // namespace quorvix::cli
