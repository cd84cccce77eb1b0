// quorvix-line against a real PostgreSQL server of the test's own: the figures as the views define them
// (a retried unit, an idle hour, midnight), what the read-only role may do, three stations writing modules
// through real quorvix-cli batch processes and agreeing with `pool export`, the database going away and
// coming back, and misuse of the server (methods, paths, headers, many streams, a token).

#include "pool/PoolSchema.h"
#include "tests/line/LineRig.h"
#include "tests/pool/PgServer.h"
#include "tests/pool/PoolBatchRun.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <map>

using namespace quorvix;
using namespace quorvix::pool;
using namespace quorvix::testsupport;

namespace {

// Checks the line's figures at three depths against one PostgreSQL server: the SQL views and
// rights, the notifications, and what a quorvix-line child process serves over HTTP. Records enter
// through station logins, batch processes or the owner's inserts, and the dashboard reads them
// with the viewer's login. initTestCase must come first, as it creates the database, the schema
// and the logins. The database is shared by the tests and not emptied between them, so they work
// with stations of their own or allow for rows left by others.
constexpr const char* kPassword = "Line-Secret-1";

// An unknown name gives an empty object, so a caller's toInt(-1) yields -1, which no expected
// count equals, and a polling check goes on waiting for the station to appear.
QJsonObject stationOf(const QJsonObject& line, const QString& name) {
    for (const QJsonValue& s : line.value(QStringLiteral("stations")).toArray())
        if (s.toObject().value(QStringLiteral("station")).toString() == name)
            return s.toObject();
    return {};
}

} // namespace

class TestLineServer : public QObject {
    Q_OBJECT

private:
    // The name is joined with QUORVIX_PG_TAG at compile time, so builds with different tags name
    // their servers differently.
    PgServer server_{QStringLiteral("lineserver-" QUORVIX_PG_TAG)};
    // Holds the sample profile, the batch logs and the token file, and is removed with the test
    // object.
    QTemporaryDir dir_;
    // The superuser's connection string to the database "line", for setup and for reading the pool
    // behind the views.
    QByteArray owner_;
    // The connection string handed to quorvix-line, so the dashboard runs with the read-only
    // role's rights.
    QByteArray viewer_;
    QString profile_;

    // Only builds the connection string; the role itself must have been created by initTestCase.
    // The viewer and the three stations share one password.
    QByteArray login(const QString& user) const {
        return server_.as(user, kPassword, QStringLiteral("line"));
    }

    // Opens a session per call, so a statement stands in a transaction of its own and now() is its
    // own start. An SQL error is logged here because the caller sees only the bool.
    bool ownerSql(const QByteArray& sql, const QList<QByteArray>& params = {}) {
        PgSession session;
        PgFailure failure{};
        QString error;
        if (!session.open(owner_, &failure, &error))
            return false;
        const PgResult r = session.exec(sql, params);
        if (!r.ok())
            qWarning("%s", qPrintable(r.error));
        return r.ok();
    }

    // The station may be acted as by that login only, as an operator maps it.
    bool mapStation(const QString& station, const QString& user) {
        return runCliStatus({"pool", "station", "add", owner_, station, "--login", user}) == 0;
    }

    // A failed login is folded into the result, so callers find its error in the same place as an
    // SQL error.
    PgResult viewerSql(const QByteArray& sql, const QList<QByteArray>& params = {}) {
        PgSession session;
        PgFailure failure{};
        QString error;
        if (!session.open(viewer_, &failure, &error)) {
            PgResult r;
            r.failure = failure;
            r.error = error;
            return r;
        }
        return session.exec(sql, params);
    }

private slots:
    void initTestCase() {
        QVERIFY2(server_.start(), qPrintable(server_.error()));
        QVERIFY2(server_.sql("CREATE DATABASE line"), qPrintable(server_.error()));
        owner_ = server_.superuser(QStringLiteral("line"));
        // The range holds 65536 IDs, A00000 to A0FFFF. Node ID 1 and FFFFFFFFFFF0, which later
        // rows ask for, lie outside it.
        QCOMPARE(runCliStatus({"pool", "init", owner_, "--range", "A00000-A0FFFF"}), 0);
        // The group roles named after IN ROLE must exist already, so this comes after pool init.
        // arg() replaces every %1, and the password can stand inside the SQL quotes because it
        // contains none.
        QVERIFY2(server_.sql(QStringLiteral("CREATE ROLE viewer LOGIN PASSWORD '%1' IN ROLE quorvix_viewer;"
                                            "CREATE ROLE st1 LOGIN PASSWORD '%1' IN ROLE quorvix_station;"
                                            "CREATE ROLE st2 LOGIN PASSWORD '%1' IN ROLE quorvix_station;"
                                            "CREATE ROLE st3 LOGIN PASSWORD '%1' IN ROLE quorvix_station;")
                                 .arg(kPassword)
                                 .toUtf8()),
                 qPrintable(server_.error()));
        viewer_ = login(QStringLiteral("viewer"));
        // kpi-1 belongs to st1 from here on; the rights and notification rows and the database
        // test rely on it.
        QVERIFY(mapStation(QStringLiteral("kpi-1"), QStringLiteral("st1")));
        profile_ = writeSampleProfile(dir_, QStringLiteral("line"));
    }

    // The figures as the views define them, from unit records arriving at chosen moments (as the pool's
    // trigger sees them). Each row is a station of its own: records "result/attempt@minutes" relative
    // to now ("n-61") or to today's midnight ("m-1": a minute before it).
    void figures_data() {
        QTest::addColumn<QStringList>("records");
        QTest::addColumn<int>("passed");  // today; -1: not checked (depends on the hour the test runs)
        QTest::addColumn<int>("failed");  // today; -1: not checked
        QTest::addColumn<int>("perHour"); // units per hour
        QTest::addColumn<QString>("fpy"); // first-pass yield today, as the view rounds it; "" none
        QTest::addColumn<int>("total");   // the counter: passed ever

        // Two first attempts, one of them ok, give the yield 1/2 = 0.5000; the ok/2 raises passed
        // to 2 but stays out of the yield. The rate counts all three records.
        QTest::newRow("a retried NODE ID counts in passed and failed, not in the first-pass yield")
            << QStringList{"error-timeout/1@n-2", "ok/2@n-1", "ok/1@n-1"} << 2 << 1 << 3 << "0.5000" << 2;
        // Were the already programmed unit counted, the yield would be 0.5000 and the rate 2.
        QTest::newRow("already programmed counts in neither passed, failed, the rate nor the yield")
            << QStringList{"already-programmed/1@n-1", "ok/1@n-1"} << 1 << 0 << 1 << "1.0000" << 1;
        // The counter has no time window, so the ok of 61 minutes ago still makes 1. Today's
        // figures are left out, because those minutes may reach back before midnight.
        QTest::newRow("an idle hour: units 61 minutes ago make no rate")
            << QStringList{"ok/1@n-61", "verify-mismatch/1@n-70"} << -1 << -1 << 0 << "" << 1;
        // (58, not 59: the minute may turn between the records and the reading)
        QTest::newRow("units 58 minutes ago still count in the rate")
            << QStringList{"ok/1@n-58", "ok/1@n-0"} << -1 << -1 << 2 << "" << 2;
        // The total of 2 includes yesterday's ok. The rate is not checked, since the records may
        // or may not lie within the last hour.
        QTest::newRow("a unit a minute before midnight is yesterday's, one at midnight today's")
            << QStringList{"ok/1@m-1", "write-failed/1@m-1", "ok/1@m+0"} << 1 << 0 << -1 << "1.0000" << 2;
        QTest::newRow("no unit today: no yield, rate 0") << QStringList{} << 0 << 0 << 0 << "" << 0;
    }
    void figures() {
        QFETCH(QStringList, records);
        // Static, because the function runs once per row: the first row gets fig-1, the next
        // fig-2, and a row's counts are not mixed with those of the rows before.
        static int stations = 0;
        const QString station = QStringLiteral("fig-%1").arg(++stations);
        QVERIFY(mapStation(station, QStringLiteral("st1")));
        // A station shows once it has reported or has units.
        QVERIFY(ownerSql("SELECT quorvix.report($1, 'b', '[]', 0, 0, 0)", {station.toUtf8()}));
        int seq = 0;
        // "error-timeout/1@n-2" splits into the result "error-timeout", the attempt "1" and the
        // moment "n-2", which becomes now() plus "-2 minutes".
        for (const QString& r : records) {
            const QStringList parts = r.split(u'@');
            const QStringList result = parts[0].split(u'/');
            const QString when = parts[1];
            // The base is an SQL expression and cannot travel as a parameter, so it is chosen from
            // two fixed texts and joined into the statement; the row's other parts go as
            // parameters.
            const QByteArray base = when.startsWith(u'm') ? "date_trunc('day', now())" : "now()";
            const QByteArray minutes = when.mid(1).toUtf8();
            // Inserting as the owner lets the test set "received" itself and so place a record in
            // the past. The casts on $3 and $4 are needed because jsonb_build_object takes
            // arguments of any type and PostgreSQL could not infer theirs; the integer cast also
            // makes the attempt a JSON number.
            QVERIFY(ownerSql(
                "INSERT INTO quorvix.reports (station, batch, seq, log_id, type, node_id, line_hash, "
                "record, received) VALUES ($1, 'b', $2, 'log', 'unit', NULL, 'h', "
                "jsonb_build_object('type', 'unit', 'result', $3::text, 'attempt', $4::integer), " +
                    base + " + ($5 || ' minutes')::interval)",
                {station.toUtf8(), QByteArray::number(++seq), result[0].toUtf8(), result[1].toUtf8(),
                 minutes}));
        }
        // The total is summed from line_unit_counts, and coalesce turns the missing sum of a
        // station without passed units into 0.
        const PgResult r = viewerSql("SELECT passed, failed, units_per_hour, first_pass_yield, "
                                     "(SELECT coalesce(sum(units), 0) FROM quorvix.line_unit_counts c "
                                     " WHERE c.station = s.station AND c.result = 'passed') "
                                     "FROM quorvix.line_stations s WHERE station = $1",
                                     {station.toUtf8()});
        QVERIFY2(r.ok(), qPrintable(r.error));
        QCOMPARE(r.rows.size(), std::size_t{1});
        QFETCH(int, passed);
        QFETCH(int, failed);
        QFETCH(int, perHour);
        QFETCH(QString, fpy);
        QFETCH(int, total);
        if (passed >= 0)
            QCOMPARE(r.value(0, 0).toInt(), passed);
        if (failed >= 0)
            QCOMPARE(r.value(0, 1).toInt(), failed);
        if (perHour >= 0)
            QCOMPARE(r.value(0, 2).toInt(), perHour);
        // The yield covers today like passed, so it is skipped with it. It is compared as text,
        // which pins the four decimals; a row without a yield expects an empty value.
        if (passed >= 0)
            QCOMPARE(r.value(0, 3), fpy.isEmpty() ? QString() : fpy);
        // Checked for every row, as the total does not depend on the hour of the run.
        QCOMPARE(r.value(0, 4).toInt(), total);
    }

    // quorvix_viewer reads the line's views and nothing else; a station reports only for itself.
    void rights_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<QString>("sqlState"); // "" : allowed
        QTest::newRow("viewer reads the stations")
            << "viewer" << QByteArray("SELECT * FROM quorvix.line_stations") << "";
        // No such unit exists, which does not matter: the right to select is what is tested, and
        // an empty result counts as allowed.
        QTest::newRow("viewer reads one unit")
            << "viewer" << QByteArray("SELECT * FROM quorvix.line_units WHERE node_id = 1") << "";
        // 42501 is PostgreSQL's SQLSTATE for insufficient privilege.
        QTest::newRow("viewer may not read the units table")
            << "viewer" << QByteArray("SELECT * FROM quorvix.units") << "42501";
        QTest::newRow("viewer may not read the reports table")
            << "viewer" << QByteArray("SELECT * FROM quorvix.reports") << "42501";
        QTest::newRow("viewer may not reserve")
            << "viewer" << QByteArray("SELECT * FROM quorvix.reserve('main', 's', 'p', 'o', 'b')") << "42501";
        QTest::newRow("viewer may not report")
            << "viewer" << QByteArray("SELECT quorvix.report('kpi-1', 'b', '[]', 0, 0, 0)") << "42501";
        QTest::newRow("viewer may not change a view")
            << "viewer" << QByteArray("DELETE FROM quorvix.line_units") << "42501";
        QTest::newRow("station reports for its own station")
            << "st1" << QByteArray("SELECT quorvix.report('kpi-1', 'b', '[]', 0, 0, 0)") << "";
        // st2 is in the same group role as st1, so the refusal must come from the station's
        // mapping and not from the role's grants.
        QTest::newRow("station may not report for another")
            << "st2" << QByteArray("SELECT quorvix.report('kpi-1', 'b', '[]', 0, 0, 0)") << "42501";
        // '{}' is valid JSON and st1 may report for kpi-1, so neither the cast nor the rights stop
        // it; what is wrong is that it is an object.
        QTest::newRow("ports must be a JSON array")
            << "st1" << QByteArray("SELECT quorvix.report('kpi-1', 'b', '{}', 0, 0, 0)") << "22023";
        QTest::newRow("station may not read the views")
            << "st1" << QByteArray("SELECT * FROM quorvix.line_stations") << "42501";
    }
    void rights() {
        QFETCH(QString, user);
        QFETCH(QByteArray, sql);
        QFETCH(QString, sqlState);
        PgSession session;
        PgFailure failure{};
        QString error;
        // Logging in must work for each user, so that a refusal can only come from the statement.
        QVERIFY2(session.open(login(user), &failure, &error), qPrintable(error));
        const PgResult r = session.exec(sql);
        QCOMPARE(r.sqlState, sqlState);
    }

    // Every change of units, leases, ranges and reports is told on the channel the dashboard listens to.
    void notifications_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QByteArray>("sql");
        QTest::newRow("a report") << "st1"
                                  << QByteArray("SELECT quorvix.report('kpi-1', 'b', '[]', 1, 0, 0)");
        QTest::newRow("a reservation")
            << "st1" << QByteArray("SELECT * FROM quorvix.reserve('main', 'kpi-1', 'p', 'o', 'b')");
        QTest::newRow("a lease") << "st1"
                                 << QByteArray("SELECT * FROM quorvix.lease('main', 'kpi-1', 'o', 'b', 3)");
        QTest::newRow("a unit record uploaded")
            << "st1"
            << QByteArray(R"(SELECT * FROM quorvix.upload('kpi-1', 'n-log', '[{"seq": 1, "hash": "h", )"
                          R"("record": {"type": "unit", "batch": "b", "result": "ok"}}]'))");
        // Run as the owner after the rows above, whose reservation and lease for kpi-1 leave
        // something to release.
        QTest::newRow("a lease released")
            << "postgres" << QByteArray("SELECT * FROM quorvix.release_station('kpi-1')");
    }
    // The listener is an asynchronous connection served by the event loop, while the change is
    // made in a separate session. PostgreSQL does not keep notifications for those who listen
    // later, so LISTEN has to be confirmed before the statement runs.
    void notifications() {
        QFETCH(QString, user);
        QFETCH(QByteArray, sql);
        PgConnection listener;
        // The spy is set before open(), so the signal cannot slip past it.
        QSignalSpy ready(&listener, &PgConnection::connected);
        QString error;
        QVERIFY(listener.open(viewer_, &error));
        QVERIFY(ready.wait(30000));
        bool listening = false;
        listener.exec("LISTEN quorvix_line", {}, [&](const PgResult& r) { listening = r.ok(); });
        QTRY_VERIFY_WITH_TIMEOUT(listening, 30000);
        QSignalSpy heard(&listener, &PgConnection::notified);
        PgSession session;
        PgFailure failure{};
        // "postgres" stands for the owner's connection string; other names are logged in with the
        // shared password.
        QVERIFY2(session.open(user == QLatin1String("postgres") ? owner_ : login(user), &failure, &error),
                 qPrintable(error));
        const PgResult r = session.exec(sql);
        QVERIFY2(r.ok(), qPrintable(r.error));
        QTRY_VERIFY_WITH_TIMEOUT(!heard.isEmpty(), 30000);
        // The signal's first argument is the channel's name.
        QCOMPARE(heard.first().value(0).toString(), QStringLiteral("quorvix_line"));
    }

    // The lease a station tile shows is what the station holds: given back at the end of its batch, none,
    // whatever its last report said.
    void leaseLeftIsWhatTheStationHolds() {
        QVERIFY(mapStation(QStringLiteral("lease-1"), QStringLiteral("st1")));
        PgSession station;
        PgFailure failure{};
        QString error;
        QVERIFY2(station.open(login(QStringLiteral("st1")), &failure, &error), qPrintable(error));
        // Leases three IDs for the batch 'lb'; the same station and batch must be named when they
        // are given back.
        const PgResult leased = station.exec("SELECT * FROM quorvix.lease('main', 'lease-1', 'o', 'lb', 3)");
        QVERIFY2(leased.ok() && leased.rows.size() == 3, qPrintable(leased.error));
        // The report says 3 left and is not followed by another, so the 0 at the end can only come
        // from the leases themselves.
        QVERIFY(reportAs(login(QStringLiteral("st1")), QStringLiteral("lease-1"), "[]", 0, 0, 3).ok());
        LineProcess line;
        QVERIFY2(line.start(viewer_), qPrintable(line.errors()));
        // Asks the server anew at each poll; -1 means that the station is not shown yet.
        const auto leaseLeft = [&] {
            return stationOf(httpGet(line.port(), "/api/line").json(), QStringLiteral("lease-1"))
                .value("lease_left")
                .toInt(-1);
        };
        QTRY_COMPARE_WITH_TIMEOUT(leaseLeft(), 3, 30000);
        QStringList ids;
        for (const auto& row : leased.rows)
            ids << row[0];
        // The IDs go as one array literal in text: 1, 2 and 3 would be sent as "{1,2,3}" and cast
        // to bigint[].
        const PgResult returned = station.exec("SELECT quorvix.return_lease('lease-1', 'lb', $1::bigint[])",
                                               {("{" + ids.join(QLatin1Char(',')) + "}").toUtf8()});
        QVERIFY2(returned.ok(), qPrintable(returned.error));
        QTRY_COMPARE_WITH_TIMEOUT(leaseLeft(), 0, 30000);
    }

    // Three stations writing modules through real quorvix-cli batch processes: the dashboard's counts are
    // those of `pool export`, unit for unit, in /api/line and in /metrics, and an event stream opened
    // before hears of each change.
    void threeStationsAgreeWithThePool() {
        // The quotes and the backslash must survive the command line, SQL, JSON and the metrics'
        // labels, each with escaping rules of its own.
        const QStringList names{"bench-1", "O'Brien \"two\"", "line\\3"};
        for (int i = 0; i < 3; ++i)
            QVERIFY(mapStation(names[i], QStringLiteral("st%1").arg(i + 1)));
        LineProcess line;
        QVERIFY2(line.start(viewer_), qPrintable(line.errors()));

        // Opened before a module is written and read only at the end; what arrives meanwhile waits
        // in the socket's buffer.
        QTcpSocket stream;
        stream.connectToHost(QStringLiteral("127.0.0.1"), line.port());
        QVERIFY(stream.waitForConnected(10000));
        stream.write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray streamed;

        Sims sims;
        // Declared after the simulators and so destroyed before them: if a check fails, the
        // batches go while their lines still exist.
        std::vector<std::unique_ptr<StationRun>> runs;
        for (int i = 0; i < 3; ++i) {
            // The stations get 1, 2 and 3 modules, so counts credited to the wrong station would
            // show.
            sims.push_back(
                startSim({"--modules", QString::number(i + 1), "--attach-ms", "400", "--gap-ms", "200"}));
            QVERIFY(sims.back());
            runs.push_back(std::make_unique<StationRun>(
                login(QStringLiteral("st%1").arg(i + 1)),
                QStringList{"--profile", profile_, "--log", dir_.filePath(QStringLiteral("s%1.jsonl").arg(i)),
                            "--station", names[i], "--operator", "ann", "-p", sims.back()->ptyPath()}));
        }
        // Waits until each simulator has logged its last module's detach, as many as it was given.
        for (int i = 0; i < 3; ++i)
            QTRY_VERIFY_WITH_TIMEOUT(sims[i]->logLines("detach").size() >= i + 1, 90000);
        // A fresh report for each station, so that the check for online below does not depend on
        // when its batch last reported.
        for (int i = 0; i < 3; ++i)
            QVERIFY(reportAs(login(QStringLiteral("st%1").arg(i + 1)), names[i],
                             R"([{"port": "/dev/pts/x", "state": "waiting"}])", i + 1, 0, 0)
                        .ok());
        // The batches are ended by SIGTERM once their modules are through; finish() then waits for
        // the outcome.
        for (const auto& run : runs)
            ::kill(static_cast<pid_t>(run->pid()), SIGTERM);
        for (const auto& run : runs)
            QVERIFY(run->finish());

        // The pool's own word: units passed per station.
        std::map<QString, int> exported;
        // Counted from the pool as the owner sees it and not from the views, so the comparison has
        // two separate sources. Other tests' stations land in the map too but are not looked up.
        for (const auto& [id, unit] : poolUnits(owner_))
            if (unit.state == QLatin1String("passed"))
                ++exported[unit.station];
        for (int i = 0; i < 3; ++i)
            QCOMPARE(exported[names[i]], i + 1);
        for (int i = 0; i < 3; ++i) {
            // Polled, because the dashboard learns of the changes by itself and may lag behind the
            // pool.
            QTRY_COMPARE_WITH_TIMEOUT(
                stationOf(httpGet(line.port(), "/api/line").json(), names[i]).value("passed").toInt(-1),
                exported[names[i]], 30000);
            const QJsonObject s = stationOf(httpGet(line.port(), "/api/line").json(), names[i]);
            QCOMPARE(s.value("online").toBool(), true);
            // The whole run lies within the last hour and expects no failed unit, so the rate
            // equals the passed count.
            QCOMPARE(s.value("units_per_hour").toInt(), exported[names[i]]);
        }
        // Traceability: one unit's page data names its station, port, operator, parameters and records.
        for (const auto& [id, unit] : poolUnits(owner_)) {
            if (!names.contains(unit.station))
                continue; // the other tests' units
            // The ID is sent in lower case without leading zeros, as in "a00000", and must be
            // found in this short form.
            const HttpAnswer found = httpGet(line.port(), "/api/unit/" + QByteArray::number(id, 16));
            QCOMPARE(found.status, 200);
            // Typed as anywhere else: with 0x, in either case.
            QCOMPARE(httpGet(line.port(), "/api/unit/0X" + QByteArray::number(id, 16)).json().value("unit"),
                     found.json().value("unit"));
            const QJsonObject u = found.json().value("unit").toObject();
            QCOMPARE(u.value("station").toString(), unit.station);
            QCOMPARE(u.value("operator").toString(), QStringLiteral("ann"));
            QVERIFY(u.value("port").toString().startsWith("/dev/"));
            // The record holds the same ID as twelve upper-case digits: a00000 becomes
            // "000000A00000".
            QCOMPARE(u.value("record").toObject().value("params").toObject().value("node_id").toString(),
                     QStringLiteral("%1").arg(id, 12, 16, QLatin1Char('0')).toUpper());
            QStringList types;
            for (const QJsonValue& r : found.json().value("records").toArray())
                types << r.toObject().value("type").toString();
            QVERIFY2(types.contains("unit-start") && types.contains("unit"), qPrintable(types.join(',')));
        }
        const HttpAnswer metrics = httpGet(line.port(), "/metrics");
        QCOMPARE(metrics.status, 200);
        // The order of labels has no meaning in the metrics format, so both are accepted.
        QVERIFY(metrics.body.contains("quorvix_units_total{result=\"passed\",station=\"bench-1\"} 1\n") ||
                metrics.body.contains("quorvix_units_total{station=\"bench-1\",result=\"passed\"} 1\n"));
        // Label values escape quotes and backslashes with a backslash: the name line\3 appears in
        // the body as line\\3.
        QVERIFY2(metrics.body.contains("station=\"O'Brien \\\"two\\\"\"") &&
                     metrics.body.contains("station=\"line\\\\3\""),
                 metrics.body.constData());
        // Needs promtool on the PATH; if it cannot start, waitForFinished returns false and the
        // test fails.
        QProcess promtool;
        promtool.start(QStringLiteral("promtool"), {"check", "metrics"});
        promtool.write(metrics.body);
        // promtool reads its input to the end, so without closing the channel it would go on
        // waiting.
        promtool.closeWriteChannel();
        QVERIFY(promtool.waitForFinished(30000));
        QVERIFY2(promtool.exitCode() == 0, promtool.readAll().constData());

        // The stream heard every station's unit without being asked again.
        QTRY_VERIFY_WITH_TIMEOUT((streamed += stream.readAll()).contains("line\\\\3"), 30000);
        // Nothing was read from this socket before, so the collected bytes begin with the status
        // line and headers.
        QVERIFY(streamed.startsWith("HTTP/1.1 200"));
        QVERIFY(streamed.contains("Content-Security-Policy: default-src 'none'"));
        QVERIFY(streamed.contains("Content-Type: text/event-stream"));
    }

    // The database stopped: /healthz says so and the page's data says so, with the last figures kept;
    // started again: fresh data without restarting the dashboard.
    void databaseGoesAndComesBack() {
        // Makes sure that a station is shown even when this test runs alone; the check for kept
        // figures needs one.
        QVERIFY(reportAs(login(QStringLiteral("st1")), QStringLiteral("kpi-1"), "[]", 0, 0, 0).ok());
        LineProcess line;
        QVERIFY2(line.start(viewer_), qPrintable(line.errors()));
        // The dashboard must have reached the database once, or there would be no last figures to
        // keep.
        QTRY_COMPARE_WITH_TIMEOUT(httpGet(line.port(), "/healthz").status, 200, 30000);
        const QString before = httpGet(line.port(), "/api/line").json().value("as_of").toString();
        QVERIFY(server_.stopImmediate());
        QTRY_COMPARE_WITH_TIMEOUT(httpGet(line.port(), "/healthz").status, 503, 30000);
        const QJsonObject down = httpGet(line.port(), "/api/line").json();
        QCOMPARE(down.value("database").toObject().value("reachable").toBool(), false);
        QVERIFY(!down.value("database").toObject().value("error").toString().isEmpty());
        QVERIFY(!down.value("stations").toArray().isEmpty());
        // The dashboard was given the password in its connection string, and the error text shown
        // to clients must not repeat it.
        QVERIFY(!down.value("database").toObject().value("error").toString().contains(kPassword));
        // The dashboard still holds its first connection string, so the server has to come back at
        // the same address. The tests after this one need it running as well.
        QVERIFY2(server_.startCluster(), qPrintable(server_.error()));
        QTRY_COMPARE_WITH_TIMEOUT(httpGet(line.port(), "/healthz").status, 200, 60000);
        const QJsonObject up = httpGet(line.port(), "/api/line").json();
        QCOMPARE(up.value("database").toObject().value("reachable").toBool(), true);
        // Compared as text, which puts moments in the right order only while as_of keeps one
        // fixed-width format and one time zone.
        QVERIFY(up.value("as_of").toString() > before);
    }

    // Whatever a client sends, the answer carries the security headers, and the server goes on answering.
    void misuse_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status"); // 0: the connection is closed without an answer
        // Ends the header of every row, so a row's own lines must close with "\r\n" before it.
        // "Connection: close" lets httpRaw stop at the end of the connection when no length is
        // given.
        const QByteArray end = "Host: x\r\nConnection: close\r\n\r\n";
        QTest::newRow("POST") << "POST / HTTP/1.1\r\nContent-Length: 2\r\n" + end + "{}" << 405;
        QTest::newRow("DELETE on the API") << "DELETE /api/line HTTP/1.1\r\n" + end << 405;
        QTest::newRow("a path with ..") << "GET /../etc/passwd HTTP/1.1\r\n" + end << 400;
        // %2e is an encoded dot, so this is the path of the row above in another spelling and must
        // get the same answer.
        QTest::newRow("a path with encoded ..") << "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + end << 400;
        QTest::newRow("a unit path with ..") << "GET /unit/../../etc/passwd HTTP/1.1\r\n" + end << 400;
        QTest::newRow("an unknown page") << "GET /nothing-here HTTP/1.1\r\n" + end << 404;
        // Not hexadecimal, hence 400; the next row is well formed but unknown to the pool, hence
        // 404.
        QTest::newRow("a NODE ID that is none") << "GET /api/unit/XYZ HTTP/1.1\r\n" + end << 400;
        QTest::newRow("a NODE ID the pool never gave")
            << "GET /api/unit/FFFFFFFFFFF0 HTTP/1.1\r\n" + end << 404;
        QTest::newRow("HEAD of the page") << "HEAD / HTTP/1.1\r\n" + end << 200;
        QTest::newRow("an oversized header")
            << "GET / HTTP/1.1\r\nX-Filler: " + QByteArray(64 * 1024, 'a') + "\r\n" + end << 431;
    }
    void misuse() {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        // One process serves all rows, so harm done by one request would show in the rows after
        // it.
        static std::unique_ptr<LineProcess> line;
        if (!line) {
            line = std::make_unique<LineProcess>();
            QVERIFY2(line->start(viewer_), qPrintable(line->errors()));
        }
        const HttpAnswer answer = httpRaw(line->port(), request);
        QCOMPARE(answer.status, status);
        // Expected on refusals too, including the 431, where the request's header is not accepted
        // at all.
        QVERIFY(answer.headers.value("content-security-policy").contains("default-src 'none'"));
        QVERIFY(!answer.headers.value("content-security-policy").contains("unsafe-inline"));
        QCOMPARE(answer.headers.value("x-content-type-options"), QByteArray("nosniff"));
        // A HEAD answer may name a Content-Length, but no body may follow it.
        if (request.startsWith("HEAD"))
            QVERIFY(answer.body.isEmpty());
        QCOMPARE(httpGet(line->port(), "/healthz").status, 200);
    }

    // A header that never ends is cut off; 200 event-stream clients get the limit's worth of streams and
    // 503 for the rest; meanwhile the API answers and the server stays within its memory.
    void manyClientsAndAHeaderThatNeverEnds() {
        LineProcess line;
        QVERIFY2(line.start(viewer_), qPrintable(line.errors()));
        QTcpSocket hanging;
        hanging.connectToHost(QStringLiteral("127.0.0.1"), line.port());
        QVERIFY(hanging.waitForConnected(10000));
        // The blank line that would end the header is left out on purpose.
        hanging.write("GET / HTTP/1.1\r\nHost: x\r\n");
        // Pushes the bytes out now, since the event loop does not run while the clients below
        // connect.
        hanging.flush();

        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 200; ++i) {
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(QStringLiteral("127.0.0.1"), line.port());
            QVERIFY(clients.back()->waitForConnected(10000));
            clients.back()->write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
        }
        int streaming = 0;
        int refused = 0;
        QDeadlineTimer deadline(60000);
        std::vector<QByteArray> got(clients.size());
        // Both counts are made afresh in each round from the bytes collected so far. A 200 counts
        // as streaming only once an event has arrived as well, so a stream that opens but stays
        // silent is not counted.
        while (streaming + refused < 200 && !deadline.hasExpired()) {
            QTest::qWait(20);
            streaming = refused = 0;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                got[i] += clients[i]->readAll();
                if (got[i].startsWith("HTTP/1.1 200") && got[i].contains("event: line"))
                    ++streaming;
                else if (got[i].startsWith("HTTP/1.1 503"))
                    ++refused;
            }
        }
        // Exact on both sides: with 200 clients and 100 streams allowed, none may be left without
        // an answer.
        QCOMPARE(streaming, 100);
        QCOMPARE(refused, 100);
        QCOMPARE(httpGet(line.port(), "/api/line").status, 200);
        // The bound is 204800 KiB, or 200 MiB, measured while the 100 streams are still open.
        QVERIFY2(line.residentKiB() < 200 * 1024, qPrintable(QString::number(line.residentKiB())));
        // The header that never ended is cut off after the header time (10 s).
        QTRY_VERIFY_WITH_TIMEOUT(
            hanging.state() == QAbstractSocket::UnconnectedState ||
                (hanging.waitForDisconnected(100), hanging.state() == QAbstractSocket::UnconnectedState),
            40000);
        QCOMPARE(httpGet(line.port(), "/healthz").status, 200);
    }

    // An address beyond loopback needs a token; with one, the API needs it and the page opens with it once.
    void token() {
        LineProcess refused;
        // run() waits for the process to end, so 2 is its exit code: it refuses at the start and
        // does not begin to serve.
        QCOMPARE(refused.run(viewer_, {"--listen", "0.0.0.0:0"}), 2);
        QVERIFY2(refused.errors().contains("--token-file"), qPrintable(refused.errors()));

        const QByteArray secret = "0123456789abcdef0123456789abcdef";
        QFile tokenFile(dir_.filePath("token"));
        QVERIFY(tokenFile.open(QIODevice::WriteOnly));
        // The file ends with a newline that the requests below leave out, so the server must not
        // take it as part of the token.
        tokenFile.write(secret + "\n");
        // Closing writes the buffered bytes to the file before the server reads it.
        tokenFile.close();
        LineProcess line;
        QVERIFY2(line.start(viewer_, {"--token-file", tokenFile.fileName()}), qPrintable(line.errors()));
        // The server listens on loopback here, and with a token file given the token is demanded
        // there too.
        QCOMPARE(httpGet(line.port(), "/api/line").status, 401);
        QCOMPARE(httpGet(line.port(), "/events").status, 401);
        QCOMPARE(httpGet(line.port(), "/api/line", "Authorization: Bearer wrong\r\n").status, 401);
        QCOMPARE(httpGet(line.port(), "/api/line", "Authorization: Bearer " + secret + "\r\n").status, 200);
        QCOMPARE(httpGet(line.port(), "/metrics", "Authorization: Bearer " + secret + "\r\n").status, 200);
        QCOMPARE(httpGet(line.port(), "/?token=wrong").status, 401);
        // The token in the address is traded for a cookie: the 303 sends the browser on, and later
        // requests need only the cookie.
        const HttpAnswer opened = httpGet(line.port(), "/?token=" + secret);
        QCOMPARE(opened.status, 303);
        // Keeps the name=value part before the first semicolon; the attributes after it are not
        // sent back by a client.
        const QByteArray cookie = opened.headers.value("set-cookie").split(';').value(0);
        QVERIFY(opened.headers.value("set-cookie").contains("HttpOnly"));
        QVERIFY(!cookie.contains(secret));
        QCOMPARE(httpGet(line.port(), "/", "Cookie: " + cookie + "\r\n").status, 200);
        // Asked without token or cookie: the health check stays open.
        QCOMPARE(httpGet(line.port(), "/healthz").status, 200);
    }
};

QTEST_GUILESS_MAIN(TestLineServer)
#include "tst_lineserver.moc"
