/*
 * Checks the three port-name functions: the machine's own listing against /dev, the merging of two
 * lists, and sorting. The listing depends on the machine it runs on, while merge and sort work on
 * literal lists and so give the same result anywhere. QTest runs merge() once for each row that
 * merge_data() adds.
 */
#include "serial/PortDiscovery.h"

#include <QFileInfo>
#include <QTest>

using namespace quorvix::serial;

class TestPortDiscovery : public QObject {
    Q_OBJECT

private slots:
    void systemNamesAreDeviceNames();
    void merge_data();
    void merge();
    void sortIsPlainTextOrder();
};

// The names are the short ones that the back end opens under /dev, never full paths (the machine's own
// ports are only listed here, never opened).
void TestPortDiscovery::systemNamesAreDeviceNames() {
    // An empty list passes, so a machine without ports can run this too.
    const QStringList names = systemPortNames();
    for (const QString& name : names) {
        QVERIFY2(!name.isEmpty() && !name.contains(QLatin1Char('/')), qPrintable(name));
        QVERIFY2(QFileInfo::exists(QStringLiteral("/dev/") + name), qPrintable(name));
    }
}

void TestPortDiscovery::merge_data() {
    QTest::addColumn<QStringList>("system");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("no extra ports") << QStringList{"ttyS0", "ttyUSB0"} << QStringList{}
                                    << QStringList{"ttyS0", "ttyUSB0"};
    QTest::newRow("extra paths follow the system's ports")
        << QStringList{"ttyUSB0"} << QStringList{"/dev/pts/3", "/tmp/ttyModule"}
        << QStringList{"ttyUSB0", "/dev/pts/3", "/tmp/ttyModule"};
    QTest::newRow("no system ports") << QStringList{} << QStringList{"/dev/pts/3"}
                                     << QStringList{"/dev/pts/3"};
    // Of the four extras one stays: the empty name goes, ttyUSB0 is the system's already, and the
    // second /dev/pts/3 repeats the first.
    QTest::newRow("repeated and empty names are left out")
        << QStringList{"ttyUSB0"} << QStringList{"/dev/pts/3", "", "ttyUSB0", "/dev/pts/3"}
        << QStringList{"ttyUSB0", "/dev/pts/3"};
}

void TestPortDiscovery::merge() {
    QFETCH(const QStringList, system);
    QFETCH(const QStringList, extra);
    QFETCH(const QStringList, expected);
    QCOMPARE(mergePortNames(system, extra), expected);
}

void TestPortDiscovery::sortIsPlainTextOrder() {
    // Digits count as characters: COM10 stands before COM2 because '1' sorts below '2'.
    QCOMPARE(sortPortNames({"COM3", "COM10", "COM1", "COM2"}),
             (QStringList{"COM1", "COM10", "COM2", "COM3"}));
    QCOMPARE(sortPortNames({"ttyUSB0", "/dev/pts/3", "ttyS0", "ttyACM0"}),
             (QStringList{"/dev/pts/3", "ttyACM0", "ttyS0", "ttyUSB0"}));
    // Case is told apart, with 'C' (0x43) below 'c' (0x63).
    QCOMPARE(sortPortNames({"com3", "COM3"}), (QStringList{"COM3", "com3"}));
}

QTEST_GUILESS_MAIN(TestPortDiscovery)
#include "tst_portdiscovery.moc"
