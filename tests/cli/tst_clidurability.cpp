// The production batch's write-ahead, seen in its system calls: a real quorvix-cli batch against
// quorvix-sim runs under strace, and the order of its calls shows that each unit's write-ahead record
// is synced to disk before the frame goes to the port, and each unit record before the unit is reported.
// The log's contents alone cannot show this: a record written but not yet synced reads the same.
#include "CliProcess.h"
#include "SampleParameters.h"
#include "SimProcess.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <vector>

using namespace quorvix;
using namespace quorvix::testsupport;

namespace {

constexpr int kUnits = 3;

// One system call from the trace, at its place in the order: a write where it began, a sync where it
// ended (a call that another thread interrupted shows as begun and, later, resumed).
struct Call {
    QString name;    // "write" or "fdatasync"
    QString target;  // the file behind the descriptor, as strace -y names it
    QByteArray data; // a write's bytes
};

QByteArray unescape(const QString& text) {
    // strace -xx prints every byte as \xNN, in the written data and in the file names alike.
    QByteArray bytes;
    for (qsizetype i = 0; i + 3 < text.size() + 1; i += 4)
        bytes.append(char(text.mid(i + 2, 2).toUInt(nullptr, 16)));
    return bytes;
}

QString path(const QString& text) {
    return QString::fromUtf8(unescape(text));
}

std::vector<Call> readTrace(const QString& tracePath) {
    static const QRegularExpression write(
        QStringLiteral(R"re(^\d+\s+write\(\d+<([^>]*)>, "((?:\\x[0-9a-f]{2})*)")re"));
    static const QRegularExpression syncCall(QStringLiteral(R"(^(\d+)\s+fdatasync\(\d+<([^>]*)>(.*)$)"));
    static const QRegularExpression resumed(QStringLiteral(R"(^(\d+)\s+<\.\.\. fdatasync resumed>)"));
    std::vector<Call> calls;
    std::map<QString, QString> pendingSyncs; // pid -> target
    QFile file(tracePath);
    if (!file.open(QIODevice::ReadOnly))
        return calls;
    while (!file.atEnd()) {
        const QString line = QString::fromLatin1(file.readLine()).trimmed();
        if (const QRegularExpressionMatch m = write.match(line); m.hasMatch()) {
            calls.push_back({QStringLiteral("write"), path(m.captured(1)), unescape(m.captured(2))});
        } else if (const QRegularExpressionMatch s = syncCall.match(line); s.hasMatch()) {
            if (s.captured(3).contains(QLatin1String("<unfinished")))
                pendingSyncs[s.captured(1)] = path(s.captured(2));
            else if (s.captured(3).contains(QLatin1String("= 0")))
                calls.push_back({QStringLiteral("fdatasync"), path(s.captured(2)), {}});
        } else if (const QRegularExpressionMatch r = resumed.match(line); r.hasMatch()) {
            if (line.contains(QLatin1String("= 0")) && pendingSyncs.count(r.captured(1)))
                calls.push_back({QStringLiteral("fdatasync"), pendingSyncs[r.captured(1)], {}});
            pendingSyncs.erase(r.captured(1));
        }
    }
    return calls;
}

// The first successful sync of target after position from, or -1.
qsizetype syncAfter(const std::vector<Call>& calls, std::size_t from, const QString& target) {
    for (std::size_t i = from + 1; i < calls.size(); ++i)
        if (calls[i].name == QLatin1String("fdatasync") && calls[i].target == target)
            return qsizetype(i);
    return -1;
}

QString nodeIdOfFrame(const QByteArray& frame) {
    return QString::fromLatin1(frame.mid(15, 6).toHex()).toUpper();
}

} // namespace

class TestCliDurability : public QObject {
    Q_OBJECT

private slots:
    void recordsAreSyncedBeforeTheFrameAndTheReport();
};

void TestCliDurability::recordsAreSyncedBeforeTheFrameAndTheReport() {
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        QSKIP("strace is not installed (scripts/install-deps.sh installs it): the batch's system calls "
              "cannot be looked at");
    {
        QProcess probe;
        probe.start(strace, {"-o", "/dev/null", "true"});
        if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
            QSKIP("strace cannot trace a process here (ptrace is not allowed): the batch's system calls "
                  "cannot be looked at");
    }

    QTemporaryDir dir;
    const QString profile = testsupport::writeSampleProfile(dir, QStringLiteral("durable"));
    QVERIFY(!profile.isEmpty());
    SimProcess sim({"--quiet-probes", "--modules", QString::number(kUnits), "--host-paced", "10"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    QString log = dir.filePath(QStringLiteral("production.jsonl"));
    const QString trace = dir.filePath(QStringLiteral("trace.txt"));

    QProcess batch;
    batch.start(strace, QStringList{"-f",
                                    "-y",
                                    "-xx",
                                    "-s",
                                    "65536",
                                    "-e",
                                    "trace=write,fdatasync",
                                    "-o",
                                    trace,
                                    CliProcess::programPath(),
                                    "batch",
                                    "--profile",
                                    profile,
                                    "-p",
                                    sim.ptyPath(),
                                    "--node-id-start",
                                    "300",
                                    "--count",
                                    QString::number(kUnits),
                                    "--log",
                                    log,
                                    "--json"});
    QVERIFY(batch.waitForFinished(120000));
    QVERIFY2(batch.exitStatus() == QProcess::NormalExit && batch.exitCode() == 0,
             batch.readAllStandardError().constData());

    const std::vector<Call> calls = readTrace(trace);
    const QString port = QFileInfo(sim.ptyPath()).canonicalFilePath();
    log = QFileInfo(log).canonicalFilePath();
    int frames = 0;
    int units = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& call = calls[i];
        if (call.name != QLatin1String("write"))
            continue;
        if (call.target == port && call.data.size() == 33 && quint8(call.data.at(0)) == 0xC3) {
            // A frame: its write-ahead record, naming its NODE ID, was synced before it went out.
            ++frames;
            const QString nodeId = nodeIdOfFrame(call.data);
            qsizetype start = -1;
            for (std::size_t j = 0; j < i; ++j) {
                const QJsonObject record = QJsonDocument::fromJson(calls[j].data).object();
                if (calls[j].target == log &&
                    record.value(QStringLiteral("type")) == QLatin1String("unit-start") &&
                    record.value(QStringLiteral("node_id")).toString() == nodeId)
                    start = qsizetype(j);
            }
            QVERIFY2(start >= 0,
                     qPrintable(QStringLiteral("no write-ahead record for NODE ID %1").arg(nodeId)));
            const qsizetype synced = syncAfter(calls, std::size_t(start), log);
            QVERIFY2(synced >= 0 && synced < qsizetype(i),
                     qPrintable(QStringLiteral("the frame for NODE ID %1 went out before its write-ahead "
                                               "record was synced")
                                    .arg(nodeId)));
        }
        const QJsonObject record = QJsonDocument::fromJson(call.data).object();
        if (call.target == log && record.value(QStringLiteral("type")) == QLatin1String("unit")) {
            // A unit record: synced before the unit shows on stdout or stderr.
            ++units;
            const QString nodeId = record.value(QStringLiteral("node_id")).toString();
            const qsizetype synced = syncAfter(calls, i, log);
            QVERIFY2(synced >= 0, qPrintable(nodeId));
            int reports = 0;
            for (std::size_t j = 0; j < calls.size(); ++j) {
                if (calls[j].name != QLatin1String("write") || calls[j].target == log ||
                    calls[j].target == port)
                    continue;
                const QString text = QString::fromUtf8(calls[j].data);
                const bool event =
                    QJsonDocument::fromJson(calls[j].data).object().value(QStringLiteral("event")) ==
                        QLatin1String("unit") &&
                    text.contains(nodeId);
                const bool line = text.contains(QStringLiteral("NODE ID %1 ok").arg(nodeId));
                if (!event && !line)
                    continue;
                ++reports;
                QVERIFY2(
                    qsizetype(j) > synced,
                    qPrintable(
                        QStringLiteral("NODE ID %1 was reported before its record was synced").arg(nodeId)));
            }
            QCOMPARE(reports, 2); // the JSON event on stdout, the progress line on stderr
        }
    }
    QCOMPARE(frames, kUnits);
    QCOMPARE(units, kUnits);
}

QTEST_GUILESS_MAIN(TestCliDurability)
#include "tst_clidurability.moc"
