// Programming a batch on a real line: quorvix-sim attaches five modules one after another, and the window
// in auto-write mode with NODE ID auto-increment writes each of them once with the next NODE ID.
#include "SimBench.h"

#include <QTimer>

using namespace quorvix::testsupport;

class TestE2eBatch : public QObject {
    Q_OBJECT

private slots:
    void autoWriteProgramsEachModuleOnce();
};

void TestE2eBatch::autoWriteProgramsEachModuleOnce() {
    constexpr int kModules = 5;
    // Each module answers for 1.5 s, long enough for its write (about 0.5 s) and a read right after;
    // 0.8 s of silence between two is far more than the 70 ms in which a module is lost.
    SimBench bench({QStringLiteral("--modules"), QString::number(kModules), QStringLiteral("--attach-ms"),
                    QStringLiteral("1500"), QStringLiteral("--gap-ms"), QStringLiteral("800"),
                    QStringLiteral("--quiet-probes")});
    const QString error = bench.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const Entries entries{"470.125", 4, 7, 5, 2, "12345", "0000000000FE"};
    bench.tick("AddOne_Box", true);
    entries.enterInto(bench.form());
    bench.tick("AutoWrite", true);

    // Each good write moves the NODE ID box on by one. Right after the fifth move the last module is read,
    // while it is still attached.
    QLineEdit& nodeId = bench.widget<QLineEdit>("NodeID_BOX");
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
            bench.clickRead();
            readStatus = bench.panel(1);
            readDone = true;
        });
    });

    const auto writes = [&bench] { return bench.sim.logLines(QStringLiteral("write")); };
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
    QCOMPARE(Entries::of(bench.form()).describe(), last.describe());

    // Once the batch is over, each module was written once, in turn, with consecutive NODE IDs, and each
    // echoed what it was sent.
    QTRY_VERIFY_WITH_TIMEOUT(bench.sim.logLines(QStringLiteral("detach")).size() == kModules, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(bench.showsNothingFound(), kFoundTimeoutMs);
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
    const QList<QJsonObject> reads = bench.sim.logLines(QStringLiteral("read"));
    QCOMPARE(reads.size(), qsizetype(1));
    QCOMPARE(reads.constFirst().value(QStringLiteral("module")).toInt(), kModules);

    // Five good writes and the read: warning beeps only, no box.
    QCOMPARE(bench.feedback(), QStringList(kModules + 1, QStringLiteral("beep warning")));
    QVERIFY(bench.idle());
}

QTEST_MAIN(TestE2eBatch)
#include "tst_e2ebatch.moc"
