#include "serial/SysfsPorts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

namespace quorvix::serial {

namespace {

// A sysfs attribute's text, without the trailing newline; empty when it is missing.
QString attribute(const QString& folder, const char* name) {
    QFile file(folder + QLatin1Char('/') + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(4096)).trimmed();
}

std::optional<quint16> hexAttribute(const QString& folder, const char* name) {
    QString text = attribute(folder, name);
    if (text.startsWith(QLatin1String("0x")))
        text = text.mid(2);
    bool ok = false;
    const uint value = text.toUInt(&ok, 16);
    if (!ok || value > 0xFFFF)
        return std::nullopt;
    return static_cast<quint16>(value);
}

// The device node's name below /dev, from the port's uevent ("DEVNAME=ttyUSB0").
QString nodeName(const QString& port, const QString& fallback) {
    const QStringList lines = attribute(port, "uevent").split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("DEVNAME=")))
            return line.mid(8);
    }
    return fallback;
}

// Facts of the hardware the port belongs to, from the first folder above the port's device that names a
// USB device (a vendor and a product number, above a USB serial converter's port and interface folders) or
// a PCI card (its vendor and device numbers; a serial port of the serial core sits a level or two below).
void addHardwareFacts(const QString& device, PortFacts& facts) {
    QDir folder(device);
    for (int level = 0; level < 8; ++level) {
        const QString path = folder.absolutePath();
        if (QFileInfo::exists(path + QStringLiteral("/idVendor")) &&
            QFileInfo::exists(path + QStringLiteral("/idProduct"))) {
            facts.vendorId = hexAttribute(path, "idVendor");
            facts.productId = hexAttribute(path, "idProduct");
            facts.description = attribute(path, "product");
            facts.manufacturer = attribute(path, "manufacturer");
            facts.serialNumber = attribute(path, "serial");
            return;
        }
        if (QFileInfo(path + QStringLiteral("/subsystem"))
                .symLinkTarget()
                .endsWith(QLatin1String("/bus/pci"))) {
            facts.vendorId = hexAttribute(path, "vendor");
            facts.productId = hexAttribute(path, "device");
            return;
        }
        if (!folder.cdUp())
            return;
    }
}

} // namespace

QList<PortFacts> sysfsPortFacts(const QString& classFolder, const QString& deviceFolder) {
    // One read of the folder. Each entry is a link to the terminal's own folder; a terminal without
    // hardware (virtual consoles, ptmx, pseudo-terminals) lives below devices/virtual, so the link alone
    // sets most of them aside and only a real port costs more reads.
    QList<PortFacts> ports;
    const QByteArray folderPath = QFile::encodeName(classFolder);
    DIR* folder = opendir(folderPath.constData());
    if (!folder)
        return ports;
    QStringList entries;
    while (const dirent* entry = readdir(folder)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        char target[PATH_MAX];
        const ssize_t length = readlinkat(dirfd(folder), entry->d_name, target, sizeof target - 1);
        if (length > 0 &&
            QByteArray::fromRawData(target, static_cast<qsizetype>(length)).contains("/devices/virtual/"))
            continue;
        entries.append(QFile::decodeName(name));
    }
    closedir(folder);
    entries.sort();
    for (const QString& entry : entries) {
        const QString port = classFolder + QLatin1Char('/') + entry;
        const QString device = QFileInfo(port + QStringLiteral("/device")).canonicalFilePath();
        if (device.isEmpty())
            continue;
        if (attribute(port, "type") == QLatin1String("0"))
            continue;
        PortFacts facts;
        facts.name = nodeName(port, entry);
        facts.systemLocation = deviceFolder + QLatin1Char('/') + facts.name;
        addHardwareFacts(device, facts);
        ports.append(facts);
    }
    return ports;
}

QStringList consolePortNames(const QString& classFolder) {
    return attribute(classFolder + QStringLiteral("/console"), "active")
        .split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace quorvix::serial
