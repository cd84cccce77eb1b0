#include "serial/PortDiscovery.h"

#include <QSerialPortInfo>

#include <algorithm>

namespace quorvix::serial {

QStringList systemPortNames() {
    QStringList names;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& port : ports)
        names.append(port.portName());
    return names;
}

QStringList mergePortNames(const QStringList& systemPorts, const QStringList& extraPorts) {
    QStringList merged;
    for (const QStringList* list : {&systemPorts, &extraPorts}) {
        for (const QString& name : *list) {
            if (!name.isEmpty() && !merged.contains(name))
                merged.append(name);
        }
    }
    return merged;
}

QStringList sortPortNames(QStringList names) {
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace quorvix::serial
