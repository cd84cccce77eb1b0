// The serial ports as sysfs lists them, on a stand-in for /sys: which entries are ports (hardware behind
// them, a UART in the slot) and the facts of a USB adapter and of a PCI card, read without opening a
// device.
#include "serial/PortDescription.h"
#include "serial/SysfsPorts.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using quorvix::serial::PortFacts;
using quorvix::serial::sysfsPortFacts;

namespace {

bool writeFile(const QString& path, const QByteArray& text) {
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// A symbolic link at link leading to target, relative as sysfs makes them.
bool relativeLink(const QString& target, const QString& link) {
    if (!QDir().mkpath(QFileInfo(link).path()))
        return false;
    return QFile::link(QFileInfo(link).dir().relativeFilePath(target), link);
}

// A terminal below deviceFolder (the hardware), listed in class/tty under name; no deviceFolder: a
// virtual one. attributes are written into the terminal's own folder.
bool addTerminal(const QString& sys, const QString& name, const QString& deviceFolder,
                 const QMap<QString, QByteArray>& attributes = {}) {
    const QString own = deviceFolder.isEmpty() ? sys + QStringLiteral("/devices/virtual/tty/") + name
                                               : deviceFolder + QStringLiteral("/tty/") + name;
    if (!writeFile(own + QStringLiteral("/uevent"), "MAJOR=188\nMINOR=0\nDEVNAME=" + name.toLatin1() + "\n"))
        return false;
    for (auto it = attributes.begin(); it != attributes.end(); ++it) {
        if (!writeFile(own + QLatin1Char('/') + it.key(), it.value()))
            return false;
    }
    if (!deviceFolder.isEmpty() && !relativeLink(deviceFolder, own + QStringLiteral("/device")))
        return false;
    return relativeLink(own, sys + QStringLiteral("/class/tty/") + name);
}

QString describe(const PortFacts& f) {
    const auto hex = [](std::optional<quint16> id) {
        return id ? QStringLiteral("%1").arg(*id, 4, 16, QLatin1Char('0')) : QStringLiteral("-");
    };
    return QStringLiteral("%1 %2 [%3] [%4] [%5] %6:%7")
        .arg(f.name, f.systemLocation, f.description, f.manufacturer, f.serialNumber, hex(f.vendorId),
             hex(f.productId));
}

} // namespace

class TestSysfsPorts : public QObject {
    Q_OBJECT

private slots:
    void listsThePortsWithTheirFacts();
    void unreadableFolderListsNothing();
};

void TestSysfsPorts::listsThePortsWithTheirFacts() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString sys = dir.filePath(QStringLiteral("sys"));
    const QString pci = sys + QStringLiteral("/devices/pci0000:00");
    QVERIFY(QDir().mkpath(sys + QStringLiteral("/bus/pci")));

    // A USB serial converter: port folder, interface, USB device, root hub (which has numbers of its own).
    const QString hub = pci + QStringLiteral("/0000:00:14.0/usb1");
    QVERIFY(writeFile(hub + QStringLiteral("/idVendor"), "1d6b\n"));
    QVERIFY(writeFile(hub + QStringLiteral("/idProduct"), "0002\n"));
    const QString ftdi = hub + QStringLiteral("/1-2");
    QVERIFY(writeFile(ftdi + QStringLiteral("/idVendor"), "0403\n"));
    QVERIFY(writeFile(ftdi + QStringLiteral("/idProduct"), "6001\n"));
    QVERIFY(writeFile(ftdi + QStringLiteral("/product"), "FT232R USB UART\n"));
    QVERIFY(writeFile(ftdi + QStringLiteral("/manufacturer"), "FTDI\n"));
    QVERIFY(writeFile(ftdi + QStringLiteral("/serial"), "A10K5Z3Q\n"));
    QVERIFY(addTerminal(sys, QStringLiteral("ttyUSB0"), ftdi + QStringLiteral("/1-2:1.0/ttyUSB0")));
    // A CDC ACM board without a serial number: the interface is the terminal's device.
    const QString board = hub + QStringLiteral("/1-3");
    QVERIFY(writeFile(board + QStringLiteral("/idVendor"), "2341\n"));
    QVERIFY(writeFile(board + QStringLiteral("/idProduct"), "0043\n"));
    QVERIFY(writeFile(board + QStringLiteral("/product"), "Uno\n"));
    QVERIFY(addTerminal(sys, QStringLiteral("ttyACM0"), board + QStringLiteral("/1-3:1.0")));
    // The serial core's ports: one with a UART, one empty slot (type 0), one on a PCI card.
    QVERIFY(addTerminal(sys, QStringLiteral("ttyS0"),
                        sys + QStringLiteral("/devices/pnp0/00:05/00:05:0/00:05:0.0"),
                        {{QStringLiteral("type"), "4\n"}}));
    QVERIFY(addTerminal(sys, QStringLiteral("ttyS1"),
                        sys + QStringLiteral("/devices/platform/serial8250/serial8250:0/serial8250:0.1"),
                        {{QStringLiteral("type"), "0\n"}}));
    const QString card = pci + QStringLiteral("/0000:00:16.3");
    QVERIFY(writeFile(card + QStringLiteral("/vendor"), "0x8086\n"));
    QVERIFY(writeFile(card + QStringLiteral("/device"), "0xa3e3\n"));
    QVERIFY(relativeLink(sys + QStringLiteral("/bus/pci"), card + QStringLiteral("/subsystem")));
    QVERIFY(addTerminal(sys, QStringLiteral("ttyS4"),
                        card + QStringLiteral("/0000:00:16.3:0/0000:00:16.3:0.0"),
                        {{QStringLiteral("type"), "4\n"}}));
    // Terminals with no hardware behind them.
    QVERIFY(addTerminal(sys, QStringLiteral("tty1"), QString()));
    QVERIFY(addTerminal(sys, QStringLiteral("ptmx"), QString()));
    QVERIFY(
        addTerminal(sys, QStringLiteral("console"), QString(), {{QStringLiteral("active"), "ttyS0 tty0\n"}}));

    QStringList found;
    for (const PortFacts& f : sysfsPortFacts(sys + QStringLiteral("/class/tty"), QStringLiteral("/devtest")))
        found << describe(f);
    const QStringList expected{
        QStringLiteral("ttyACM0 /devtest/ttyACM0 [Uno] [] [] 2341:0043"),
        QStringLiteral("ttyS0 /devtest/ttyS0 [] [] [] -:-"),
        QStringLiteral("ttyS4 /devtest/ttyS4 [] [] [] 8086:a3e3"),
        QStringLiteral("ttyUSB0 /devtest/ttyUSB0 [FT232R USB UART] [FTDI] [A10K5Z3Q] 0403:6001"),
    };
    QCOMPARE(found, expected);

    // The kernel's serial console is listed by sysfs but is no port for a module: the system's list, which
    // the window offers and opens from, leaves it out.
    QCOMPARE(quorvix::serial::consolePortNames(sys + QStringLiteral("/class/tty")),
             (QStringList{QStringLiteral("ttyS0"), QStringLiteral("tty0")}));
    QStringList offered;
    for (const PortFacts& f :
         quorvix::serial::systemPortFacts(sys + QStringLiteral("/class/tty"), QStringLiteral("/devtest")))
        offered << f.name;
    QCOMPARE(offered,
             (QStringList{QStringLiteral("ttyACM0"), QStringLiteral("ttyS4"), QStringLiteral("ttyUSB0")}));
}

void TestSysfsPorts::unreadableFolderListsNothing() {
    QVERIFY(sysfsPortFacts(QStringLiteral("/nonexistent/class/tty")).isEmpty());
}

QTEST_GUILESS_MAIN(TestSysfsPorts)
#include "tst_sysfsports.moc"
