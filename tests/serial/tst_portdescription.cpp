/*
 * Checks the lines that describe a serial port to the user: its USB facts, then its stable name in
 * the by-id folder. No real hardware is involved: the facts are made up, and init() builds a small
 * device tree in a temporary folder before each test row. The expected lines hold placeholders for
 * that folder, which the test replaces just before comparing.
 */
#include "serial/PortDescription.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using quorvix::serial::portDescriptionLines;
using quorvix::serial::PortFacts;

namespace {

// Two adapters of the same make, told apart only by their serial numbers, and a port with no USB facts.
QList<PortFacts> twoIdenticalAdapters(const QString& devFolder) {
    PortFacts first;
    first.name = QStringLiteral("ttyUSB0");
    first.systemLocation = devFolder + QStringLiteral("/ttyUSB0");
    first.description = QStringLiteral("FT232R USB UART");
    first.manufacturer = QStringLiteral("FTDI");
    first.serialNumber = QStringLiteral("A10K5Z3Q");
    first.vendorId = 0x0403;
    first.productId = 0x6001;
    // The copy keeps description, manufacturer and both USB ids, so only the serial number and the
    // names differ.
    PortFacts second = first;
    second.name = QStringLiteral("ttyUSB1");
    second.systemLocation = devFolder + QStringLiteral("/ttyUSB1");
    second.serialNumber = QStringLiteral("B20Q7Y1M");
    // Only name and location are set; everything else keeps its default, which must yield no
    // lines.
    PortFacts plain;
    plain.name = QStringLiteral("ttyAMA0");
    plain.systemLocation = devFolder + QStringLiteral("/ttyAMA0");
    return {first, second, plain};
}

} // namespace

class TestPortDescription : public QObject {
    Q_OBJECT

private slots:
    void init();
    void describesEachPort_data();
    void describesEachPort();
    void missingByIdFolderLeavesTheFacts();

private:
    // Each init() puts a new folder here, and replacing the old object deletes the folder of the
    // row before.
    std::unique_ptr<QTemporaryDir> dir_;
    QString dev_;
    QString byId_;
};

// A stand-in for /dev with its by-id folder: files for the devices, symlinks named as udev names them.
void TestPortDescription::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    dev_ = dir_->filePath(QStringLiteral("dev"));
    byId_ = dir_->filePath(QStringLiteral("dev/serial/by-id"));
    // mkpath also creates the dev folder above, which the device files need.
    QVERIFY(QDir().mkpath(byId_));
    // ttyACM0 gets a file and a link but is not among the PortFacts, so only the by-id folder can
    // tell anything about it.
    for (const char* device : {"ttyUSB0", "ttyUSB1", "ttyAMA0", "ttyACM0"}) {
        QFile file(dev_ + QLatin1Char('/') + QLatin1String(device));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // The target is relative to the folder of the link: two levels up from dev/serial/by-id is
    // dev.
    QVERIFY(QFile::link(QStringLiteral("../../ttyUSB0"),
                        byId_ + QStringLiteral("/usb-FTDI_FT232R_USB_UART_A10K5Z3Q-if00-port0")));
    QVERIFY(QFile::link(QStringLiteral("../../ttyUSB1"),
                        byId_ + QStringLiteral("/usb-FTDI_FT232R_USB_UART_B20Q7Y1M-if00-port0")));
    QVERIFY(
        QFile::link(QStringLiteral("../../ttyACM0"), byId_ + QStringLiteral("/usb-Orvane_Bridge_0001-if00")));
}

// In names $ stands for the device folder, and in lines @ stands for the by-id folder. The table
// is filled before init() has made the folder for a row, so the real paths cannot be written here.
void TestPortDescription::describesEachPort_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("first of two identical adapters")
        << QStringLiteral("ttyUSB0")
        << QStringList{QStringLiteral("FT232R USB UART"), QStringLiteral("Manufacturer: FTDI"),
                       QStringLiteral("USB serial number: A10K5Z3Q"), QStringLiteral("VID:PID 0403:6001"),
                       QStringLiteral("@/usb-FTDI_FT232R_USB_UART_A10K5Z3Q-if00-port0")};
    QTest::newRow("second of two identical adapters")
        << QStringLiteral("ttyUSB1")
        << QStringList{QStringLiteral("FT232R USB UART"), QStringLiteral("Manufacturer: FTDI"),
                       QStringLiteral("USB serial number: B20Q7Y1M"), QStringLiteral("VID:PID 0403:6001"),
                       QStringLiteral("@/usb-FTDI_FT232R_USB_UART_B20Q7Y1M-if00-port0")};
    // Missing facts give no line at all, not a line with an empty value.
    QTest::newRow("a port with no USB facts and no by-id name") << QStringLiteral("ttyAMA0") << QStringList{};
    QTest::newRow("a path the system does not list, found in by-id")
        << QStringLiteral("$/ttyACM0") << QStringList{QStringLiteral("@/usb-Orvane_Bridge_0001-if00")};
    QTest::newRow("a path that does not exist") << QStringLiteral("$/ttyUSB9") << QStringList{};
}

void TestPortDescription::describesEachPort() {
    QFETCH(QString, name);
    QFETCH(QStringList, lines);
    name.replace(QLatin1Char('$'), dev_);
    lines.replaceInStrings(QStringLiteral("@"), byId_);
    QCOMPARE(portDescriptionLines(name, twoIdenticalAdapters(dev_), byId_), lines);
}

void TestPortDescription::missingByIdFolderLeavesTheFacts() {
    const QStringList lines = portDescriptionLines(QStringLiteral("ttyUSB1"), twoIdenticalAdapters(dev_),
                                                   dir_->filePath(QStringLiteral("none")));
    // One line fewer than the five in the table for this port: the by-id path is gone, and the
    // four facts keep their order.
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.at(2), QStringLiteral("USB serial number: B20Q7Y1M"));
}

QTEST_GUILESS_MAIN(TestPortDescription)
#include "tst_portdescription.moc"
