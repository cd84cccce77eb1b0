// Slow modules against the real programs: quorvix-cli write and read, and a production batch, against
// quorvix-sim answering 2 to 100 ms after each request, as a slow module does, or a quick one behind a USB
// serial adapter that holds received bytes back (its latency timer). The answers to the probes still on
// their way when a module is found must not be taken for the echo, and a module that stays attached
// after its unit must not be found again as a new one.
#include "CliProcess.h"
#include "SampleParameters.h"
#include "SimProcess.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace quorvix;
using namespace quorvix::testsupport;

namespace {

const QStringList kSevenFlags = sampleParameterFlags();

void addLatencyRows() {
    QTest::addColumn<int>("latencyMs");
    for (const int latency : {2, 15, 25, 35, 45, 100})
        QTest::addRow("answers %d ms after a request", latency) << latency;
}

} // namespace

class TestSlowModules : public QObject {
    Q_OBJECT

private slots:
    void writeAndRead_data() { addLatencyRows(); }
    void writeAndRead();
    void batchWritesEveryModuleOnce_data() { addLatencyRows(); }
    void batchWritesEveryModuleOnce();
};

void TestSlowModules::writeAndRead() {
    QFETCH(int, latencyMs);
    SimProcess sim({"--latency", QString::number(latencyMs), "--quiet-probes"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));

    CliResult result =
        runCli(QStringList{"write", "-p", sim.ptyPath(), "--json", "--wait", "60"} + kSevenFlags);
    QVERIFY2(result.exitCode == 0, qPrintable(describe(result)));
    QCOMPARE(jsonLines(result.out).value(0).value(QStringLiteral("verified")).toString(),
             QStringLiteral("read"));
    QCOMPARE(sim.logLines(QStringLiteral("write")).size(), 1);

    result = runCli({"read", "-p", sim.ptyPath(), "--json", "--wait", "60"});
    QVERIFY2(result.exitCode == 0, qPrintable(describe(result)));
    const QJsonObject params = jsonLines(result.out).value(0).value(QStringLiteral("params")).toObject();
    QCOMPARE(params.value(QStringLiteral("node_id")).toString(), QStringLiteral("000000000ABC"));
    QCOMPARE(params.value(QStringLiteral("freq_khz")).toInt(), 434100);
}

void TestSlowModules::batchWritesEveryModuleOnce() {
    QFETCH(int, latencyMs);
    QTemporaryDir dir;
    const QString profile = writeSampleProfile(dir, QStringLiteral("slow"));
    QVERIFY(!profile.isEmpty());
    // The first module answers from the first probe on; the second comes while the port probes, and
    // stays attached long after its unit, as does the first.
    SimProcess sim({"--latency", QString::number(latencyMs), "--quiet-probes", "--modules", "2",
                    "--attach-ms", "1500", "--gap-ms", "300"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QString log = dir.filePath(QStringLiteral("production.jsonl"));
    const CliResult result = runCli({"batch", "--profile", profile, "-p", sim.ptyPath(), "--node-id-start",
                                     "100", "--count", "2", "--log", log, "--json"},
                                    90000);
    if (result.exitCode != 0) {
        // All of it, with the module's side of each exchange and its times: a failure message is cut short.
        std::fprintf(stderr, "%s\nthe module's log:\n", qPrintable(describe(result)));
        for (const QJsonObject& line : sim.logLines())
            std::fprintf(stderr, "%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
    }
    QCOMPARE(result.exitCode, 0);

    QStringList results;
    for (const QJsonObject& event : jsonLines(result.out))
        if (event.value(QStringLiteral("event")).toString() == QLatin1String("unit"))
            results << event.value(QStringLiteral("result")).toString();
    QCOMPARE(results, (QStringList{"ok", "ok"}));
    const QList<QJsonObject> writes = sim.logLines(QStringLiteral("write"));
    QCOMPARE(writes.size(), 2);
    QCOMPARE(writes[0].value(QStringLiteral("module")).toInt(), 1);
    QCOMPARE(writes[1].value(QStringLiteral("module")).toInt(), 2);
    QSet<QString> ids;
    for (const QJsonObject& write : writes)
        ids << write.value(QStringLiteral("params")).toObject().value(QStringLiteral("node_id")).toString();
    QCOMPARE(ids, (QSet<QString>{"000000000100", "000000000101"}));
}

QTEST_GUILESS_MAIN(TestSlowModules)
#include "tst_slowmodules.moc"
