// A write and a read on a real line: what the operator types reaches the module, its echo is accepted,
// and a read brings the module's values back into a window whose fields were changed meanwhile.
#include "SimRig.h"

using namespace quorvix::testsupport;

Q_DECLARE_METATYPE(quorvix::testsupport::Entries)

class TestE2eRoundTrip : public QObject {
    Q_OBJECT

private slots:
    void writeThenReadBack_data();
    void writeThenReadBack();
};

void TestE2eRoundTrip::writeThenReadBack_data() {
    QTest::addColumn<Entries>("typed");
    QTest::addColumn<QString>("moduleHolds"); // as the simulator logs the written parameters
    QTest::addColumn<Entries>("readBack");

    QTest::newRow("mid-range values") << Entries{"470.125", 4, 7, 5, 2, "12345", "123456789ABC"}
                                      << "freq_khz 470125, lists 4/7/5/2, net 12345, node 123456789abc"
                                      << Entries{"470.125", 4, 7, 5, 2, "12345", "123456789ABC"};
    QTest::newRow("lowest values, short NODE ID")
        << Entries{"135", 0, 0, 0, 0, "0", "1"} << "freq_khz 135000, lists 0/0/0/0, net 0, node 000000000001"
        << Entries{"135", 0, 0, 0, 0, "0", "000000000001"};
    QTest::newRow("highest values, NODE ID in lower case")
        << Entries{"650", 4, 9, 7, 1, "65535", "fffffffffffe"}
        << "freq_khz 650000, lists 4/9/7/1, net 65535, node fffffffffffe"
        << Entries{"650", 4, 9, 7, 1, "65535", "FFFFFFFFFFFE"};
    // The kHz value is truncated, not rounded: 256.001 × 1000 is just below 256001 in binary64.
    QTest::newRow("frequency truncated to whole kHz")
        << Entries{"256.001", 1, 5, 6, 0, "300", "00000000ABCD"}
        << "freq_khz 256000, lists 1/5/6/0, net 300, node 00000000abcd"
        << Entries{"256", 1, 5, 6, 0, "300", "00000000ABCD"};
}

void TestE2eRoundTrip::writeThenReadBack() {
    QFETCH(const Entries, typed);
    QFETCH(const QString, moduleHolds);
    QFETCH(const Entries, readBack);

    SimRig rig({QStringLiteral("--quiet-probes")});
    const QString error = rig.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(rig.showsFound(), kFoundTimeoutMs);

    rig.tick("AddOne_Box", false);
    typed.enterInto(rig.form());
    QCOMPARE(Entries::of(rig.form()).describe(), typed.describe());
    rig.clickWrite();

    QCOMPARE(rig.feedback(), QStringList{QStringLiteral("beep warning")});
    QCOMPARE(rig.panel(1), QStringLiteral(" write succeed!!"));
    QVERIFY(rig.idle());
    QTRY_COMPARE_WITH_TIMEOUT(rig.sim.logLines(QStringLiteral("write")).size(), qsizetype(1), kLineTimeoutMs);
    const QJsonObject write = rig.sim.logLines(QStringLiteral("write")).constFirst();
    QCOMPARE(describeLoggedParams(write), moduleHolds);
    // The module echoed the block it was sent, and the panes show both.
    const QByteArray block = hexField(write, "in").mid(1);
    QCOMPARE(hexField(write, "out").toHex(), block.toHex());
    QCOMPARE(rig.txPane(), trafficLine(block));
    QCOMPARE(rig.rxPane(), trafficLine(block));

    const Entries other{"300.5", 2, 1, 1, 1, "7", "0000000000AA"};
    other.enterInto(rig.form());
    rig.clearFeedback();
    rig.clickRead();

    QCOMPARE(rig.feedback(), QStringList{QStringLiteral("beep warning")});
    QCOMPARE(rig.panel(1), QStringLiteral(" read succeed!!"));
    QCOMPARE(Entries::of(rig.form()).describe(), readBack.describe());
    QCOMPARE(rig.rxPane(), trafficLine(block));
    QVERIFY(rig.idle());
    QTRY_COMPARE_WITH_TIMEOUT(rig.sim.logLines(QStringLiteral("read")).size(), qsizetype(1), kLineTimeoutMs);
    QCOMPARE(hexField(rig.sim.logLines(QStringLiteral("read")).constFirst(), "out").toHex(), block.toHex());
    // The module stays found through both exchanges.
    QVERIFY(rig.showsFound());
}

QTEST_MAIN(TestE2eRoundTrip)
#include "tst_e2eroundtrip.moc"
