// Auto-write on a real line: quorvix-sim attaches five modules one after another, and the window in
// auto-write mode with NODE ID auto-increment writes each of them once with the next NODE ID.
#include "SimRig.h"

#include <QTimer>

using namespace quorvix::testsupport;

class TestE2eAutoWrite : public QObject {
    Q_OBJECT

private slots:
    void autoWriteProgramsEachModuleOnce();
};

void TestE2eAutoWrite::autoWriteProgramsEachModuleOnce() {
    constexpr int kModules = 5;
    // Each module answers for 1.5 s, long enough for its write (about 0.5 s) and a read right after;
    // 0.8 s of silence between two is far more than the 70 ms in which a module is lost.
    SimRig rig({QStringLiteral("--modules"), QString::number(kModules), QStringLiteral("--attach-ms"),
                QStringLiteral("1500"), QStringLiteral("--gap-ms"), QStringLiteral("800"),
                QStringLiteral("--quiet-probes")});
    const QString error = rig.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const Entries entries{"470.125", 4, 7, 5, 2, "12345", "0000000000FE"};
    rig.tick("AddOne_Box", true);
    entries.enterInto(rig.form());
    rig.tick("AutoWrite", true);

    // Each good write moves the NODE ID box on by one. Right after the fifth move the last module is read,
    // while it is still attached.
    QLineEdit& nodeId = rig.widget<QLineEdit>("NodeID_BOX");
    int advances = 0;
    bool readDone = false;
    QString nodeIdAfterWrites;
    QString readStatus;
    QObject hook; // ends the hook before what it writes goes
    QObject::connect(&nodeId, &QLineEdit::textChanged, &hook, [&] {
        if (++advances != kModules)
            return;
        QTimer::singleShot(0, &hook, [&] {
            nodeIdAfterWrites = nodeId.text();
            rig.clickRead();
            readStatus = rig.panel(1);
            readDone = true;
        });
    });

    const auto writes = [&rig] { return rig.sim.logLines(QStringLiteral("write")); };
    const auto nodeIdsWritten = [&writes] {
        QStringList ids;
        for (const QJsonObject& write : writes())
            ids << write.value(QStringLiteral("params"))
                       .toObject()
                       .value(QStringLiteral("node_id"))
                       .toString();
        return ids.join(QLatin1Char(' '));
    };
    QTRY_VERIFY2_WITH_TIMEOUT(readDone, qPrintable(QStringLiteral("written: ") + nodeIdsWritten()), 60000);

    QCOMPARE(nodeIdAfterWrites, QStringLiteral("000000000103"));
    QCOMPARE(readStatus, QStringLiteral(" read succeed!!"));
    Entries last = entries;
    last.nodeId = QStringLiteral("000000000102");
    QCOMPARE(Entries::of(rig.form()).describe(), last.describe());

    // Once the run is over, each module was written once, in turn, with consecutive NODE IDs, and each
    // echoed what it was sent.
    QTRY_VERIFY_WITH_TIMEOUT(rig.sim.logLines(QStringLiteral("detach")).size() == kModules, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(rig.showsNothingFound(), kFoundTimeoutMs);
    const QList<QJsonObject> written = writes();
    QCOMPARE(nodeIdsWritten(),
             QStringLiteral("0000000000fe 0000000000ff 000000000100 000000000101 000000000102"));
    for (int i = 0; i < written.size(); ++i) {
        const QJsonObject& write = written.at(i);
        QCOMPARE(write.value(QStringLiteral("module")).toInt(), i + 1);
        QCOMPARE(hexField(write, "out").toHex(), hexField(write, "in").mid(1).toHex());
        QVERIFY2(describeLoggedParams(write).startsWith(
                     QStringLiteral("freq_khz 470125, lists 4/7/5/2, net 12345")),
                 qPrintable(describeLoggedParams(write)));
    }
    const QList<QJsonObject> reads = rig.sim.logLines(QStringLiteral("read"));
    QCOMPARE(reads.size(), qsizetype(1));
    QCOMPARE(reads.constFirst().value(QStringLiteral("module")).toInt(), kModules);

    // Five good writes and the read: warning beeps only, no box.
    QCOMPARE(rig.feedback(), QStringList(kModules + 1, QStringLiteral("beep warning")));
    QVERIFY(rig.idle());
}

QTEST_MAIN(TestE2eAutoWrite)
#include "tst_e2eautowrite.moc"
