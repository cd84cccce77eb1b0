// `--on-unit` records through the batch's own ledger, the production log's or the pool's: real
// quorvix-cli batch processes against quorvix-sim modules on pseudo-terminals, the pool on a real
// PostgreSQL server. Each unit gets exactly one hook record, after its unit record, with the hook's exit
// status; the hook finds its unit's record on disk when it runs; and the unit record handed to --json and
// to the hook (QUORVIX_RECORD) is the one stored, with the "seq" and "prev" of its line in the log.

#include "production/LogFormat.h"
#include "production/LogVerifier.h"
#include "production/LogWriter.h"
#include "production/RecordKinds.h"
#include "production/UnitHook.h"
#include "tests/pool/PgServer.h"
#include "tests/pool/PoolBatchRun.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QTest>

#include <csignal>
#include <map>
#include <optional>

using namespace quorvix;
using namespace quorvix::production;
using namespace quorvix::testsupport;

namespace {

constexpr const char* kPassword = "Hook-Secret-1";
constexpr int kModules = 2;

// The hook every row runs. It first looks for its own unit's line in the log (the unit record of its
// NODE ID; "unit" in quotes is no unit-start) and exits 9 without it, so a recorded exit status other than
// 9 shows that the record was on disk before the hook started. Then it keeps what it was told and ends as
// the row says.
QString hookCommand(const QString& log, const QString& told, const QString& ending) {
    return QStringLiteral("grep -F \"\\\"node_id\\\":\\\"$QUORVIX_NODE_ID\\\"\" '%1' | grep -qF "
                          "'\"type\":\"unit\"' || exit 9; printf '%s' \"$QUORVIX_RECORD\" > "
                          "'%2'/\"$QUORVIX_NODE_ID\".json; %3")
        .arg(log, told, ending);
}

QJsonObject jsonFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

} // namespace

class TestHookRecords : public QObject {
    Q_OBJECT

private:
    PgServer server_{QStringLiteral("hookrecords-" QUORVIX_PG_TAG)};
    QTemporaryDir dir_;
    QString profile_;
    int runs_ = 0;

    // A fresh database whose pool holds exactly the modules' NODE IDs, so the batch ends once every module
    // is written; the owner's URL, with the station's in *station.
    QByteArray freshPool(QByteArray* station) {
        const QString name = QStringLiteral("hooks%1").arg(runs_);
        if (!server_.sql(QStringLiteral("CREATE DATABASE %1").arg(name).toUtf8()))
            return {};
        const QByteArray owner = server_.superuser(name);
        if (runCliStatus({"pool", "init", owner, "--range",
                          QStringLiteral("E01-E%1").arg(kModules, 2, 10, QLatin1Char('0'))}) != 0)
            return {};
        *station = server_.as(QStringLiteral("station"), kPassword, name);
        QString error;
        if (!mapStation(owner, QStringLiteral("bench-7"), QStringLiteral("station"), &error)) {
            qWarning("mapping the station failed: %s", qPrintable(error));
            return {};
        }
        return owner;
    }

private slots:
    void initTestCase() {
        QVERIFY2(server_.start(), qPrintable(server_.error()));
        profile_ = writeSampleProfile(dir_, QStringLiteral("line"));
        // The roles exist once a pool was set up in any database of the cluster.
        QVERIFY2(server_.sql("CREATE DATABASE roles"), qPrintable(server_.error()));
        QCOMPARE(runCliStatus({"pool", "init", server_.superuser("roles"), "--range", "1-F"}), 0);
        QVERIFY2(server_.sql(QStringLiteral("CREATE ROLE station LOGIN PASSWORD '%1' IN ROLE quorvix_station")
                                 .arg(kPassword)
                                 .toUtf8()),
                 qPrintable(server_.error()));
    }

    // Every function starts from a running server, whatever the one before it left.
    void init() { QVERIFY2(server_.ensureRunning(), qPrintable(server_.error())); }

    void eachUnitHasOneHookRecordAfterItsOwn_data() {
        QTest::addColumn<bool>("pooled");
        QTest::addColumn<QString>("ending");     // how the hook ends, once it found its record
        QTest::addColumn<int>("timeoutSeconds"); // --on-unit-timeout
        QTest::addColumn<QString>("result");     // the hook record's "result"
        QTest::addColumn<QVariant>("exitCode");  // its "exit_code"; none: null
        for (const bool pooled : {false, true}) {
            const char* ledger = pooled ? "pool" : "file ledger";
            QTest::addRow("%s, hook exits 0", ledger) << pooled << "exit 0" << 60 << "ok" << QVariant(0);
            QTest::addRow("%s, hook exits 3", ledger) << pooled << "exit 3" << 60 << "failed" << QVariant(3);
            QTest::addRow("%s, hook times out", ledger)
                << pooled << "sleep 600" << 2 << "timed-out" << QVariant();
        }
    }
    void eachUnitHasOneHookRecordAfterItsOwn() {
        QFETCH(bool, pooled);
        QFETCH(QString, ending);
        QFETCH(int, timeoutSeconds);
        QFETCH(QString, result);
        QFETCH(QVariant, exitCode);
        const int run = ++runs_;
        const QString log = dir_.filePath(QStringLiteral("hooks-%1.jsonl").arg(run));
        const QString told = dir_.filePath(QStringLiteral("told-%1").arg(run));
        QVERIFY(QDir().mkpath(told));
        auto sim =
            startSim({"--modules", QString::number(kModules), "--attach-ms", "600", "--gap-ms", "200"});
        QVERIFY(sim);
        const QStringList arguments{"--profile",
                                    profile_,
                                    "--log",
                                    log,
                                    "--station",
                                    "bench-7",
                                    "--operator",
                                    "ann",
                                    "-p",
                                    sim->ptyPath(),
                                    "--on-unit",
                                    hookCommand(log, told, ending),
                                    "--on-unit-timeout",
                                    QString::number(timeoutSeconds)};
        QByteArray owner;
        std::optional<StationRun> poolRun;
        std::optional<CliProcess> fileRun;
        if (pooled) {
            QByteArray station;
            owner = freshPool(&station);
            QVERIFY(!owner.isEmpty());
            poolRun.emplace(station, arguments);
        } else {
            fileRun.emplace(QStringList{"batch", "--json", "--node-id-start", "E01", "--count",
                                        QString::number(kModules)} +
                            arguments);
        }
        CliProcess& batch = pooled ? static_cast<CliProcess&>(*poolRun) : *fileRun;
        if (pooled) {
            // A station goes on until it is stopped: SIGTERM ends it once every hook has its record, or
            // once it said that a hook's record could not be written (then the checks below say which).
            const QDeadlineTimer deadline(std::chrono::minutes(3));
            while (recordsOf(readLog(log), kRecordHook).size() < std::size_t{kModules} &&
                   !batch.errors().contains("its record could not be written") && !deadline.hasExpired())
                QTest::qWait(20);
            QVERIFY(batch.sendSignal(SIGTERM));
        }
        // The file's range holds one NODE ID per module: that batch ends once both are written and their
        // hooks have ended.
        QVERIFY(batch.finish(180000));
        QVERIFY2(batch.exitCode() == (pooled ? 143 : 0), qPrintable(batch.errors()));

        const LogContents contents = readLog(log);
        QVERIFY(verifyLog(contents).ok());
        std::map<QString, const LogRecord*> units; // by NODE ID
        std::map<QString, std::vector<const LogRecord*>> hooks;
        for (const LogRecord& r : contents.records) {
            const QString id = r.record.value("node_id").toString();
            if (r.type() == QLatin1String(kRecordUnit))
                units[id] = &r;
            else if (r.type() == QLatin1String(kRecordHook))
                hooks[id].push_back(&r);
        }
        const QList<QJsonObject> events = batch.events();
        for (const auto& [id, unit] : units) {
            QCOMPARE(unit->record.value("result").toString(), QStringLiteral("ok"));
            QVERIFY2(
                hooks[id].size() == 1,
                qPrintable(QStringLiteral("%1 hook records for NODE ID %2").arg(hooks[id].size()).arg(id)));
            const LogRecord& hook = *hooks[id].front();
            QVERIFY2(hook.seq() > unit->seq(), qPrintable(id));
            QCOMPARE(hook.record.value("unit"), unit->record.value("unit"));
            QCOMPARE(hook.record.value("batch"), unit->record.value("batch"));
            QCOMPARE(hook.record.value("result").toString(), result);
            if (exitCode.isValid())
                QCOMPARE(hook.record.value("exit_code").toInt(-1), exitCode.toInt());
            else
                QVERIFY(hook.record.value("exit_code").isNull());

            // What the hook and --json were told is the record as stored: its line's seq and prev.
            const QJsonObject stored = unit->record;
            QVERIFY(stored.value("seq").isDouble() && stored.value("prev").isString());
            const QJsonObject hookTold = jsonFile(QStringLiteral("%1/%2.json").arg(told, id));
            QCOMPARE(hookTold.value("seq"), stored.value("seq"));
            QCOMPARE(hookTold.value("prev"), stored.value("prev"));
            QCOMPARE(hookTold, stored);
            QJsonObject event;
            for (const QJsonObject& e : events)
                if (e.value("event").toString() == QLatin1String(kRecordUnit) &&
                    e.value("node_id").toString() == id)
                    event = e;
            QCOMPARE(event.value("seq"), stored.value("seq"));
            QCOMPARE(event.value("prev"), stored.value("prev"));
            event.remove("event");
            event.insert("type", QLatin1String(kRecordUnit));
            QCOMPARE(event, stored);
        }
        QCOMPARE(units.size(), std::size_t{kModules});
        if (pooled) // the pool took the station's hook records with the rest of its log
            QCOMPARE(poolValue(owner, "SELECT count(*) FROM quorvix.reports WHERE type = 'hook'"),
                     QString::number(kModules));
    }

    void cleanupTestCase() { server_.stop(); }
};

QTEST_GUILESS_MAIN(TestHookRecords)
#include "tst_hookrecords.moc"
