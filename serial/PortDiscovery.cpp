/*
 * Reduces port facts to plain name lists and merges or sorts them; each function returns a new
 * list and keeps no state.
 */
#include "serial/PortDiscovery.h"

#include <algorithm>

namespace quorvix::serial {

QStringList systemPortNames() {
    return portNames(systemPortFacts());
}

QStringList portNames(const QList<PortFacts>& ports) {
    QStringList names;
    names.reserve(ports.size());
    for (const PortFacts& port : ports)
        names.append(port.name);
    return names;
}

QStringList mergePortNames(const QStringList& systemPorts, const QStringList& extraPorts) {
    QStringList merged;
    for (const QStringList* list : {&systemPorts, &extraPorts}) {
        for (const QString& name : *list) {
            // Names are compared as exact text, so "ttyUSB0" and "/dev/ttyUSB0" both stay.
            if (!name.isEmpty() && !merged.contains(name))
                merged.append(name);
        }
    }
    return merged;
}

QStringList sortPortNames(QStringList names) {
    // Sorts the by-value parameter, so the caller's list keeps its order.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace quorvix::serial
