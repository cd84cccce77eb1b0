// Stations as real quorvix-cli batch processes on one pool on a real PostgreSQL server, with quorvix-sim
// modules on pseudo-terminals: every NODE ID once across the line, the pool and the stations' logs
// agreeing unit by unit; stations killed at varied moments; the range used up; and every way the pool
// cannot be used refused before anything is sent.

#include "pool/PoolSchema.h"
#include "production/LogHistory.h"
#include "production/LogVerifier.h"
#include "tests/pool/PgServer.h"
#include "tests/pool/PoolBatchRun.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTest>

#include <csignal>
#include <set>

using namespace quorvix;
using namespace quorvix::production;
using namespace quorvix::pool;
using namespace quorvix::testsupport;

namespace {

constexpr const char* kPassword = "Line-Secret-1";

} // namespace

class TestPoolBatch : public QObject {
    Q_OBJECT

private:
    PgServer server_{QStringLiteral("poolbatch-" QUORVIX_PG_TAG)};
    QTemporaryDir dir_;
    QString profile_;
    int databases_ = 0;
    QByteArray owner_; // the newest pool's

    // A fresh database with a pool of first..last, and a station login; gives the owner's URL and the
    // station's in *station.
    QByteArray freshPool(const QString& range, QByteArray* station) {
        const QString name = QStringLiteral("line%1").arg(++databases_);
        if (!server_.sql(QStringLiteral("CREATE DATABASE %1").arg(name).toUtf8()))
            return {};
        const QByteArray owner = server_.superuser(name);
        if (runCliStatus({"pool", "init", owner, "--range", range}) != 0)
            return {};
        *station = server_.as(QStringLiteral("station"), kPassword, name);
        owner_ = owner;
        return owner;
    }

    // The arguments of a station on the newest pool; its login "station" may act as it.
    QStringList stationArguments(const QString& station, const SimProcess& sim, const QString& log,
                                 const QStringList& extra = {}) {
        QString error;
        if (!mapStation(owner_, station, QStringLiteral("station"), &error))
            qWarning("mapping the station %s failed: %s", qPrintable(station), qPrintable(error));
        return QStringList{"--profile", profile_,     "--log", log,  "--station",
                           station,     "--operator", "ann",   "-p", sim.ptyPath()} +
               extra;
    }

private slots:
    // Every function starts from a running server, whatever the one before it left.
    void init() { QVERIFY2(server_.ensureRunning(), qPrintable(server_.error())); }

    void initTestCase() {
        QVERIFY2(server_.start(), qPrintable(server_.error()));
        profile_ = writeSampleProfile(dir_, QStringLiteral("line"));
        // The roles exist once a pool was set up in any database of the cluster.
        QByteArray station;
        QVERIFY(!freshPool("1-F", &station).isEmpty());
        QVERIFY2(server_.sql(QStringLiteral("CREATE ROLE station LOGIN PASSWORD '%1' IN ROLE quorvix_station;"
                                            "CREATE ROLE idle LOGIN PASSWORD '%1'")
                                 .arg(kPassword)
                                 .toUtf8()),
                 qPrintable(server_.error()));
    }

    // Four stations, two modules each, one pool: every NODE ID once, the pool and the four logs agreeing
    // unit by unit; station names full of SQL land as data; the logs match the heads the pool keeps.
    void fourStationsShareOnePool() {
        QByteArray station;
        const QByteArray owner = freshPool("A00000-A000FF", &station);
        QVERIFY(!owner.isEmpty());
        const QStringList names{"bench-1", "O'Brien's bench", "s3'); DELETE FROM quorvix.units; --", "st;4"};
        Sims sims;
        std::vector<std::unique_ptr<StationRun>> runs;
        for (int i = 0; i < 4; ++i) {
            sims.push_back(startSim({"--modules", "2", "--attach-ms", "600", "--gap-ms", "200"}));
            QVERIFY(sims.back());
        }
        for (int i = 0; i < 4; ++i)
            runs.push_back(std::make_unique<StationRun>(
                station,
                stationArguments(names[i], *sims[i], dir_.filePath(QStringLiteral("four-%1.jsonl").arg(i)))));
        for (const auto& sim : sims)
            QTRY_VERIFY_WITH_TIMEOUT(sim->logLines("detach").size() >= 2, 90000);
        for (const auto& run : runs)
            ::kill(static_cast<pid_t>(run->pid()), SIGTERM);
        for (const auto& run : runs) {
            QVERIFY(run->finish());
            QVERIFY2(run->exitCode() == 143, qPrintable(run->errors()));
        }

        const std::map<std::uint64_t, PoolUnit> units = poolUnits(owner);
        std::set<std::uint64_t> written;
        for (int i = 0; i < 4; ++i) {
            const std::vector<std::uint64_t> ids = writtenIds(*sims[i]);
            QCOMPARE(ids.size(), std::size_t{2});
            const QString log = dir_.filePath(QStringLiteral("four-%1.jsonl").arg(i));
            const LogContents contents = readLog(log);
            QVERIFY(verifyLog(contents).ok());
            const std::vector<QJsonObject> logged = recordsOf(contents, kRecordUnit);
            QCOMPARE(logged.size(), std::size_t{2});
            for (std::size_t u = 0; u < logged.size(); ++u) {
                const std::uint64_t id = idOf(logged[u].value("node_id"));
                QCOMPARE(id, ids[u]);
                QVERIFY2(written.insert(id).second, "a NODE ID was written twice");
                QVERIFY(units.contains(id));
                QCOMPARE(units.at(id).state, QStringLiteral("passed"));
                QCOMPARE(units.at(id).station, names[i]);
                QCOMPARE(units.at(id).result, QStringLiteral("ok"));
            }
            // The pool has the whole log: its head is the log's last record.
            const QString head = poolValue(
                owner,
                QStringLiteral("SELECT seq || ' ' || line_hash FROM quorvix.heads WHERE station = '%1'")
                    .arg(QString(names[i]).replace("'", "''"))
                    .toUtf8());
            QCOMPARE(
                head,
                QStringLiteral("%1 %2").arg(contents.records.back().seq()).arg(contents.records.back().hash));
            CliProcess verify({"log", "verify", log, "--pool", owner});
            QVERIFY(verify.finish(30000));
            QVERIFY2(verify.process().exitCode() == 0, qPrintable(verify.errors()));
        }
        QCOMPARE(written.size(), std::size_t{8});
        QCOMPARE(units.size(), std::size_t{8});
        QCOMPARE(poolValue(owner, "SELECT count(*) FROM quorvix.ranges"), QStringLiteral("1"));
    }

    // A station killed at varied moments (after its reservation was committed, after the frame went out,
    // after the echo), then started again on its log: no NODE ID is ever written twice, and a
    // reservation that may have reached a module is never handed out again.
    void killedStationsNeverGiveAnIdTwice() {
        QByteArray station;
        const QByteArray owner = freshPool("B00000-B000FF", &station);
        QVERIFY(!owner.isEmpty());
        Sims sims;
        sims.push_back(startSim({"--modules", "12", "--attach-ms", "450", "--gap-ms", "200"}));
        QVERIFY(sims.back());
        // A second station on the same pool goes on all the while.
        sims.push_back(startSim({"--modules", "6", "--attach-ms", "500", "--gap-ms", "300"}));
        QVERIFY(sims.back());
        const QString log = dir_.filePath("killed.jsonl");
        StationRun other(station, stationArguments("steady", *sims[1], dir_.filePath("steady.jsonl")));
        constexpr int kKills = 9;
        for (int i = 0; i < kKills; ++i) {
            StationRun run(station, stationArguments("killed", *sims[0], log));
            const int moment = i % 3; // 0: reservation committed, 1: frame sent, 2: echo back (read next)
            const qsizetype writesBefore = sims[0]->logLines("write").size();
            const qsizetype readsBefore = sims[0]->logLines("read").size();
            const QString reservedBefore =
                poolValue(owner, "SELECT count(*) FROM quorvix.units WHERE station = 'killed'");
            QDeadlineTimer deadline(10000);
            for (;;) {
                QTest::qWait(2);
                if (deadline.hasExpired() || run.process().state() == QProcess::NotRunning)
                    break;
                if (moment == 0 &&
                    poolValue(owner, "SELECT count(*) FROM quorvix.units WHERE station = 'killed'") !=
                        reservedBefore)
                    break;
                if (moment == 1 && sims[0]->logLines("write").size() > writesBefore)
                    break;
                if (moment == 2 && sims[0]->logLines("read").size() > readsBefore)
                    break;
            }
            ::kill(static_cast<pid_t>(run.pid()), SIGKILL);
            QVERIFY(run.finish());
        }
        {
            StationRun last(station, stationArguments("killed", *sims[0], log));
            QTRY_VERIFY_WITH_TIMEOUT(sims[0]->logLines("detach").size() >= 12, 90000);
            QTRY_VERIFY_WITH_TIMEOUT(sims[1]->logLines("detach").size() >= 6, 90000);
            QTest::qWait(200);
            ::kill(static_cast<pid_t>(last.pid()), SIGTERM);
            ::kill(static_cast<pid_t>(other.pid()), SIGTERM);
            QVERIFY(last.finish());
            QVERIFY(other.finish());
            QVERIFY2(last.exitCode() == 143, qPrintable(last.errors()));
            QVERIFY2(other.exitCode() == 143, qPrintable(other.errors()));
        }

        std::map<std::uint64_t, int> written;
        for (const auto& sim : sims)
            for (std::uint64_t id : writtenIds(*sim))
                ++written[id];
        for (const auto& [id, times] : written)
            QVERIFY2(times == 1,
                     qPrintable(QStringLiteral("NODE ID %1 written %2 times").arg(id, 0, 16).arg(times)));
        const std::map<std::uint64_t, PoolUnit> units = poolUnits(owner);
        const LogHistory history = historyOf(readLog(log));
        for (const auto& [id, times] : written) {
            QVERIFY2(units.contains(id),
                     qPrintable(QStringLiteral("NODE ID %1 is not in the pool").arg(id, 0, 16)));
            // Every ID a module took is in the pool as passed, failed, or reserved without a result: never
            // free to be handed out again.
            QVERIFY2(units.at(id).state != QLatin1String("released") &&
                         units.at(id).state != QLatin1String("leased"),
                     qPrintable(units.at(id).state));
        }
        // A unit started and killed before its result may have reached its module: its ID stays reserved
        // for that station and never goes to a second unit.
        for (const OpenUnit& open : history.openUnits) {
            QVERIFY(units.contains(open.nodeId));
            QCOMPARE(units.at(open.nodeId).state, QStringLiteral("reserved"));
            QCOMPARE(units.at(open.nodeId).station, QStringLiteral("killed"));
        }
        qInfo("%d kills, %zu NODE IDs written, %zu in the pool, %zu started without result in the log",
              kKills, written.size(), units.size(), history.openUnits.size());
        QVERIFY(written.size() >= 8);
    }

    // The range used up across stations: each station whose module waits ends with id-exhausted, and
    // every ID of the range went to one module.
    void rangeUsedUpAcrossStations() {
        QByteArray station;
        const QByteArray owner = freshPool("C00000-C00002", &station);
        QVERIFY(!owner.isEmpty());
        Sims sims;
        std::vector<std::unique_ptr<StationRun>> runs;
        for (int i = 0; i < 2; ++i) {
            sims.push_back(startSim({"--modules", "3", "--attach-ms", "500", "--gap-ms", "200"}));
            QVERIFY(sims.back());
        }
        for (int i = 0; i < 2; ++i)
            runs.push_back(std::make_unique<StationRun>(
                station, stationArguments(QStringLiteral("ex%1").arg(i), *sims[i],
                                          dir_.filePath(QStringLiteral("ex-%1.jsonl").arg(i)))));
        for (const auto& run : runs) {
            QVERIFY(run->finish());
            QVERIFY2(run->exitCode() == 10, qPrintable(run->errors()));
        }
        std::set<std::uint64_t> all;
        for (const auto& sim : sims)
            for (std::uint64_t id : writtenIds(*sim))
                QVERIFY(all.insert(id).second);
        QCOMPARE(all, (std::set<std::uint64_t>{0xC00000, 0xC00001, 0xC00002}));
        QCOMPARE(poolValue(owner, "SELECT count(*) FROM quorvix.units WHERE state = 'passed'"),
                 QStringLiteral("3"));
    }

    // Each way the pool cannot be used: refused at the start with one line and its exit code, nothing
    // sent to the module, no password printed.
    void poolFaultsSendNothing_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("says");
        const QString folder = server_.folder();
        QTest::newRow("unreadable URL")
            << QStringLiteral("host=%1 password=%2 dbname").arg(folder, kPassword) << 2 << "cannot be read";
        QTest::newRow("refused connection")
            << QStringLiteral("host=127.0.0.1 port=9 user=station password=%1 dbname=line1").arg(kPassword)
            << 12 << "cannot connect to the pool at host=127.0.0.1 port=9 dbname=line1 user=station";
        QTest::newRow("wrong password") << QString::fromUtf8(server_.as("station", "Wrong-Secret", "line1"))
                                        << 5 << "password authentication failed";
        QTest::newRow("missing schema") << QString::fromUtf8(server_.as("station", kPassword, "postgres"))
                                        << 3 << "holds no NODE ID pool";
        QTest::newRow("role without rights")
            << QString::fromUtf8(server_.as("idle", kPassword, "line1")) << 5 << "may not use the pool";
    }
    void poolFaultsSendNothing() {
        QFETCH(QString, url);
        QFETCH(int, exitCode);
        QFETCH(QString, says);
        auto sim = startSim({"--modules", "1", "--attach-ms", "100"});
        QVERIFY(sim);
        StationRun run(url.toUtf8(), stationArguments("faulty", *sim, dir_.filePath("faulty.jsonl")));
        QVERIFY(run.finish(60000));
        const QString errors = run.errors();
        QVERIFY2(run.exitCode() == exitCode,
                 qPrintable(QStringLiteral("exit %1: %2").arg(run.exitCode()).arg(errors)));
        QVERIFY2(errors.contains(says), qPrintable(errors));
        QCOMPARE(errors.split('\n', Qt::SkipEmptyParts).size(), 1);
        QVERIFY2(!errors.contains("Secret") && !run.output().contains("Secret"), qPrintable(errors));
        QTest::qWait(300);
        QCOMPARE(sim->logLines("write").size(), 0);
        QCOMPARE(recordsOf(readLog(dir_.filePath("faulty.jsonl")), kRecordUnitStart).size(), std::size_t{0});
    }

    // A station says it is there as soon as its batch runs, not a report's interval (10 s) later: the
    // first report waits for the connection, busy with the batch's start and its lease, instead of being
    // dropped.
    void stationReportsAsItStarts() {
        QByteArray station;
        const QByteArray owner = freshPool("F20000-F200FF", &station);
        QVERIFY(!owner.isEmpty());
        auto sim = startSim({"--detached"});
        QVERIFY(sim);
        StationRun run(station,
                       stationArguments("prompt", *sim, dir_.filePath("prompt.jsonl"), {"--lease", "5"}));
        QTRY_VERIFY_WITH_TIMEOUT(run.sawEvent(QStringLiteral("batch-start")), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(
            poolValue(owner, "SELECT count(*) FROM quorvix.station_reports WHERE station = 'prompt'"),
            QStringLiteral("1"), 8000);
        ::kill(static_cast<pid_t>(run.pid()), SIGTERM);
        QVERIFY(run.finish());
        QVERIFY2(run.exitCode() == 143, qPrintable(run.errors()));
    }

    // A module left in its fixture while the station starts again holds the NODE ID the pool gave it: it
    // is read, found in the station's log, and not written a second time.
    void moduleLeftAttachedIsNotWrittenAgain() {
        QByteArray station;
        QVERIFY(!freshPool("F10000-F100FF", &station).isEmpty());
        auto sim = startSim({});
        QVERIFY(sim);
        const QString log = dir_.filePath("again.jsonl");
        QStringList results;
        for (int start = 0; start < 2; ++start) {
            StationRun run(station, stationArguments("again", *sim, log));
            QTRY_VERIFY_WITH_TIMEOUT(run.sawEvent(QStringLiteral("unit")), 30000);
            for (const QJsonObject& e : run.events())
                if (e.value("event").toString() == QLatin1String("unit"))
                    results << e.value("result").toString();
            ::kill(static_cast<pid_t>(run.pid()), SIGTERM);
            QVERIFY(run.finish());
            QVERIFY2(run.exitCode() == 143, qPrintable(run.errors()));
        }
        QCOMPARE(results, (QStringList{"ok", "already-programmed"}));
        QCOMPARE(sim->logLines("write").size(), 1);
    }

    // A module programmed at one station and then plugged into another station's fixture: the second
    // station's log does not know its NODE ID, the pool does. It is not written again; its unit record
    // names the station the pool gave the ID to. A new module beside it at the same station is written.
    void moduleFromAnotherStationIsNotWrittenAgain() {
        QByteArray station;
        const QByteArray owner = freshPool("C10000-C100FF", &station);
        QVERIFY(!owner.isEmpty());
        auto first = startSim({});
        QVERIFY(first);
        {
            StationRun run(station, stationArguments("bench-a", *first, dir_.filePath("bench-a.jsonl")));
            QTRY_VERIFY_WITH_TIMEOUT(run.sawEvent(QStringLiteral("unit")), 30000);
            ::kill(static_cast<pid_t>(run.pid()), SIGTERM);
            QVERIFY(run.finish());
            QVERIFY2(run.exitCode() == 143, qPrintable(run.errors()));
        }
        const std::vector<std::uint64_t> programmed = writtenIds(*first);
        QCOMPARE(programmed.size(), std::size_t{1});
        const std::uint64_t id = programmed.front();

        auto moved = startSim({"--node-id", QString::number(id, 16)});
        auto fresh = startSim({});
        QVERIFY(moved && fresh);
        const QString log = dir_.filePath("bench-b.jsonl");
        {
            StationRun run(station, stationArguments("bench-b", *moved, log, {"-p", fresh->ptyPath()}));
            QTRY_VERIFY_WITH_TIMEOUT(recordsOf(readLog(log), kRecordUnit).size() >= 2, 30000);
            ::kill(static_cast<pid_t>(run.pid()), SIGTERM);
            QVERIFY(run.finish());
            QVERIFY2(run.exitCode() == 143, qPrintable(run.errors()));
        }
        QCOMPARE(moved->logLines("write").size(), 0);
        QCOMPARE(fresh->logLines("write").size(), 1);
        const std::uint64_t freshId = writtenIds(*fresh).front();
        QVERIFY(freshId != id);
        bool sawMoved = false;
        for (const QJsonObject& unit : recordsOf(readLog(log), kRecordUnit)) {
            if (idOf(unit.value("node_id")) == id) {
                sawMoved = true;
                QCOMPARE(unit.value("result").toString(), QStringLiteral("already-programmed"));
                const QString detail = unit.value("detail").toString();
                QVERIFY2(detail.contains("station \"bench-a\"") && detail.contains("passed"),
                         qPrintable(detail));
            } else {
                QCOMPARE(idOf(unit.value("node_id")), freshId);
                QCOMPARE(unit.value("result").toString(), QStringLiteral("ok"));
            }
        }
        QVERIFY(sawMoved);
        // The pool still gives the ID to the station that programmed it; the new module's is bench-b's.
        const std::map<std::uint64_t, PoolUnit> units = poolUnits(owner);
        QCOMPARE(units.at(id).station, QStringLiteral("bench-a"));
        QCOMPARE(units.at(id).state, QStringLiteral("passed"));
        QCOMPARE(units.at(freshId).station, QStringLiteral("bench-b"));

        // The pool records the ID as given back, held by no module, and may hand it to another module:
        // the module that holds it all the same is written a NODE ID of its own, so that no two modules
        // end up holding it.
        QVERIFY(server_.sql(
            QStringLiteral("UPDATE quorvix.units SET state = 'released' WHERE node_id = %1").arg(id).toUtf8(),
            QStringLiteral("line%1").arg(databases_)));
        const QString third = dir_.filePath("bench-c.jsonl");
        {
            StationRun run(station, stationArguments("bench-c", *moved, third));
            QTRY_VERIFY_WITH_TIMEOUT(recordsOf(readLog(third), kRecordUnit).size() >= 1, 30000);
            ::kill(static_cast<pid_t>(run.pid()), SIGTERM);
            QVERIFY(run.finish());
            QVERIFY2(run.exitCode() == 143, qPrintable(run.errors()));
        }
        QCOMPARE(moved->logLines("write").size(), 1);
        const QJsonObject rewritten = recordsOf(readLog(third), kRecordUnit).front();
        QCOMPARE(rewritten.value("result").toString(), QStringLiteral("ok"));
        const std::uint64_t nowHeld = idOf(rewritten.value("node_id"));
        QCOMPARE(writtenIds(*moved).front(), nowHeld);
        QCOMPARE(poolUnits(owner).at(nowHeld).station, QStringLiteral("bench-c"));
        QCOMPARE(poolUnits(owner).at(nowHeld).state, QStringLiteral("passed"));
    }

    // A pool set up by an earlier version cannot tell a station whether another station gave a NODE ID:
    // the station refuses it before anything is sent and names the command that upgrades it. After
    // `pool init` again, which names the stations the pool knows that no login may act as yet, the
    // station is refused until its login is mapped to it (the command to run is in the message), and then
    // works.
    void poolOfThePreviousVersionIsUpgradedByInit() {
        QByteArray station;
        const QByteArray owner = freshPool("C20000-C200FF", &station);
        QVERIFY(!owner.isEmpty());
        const QString database = QStringLiteral("line%1").arg(databases_);
        QVERIFY2(server_.sql("DROP FUNCTION quorvix.standing(bigint);"
                             "DROP FUNCTION quorvix.add_station(text, text);"
                             "DROP TABLE quorvix.station_logins;"
                             "INSERT INTO quorvix.units (node_id, range_name, state, station) "
                             "    VALUES (12714240, 'main', 'passed', 'bench-7');"
                             "UPDATE quorvix.meta SET value = '1' WHERE key = 'schema_version'",
                             database),
                 qPrintable(server_.error()));
        auto sim = startSim({});
        QVERIFY(sim);
        const QString log = dir_.filePath("old-pool.jsonl");
        const QStringList arguments{"--profile", profile_, "--log", log,
                                    "--station", "old",    "-p",    sim->ptyPath()};
        {
            StationRun run(station, arguments);
            QVERIFY(run.finish(60000));
            const QString errors = run.errors();
            QVERIFY2(run.exitCode() == 3, qPrintable(errors));
            QVERIFY2(
                errors.contains(
                    QStringLiteral("is of version 1, older than this program's %1").arg(kPoolSchemaVersion)),
                qPrintable(errors));
            QVERIFY2(errors.contains("quorvix-cli pool init URL --range LO-HI"), qPrintable(errors));
            QCOMPARE(errors.split('\n', Qt::SkipEmptyParts).size(), 1);
        }
        QCOMPARE(sim->logLines("write").size(), 0);

        const CliResult init = runCli({"pool", "init", owner, "--range", "C20000-C200FF"});
        QVERIFY2(init.exitCode == 0, qPrintable(init.err));
        QVERIFY2(init.err.contains("bench-7") && init.err.contains("pool station add"), qPrintable(init.err));
        QCOMPARE(poolValue(owner, "SELECT value FROM quorvix.meta WHERE key = 'schema_version'"),
                 QString::number(kPoolSchemaVersion));
        {
            StationRun run(station, arguments);
            QVERIFY(run.finish(60000));
            const QString errors = run.errors();
            QVERIFY2(run.exitCode() == 5, qPrintable(errors));
            QVERIFY2(errors.contains("quorvix-cli pool station add URL 'old' --login station"),
                     qPrintable(errors));
        }
        // Refused before its log took a record or a port was opened.
        QCOMPARE(sim->logLines("write").size(), 0);
        QVERIFY(readLog(log).records.empty());
        QVERIFY(mapStation(owner, "old", "station"));
        {
            StationRun run(station, arguments);
            QTRY_VERIFY_WITH_TIMEOUT(run.sawEvent(QStringLiteral("unit")), 30000);
            ::kill(static_cast<pid_t>(run.pid()), SIGTERM);
            QVERIFY(run.finish());
            QVERIFY2(run.exitCode() == 143, qPrintable(run.errors()));
        }
        QCOMPARE(sim->logLines("write").size(), 1);
    }

    // A password given on the command line after all is gone from what `ps` shows of the running station.
    void passwordIsNotShownByPs() {
        QByteArray station;
        QVERIFY(!freshPool("E00000-E000FF", &station).isEmpty());
        auto sim = startSim({"--detached"});
        QVERIFY(sim);
        CliProcess run(QStringList{"batch", "--pool", QString::fromUtf8(station)} +
                       stationArguments("ps", *sim, dir_.filePath("ps.jsonl")));
        QVERIFY(run.process().waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(run.errors().contains("note: the URL holds a password"), 30000);
        QTest::qWait(200);
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(run.pid()));
        QVERIFY(cmdline.open(QIODevice::ReadOnly));
        const QByteArray shown = cmdline.readAll();
        QVERIFY2(!shown.contains(kPassword), shown.constData());
        QVERIFY(shown.contains("password=xxxx"));
        run.sendSignal(SIGTERM);
        QVERIFY(run.finish(30000));
        QCOMPARE(run.process().exitCode(), 143);
    }

    void cleanupTestCase() { server_.stop(); }
};

QTEST_GUILESS_MAIN(TestPoolBatch)
#include "tst_poolbatch.moc"
