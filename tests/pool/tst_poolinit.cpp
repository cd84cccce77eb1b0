// `quorvix-cli pool` against a real PostgreSQL server: the schema created and upgraded, ranges that may
// not overlap, the roles' rights, every way a connection can fail (one line, its exit code, never the
// password), and names full of SQL that land as data.

#include "pool/HidePasswords.h"
#include "core/ExitCode.h"
#include "pool/PgConnection.h"
#include "pool/PoolSchema.h"
#include "production/LogWriter.h"
#include "tests/pool/PgServer.h"
#include "tests/pool/PoolBatchRun.h"
#include "tests/support/CliProcess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

using namespace quorvix;
using pool::PgFailure;
using pool::PgResult;
using pool::PgSession;
using testsupport::CliResult;
using testsupport::asRole;
using testsupport::mapStation;
using testsupport::PgServer;
using testsupport::runCli;

namespace {

// The passwords given to the login roles share the word Secret, and so do the wrong and unreadable
// ones further down. connectionFailures searches both output streams for that word, so a password
// added here without it would pass through that search unnoticed.
constexpr const char* kStationPassword = "Stat1on-Secret";
constexpr const char* kOperatorPassword = "0perator-Secret";
constexpr const char* kIdlePassword = "Idle-Secret";

// Text that does not parse, or is not a JSON object, gives an empty object. A missing key then
// reads as false, 0 or an empty string, so comparing with any other value also proves that the key
// was there.
QJsonObject jsonOf(const QString& out) {
    return QJsonDocument::fromJson(out.trimmed().toUtf8()).object();
}

} // namespace

// Runs the command-line program as a child of the tests and compares its exit code, stderr and
// JSON with what the database itself says through a direct SQL session. Qt Test calls initTestCase
// once, then init before each test function and each data row, in the order of declaration. The
// databases are shared and are not reset between functions, so ranges, units and station mappings
// pile up. Functions that count IDs or units therefore depend on what ran before them, and a new
// function that reserves IDs has to be placed with that in mind.
class TestPoolInit : public QObject {
    Q_OBJECT

private:
    // QUORVIX_PG_TAG must expand to a string literal, because it is joined to the text before it
    // at compile time.
    PgServer server_{QStringLiteral("poolinit-" QUORVIX_PG_TAG)};
    // The superuser's connection URL for the database "line". It is empty until initTestCase has
    // started the server, and later functions use it to prepare data and to look behind the
    // program's answers.
    QByteArray owner_;

private slots:
    // Every function starts from a running server, whatever the one before it left.
    void init() { QVERIFY2(server_.ensureRunning(), qPrintable(server_.error())); }

    // The order matters: the server first, then the databases, then `pool init`, and only then the
    // logins. IN ROLE needs quorvix_station and quorvix_operator to exist, and init is what brings
    // them. Roles belong to the whole server, not to one database, so the same logins also reach
    // "empty", which stays without a pool.
    void initTestCase() {
        QVERIFY2(server_.start(), qPrintable(server_.error()));
        // PostgreSQL refuses CREATE DATABASE inside a transaction block, so each database gets a
        // call of its own, while the three roles below can share one string.
        QVERIFY2(server_.sql("CREATE DATABASE line") && server_.sql("CREATE DATABASE empty") &&
                     server_.sql("CREATE DATABASE ranges"),
                 qPrintable(server_.error()));
        owner_ = server_.superuser(QStringLiteral("line"));
        // A00000 to A000FF is 256 IDs, both ends included. No --name is given, and the range
        // becomes "main", the one that every reservation below draws from. A full run takes 14 of
        // its IDs.
        const CliResult init = runCli({"pool", "init", owner_, "--range", "A00000-A000FF", "--json"});
        QVERIFY2(init.exitCode == 0, qPrintable(init.err));
        QCOMPARE(jsonOf(init.out).value("added").toBool(), true);
        // Login roles: a station, an operator and one with no right at all.
        QVERIFY2(
            server_.sql(QStringLiteral("CREATE ROLE station1 LOGIN PASSWORD '%1' IN ROLE quorvix_station;"
                                       "CREATE ROLE operator1 LOGIN PASSWORD '%2' IN ROLE quorvix_operator;"
                                       "CREATE ROLE idle LOGIN PASSWORD '%3';")
                            .arg(kStationPassword, kOperatorPassword, kIdlePassword)
                            .toUtf8()),
            qPrintable(server_.error()));
    }

    // The second init changes nothing; a range that overlaps is refused, one beside it is added, and the
    // counters start at each range's first ID.
    void initIsRepeatableAndRangesNeverOverlap() {
        // The same range and the same default name as in initTestCase, so the command succeeds and
        // reports that nothing was added.
        CliResult again = runCli({"pool", "init", owner_, "--range", "A00000-A000FF", "--json"});
        QVERIFY2(again.exitCode == 0, qPrintable(again.err));
        QCOMPARE(jsonOf(again.out).value("added").toBool(), false);

        // The two ranges share A000F0 to A000FF, 16 IDs. The new name rules out a name clash, so
        // the overlap is the only ground for refusal. The count of newlines below holds the
        // message to a single line.
        CliResult overlap = runCli({"pool", "init", owner_, "--range", "A000F0-A00200", "--name", "second"});
        QCOMPARE(overlap.exitCode, 2);
        QVERIFY2(overlap.err.contains("overlaps the pool's range \"main\""), qPrintable(overlap.err));
        QCOMPARE(overlap.err.count('\n'), 1);

        // The reverse case: B00000 to B000FF touches no other range, but without --name it asks
        // for "main" again, so only the name can be refused.
        CliResult sameName = runCli({"pool", "init", owner_, "--range", "B00000-B000FF"});
        QCOMPARE(sameName.exitCode, 2);
        QVERIFY2(sameName.err.contains("already has a range \"main\""), qPrintable(sameName.err));

        // A00100 directly follows A000FF, the last ID of "main". Neighbours are accepted because
        // they have no ID in common.
        CliResult beside = runCli({"pool", "init", owner_, "--range", "A00100-A001FF", "--name", "second"});
        QVERIFY2(beside.exitCode == 0, qPrintable(beside.err));

        // The exclusion constraint holds even against a hand-written insert.
        const PgResult direct =
            asRole(owner_, "INSERT INTO quorvix.ranges (name, first_id, last_id, next_id) "
                           "VALUES ('third', 10485775, 10485800, 10485775)");
        // 23P01 is PostgreSQL's code for an exclusion violation, so it was the table that refused
        // the row and not a check in the program. In hex the row runs from A0000F to A00028,
        // inside "main".
        QCOMPARE(direct.sqlState, QStringLiteral("23P01"));

        CliResult status =
            runCli({"pool", "status", server_.as("operator1", kOperatorPassword, "line"), "--json"});
        QVERIFY2(status.exitCode == 0, qPrintable(status.err));
        const QJsonObject json = jsonOf(status.out);
        QCOMPARE(json.value("schema_version").toInt(), pool::kPoolSchemaVersion);
        const QJsonArray ranges = json.value("ranges").toArray();
        QCOMPARE(ranges.size(), 2);
        // This needs a pool from which nothing has been reserved yet, so the function must stay
        // ahead of those that call reserve. The counter is then still at A00000, padded to 12
        // digits, and 0xFF - 0x00 + 1 = 256 IDs are left.
        QCOMPARE(ranges[0].toObject().value("next").toString(), QStringLiteral("000000A00000"));
        QCOMPARE(ranges[0].toObject().value("left").toInt(), 256);
        QCOMPARE(ranges[1].toObject().value("name").toString(), QStringLiteral("second"));
    }

    // A pool of a newer version than this program is refused by init, and its version is kept.
    void newerSchemaIsRefused() {
        // A database of its own keeps the altered version away from the other tests. Its init also
        // runs on a server where the pool's group roles already exist, and must succeed all the
        // same.
        QVERIFY(server_.sql("CREATE DATABASE newer"));
        const QByteArray newer = server_.superuser(QStringLiteral("newer"));
        QCOMPARE(runCli({"pool", "init", newer, "--range", "1-F"}).exitCode, 0);
        QVERIFY(server_.sql("UPDATE quorvix.meta SET value = '99' WHERE key = 'schema_version'", "newer"));
        // These are the arguments that succeeded two steps earlier, so the changed version is the
        // only thing that can stop them. Reading the value back afterwards shows that the refused
        // init did not write its own version over 99.
        const CliResult init = runCli({"pool", "init", newer, "--range", "1-F"});
        QCOMPARE(init.exitCode, 3);
        QVERIFY2(init.err.contains("version 99"), qPrintable(init.err));
        const PgResult version = asRole(newer, "SELECT value FROM quorvix.meta WHERE key = 'schema_version'");
        QCOMPARE(version.value(0, 0), QStringLiteral("99"));
    }

    // A station may call the pool's functions and nothing else: no reading, changing or deleting of units.
    void stationsMayOnlyCallTheFunctions() {
        // The station name is tied to the login before that login reserves under it. The other
        // functions that reserve as station1 do the same for their own names.
        QVERIFY(mapStation(owner_, "s1", "station1"));
        const QByteArray station = server_.as("station1", kStationPassword, "line");
        // After the range name come the station, port, operator and batch, all bound as parameters
        // and not pasted into the statement.
        const PgResult reserved = asRole(station,
                                         "SELECT reserved_id, reserved_attempt "
                                         "FROM quorvix.reserve($1, $2, $3, $4, $5)",
                                         {"main", "s1", "/dev/ttyUSB0", "ann", "b1"});
        QVERIFY2(reserved.ok(), qPrintable(reserved.error));
        QCOMPARE(reserved.rows.size(), std::size_t{1});
        // It may ask what the pool says of one NODE ID: the station and state of one it handed out, and
        // nothing of one it never did.
        const PgResult standing = asRole(station, "SELECT unit_state, unit_station FROM quorvix.standing($1)",
                                         {reserved.value(0, 0).toUtf8()});
        QVERIFY2(standing.ok(), qPrintable(standing.error));
        QCOMPARE(standing.rows.size(), std::size_t{1});
        QCOMPARE(standing.value(0, 0), QStringLiteral("reserved"));
        QCOMPARE(standing.value(0, 1), QStringLiteral("s1"));
        // 281474976710654 is FFFFFFFFFFFE in hex, far outside both ranges of this pool. An ID the
        // pool never handed out is answered with success and no rows, not with an error.
        const PgResult unknown = asRole(station, "SELECT * FROM quorvix.standing($1)", {"281474976710654"});
        QVERIFY2(unknown.ok(), qPrintable(unknown.error));
        QCOMPARE(unknown.rows.size(), std::size_t{0});
        for (const char* statement :
             {"UPDATE quorvix.units SET state = 'released'", "DELETE FROM quorvix.units",
              "SELECT * FROM quorvix.units", "UPDATE quorvix.ranges SET next_id = 1",
              "SELECT quorvix.release_station('s1')"}) {
            // The kind of failure is compared, not just that the statement failed: a misspelt
            // table would fail too and prove nothing about rights. The last statement shows that
            // functions are granted one by one, since a station may call reserve but not
            // release_station.
            const PgResult refused = asRole(station, statement);
            QVERIFY2(refused.failure == PgFailure::NotAllowed, statement);
        }
        // An operator reads, and may not reserve.
        const QByteArray operatorRole = server_.as("operator1", kOperatorPassword, "line");
        QVERIFY(asRole(operatorRole, "SELECT count(*) FROM quorvix.units").ok());
        QCOMPARE(asRole(operatorRole, "SELECT * FROM quorvix.reserve('main', 'x', 'x', 'x', 'x')").failure,
                 PgFailure::NotAllowed);
        QCOMPARE(asRole(operatorRole, "DELETE FROM quorvix.units").failure, PgFailure::NotAllowed);
    }

    // Names with quotes, semicolons and SQL are stored as they were typed, and do nothing else.
    void namesLandAsData_data() {
        // Qt Test runs the test once for each row. Each name tries to leave a different kind of
        // quoting: a plain quote, a quote that closes the call and comments out the rest, a
        // dollar-quoted body, and a backslash before a double quote.
        QTest::addColumn<QString>("name");
        QTest::newRow("quote") << QStringLiteral("O'Brien's bench");
        QTest::newRow("statement") << QStringLiteral("s1'); DELETE FROM quorvix.units; --");
        QTest::newRow("dollar quote") << QStringLiteral("$f$; DROP SCHEMA quorvix CASCADE; $f$");
        QTest::newRow("backslash and unicode") << QStringLiteral("bänk\\\"2\";");
    }
    void namesLandAsData() {
        QFETCH(QString, name);
        // The login is mapped to the row's name first, so that the stored station can be compared
        // with that name.
        QVERIFY(mapStation(owner_, name, "station1"));
        const QByteArray station = server_.as("station1", kStationPassword, "line");
        const PgResult reserved =
            asRole(station, "SELECT reserved_id FROM quorvix.reserve($1, $2, $3, $4, $5)",
                   {"main", name.toUtf8(), name.toUtf8(), name.toUtf8(), name.toUtf8()});
        QVERIFY2(reserved.ok(), qPrintable(reserved.error));
        // Read as the owner, because a station may not select from units. The inner count covers
        // the whole table and not just this row, so it reveals whether a name was run as a DELETE.
        const PgResult row = asRole(owner_,
                                    "SELECT station, port, operator, batch, "
                                    "(SELECT count(*) FROM quorvix.units) FROM quorvix.units "
                                    "WHERE node_id = $1",
                                    {reserved.value(0, 0).toUtf8()});
        QVERIFY2(row.ok(), qPrintable(row.error));
        for (std::size_t column = 0; column < 4; ++column)
            QCOMPARE(row.value(0, column), name);
        // At least the unit just reserved and one from before. The first row relies on the
        // reservation made in stationsMayOnlyCallTheFunctions, so that function has to run
        // earlier.
        QVERIFY(row.value(0, 4).toInt() >= 2);

        // The name now takes a second way in, as a command-line argument. The operator's login is
        // used because a station may not release.
        const CliResult release =
            runCli({"pool", "release", server_.as("operator1", kOperatorPassword, "line"), "--station", name,
                    "--json"});
        QVERIFY2(release.exitCode == 0, qPrintable(release.err));
        QVERIFY(asRole(owner_, "SELECT 1 FROM quorvix.ranges").ok()); // the schema is still there
    }

    // Each way the pool cannot be used: one line on stderr saying what and why, its exit code, and never
    // the password, neither in the message nor in the JSON.
    void connectionFailures_data() {
        // The rows fix which exit code belongs to which cause: 2 for a URL that cannot be parsed,
        // 12 when no connection comes about, 5 when the login or the rights are refused, and 3
        // when the database or the pool in it is missing.
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("says");
        const QString folder = server_.folder();
        // The word dbname without an equals sign makes the connection string malformed. The
        // password stands before that spot, so a message quoting the string would give it away.
        QTest::newRow("unreadable URL")
            << QStringLiteral("host=%1 password=Unread4ble-Secret dbname").arg(folder) << "status" << 2
            << "cannot be read";
        // The expected text names host, port, database and user, which pins down what the message
        // may repeat from the URL. The connect timeout bounds the wait should the port not answer
        // at once.
        QTest::newRow("refused connection")
            << QStringLiteral("host=127.0.0.1 port=9 user=station1 password=%1 dbname=line connect_timeout=5")
                   .arg(kStationPassword)
            << "status" << 12
            << "cannot connect to the pool at host=127.0.0.1 port=9 dbname=line user=station1";
        // %2F is an encoded slash, so the host reads /nonexistent, and libpq takes a host that
        // starts with a slash as the directory of a Unix socket.
        QTest::newRow("no server at the socket")
            << QStringLiteral("postgresql://station1:%1@%2/line").arg(kStationPassword, "%2Fnonexistent")
            << "status" << 12 << "cannot connect";
        QTest::newRow("wrong password") << QString::fromUtf8(server_.as("station1", "Wrong-Secret", "line"))
                                        << "status" << 5 << "password authentication failed";
        QTest::newRow("missing database")
            << QString::fromUtf8(server_.as("station1", kStationPassword, "nothere")) << "status" << 3
            << "database \"nothere\" does not exist; check the database's name";
        // The login itself works here, since roles are shared by all databases of the server. What
        // fails is the search for the pool, hence 3 and not 5.
        QTest::newRow("missing schema")
            << QString::fromUtf8(server_.as("operator1", kOperatorPassword, "empty")) << "status" << 3
            << "holds no NODE ID pool";
        QTest::newRow("role without rights: status")
            << QString::fromUtf8(server_.as("idle", kIdlePassword, "line")) << "status" << 5
            << "may not use the pool";
        QTest::newRow("station role: release")
            << QString::fromUtf8(server_.as("station1", kStationPassword, "line")) << "release" << 5
            << "may not use the pool";
    }
    void connectionFailures() {
        QFETCH(QString, url);
        QFETCH(QString, action);
        QFETCH(int, exitCode);
        QFETCH(QString, says);
        QStringList arguments{"pool", action, url, "--json"};
        // Only release gets a station. The status rows are run without one.
        if (action == QLatin1String("release"))
            arguments << "--station"
                      << "s1";
        const CliResult result = runCli(arguments, 30000);
        QVERIFY2(result.exitCode == exitCode,
                 qPrintable(QStringLiteral("exit %1: %2").arg(result.exitCode).arg(result.err)));
        QVERIFY2(result.err.contains(says), qPrintable(result.err));
        // One line of failure (a note about a password in the URL may stand before it).
        QStringList lines = result.err.split('\n', Qt::SkipEmptyParts);
        if (!lines.isEmpty() && lines.first().contains("note:"))
            lines.removeFirst();
        QCOMPARE(lines.size(), 1);
        // The JSON is written on failure as well, and its result must be the name that the
        // program's own table gives to the exit code.
        QCOMPARE(jsonOf(result.out).value("result").toString(), core::exitCodeName(exitCode));
        // The first word is common to all the passwords used here. The second is the start of the
        // one in the malformed URL, so a message that shows only its first part is caught too.
        for (const char* secret : {"Secret", "Unread4ble"}) {
            QVERIFY2(!result.err.contains(secret), qPrintable(result.err));
            QVERIFY2(!result.out.contains(secret), qPrintable(result.out));
        }
    }

    // The URL from a file or an environment variable, so the password never stands on the command line.
    void urlFromFileOrEnvironment() {
        QTemporaryDir dir;
        const QString file = dir.filePath("pool.url");
        QFile url(file);
        QVERIFY(url.open(QIODevice::WriteOnly));
        // The file ends with a newline, as a text file usually does, and the URL read from it must
        // still work. Closing the file flushes it before the program opens it.
        url.write(server_.as("operator1", kOperatorPassword, "line") + "\n");
        url.close();
        CliResult fromFile = runCli({"pool", "status", "@" + file});
        QVERIFY2(fromFile.exitCode == 0, qPrintable(fromFile.err));
        // The note about a password belongs to a URL typed as an argument. It must be absent here
        // and present in the third run below.
        QVERIFY(!fromFile.err.contains("note:"));

        // Set in the test's own environment, from which the program gets it. It is never unset, so
        // it lasts until the test process ends.
        qputenv("QUORVIX_TEST_POOL", server_.as("operator1", kOperatorPassword, "line"));
        CliResult fromEnv = runCli({"pool", "status", "env:QUORVIX_TEST_POOL"});
        QVERIFY2(fromEnv.exitCode == 0, qPrintable(fromEnv.err));
        QVERIFY(fromEnv.out.contains("range main"));

        CliResult onCommandLine =
            runCli({"pool", "status", server_.as("operator1", kOperatorPassword, "line")});
        QCOMPARE(onCommandLine.exitCode, 0);
        QVERIFY2(onCommandLine.err.contains("note: the URL holds a password"), qPrintable(onCommandLine.err));

        CliResult missing = runCli({"pool", "status", "env:QUORVIX_NOT_SET"});
        QCOMPARE(missing.exitCode, 2);
    }

    // doctor --pool: what the server is, what this role may do, the pool's version and the clock; the
    // exit status of what stands in the way.
    void doctorTellsWhatARoleMayDo_data() {
        // The two flags are compared only in rows with exit code 0, because the test returns
        // before them otherwise. The station and operator rows mirror each other: each role has
        // exactly the right that the other lacks.
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("database");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("mayReserve");
        QTest::addColumn<bool>("mayRelease");
        QTest::newRow("station") << "station1" << kStationPassword << "line" << 0 << true << false;
        QTest::newRow("operator") << "operator1" << kOperatorPassword << "line" << 0 << false << true;
        QTest::newRow("no rights") << "idle" << kIdlePassword << "line" << 5 << false << false;
        QTest::newRow("no pool") << "station1" << kStationPassword << "empty" << 3 << false << false;
        QTest::newRow("wrong password") << "station1"
                                        << "Wrong-Secret"
                                        << "line" << 5 << false << false;
    }
    void doctorTellsWhatARoleMayDo() {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, database);
        QFETCH(int, exitCode);
        QFETCH(bool, mayReserve);
        QFETCH(bool, mayRelease);
        const CliResult result = runCli({"doctor", "--pool", server_.as(user, password, database), "--json"});
        QVERIFY2(result.exitCode == exitCode, qPrintable(result.err));
        // This stands before the early return so that the failing rows are searched for their
        // password as well, the wrong one included.
        QVERIFY(!result.err.contains(password) && !result.out.contains(password));
        if (exitCode != 0)
            return;
        const QJsonObject json = jsonOf(result.out);
        // This ties the test to a PostgreSQL 15 server. Another major version needs this prefix
        // changed.
        QVERIFY2(json.value("server_version").toString().startsWith("15."), qPrintable(result.out));
        QCOMPARE(json.value("user").toString(), user);
        QCOMPARE(json.value("schema_version").toInt(), pool::kPoolSchemaVersion);
        QCOMPARE(json.value("may_reserve").toBool(), mayReserve);
        QCOMPARE(json.value("may_release").toBool(), mayRelease);
        // The difference may have either sign, so its absolute value is taken. Five seconds leaves
        // room for a slow machine.
        QVERIFY(std::abs(json.value("clock_difference_ms").toInteger()) < 5000); // one machine, one clock
    }

    // export --csv: one row per unit, names with commas and quotes kept whole.
    void exportWritesOneRowPerUnit() {
        QVERIFY(mapStation(owner_, "csv, \"quoted\"", "station1"));
        const QByteArray station = server_.as("station1", kStationPassword, "line");
        QVERIFY(asRole(station, "SELECT * FROM quorvix.reserve($1, $2, $3, $4, $5)",
                       {"main", "csv, \"quoted\"", "p", "o", "b"})
                    .ok());
        // Counted just before the export, with no reservation in between, so both see the same
        // units.
        const QString count = asRole(owner_, "SELECT count(*) FROM quorvix.units").value(0, 0);
        const CliResult result =
            runCli({"pool", "export", server_.as("operator1", kOperatorPassword, "line"), "--csv"});
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        // Each record ends with CRLF, the last one too, and the header adds one: five units give
        // six line ends. No stored name contains that pair of characters, so none adds to the
        // count.
        QCOMPARE(result.out.count("\r\n"), count.toInt() + 1);
        QVERIFY(result.out.startsWith("node_id,range,state,station,"));
        // CSV puts a field with a comma or quotes in quotes and doubles those inside it, so csv,
        // "quoted" comes out as "csv, ""quoted""".
        QVERIFY2(result.out.contains("\"csv, \"\"quoted\"\"\""), qPrintable(result.out));
    }

    // The password in an argument is overwritten where `ps` reads it; everything else stays.
    void passwordsAreHiddenFromPs_data() {
        // Each password in these rows has seven characters, blank included, and is shown as seven
        // x, so the text around it keeps its place. In the last row the at sign comes after the
        // first slash, so it belongs to the path and there is no user part to hide.
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("shown");
        QTest::newRow("key=value") << "host=db password=Secret1 dbname=line"
                                   << "host=db password=xxxxxxx dbname=line";
        QTest::newRow("quoted, with blanks") << "password = 'Sec ret' user=a"
                                             << "password = 'xxxxxxx' user=a";
        QTest::newRow("URI") << "postgresql://bench:Secret1@db/line"
                             << "postgresql://bench:xxxxxxx@db/line";
        QTest::newRow("URI, password in the query") << "postgres://bench@db/line?password=Secret1"
                                                    << "postgres://bench@db/line?password=xxxxxxx";
        QTest::newRow("no password") << "host=db user=bench"
                                     << "host=db user=bench";
        QTest::newRow("at sign after the path") << "postgresql://db/line@x"
                                                << "postgresql://db/line@x";
    }
    void passwordsAreHiddenFromPs() {
        QFETCH(QString, argument);
        QFETCH(QString, shown);
        // Both strings need writable buffers that outlive the call, because the function changes
        // the arguments in place, as it would with those of main. The array ends with a null
        // pointer for the same reason, and the result is read back through argv.
        QByteArray program("quorvix-cli");
        QByteArray bytes = argument.toUtf8();
        char* argv[] = {program.data(), bytes.data(), nullptr};
        pool::hidePasswords(2, argv);
        QCOMPARE(QString::fromUtf8(argv[1]), shown);
    }

    // The range's ends are NODE IDs by the one rule that batch and the production view read them by:
    // 1 to 12 hex digits, with or without 0x.
    void rangeIsReadByTheNodeIdRule_data() {
        // The accepted rows all land in the same database, so each uses a block of its own:
        // C000xx, C0000001xx, C002xx and C003xx. A new row must avoid these, or it is refused for
        // overlapping and not for its spelling.
        QTest::addColumn<QString>("range");
        QTest::addColumn<QString>("first"); // empty: refused
        QTest::addColumn<QString>("last");
        QTest::newRow("hex digits") << "C00001-C000FF"
                                    << "000000C00001"
                                    << "000000C000FF";
        QTest::newRow("0x on both ends, 12 digits") << "0x00C000000101-0x00C0000001FF"
                                                    << "00C000000101"
                                                    << "00C0000001FF";
        QTest::newRow("0X and lower case") << "0XC00201-0xc002ff"
                                           << "000000C00201"
                                           << "000000C002FF";
        QTest::newRow("0x on one end only") << "0xC00301-C003FF"
                                            << "000000C00301"
                                            << "000000C003FF";
        QTest::newRow("0x with no digits") << "0x-0xC004FF"
                                           << ""
                                           << "";
        // The high end has 13 digits, though its value, C0000005FF, would fit into 12. Digits are
        // counted as written, leading zeros included.
        QTest::newRow("13 digits after 0x") << "0x00C000000501-0x000C0000005FF"
                                            << ""
                                            << "";
        QTest::newRow("NODE ID all ones") << "0xC00601-0xFFFFFFFFFFFF"
                                          << ""
                                          << "";
        QTest::newRow("LO above HI") << "0xC007FF-0xC00701"
                                     << ""
                                     << "";
    }
    void rangeIsReadByTheNodeIdRule() {
        QFETCH(QString, range);
        QFETCH(QString, first);
        QFETCH(QString, last);
        // Range names must be unique within a pool, so each row takes its name from its tag.
        const QString name = QStringLiteral("r-") + QTest::currentDataTag();
        // The database starts without a pool. The first accepted row creates it, and the later
        // ones add their range to it.
        const CliResult init =
            runCli({"pool", "init", server_.superuser("ranges"), "--range", range, "--name", name, "--json"});
        if (first.isEmpty()) {
            QVERIFY2(init.exitCode == 2, qPrintable(testsupport::describe(init)));
            QVERIFY2(
                init.err.contains("init needs --range LO-HI with NODE IDs of 1 to 12 hex digits (with or "
                                  "without 0x)"),
                qPrintable(init.err));
            return;
        }
        QVERIFY2(init.exitCode == 0, qPrintable(testsupport::describe(init)));
        const QJsonObject added = jsonOf(init.out);
        QCOMPARE(added.value("first").toString(), first);
        QCOMPARE(added.value("last").toString(), last);
        // This checks the stored numbers and not just what the program echoed. to_hex gives lower
        // case without leading zeros, so 12582913 becomes c00001, and the upper and lpad calls
        // turn that into 000000C00001.
        QCOMPARE(asRole(server_.superuser("ranges"),
                        "SELECT lpad(upper(to_hex(first_id)), 12, '0') || '-' || "
                        "lpad(upper(to_hex(last_id)), 12, '0') FROM quorvix.ranges WHERE name = $1",
                        {name.toUtf8()})
                     .value(0, 0),
                 first + "-" + last);
    }

    // A name is printed for people as one line of plain text, whatever it holds: `pool status` and
    // `log summary` escape control characters, so no name breaks a line, moves the cursor or forges a
    // line of its own; a name without them is shown as it was typed.
    void namesArePrintedAsData_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a newline forging a station's line")
            << QStringLiteral("bench\nstation X: passed 999, failed 0")
            << "bench\\nstation X: passed 999, failed 0";
        QTest::newRow("a tab") << QStringLiteral("bench\t2") << "bench\\t2";
        QTest::newRow("an escape sequence that clears the screen")
            << QStringLiteral("\x1b[2J\x1b[Hbench") << "\\x1b[2J\\x1b[Hbench";
        QTest::newRow("a carriage return and DEL") << QStringLiteral("ok\rforged\x7f") << "ok\\rforged\\x7f";
        QTest::newRow("a C1 control") << QString::fromUtf16(u"a\u009bb") << "a\\x9bb";
        QTest::newRow("a line separator") << QString::fromUtf16(u"a\u2028b") << "a\\u2028b";
        QTest::newRow("a backslash, doubled so an escape cannot be typed")
            << QStringLiteral("a\\nb") << "a\\\\nb";
        QTest::newRow("unicode letters stay") << QString::fromUtf16(u"B\u00e4nk-2 \u6771\u4eac")
                                              << QString::fromUtf16(u"B\u00e4nk-2 \u6771\u4eac");
    }
    void namesArePrintedAsData() {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        // Only a line break ends a line; no other control character reaches the terminal.
        const auto plain = [](const QString& text) {
            // Refused are the characters below 0x20 except newline, those from 0x7f to 0x9f, and
            // U+2028. A raw tab fails as well, so it must have been escaped.
            for (const QChar c : text)
                if ((c.unicode() < 0x20 && c != u'\n') || (c.unicode() >= 0x7f && c.unicode() <= 0x9f) ||
                    c == QChar(0x2028))
                    return false;
            return true;
        };

        // As the pool's owner, whom no station mapping holds: the name reaches the pool as typed.
        const PgResult reserved =
            asRole(owner_, "SELECT reserved_id FROM quorvix.reserve($1, $2, $3, $4, $5)",
                   {"main", name.toUtf8(), "p", name.toUtf8(), "b"});
        QVERIFY2(reserved.ok(), qPrintable(reserved.error));
        const CliResult status = runCli({"pool", "status", owner_});
        QVERIFY2(status.exitCode == 0, qPrintable(testsupport::describe(status)));
        QVERIFY2(plain(status.out), qPrintable(status.out));
        const QStringList lines = status.out.split('\n', Qt::SkipEmptyParts);
        // Each row brings a station name new to this pool, so its line counts exactly the one unit
        // just reserved and zeros elsewhere. Reusing a name would raise that count.
        QVERIFY2(lines.contains(QStringLiteral("station %1: passed 0, failed 0, reserved without result 1, "
                                               "leased unused 0, released 0, burned 0")
                                    .arg(shown)),
                 qPrintable(status.out));
        // If a name were broken over two lines, its tail would start with none of these words. The
        // forged line does start with "station ", so it gets the separate check below.
        for (const QString& line : lines)
            QVERIFY2(line.startsWith("pool version ") || line.startsWith("range ") ||
                         line.startsWith("station "),
                     qPrintable(line));
        QVERIFY(!lines.contains("station X: passed 999, failed 0"));

        QTemporaryDir dir;
        const QString log = dir.filePath("names.jsonl");
        production::LogWriter writer;
        QString error;
        QVERIFY2(writer.open(log, &error), qPrintable(error));
        // One batch-start entry is enough for the summary line. The writer is still open when the
        // program reads the log, so the entry must have reached the file by then.
        QVERIFY2(writer.append(
                     QJsonObject{{"type", "batch-start"},
                                 {"time", "2026-12-17T10:00:00.000+00:00"},
                                 {"batch", "b1"},
                                 {"operator", name},
                                 {"station", name},
                                 {"profile", QJsonObject{{"path", "line.json"}}},
                                 {"range", QJsonObject{{"first", "000000000001"}, {"last", "000000000002"}}}},
                     &error),
                 qPrintable(error));
        const CliResult summary = runCli({"log", "summary", log});
        QVERIFY2(summary.exitCode == 0, qPrintable(testsupport::describe(summary)));
        QVERIFY2(plain(summary.out), qPrintable(summary.out));
        // Both places take the same escaped name, once as operator and once as station. The
        // newline at the end proves that the line stops right after the last ID.
        QVERIFY2(summary.out.contains(
                     QStringLiteral("  started 2026-12-17T10:00:00.000+00:00 by %1 at %1, profile "
                                    "line.json, NODE IDs 000000000001 to 000000000002\n")
                         .arg(shown)),
                 qPrintable(summary.out));
    }

    // Qt Test calls this once, after the last test function.
    void cleanupTestCase() { server_.stop(); }
};

// Starts a QCoreApplication, so no display is needed. The moc output is included below because the
// class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestPoolInit)
#include "tst_poolinit.moc"
