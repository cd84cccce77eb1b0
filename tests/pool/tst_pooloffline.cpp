// The pool's server going away in the middle of a batch (pg_ctl stop -m immediate) and coming back, with
// and without a lease; uploads replayed without storing anything twice; a lease left behind and released
// by an operator; and logs cut short or rewritten after their upload, found by `log verify --pool`.

#include "production/LogHistory.h"
#include "production/LogVerifier.h"
#include "tests/pool/PgServer.h"
#include "tests/pool/PoolBatchRun.h"

#include <QJsonDocument>
#include <QTest>

#include <csignal>
#include <set>

using namespace quorvix;
using namespace quorvix::production;
using namespace quorvix::pool;
using namespace quorvix::testsupport;

// A step of a test done in a helper lambda: the test ends where the step failed.
#define STEP(call)                                                                                           \
    do {                                                                                                     \
        call;                                                                                                \
        if (QTest::currentTestFailed())                                                                      \
            return;                                                                                          \
    } while (false)

namespace {

constexpr const char* kPassword = "Off-Line-Secret";

int unitEvents(StationRun& run) {
    int units = 0;
    for (const QJsonObject& e : run.events())
        units += e.value("event").toString() == QLatin1String(kRecordUnit) ? 1 : 0;
    return units;
}

// The log's records with one changed and the chain computed again, as someone covering their tracks would.
QByteArray rechained(const LogContents& contents, std::size_t change, const QString& key,
                     const QJsonValue& value) {
    QByteArray bytes;
    QString prev = QString::fromLatin1(kGenesisHash);
    for (std::size_t i = 0; i < contents.records.size(); ++i) {
        QJsonObject record = contents.records[i].record;
        if (i == change)
            record.insert(key, value);
        record.insert("prev", prev);
        const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact);
        prev = lineHash(line);
        bytes += line + '\n';
    }
    return bytes;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TestPoolOffline : public QObject {
    Q_OBJECT

private:
    PgServer server_{QStringLiteral("pooloffline-" QUORVIX_PG_TAG)};
    QTemporaryDir dir_;
    QString profile_;
    QByteArray owner_;
    QByteArray station_;
    QByteArray operator_;

    // The arguments of a station on the newest pool; its login "station" may act as it.
    QStringList stationArguments(const QString& station, const SimProcess& sim, const QString& log,
                                 const QStringList& extra = {}) {
        QString error;
        if (!mapStation(owner_, station, QStringLiteral("station"), &error))
            qWarning("mapping the station %s failed: %s", qPrintable(station), qPrintable(error));
        return QStringList{"--profile", profile_, "--log", log, "--station", station, "-p", sim.ptyPath()} +
               extra;
    }

private slots:
    // Every function starts from a running server, whatever the one before it left.
    void init() { QVERIFY2(server_.ensureRunning(), qPrintable(server_.error())); }

    void initTestCase() {
        QVERIFY2(server_.start(), qPrintable(server_.error()));
        profile_ = writeSampleProfile(dir_, QStringLiteral("line"));
        QVERIFY(server_.sql("CREATE DATABASE line"));
        owner_ = server_.superuser("line");
        QCOMPARE(runCliStatus({"pool", "init", owner_, "--range", "D00000-D00FFF"}), 0);
        QVERIFY2(server_.sql(QStringLiteral("CREATE ROLE station LOGIN PASSWORD '%1' IN ROLE quorvix_station;"
                                            "CREATE ROLE boss LOGIN PASSWORD '%1' IN ROLE quorvix_operator")
                                 .arg(kPassword)
                                 .toUtf8()),
                 qPrintable(server_.error()));
        station_ = server_.as("station", kPassword, "line");
        operator_ = server_.as("boss", kPassword, "line");
    }

    // Without a lease, a lost server ends the batch with pool-unreachable before its next module; every
    // module written has its record; when the server is back the station's next start uploads the
    // records, and an upload replayed in full stores nothing twice.
    void lostServerWithoutLeaseStopsBeforeTheNextModule_data() {
        QTest::addColumn<QStringList>("modules");
        QTest::addColumn<QString>("station");
        QTest::newRow("modules on a timeline")
            << QStringList{"--modules", "4", "--attach-ms", "700", "--gap-ms", "500"}
            << QStringLiteral("nolease");
        // The next module goes in as soon as the port has seen the last one go: it is there while the
        // server is lost.
        QTest::newRow("the next module at once")
            << QStringList{"--modules", "4", "--host-paced", "10"} << QStringLiteral("nolease-next");
    }
    void lostServerWithoutLeaseStopsBeforeTheNextModule() {
        QFETCH(QStringList, modules);
        QFETCH(QString, station);
        auto sim = startSim(modules);
        QVERIFY(sim);
        const QString log = dir_.filePath(station + QStringLiteral(".jsonl"));
        {
            StationRun run(station_, stationArguments(station, *sim, log));
            QTRY_VERIFY_WITH_TIMEOUT(unitEvents(run) >= 1, 60000);
            QVERIFY2(server_.stopImmediate(), qPrintable(server_.error()));
            QVERIFY2(run.finish(60000), qPrintable(run.errors() + run.output().right(3000)));
            QVERIFY2(run.exitCode() == 12, qPrintable(run.errors()));
            QVERIFY2(run.errors().contains("pool-unreachable"), qPrintable(run.errors()));
        }
        const LogContents offline = readLog(log);
        const std::vector<QJsonObject> units = recordsOf(offline, kRecordUnit);
        const std::vector<std::uint64_t> written = writtenIds(*sim);
        QCOMPARE(written.size(), units.size()); // no module written without its record
        QVERIFY(!units.empty());
        QVERIFY(verifyLog(offline).ok());

        QVERIFY2(server_.startCluster(), qPrintable(server_.error()));
        {
            StationRun run(station_, stationArguments(station, *sim, log));
            QTRY_VERIFY_WITH_TIMEOUT(sim->logLines("detach").size() >= 4, 60000);
            QTest::qWait(100);
            ::kill(static_cast<pid_t>(run.pid()), SIGTERM);
            QVERIFY(run.finish());
            QVERIFY2(run.exitCode() == 143, qPrintable(run.errors()));
        }
        const std::map<std::uint64_t, PoolUnit> pool = poolUnits(owner_);
        std::set<std::uint64_t> ids;
        for (std::uint64_t id : writtenIds(*sim)) {
            QVERIFY(ids.insert(id).second);
            QVERIFY(pool.contains(id));
            QCOMPARE(pool.at(id).state, QStringLiteral("passed"));
        }
        const QString reports =
            poolValue(owner_, QStringLiteral("SELECT count(*) FROM quorvix.reports WHERE station = '%1'")
                                  .arg(station)
                                  .toUtf8());
        QCOMPARE(reports.toInt(), static_cast<int>(readLog(log).records.size()));

        // The pool forgets how far it got: the next start uploads the whole log again, and stores nothing
        // twice.
        QVERIFY(server_.sql(
            QStringLiteral("DELETE FROM quorvix.heads WHERE station = '%1'").arg(station).toUtf8(), "line"));
        auto idle = startSim({"--detached"});
        QVERIFY(idle);
        {
            StationRun run(station_, stationArguments(station, *idle, log));
            QTRY_VERIFY_WITH_TIMEOUT(
                poolValue(owner_, QStringLiteral("SELECT count(*) FROM quorvix.heads WHERE station = '%1'")
                                      .arg(station)
                                      .toUtf8()) == QLatin1String("1"),
                30000);
            ::kill(static_cast<pid_t>(run.pid()), SIGTERM);
            QVERIFY(run.finish());
            QCOMPARE(run.exitCode(), 143);
        }
        const int recordsNow = static_cast<int>(readLog(log).records.size());
        QCOMPARE(poolValue(owner_, QStringLiteral("SELECT count(*) FROM quorvix.reports WHERE station = '%1'")
                                       .arg(station)
                                       .toUtf8())
                     .toInt(),
                 recordsNow);
        QCOMPARE(
            poolValue(owner_,
                      QStringLiteral(
                          "SELECT count(DISTINCT (batch, seq)) FROM quorvix.reports WHERE station = '%1'")
                          .arg(station)
                          .toUtf8())
                .toInt(),
            recordsNow);
    }

    // With a lease, the ports go on with it while the server is away, then wait showing "pool unreachable";
    // once the server is back the module that waited is written, the station uploads and takes a new lease.
    // The test plugs the module in and out itself (the simulator's SIGUSR2 and SIGUSR1), so the waiting
    // module stays as long as the server takes to come back.
    void leaseCarriesTheStationThroughAnOutage() {
        auto sim = startSim({"--modules", "20", "--next-on-attach", "--detached"});
        QVERIFY(sim);
        const QString log = dir_.filePath("lease.jsonl");
        StationRun run(station_, stationArguments("leased", *sim, log, {"--lease", "3"}));
        const auto waitingEvents = [&] {
            int count = 0;
            for (const QJsonObject& e : run.events())
                count += e.value("state").toString() == QLatin1String("waiting") ? 1 : 0;
            return count;
        };
        const auto unplug = [&] {
            const int before = waitingEvents();
            sim->sendSignal(SIGUSR1);
            QTRY_VERIFY_WITH_TIMEOUT(waitingEvents() > before, 20000);
        };
        const auto plugAndWrite = [&](qsizetype writes) {
            sim->sendSignal(SIGUSR2);
            QTRY_VERIFY_WITH_TIMEOUT(sim->logLines("write").size() >= writes, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(unitEvents(run) >= writes, 30000);
        };
        STEP(plugAndWrite(1));
        STEP(unplug());
        QVERIFY2(server_.stopImmediate(), qPrintable(server_.error()));
        // The rest of the lease is used, then the next module waits.
        STEP(plugAndWrite(2));
        STEP(unplug());
        STEP(plugAndWrite(3));
        STEP(unplug());
        sim->sendSignal(SIGUSR2);
        QTRY_VERIFY_WITH_TIMEOUT(run.sawEvent("pool-unreachable"), 30000);
        bool waiting = false;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QJsonObject& e : run.events())
                    waiting = waiting || e.value("state").toString() == QLatin1String("pool unreachable");
                return waiting;
            }(),
            30000);
        // The module waits: it stays "pool unreachable", and the outage is not told again and again.
        QTest::qWait(2500);
        QCOMPARE(sim->logLines("write").size(), 3); // the fourth module waits for the pool
        QCOMPARE(run.process().state(), QProcess::Running);
        QStringList statesSinceWaiting;
        int unreachableEvents = 0;
        for (const QJsonObject& e : run.events()) {
            unreachableEvents += e.value("event").toString() == QLatin1String("pool-unreachable") ? 1 : 0;
            const QString state = e.value("state").toString();
            if (!statesSinceWaiting.isEmpty() || state == QLatin1String("pool unreachable"))
                statesSinceWaiting << state;
        }
        // Told twice, no more: when the server went away and when the lease ran out under a module.
        QCOMPARE(unreachableEvents, 2);
        QCOMPARE(statesSinceWaiting, QStringList{QStringLiteral("pool unreachable")});

        QVERIFY2(server_.startCluster(), qPrintable(server_.error()));
        // The module that waited is written once the server is back, then the next one.
        QTRY_VERIFY_WITH_TIMEOUT(sim->logLines("write").size() >= 4, 30000);
        QVERIFY(run.sawEvent("pool-reachable"));
        QTRY_VERIFY_WITH_TIMEOUT(unitEvents(run) >= 4, 30000);
        STEP(unplug());
        STEP(plugAndWrite(5));
        STEP(unplug());
        ::kill(static_cast<pid_t>(run.pid()), SIGTERM);
        QVERIFY(run.finish());
        QVERIFY2(run.exitCode() == 143, qPrintable(run.errors()));

        const std::map<std::uint64_t, PoolUnit> pool = poolUnits(owner_);
        const std::vector<QJsonObject> units = recordsOf(readLog(log), kRecordUnit);
        QCOMPARE(units.size(), static_cast<std::size_t>(sim->logLines("write").size()));
        std::set<std::uint64_t> ids;
        for (const QJsonObject& u : units) {
            const std::uint64_t id = idOf(u.value("node_id"));
            QVERIFY(ids.insert(id).second);
            QCOMPARE(pool.at(id).state, QStringLiteral("passed"));
            QCOMPARE(pool.at(id).station, QStringLiteral("leased"));
        }
        QCOMPARE(writtenIds(*sim), (std::vector<std::uint64_t>(ids.begin(), ids.end())));
        // The unused lease went back at the end.
        QCOMPARE(
            poolValue(owner_,
                      "SELECT count(*) FROM quorvix.units WHERE station = 'leased' AND state = 'leased'"),
            QStringLiteral("0"));
    }

    // While the server is away, a module holding an ID of the pool's range that the station's own log
    // does not know cannot be checked: it waits, not written, while a new module (its own NODE ID outside
    // the range) is written from the lease. Once the server is back the waiting module is checked: the
    // pool gave its ID to another station, so it is recorded as already programmed, and never written.
    void moduleThatCannotBeCheckedWaitsForTheServer() {
        auto origin = startSim({"--modules", "1", "--attach-ms", "600"});
        QVERIFY(origin);
        {
            StationRun run(station_, stationArguments("origin", *origin, dir_.filePath("origin.jsonl")));
            QTRY_VERIFY_WITH_TIMEOUT(unitEvents(run) >= 1, 60000);
            ::kill(static_cast<pid_t>(run.pid()), SIGTERM);
            QVERIFY(run.finish());
            QVERIFY2(run.exitCode() == 143, qPrintable(run.errors()));
        }
        QCOMPARE(writtenIds(*origin).size(), std::size_t{1});
        const std::uint64_t id = writtenIds(*origin).front();

        auto moved = startSim({"--node-id", QString::number(id, 16), "--detached"});
        auto fresh = startSim({"--detached"});
        QVERIFY(moved && fresh);
        const QString log = dir_.filePath("checker.jsonl");
        StationRun run(station_,
                       stationArguments("checker", *moved, log, {"-p", fresh->ptyPath(), "--lease", "3"}));
        QTRY_VERIFY_WITH_TIMEOUT(recordsOf(readLog(log), "lease").size() == 1, 30000);
        QVERIFY2(server_.stopImmediate(), qPrintable(server_.error()));
        moved->sendSignal(SIGUSR2);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QJsonObject& e : run.events())
                    if (e.value("state").toString() == QLatin1String("pool unreachable"))
                        return true;
                return false;
            }(),
            30000);
        fresh->sendSignal(SIGUSR2);
        QTRY_VERIFY_WITH_TIMEOUT(fresh->logLines("write").size() == 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(unitEvents(run) >= 1, 30000);
        QTest::qWait(1000);
        QCOMPARE(moved->logLines("write").size(), 0); // it waits for the pool
        QCOMPARE(unitEvents(run), 1);
        QCOMPARE(run.process().state(), QProcess::Running);

        QVERIFY2(server_.startCluster(), qPrintable(server_.error()));
        QTRY_VERIFY_WITH_TIMEOUT(unitEvents(run) >= 2, 30000);
        ::kill(static_cast<pid_t>(run.pid()), SIGTERM);
        QVERIFY(run.finish());
        QVERIFY2(run.exitCode() == 143, qPrintable(run.errors()));
        QCOMPARE(moved->logLines("write").size(), 0);
        QCOMPARE(fresh->logLines("write").size(), 1);
        const std::vector<QJsonObject> units = recordsOf(readLog(log), kRecordUnit);
        QCOMPARE(units.size(), std::size_t{2});
        QCOMPARE(units[0].value("result").toString(), QStringLiteral("ok"));
        QCOMPARE(idOf(units[0].value("node_id")), writtenIds(*fresh).front());
        QCOMPARE(idOf(units[1].value("node_id")), id);
        QCOMPARE(units[1].value("result").toString(), QStringLiteral("already-programmed"));
        QVERIFY2(units[1].value("detail").toString().contains("station \"origin\""),
                 qPrintable(units[1].value("detail").toString()));
    }

    // A station killed with its lease: the unused IDs stay its own (never handed out) until an operator
    // releases them; then they go to the next station.
    void leftLeaseStaysBurnedUntilReleased() {
        auto sim = startSim({"--modules", "1", "--attach-ms", "600"});
        QVERIFY(sim);
        {
            StationRun run(station_,
                           stationArguments("gone", *sim, dir_.filePath("gone.jsonl"), {"--lease", "5"}));
            QTRY_VERIFY_WITH_TIMEOUT(unitEvents(run) >= 1, 60000);
            ::kill(static_cast<pid_t>(run.pid()), SIGKILL);
            QVERIFY(run.finish());
        }
        const QString left = poolValue(
            owner_, "SELECT count(*) FROM quorvix.units WHERE station = 'gone' AND state = 'leased'");
        QVERIFY2(left.toInt() >= 2, qPrintable(left));
        QByteArray out;
        QCOMPARE(runCliStatus({"pool", "status", operator_, "--json"}, &out), 0);
        QVERIFY2(out.contains("\"leased\":" + left.toUtf8()), out.constData());

        // Another station never gets them while they are leased.
        auto other = startSim({"--modules", "1", "--attach-ms", "600"});
        QVERIFY(other);
        {
            StationRun run(station_, stationArguments("next", *other, dir_.filePath("next.jsonl")));
            QTRY_VERIFY_WITH_TIMEOUT(unitEvents(run) >= 1, 60000);
            ::kill(static_cast<pid_t>(run.pid()), SIGTERM);
            QVERIFY(run.finish());
        }
        const std::uint64_t nextId = writtenIds(*other).at(0);
        QCOMPARE(poolUnits(owner_).at(nextId).attempt, 1);

        QByteArray released;
        QCOMPARE(runCliStatus({"pool", "release", operator_, "--station", "gone"}, &released), 0);
        QCOMPARE(released.count('\n'), left.toInt());
        QCOMPARE(
            poolValue(owner_,
                      "SELECT count(*) FROM quorvix.units WHERE station = 'gone' AND state = 'released'"),
            left);
        // A station may not release.
        QByteArray err;
        QCOMPARE(runCliStatus({"pool", "release", station_, "--station", "gone"}, nullptr, &err), 5);
        QVERIFY(!err.contains(kPassword));
    }

    // The pool keeps each log's head: a log cut short at its tail, or rewritten after its upload (even
    // with its chain computed again, which plain verify cannot see), fails `log verify --pool`.
    void verifyFindsLogsCutShortOrRewritten() {
        const QString log = dir_.filePath("nolease.jsonl"); // uploaded whole by the first test
        const LogContents contents = readLog(log);
        QVERIFY(contents.records.size() >= 6);
        QByteArray err;
        QCOMPARE(runCliStatus({"log", "verify", log, "--pool", operator_}, nullptr, &err), 0);

        QFile original(log);
        QVERIFY(original.open(QIODevice::ReadOnly));
        QByteArray bytes = original.readAll();
        bytes.chop(1);
        bytes.truncate(bytes.lastIndexOf('\n') + 1); // the last record gone
        const QString cut = dir_.filePath("cut.jsonl");
        QVERIFY(writeFile(cut, bytes));
        QCOMPARE(runCliStatus({"log", "verify", cut}), 0); // nothing to see without the pool
        QCOMPARE(runCliStatus({"log", "verify", cut, "--pool", operator_}, nullptr, &err), 3);
        QVERIFY2(err.contains("cut short"), err.constData());

        const std::size_t last = contents.records.size() - 1;
        const QString tail = dir_.filePath("tail.jsonl");
        QVERIFY(writeFile(tail, rechained(contents, last, "time", "2000-01-01T00:00:00.000+00:00")));
        QCOMPARE(runCliStatus({"log", "verify", tail}), 0);
        QCOMPARE(runCliStatus({"log", "verify", tail, "--pool", operator_}, nullptr, &err), 3);
        QVERIFY2(err.contains("rewritten after its upload"), err.constData());

        const QString whole = dir_.filePath("whole.jsonl");
        QVERIFY(writeFile(whole, rechained(contents, 0, "time", "2000-01-01T00:00:00.000+00:00")));
        QCOMPARE(runCliStatus({"log", "verify", whole}), 0);
        QCOMPARE(runCliStatus({"log", "verify", whole, "--pool", station_}, nullptr, &err), 3);
        QVERIFY2(err.contains("other log(s) of station \"nolease\""), err.constData());
    }

    void cleanupTestCase() { server_.stop(); }
};

QTEST_GUILESS_MAIN(TestPoolOffline)
#include "tst_pooloffline.moc"
