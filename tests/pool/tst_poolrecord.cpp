// The line's record on a real PostgreSQL server: a login acts only for the stations mapped to it, an ID
// seen on a module is never released, only released IDs go out again, a lease is capped and ends the
// range cleanly, a reservation whose commit the server refuses sends nothing, and a station killed
// between a frame and its record recovers that unit, in its log and in the pool.

#include "pool/PgConnection.h"
#include "production/LogHistory.h"
#include "production/LogVerifier.h"
#include "tests/pool/PgServer.h"
#include "tests/pool/PoolBatchRun.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <set>

using namespace quorvix;
using namespace quorvix::production;
using namespace quorvix::pool;
using namespace quorvix::testsupport;

namespace {

constexpr const char* kPassword = "Record-Secret-3";

QByteArray number(std::uint64_t value) {
    return QByteArray::number(static_cast<qulonglong>(value));
}

// One record of a station's log as upload() takes it.
QByteArray uploadItems(std::uint64_t seq, const QJsonObject& record) {
    const QJsonArray items{
        QJsonObject{{QStringLiteral("seq"), static_cast<qint64>(seq)},
                    {QStringLiteral("hash"), QStringLiteral("%1").arg(seq, 64, 10, QChar('0'))},
                    {QStringLiteral("record"), record}}};
    return QJsonDocument(items).toJson(QJsonDocument::Compact);
}

QJsonObject unitRecord(std::uint64_t id, const QString& result, bool released) {
    return {{QStringLiteral("type"), QStringLiteral("unit")},
            {QStringLiteral("batch"), QStringLiteral("b1")},
            {QStringLiteral("node_id"), QStringLiteral("%1").arg(id, 12, 16, QChar('0')).toUpper()},
            {QStringLiteral("result"), result},
            {QStringLiteral("id_released"), released}};
}

} // namespace

class TestPoolRecord : public QObject {
    Q_OBJECT

private:
    PgServer server_{QStringLiteral("poolrecord-" QUORVIX_PG_TAG)};
    QTemporaryDir dir_;
    QString profile_;
    int databases_ = 0;
    QByteArray owner_;

    QByteArray as(const QString& login) const {
        return server_.as(login, kPassword, QStringLiteral("line%1").arg(databases_));
    }

    // A fresh database with a pool of the range; bench1 and bench2 act as bench-1 and bench-2.
    QByteArray freshPool(const QString& range, const QStringList& initExtra = {}) {
        const QString name = QStringLiteral("line%1").arg(++databases_);
        if (!server_.sql(QStringLiteral("CREATE DATABASE %1").arg(name).toUtf8()))
            return {};
        owner_ = server_.superuser(name);
        if (runCliStatus(QStringList{"pool", "init", QString::fromUtf8(owner_), "--range", range} +
                         initExtra) != 0)
            return {};
        if (!mapStation(owner_, "bench-1", "bench1") || !mapStation(owner_, "bench-2", "bench2") ||
            !mapStation(owner_, "bench-3", "bench3"))
            return {};
        return owner_;
    }

    QStringList stationArguments(const QString& station, const SimProcess& sim, const QString& log,
                                 const QStringList& extra = {}) const {
        return QStringList{"--profile", profile_, "--log", log, "--station", station, "-p", sim.ptyPath()} +
               extra;
    }

private slots:
    // Every function starts from a running server, whatever the one before it left.
    void init() { QVERIFY2(server_.ensureRunning(), qPrintable(server_.error())); }

    void initTestCase() {
        QVERIFY2(server_.start(), qPrintable(server_.error()));
        profile_ = writeSampleProfile(dir_, QStringLiteral("line"));
        // The roles exist once a pool was set up in any database of the cluster.
        QVERIFY(server_.sql("CREATE DATABASE roles"));
        QCOMPARE(runCliStatus({"pool", "init", server_.superuser("roles"), "--range", "1-F"}), 0);
        QVERIFY2(server_.sql(QStringLiteral("CREATE ROLE bench1 LOGIN PASSWORD '%1' IN ROLE quorvix_station;"
                                            "CREATE ROLE bench2 LOGIN PASSWORD '%1' IN ROLE quorvix_station;"
                                            "CREATE ROLE bench3 LOGIN PASSWORD '%1' IN ROLE quorvix_station;"
                                            "CREATE ROLE lead LOGIN PASSWORD '%1' IN ROLE quorvix_operator")
                                 .arg(kPassword)
                                 .toUtf8()),
                 qPrintable(server_.error()));
    }

    // Each station function, called by a login for a station name: allowed only for the login mapped
    // to that name (and the pool's owner). A refused call changes nothing.
    void stationFunctionsActOnlyForTheirStation_data() {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("station");
        QTest::addColumn<QString>("call");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("says");
        const QString notMapped = QStringLiteral("may not act as the station");
        QTest::newRow("reserve, own name") << "bench1"
                                           << "bench-1"
                                           << "reserve" << true << QString();
        QTest::newRow("reserve under another name") << "bench1"
                                                    << "bench-2"
                                                    << "reserve" << false << notMapped;
        QTest::newRow("lease under another name") << "bench1"
                                                  << "bench-2"
                                                  << "lease" << false << notMapped;
        QTest::newRow("forged upload") << "bench1"
                                       << "bench-2"
                                       << "upload" << false << notMapped;
        QTest::newRow("upload, own name") << "bench2"
                                          << "bench-2"
                                          << "upload" << true << QString();
        QTest::newRow("another's return_lease") << "bench1"
                                                << "bench-2"
                                                << "return_lease" << false << notMapped;
        QTest::newRow("another's head") << "bench1"
                                        << "bench-2"
                                        << "head" << false << notMapped;
        QTest::newRow("another's logs") << "bench1"
                                        << "bench-2"
                                        << "station_heads" << false << notMapped;
        QTest::newRow("a station nobody maps")
            << "bench1"
            << "bench-9"
            << "reserve" << false << "quorvix-cli pool station add URL 'bench-9' --login bench1";
        QTest::newRow("a blank name") << "bench1"
                                      << "   "
                                      << "reserve" << false << "may not be blank";
        QTest::newRow("the owner as any station") << ""
                                                  << "bench-2"
                                                  << "reserve" << true << QString();
        QTest::newRow("an operator reserving") << "lead"
                                               << "bench-2"
                                               << "reserve" << false << "permission denied";
        QTest::newRow("a station mapping itself") << "bench1"
                                                  << "bench-2"
                                                  << "add_station" << false << "permission denied";
    }
    void stationFunctionsActOnlyForTheirStation() {
        QFETCH(QString, login);
        QFETCH(QString, station);
        QFETCH(QString, call);
        QFETCH(bool, allowed);
        QFETCH(QString, says);
        const QByteArray owner = freshPool("100-1FF");
        QVERIFY(!owner.isEmpty());
        // bench-2 holds one reserved ID, as a running station would; a forged upload would release it.
        const PgResult held =
            asRole(as("bench2"), "SELECT reserved_id FROM quorvix.reserve('main', 'bench-2', "
                                 "'/dev/ttyUSB0', 'ann', 'b1')");
        QVERIFY2(held.ok(), qPrintable(held.error));
        const std::uint64_t id = held.value(0, 0).toULongLong();
        const QByteArray name = station.toUtf8();
        const std::map<QString, std::pair<QByteArray, QList<QByteArray>>> calls{
            {"reserve", {"SELECT * FROM quorvix.reserve('main', $1, 'p', 'o', 'b9')", {name}}},
            {"lease", {"SELECT * FROM quorvix.lease('main', $1, 'o', 'b9', 2)", {name}}},
            {"upload",
             {"SELECT * FROM quorvix.upload($1, 'log', $2::jsonb)",
              {name, uploadItems(7, unitRecord(id, "write-failed", true))}}},
            {"return_lease",
             {"SELECT quorvix.return_lease($1, 'b1', ARRAY[$2]::bigint[])", {name, number(id)}}},
            {"head", {"SELECT * FROM quorvix.head($1, 'log')", {name}}},
            {"station_heads", {"SELECT * FROM quorvix.station_heads($1)", {name}}},
            {"add_station", {"SELECT quorvix.add_station($1, 'bench1')", {name}}},
        };
        const auto& [sql, params] = calls.at(call);
        const PgResult result = asRole(login.isEmpty() ? owner : as(login), sql, params);
        QVERIFY2(result.ok() == allowed, qPrintable(result.error));
        if (!allowed) {
            QVERIFY2(result.failure == PgFailure::NotAllowed || result.sqlState == QLatin1String("22023"),
                     qPrintable(result.sqlState + ' ' + result.error));
            QVERIFY2(result.error.contains(says), qPrintable(result.error));
            // Nothing changed: bench-2's ID is still reserved, and no other ID was handed out.
            QCOMPARE(poolValue(owner, "SELECT state FROM quorvix.units WHERE node_id = " + number(id)),
                     QStringLiteral("reserved"));
            QCOMPARE(poolValue(owner, "SELECT count(*) FROM quorvix.units"), QStringLiteral("1"));
        } else if (call == QLatin1String("upload")) {
            QCOMPARE(poolValue(owner, "SELECT state FROM quorvix.units WHERE node_id = " + number(id)),
                     QStringLiteral("released"));
        }
    }

    // pool station add|list|remove: one login per station name, refused plainly otherwise.
    void stationMappingsAreKeptByTheCommandLine() {
        const QByteArray owner = freshPool("200-2FF");
        QVERIFY(!owner.isEmpty());
        const QString lead = QString::fromUtf8(as("lead"));
        CliResult result = runCli({"pool", "station", "add", lead, "bench-4", "--login", "bench1"});
        QVERIFY2(result.exitCode == 0 && result.err.contains("may now act as"), qPrintable(describe(result)));
        result = runCli({"pool", "station", "add", lead, "bench-4", "--login", "bench1"});
        QVERIFY2(result.exitCode == 0 && result.err.contains("could already"), qPrintable(describe(result)));
        result = runCli({"pool", "station", "add", lead, "bench-4", "--login", "bench2"});
        QVERIFY2(result.exitCode == 2 && result.err.contains("belongs to the login bench1"),
                 qPrintable(describe(result)));
        result = runCli({"pool", "station", "add", lead, "bench-5", "--login", "nobody"});
        QVERIFY2(result.exitCode == 2 && result.err.contains("there is no login nobody"),
                 qPrintable(describe(result)));
        result = runCli({"pool", "station", "add", lead, "  ", "--login", "bench1"});
        QVERIFY2(result.exitCode == 2 && result.err.contains("blank"), qPrintable(describe(result)));
        result = runCli(
            {"pool", "station", "add", QString::fromUtf8(as("bench1")), "bench-6", "--login", "bench1"});
        QVERIFY2(result.exitCode == 5, qPrintable(describe(result)));
        result = runCli({"pool", "station", "list", lead, "--json"});
        QVERIFY2(result.exitCode == 0, qPrintable(describe(result)));
        const QJsonArray rows = jsonLines(result.out).value(0).value("stations").toArray();
        QStringList listed;
        for (const QJsonValue& row : rows)
            listed << row["station"].toString() + '=' + row["login"].toString();
        QCOMPARE(listed,
                 (QStringList{"bench-1=bench1", "bench-2=bench2", "bench-3=bench3", "bench-4=bench1"}));
        result = runCli({"pool", "station", "remove", lead, "bench-4"});
        QVERIFY2(result.exitCode == 0 && result.err.contains("no login may act as the station bench-4"),
                 qPrintable(describe(result)));
        QCOMPARE(poolValue(owner, "SELECT count(*) FROM quorvix.station_logins WHERE station = 'bench-4'"),
                 QStringLiteral("0"));
    }

    // A station that may not act as it says is refused at its start, before its log takes a record or a
    // port is opened, with an exit code and words that say what to do.
    void stationThatMayNotActIsRefusedAtStart_data() {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("station");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("says");
        QTest::newRow("another station's name")
            << "bench1"
            << ""
            << "bench-2" << 5 << "may not act as the station 'bench-2', which belongs to the login bench2";
        QTest::newRow("an operator's login")
            << "lead"
            << ""
            << "bench-2" << 5
            << "lacks the role quorvix_station (the pool's owner grants it: GRANT "
               "quorvix_station TO lead)";
        QTest::newRow("no such database")
            << "bench1"
            << "nosuch"
            << "bench-1" << 3 << "database \"nosuch\" does not exist; check the database's name";
    }
    void stationThatMayNotActIsRefusedAtStart() {
        QFETCH(QString, login);
        QFETCH(QString, database);
        QFETCH(QString, station);
        QFETCH(int, exitCode);
        QFETCH(QString, says);
        QVERIFY(!freshPool("300-3FF").isEmpty());
        auto sim = startSim({});
        QVERIFY(sim);
        const QString log = dir_.filePath(QStringLiteral("refused-%1.jsonl").arg(databases_));
        const QByteArray url = database.isEmpty() ? as(login) : server_.as(login, kPassword, database);
        StationRun run(url, stationArguments(station, *sim, log));
        QVERIFY(run.finish(60000));
        const QString errors = run.errors();
        QVERIFY2(run.exitCode() == exitCode, qPrintable(errors));
        QVERIFY2(errors.contains(says), qPrintable(errors));
        // One thing to do, not the general advice beside it.
        QVERIFY2(!errors.contains("or quorvix_operator (status, export, release)"), qPrintable(errors));
        QVERIFY2(!errors.contains(kPassword), qPrintable(errors));
        QCOMPARE(sim->logLines("write").size(), 0);
        QCOMPARE(sim->logLines("read").size(), 0);
        QVERIFY(readLog(log).records.empty());
    }

    // A station's lease that was never reported goes back with `pool release`, except the ID another
    // station saw on a module: that one stays burned, is listed apart with where it was seen, and is never
    // handed out again.
    void releaseKeepsAnIdSeenOnAModule() {
        const QByteArray owner = freshPool("400-40F");
        QVERIFY(!owner.isEmpty());
        const PgResult leased =
            asRole(as("bench3"),
                   "SELECT leased_id FROM quorvix.lease('main', 'bench-3', 'ann', 'b3', 4) ORDER BY 1");
        QVERIFY2(leased.ok() && leased.rows.size() == 4, qPrintable(leased.error));
        const std::uint64_t seen = leased.value(1, 0).toULongLong();
        // bench-2 found a module holding it and recorded (and uploaded) that.
        const PgResult upload =
            asRole(as("bench2"), "SELECT * FROM quorvix.upload('bench-2', 'log2', $1::jsonb)",
                   {uploadItems(3, unitRecord(seen, "already-programmed", false))});
        QVERIFY2(upload.ok(), qPrintable(upload.error));

        const CliResult result =
            runCli({"pool", "release", QString::fromUtf8(as("lead")), "--station", "bench-3", "--json"});
        QVERIFY2(result.exitCode == 0, qPrintable(describe(result)));
        const QJsonObject json = jsonLines(result.out).value(0);
        QCOMPARE(json.value("released").toArray().size(), 3);
        const QJsonArray kept = json.value("kept").toArray();
        QCOMPARE(kept.size(), 1);
        QCOMPARE(idOf(kept[0]["node_id"]), seen);
        QCOMPARE(kept[0]["seen_by"].toString(), QStringLiteral("bench-2"));
        QVERIFY2(result.err.contains("kept") && result.err.contains("bench-2 saw it on a module"),
                 qPrintable(result.err));
        QCOMPARE(poolValue(owner, "SELECT state FROM quorvix.units WHERE node_id = " + number(seen)),
                 QStringLiteral("burned"));
        // Everything bench-1 reserves now: the three released IDs, then new ones; never the kept one.
        for (int i = 0; i < 6; ++i) {
            const PgResult got = asRole(
                as("bench1"), "SELECT reserved_id FROM quorvix.reserve('main', 'bench-1', 'p', 'o', 'b1')");
            QVERIFY2(got.ok() && got.rows.size() == 1, qPrintable(got.error));
            QVERIFY(got.value(0, 0).toULongLong() != seen);
        }
    }

    // A module found holding an ID the pool gave another station, in each state, at either end of the
    // range: written (a NODE ID of its own) only when the pool holds that ID for no module (released).
    void moduleHoldingAnotherStationsIdIsWrittenOnlyWhenReleased_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("last");
        QTest::addColumn<bool>("written");
        for (const char* state : {"passed", "failed", "reserved", "leased", "released", "burned"})
            for (const bool last : {false, true})
                QTest::addRow("%s, the range's %s ID", state, last ? "last" : "first")
                    << QString::fromLatin1(state) << last << (QByteArrayView(state) == "released");
    }
    void moduleHoldingAnotherStationsIdIsWrittenOnlyWhenReleased() {
        QFETCH(QString, state);
        QFETCH(bool, last);
        QFETCH(bool, written);
        const QByteArray owner = freshPool("B00-B0F");
        QVERIFY(!owner.isEmpty());
        const std::uint64_t id = last ? 0xB0F : 0xB00;
        QVERIFY2(server_.sql(QStringLiteral("INSERT INTO quorvix.units (node_id, range_name, state, station) "
                                            "VALUES (%1, 'main', '%2', 'bench-2');"
                                            "UPDATE quorvix.ranges SET next_id = %3")
                                 .arg(id)
                                 .arg(state)
                                 .arg(last ? 0xB00 : 0xB01)
                                 .toUtf8(),
                             QStringLiteral("line%1").arg(databases_)),
                 qPrintable(server_.error()));
        auto sim = startSim({"--node-id", QString::number(id, 16)});
        QVERIFY(sim);
        const QString log = dir_.filePath(QStringLiteral("held-%1-%2.jsonl").arg(state).arg(last));
        {
            StationRun run(as("bench1"), stationArguments("bench-1", *sim, log));
            QTRY_VERIFY_WITH_TIMEOUT(!recordsOf(readLog(log), kRecordUnit).empty(), 60000);
            run.sendSignal(SIGTERM);
            QVERIFY(run.finish());
            QVERIFY2(run.exitCode() == 143, qPrintable(run.errors()));
        }
        QCOMPARE(sim->logLines("write").size(), written ? 1 : 0);
        const QJsonObject unit = recordsOf(readLog(log), kRecordUnit).front();
        QCOMPARE(unit.value("result").toString(),
                 written ? QStringLiteral("ok") : QStringLiteral("already-programmed"));
        if (!written)
            QCOMPARE(idOf(unit.value("node_id")), id);
    }

    // Which IDs a reservation or a lease hands out again: only one in state released.
    void onlyReleasedIdsGoOutAgain_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("lease");
        QTest::addColumn<bool>("again");
        for (const char* state : {"passed", "failed", "reserved", "leased", "released", "burned"})
            for (const bool lease : {false, true})
                QTest::addRow("%s, %s", state, lease ? "lease" : "reserve")
                    << QString::fromLatin1(state) << lease << (QByteArrayView(state) == "released");
    }
    void onlyReleasedIdsGoOutAgain() {
        QFETCH(QString, state);
        QFETCH(bool, lease);
        QFETCH(bool, again);
        const QByteArray owner = freshPool("500-503");
        QVERIFY(!owner.isEmpty());
        // bench-2 had the range's first ID, now in the row's state.
        QVERIFY(
            asRole(as("bench2"), "SELECT * FROM quorvix.reserve('main', 'bench-2', 'p', 'o', 'b2')").ok());
        QVERIFY(server_.sql(QStringLiteral("UPDATE quorvix.units SET state = '%1' WHERE node_id = %2")
                                .arg(state)
                                .arg(0x500)
                                .toUtf8(),
                            QStringLiteral("line%1").arg(databases_)));
        const PgResult got =
            lease ? asRole(as("bench1"),
                           "SELECT leased_id FROM quorvix.lease('main', 'bench-1', 'o', 'b1', 2) ORDER BY 1")
                  : asRole(as("bench1"),
                           "SELECT reserved_id FROM quorvix.reserve('main', 'bench-1', 'p', 'o', 'b1')");
        QVERIFY2(got.ok() && !got.rows.empty(), qPrintable(got.error));
        std::set<std::uint64_t> ids;
        for (const auto& row : got.rows)
            ids.insert(row[0].toULongLong());
        QCOMPARE(ids.contains(0x500), again);
        QCOMPARE(ids.size(), lease ? std::size_t{2} : std::size_t{1});
    }

    // What an uploaded unit record makes of the unit it names.
    void uploadSetsTheUnitsState_data() {
        QTest::addColumn<QString>("result");
        QTest::addColumn<bool>("released");
        QTest::addColumn<bool>("seenElsewhere");
        QTest::addColumn<QString>("state");
        QTest::newRow("passed") << "ok" << false << false << "passed";
        QTest::newRow("passed, released flag ignored") << "ok" << true << false << "passed";
        QTest::newRow("failed, module surely holds another") << "write-failed" << true << false << "released";
        QTest::newRow("failed, module may hold it") << "write-failed" << false << false << "failed";
        QTest::newRow("failed, released, yet seen on a module") << "write-failed" << true << true << "failed";
        QTest::newRow("already programmed names no unit of its own")
            << "already-programmed" << false << false << "reserved";
    }
    void uploadSetsTheUnitsState() {
        QFETCH(QString, result);
        QFETCH(bool, released);
        QFETCH(bool, seenElsewhere);
        QFETCH(QString, state);
        const QByteArray owner = freshPool("600-6FF");
        QVERIFY(!owner.isEmpty());
        const PgResult held = asRole(
            as("bench1"), "SELECT reserved_id FROM quorvix.reserve('main', 'bench-1', 'p', 'o', 'b1')");
        QVERIFY2(held.ok(), qPrintable(held.error));
        const std::uint64_t id = held.value(0, 0).toULongLong();
        if (seenElsewhere)
            QVERIFY(asRole(as("bench2"), "SELECT * FROM quorvix.upload('bench-2', 'log2', $1::jsonb)",
                           {uploadItems(2, unitRecord(id, "already-programmed", false))})
                        .ok());
        const PgResult upload =
            asRole(as("bench1"), "SELECT * FROM quorvix.upload('bench-1', 'log1', $1::jsonb)",
                   {uploadItems(5, unitRecord(id, result, released))});
        QVERIFY2(upload.ok(), qPrintable(upload.error));
        QCOMPARE(poolValue(owner, "SELECT state FROM quorvix.units WHERE node_id = " + number(id)), state);
    }

    // A 3-ID range programmed by one station with four modules in turn, with and without a lease: each ID
    // written once, nothing refused, and the fourth module waiting for an ID ends the batch with 10.
    void leaseAtTheRangesEndTakesWhatIsLeft_data() {
        QTest::addColumn<int>("lease");
        QTest::newRow("no lease") << 0;
        QTest::newRow("lease 1") << 1;
        QTest::newRow("lease 2") << 2;
        QTest::newRow("lease 5") << 5;
    }
    void leaseAtTheRangesEndTakesWhatIsLeft() {
        QFETCH(int, lease);
        const QByteArray owner = freshPool("700-702");
        QVERIFY(!owner.isEmpty());
        auto sim = startSim({"--modules", "4", "--attach-ms", "900", "--gap-ms", "300"});
        QVERIFY(sim);
        const QString log = dir_.filePath(QStringLiteral("range-end-%1.jsonl").arg(lease));
        QStringList extra;
        if (lease > 0)
            extra << "--lease" << QString::number(lease);
        StationRun run(as("bench1"), stationArguments("bench-1", *sim, log, extra));
        QVERIFY(run.finish(120000));
        const QString errors = run.errors();
        QVERIFY2(run.exitCode() == 10, qPrintable(errors));
        QVERIFY2(!errors.contains("refused"), qPrintable(errors));
        std::vector<std::uint64_t> ids = writtenIds(*sim);
        std::sort(ids.begin(), ids.end());
        QCOMPARE(ids, (std::vector<std::uint64_t>{0x700, 0x701, 0x702}));
        const std::map<std::uint64_t, PoolUnit> units = poolUnits(owner);
        QCOMPARE(units.size(), std::size_t{3});
        for (const auto& [id, unit] : units)
            QCOMPARE(unit.state, QStringLiteral("passed"));
    }

    // A reservation counts once the server committed it: when the server refuses the commit (a deferred
    // check that fails at commit), no frame goes out, no row stays, and the batch ends with 12; with a
    // lease, nothing is written from the lease whose commit was refused.
    void reservationWhoseCommitIsRefusedSendsNothing_data() {
        QTest::addColumn<int>("lease");
        QTest::newRow("no lease") << 0;
        QTest::newRow("lease") << 3;
    }
    void reservationWhoseCommitIsRefusedSendsNothing() {
        QFETCH(int, lease);
        const QByteArray owner = freshPool("800-8FF");
        QVERIFY(!owner.isEmpty());
        QVERIFY2(server_.sql(
                     "CREATE FUNCTION quorvix.refuse_at_commit() RETURNS trigger LANGUAGE plpgsql AS $f$ "
                     "BEGIN RAISE EXCEPTION 'the commit is refused' USING ERRCODE = 'P0001'; END $f$;"
                     "CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER INSERT OR UPDATE ON quorvix.units "
                     "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION quorvix.refuse_at_commit()",
                     QStringLiteral("line%1").arg(databases_)),
                 qPrintable(server_.error()));
        auto sim = startSim({});
        QVERIFY(sim);
        const QString log = dir_.filePath(QStringLiteral("commit-%1.jsonl").arg(lease));
        QStringList extra;
        if (lease > 0)
            extra << "--lease" << QString::number(lease);
        StationRun run(as("bench1"), stationArguments("bench-1", *sim, log, extra));
        QVERIFY(run.finish(120000));
        QVERIFY2(run.exitCode() == 12, qPrintable(run.errors()));
        QVERIFY2(run.errors().contains("the commit is refused"), qPrintable(run.errors()));
        QCOMPARE(sim->logLines("write").size(), 0);
        QCOMPARE(poolValue(owner, "SELECT count(*) FROM quorvix.units"), QStringLiteral("0"));
        QVERIFY(recordsOf(readLog(log), kRecordUnitStart).empty());
    }

    // A lease larger than the pool's share is cut to it, and the station says so; the log of a leasing
    // station opens with its batch-start, and verifies and gives its head, alone and against the pool.
    void leaseIsCappedAndItsLogVerifies() {
        const QByteArray owner = freshPool("900-9FF", {"--max-lease", "4"});
        QVERIFY(!owner.isEmpty());
        auto sim = startSim({"--modules", "2", "--attach-ms", "800", "--gap-ms", "300"});
        QVERIFY(sim);
        const QString log = dir_.filePath("capped.jsonl");
        {
            StationRun run(as("bench1"), stationArguments("bench-1", *sim, log, {"--lease", "50"}));
            QTRY_VERIFY_WITH_TIMEOUT(sim->logLines("detach").size() >= 2, 60000);
            run.sendSignal(SIGTERM);
            QVERIFY(run.finish());
            QVERIFY2(run.exitCode() == 143, qPrintable(run.errors()));
            QVERIFY2(run.errors().contains("at most 4 NODE IDs at a time: the lease is 4, not 50"),
                     qPrintable(run.errors()));
        }
        const LogContents contents = readLog(log);
        QVERIFY(!contents.records.empty());
        QCOMPARE(contents.records.front().type(), QString::fromLatin1(kRecordBatchStart));
        for (const QJsonObject& lease : recordsOf(contents, kRecordLease))
            QVERIFY(lease.value("node_ids").toArray().size() <= 4);
        QCOMPARE(writtenIds(*sim).size(), std::size_t{2});
        for (const QStringList& command :
             {QStringList{"log", "verify", log}, QStringList{"log", "head", log},
              QStringList{"log", "verify", log, "--pool", QString::fromUtf8(as("lead"))}}) {
            const CliResult result = runCli(command);
            QVERIFY2(result.exitCode == 0, qPrintable(command.join(' ') + ": " + describe(result)));
        }
    }

    // A station killed after its frame went out and before the unit's record, started again at once with
    // the module still attached: the module is read, its unit recorded under its unit-start (passed, with
    // start_seq), the pool takes that result, and nothing is left started without result.
    void killedBetweenFrameAndRecordRecoversTheUnit_data() {
        QTest::addColumn<int>("lease");
        QTest::newRow("no lease") << 0;
        QTest::newRow("lease") << 3;
    }
    void killedBetweenFrameAndRecordRecoversTheUnit() {
        QFETCH(int, lease);
        const QByteArray owner = freshPool("A00-AFF");
        QVERIFY(!owner.isEmpty());
        // The echo comes late, so the station waits with its frame on the module: it is stopped there
        // (the module logs the frame as it takes it) and killed. A stop that came after the unit's record
        // tried nothing: another module is tried.
        std::unique_ptr<SimProcess> sim;
        QString log;
        QStringList extra;
        if (lease > 0)
            extra << "--lease" << QString::number(lease);
        for (int attempt = 0; attempt < 5 && log.isEmpty(); ++attempt) {
            sim = startSim({"--late-echo-ms", "250"});
            QVERIFY(sim);
            const QString path = dir_.filePath(QStringLiteral("killed-%1-%2.jsonl").arg(lease).arg(attempt));
            StationRun run(as("bench1"), stationArguments("bench-1", *sim, path, extra));
            QVERIFY(QTest::qWaitFor([&] { return !sim->logLines("write").isEmpty(); }, 60000));
            QVERIFY(run.sendSignal(SIGSTOP));
            const bool between = recordsOf(readLog(path), kRecordUnit).empty();
            QVERIFY(run.sendSignal(SIGKILL));
            run.finish();
            if (between)
                log = path;
        }
        QVERIFY2(!log.isEmpty(), "no stop came between a frame and its record");
        const std::uint64_t id = writtenIds(*sim).front();
        {
            StationRun run(as("bench1"), stationArguments("bench-1", *sim, log, extra));
            QTRY_VERIFY_WITH_TIMEOUT(!recordsOf(readLog(log), kRecordUnit).empty(), 60000);
            QTRY_VERIFY_WITH_TIMEOUT(poolUnits(owner).at(id).state != QLatin1String("reserved"), 30000);
            run.sendSignal(SIGTERM);
            QVERIFY(run.finish());
            QVERIFY2(run.exitCode() == 143, qPrintable(run.errors()));
        }
        QCOMPARE(sim->logLines("write").size(), 1);
        const LogContents contents = readLog(log);
        const std::vector<QJsonObject> units = recordsOf(contents, kRecordUnit);
        QCOMPARE(units.size(), std::size_t{1});
        QCOMPARE(units.front().value("result").toString(), QStringLiteral("ok"));
        QCOMPARE(idOf(units.front().value("node_id")), id);
        QCOMPARE(units.front().value("start_seq").toInteger(),
                 recordsOf(contents, kRecordUnitStart).front().value("seq").toInteger());
        QCOMPARE(poolUnits(owner).at(id).state, QStringLiteral("passed"));
        const CliResult summary = runCli({"log", "summary", log});
        QVERIFY2(summary.exitCode == 0, qPrintable(describe(summary)));
        QVERIFY2(summary.out.contains(", 0 started without result"), qPrintable(summary.out));
        QVERIFY2(!summary.out.contains("check the module"), qPrintable(summary.out));
    }

    // A kill campaign on a pool station whose modules stay attached: killed while waiting, between a frame
    // and its record, and after the record, each time started again at once. Every module ends up
    // written once and passed once in the log, the pool agrees, and nothing is left started without
    // result.
    void killCampaignWithModulesHeldAttached() {
        const QByteArray owner = freshPool("C00-CFF");
        QVERIFY(!owner.isEmpty());
        constexpr int kModules = 6;
        auto sim =
            startSim({"--modules", QString::number(kModules), "--next-on-attach", "--late-echo-ms", "250"});
        QVERIFY(sim);
        const QString log = dir_.filePath("campaign.jsonl");
        const QStringList arguments = stationArguments("bench-1", *sim, log, {"--lease", "2"});
        const auto unitsFor = [&](std::uint64_t id) {
            int units = 0;
            for (const QJsonObject& unit : recordsOf(readLog(log), kRecordUnit))
                units += idOf(unit.value("node_id")) == id ? 1 : 0;
            return units;
        };
        for (int module = 0; module < kModules; ++module) {
            const qsizetype writesBefore = sim->logLines("write").size();
            const std::size_t unitsBefore = recordsOf(readLog(log), kRecordUnit).size();
            {
                StationRun run(as("bench1"), arguments);
                const int moment =
                    module % 3; // 0: waiting, 1: frame out without its record, 2: after the record
                if (moment == 0) {
                    QVERIFY(QTest::qWaitFor([&] { return run.sawEvent(QStringLiteral("state")); }, 60000));
                } else if (moment == 1) {
                    QVERIFY(
                        QTest::qWaitFor([&] { return sim->logLines("write").size() > writesBefore; }, 60000));
                    QVERIFY(run.sendSignal(SIGSTOP));
                } else {
                    QVERIFY(QTest::qWaitFor(
                        [&] { return recordsOf(readLog(log), kRecordUnit).size() > unitsBefore; }, 60000));
                }
                QVERIFY(run.sendSignal(SIGKILL));
                run.finish();
            }
            {
                // Started again at once, the module still attached: its unit gets its result. It is
                // stopped once its batch runs (a SIGTERM before the program has set up its signals would
                // be a kill, and a kill is what the first run was for).
                StationRun run(as("bench1"), arguments);
                QVERIFY2(QTest::qWaitFor(
                             [&] {
                                 const std::vector<std::uint64_t> ids = writtenIds(*sim);
                                 return static_cast<int>(ids.size()) > module && unitsFor(ids.back()) >= 1 &&
                                        run.sawEvent(QStringLiteral("state"));
                             },
                             60000),
                         qPrintable(run.errors()));
                QVERIFY(run.sendSignal(SIGTERM));
                QVERIFY(run.finish());
                QVERIFY2(run.exitCode() == 143, qPrintable(run.errors()));
            }
            sim->sendSignal(SIGUSR1); // pulled
            sim->sendSignal(SIGUSR2); // the next one plugged in
        }
        const std::vector<std::uint64_t> ids = writtenIds(*sim);
        QCOMPARE(ids.size(), std::size_t{kModules});
        QCOMPARE(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), std::size_t{kModules});
        const LogContents contents = readLog(log);
        QVERIFY(verifyLog(contents).ok());
        std::map<std::uint64_t, int> passed;
        for (const QJsonObject& unit : recordsOf(contents, kRecordUnit))
            if (unit.value("result").toString() == QLatin1String("ok"))
                ++passed[idOf(unit.value("node_id"))];
        QString disagreement;
        const auto poolAgrees = [&] {
            const std::map<std::uint64_t, PoolUnit> units = poolUnits(owner);
            disagreement.clear();
            for (std::uint64_t id : ids)
                if (!units.contains(id) || units.at(id).state != QLatin1String("passed"))
                    disagreement +=
                        QStringLiteral("NODE ID %1 is %2 in the pool; ")
                            .arg(id, 0, 16)
                            .arg(units.contains(id) ? units.at(id).state : QStringLiteral("unknown"));
            return disagreement.isEmpty();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(poolAgrees(), qPrintable(disagreement), 30000);
        for (std::uint64_t id : ids)
            QVERIFY2(passed[id] == 1,
                     qPrintable(QStringLiteral("NODE ID %1 passed %2 times").arg(id, 0, 16).arg(passed[id])));
        QVERIFY(historyOf(contents).openUnits.empty());
        std::map<QString, int> results;
        for (const QJsonObject& unit : recordsOf(contents, kRecordUnit))
            ++results[unit.value("result").toString()];
        QStringList counted;
        for (const auto& [result, count] : results)
            counted << QStringLiteral("%1 %2").arg(count).arg(result);
        qInfo("%d modules, units: %s", kModules, qPrintable(counted.join(", ")));
    }

    void cleanupTestCase() { server_.stop(); }
};

QTEST_GUILESS_MAIN(TestPoolRecord)
#include "tst_poolrecord.moc"
