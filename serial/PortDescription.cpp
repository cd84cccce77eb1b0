/*
 * Lists the system's serial ports and gathers the names and facts that tell one from another.
 * Names are matched by resolving symlinks: byIdNames compares the final target of each folder
 * entry with that of the device, and both portDescriptionLines and describePort build on it. The
 * device itself is not opened here.
 */
#include "serial/PortDescription.h"
#include "serial/SysfsPorts.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace quorvix::serial {

namespace {

QString deviceLocation(const QString& name) {
    return name.contains(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
}

QString hex4(quint16 value) {
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

} // namespace

QList<PortFacts> systemPortFacts(const QString& classFolder, const QString& deviceFolder) {
    QList<PortFacts> facts = sysfsPortFacts(classFolder, deviceFolder);
    const QStringList consoles = consolePortNames(classFolder);
    facts.removeIf([&](const PortFacts& port) { return consoles.contains(port.name); });
    return facts;
}

QStringList byIdNames(const QString& devicePath, const QString& byIdFolder) {
    // canonicalFilePath is empty for a missing file. Without the early return, dangling links in
    // the folder, which also resolve to empty, would count as matches.
    const QString target = QFileInfo(devicePath).canonicalFilePath();
    if (target.isEmpty())
        return {};
    QStringList names;
    const QDir folder(byIdFolder);
    // QDir::System is needed because the entries lead to device nodes, which QDir::Files alone
    // leaves out.
    const QStringList entries =
        folder.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& entry : entries) {
        const QString path = folder.filePath(entry);
        if (QFileInfo(path).canonicalFilePath() == target)
            names.append(path);
    }
    return names;
}

QStringList portDescriptionLines(const QString& name, const QList<PortFacts>& ports,
                                 const QString& byIdFolder) {
    QStringList lines;
    QString location = deviceLocation(name);
    const auto known =
        std::find_if(ports.begin(), ports.end(), [&](const PortFacts& f) { return f.name == name; });
    if (known != ports.end()) {
        if (!known->systemLocation.isEmpty())
            location = known->systemLocation;
        if (!known->description.isEmpty())
            lines << known->description;
        if (!known->manufacturer.isEmpty())
            lines << QStringLiteral("Manufacturer: %1").arg(known->manufacturer);
        if (!known->serialNumber.isEmpty())
            lines << QStringLiteral("USB serial number: %1").arg(known->serialNumber);
        if (known->vendorId || known->productId)
            lines << QStringLiteral("VID:PID %1:%2")
                         .arg(known->vendorId ? hex4(*known->vendorId) : QStringLiteral("????"),
                              known->productId ? hex4(*known->productId) : QStringLiteral("????"));
    }
    lines << byIdNames(location, byIdFolder);
    return lines;
}

PortNames describePort(const QString& name) {
    PortNames port;
    port.name = name;
    const QString location = name.contains(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
    port.path = QFileInfo(location).canonicalFilePath();
    // A device that does not exist keeps its unresolved path, and both lookups below then find
    // nothing.
    if (port.path.isEmpty())
        port.path = location;
    // value(0) takes the first match in name order, or an empty string when there is none.
    port.byId = byIdNames(port.path).value(0);
    port.byPath = byIdNames(port.path, QStringLiteral("/dev/serial/by-path")).value(0);
    return port;
}

} // namespace quorvix::serial
