// quorvix-line-bench: the line dashboard against a PostgreSQL server of its own holding 1,000,000 units:
// how long /api/line and /metrics and the reading behind them take, how soon a unit committed at a station
// reaches a page's event stream, and what 50 idle event streams cost. Prints each figure beside its goal;
// asserts nothing.

#include "line/LineReader.h"
#include "pool/PoolAdmin.h"
#include "tests/line/LineRig.h"
#include "tests/pool/PgServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <unistd.h>

using namespace quorvix;
using namespace quorvix::pool;
using namespace quorvix::testsupport;

namespace {

// Shared by both logins made below, viewer and station, so that one constant serves the CREATE
// ROLE text and the later connections.
constexpr const char* kPassword = "Bench-Secret-1";
constexpr int kUnits = 1000000;
constexpr int kStations = 10;

// Sorts its own copy, so the caller's samples keep their order. The index is p × n rounded down:
// of 50 samples the median is index 25 and p95 is 47.5, so index 47, the third largest. No samples
// give -1.
double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    // The clamp matters for p = 1, where p × n would be one past the last element.
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// Processor time of a process so far, in seconds.
double cpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // What follows the closing parenthesis of the command name begins with the state, field 3 of
    // the line. Index 11 is therefore field 14 (user time) and index 12 is field 15 (system time).
    const QList<QByteArray> fields = stat.readAll().split(')').value(1).trimmed().split(' ');
    // Both are in clock ticks; dividing by the ticks per second gives seconds.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Waits on the loop until every socket has received a new "event: line" or the time is up; gives the
// milliseconds at which each did (-1: not in time).
std::vector<double> awaitEvents(std::vector<std::unique_ptr<QTcpSocket>>& sockets, const QElapsedTimer& since,
                                int timeoutMs) {
    // The -1 is also the mark of a socket still waited for, so the loop below needs no second
    // list.
    std::vector<double> at(sockets.size(), -1);
    // Bytes are gathered per socket, because the event line may arrive split over two reads.
    std::vector<QByteArray> got(sockets.size());
    std::size_t left = sockets.size();
    // The limit counts from when the caller started the clock, not from this call, so time spent
    // committing beforehand uses up part of it.
    while (left > 0 && since.elapsed() < timeoutMs) {
        // The sockets receive only while the event loop runs. The 5 ms is an upper bound; the call
        // returns sooner when nothing is pending.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (at[i] >= 0)
                continue;
            got[i] += sockets[i]->readAll();
            if (got[i].contains("event: line\n")) {
                at[i] = static_cast<double>(since.nsecsElapsed()) / 1e6;
                --left;
            }
        }
    }
    return at;
}

// Connects the sockets one after another, then waits for all of them together. They are held by
// pointer because a QTcpSocket can be neither copied nor moved.
std::vector<std::unique_ptr<QTcpSocket>> openStreams(quint16 port, int count) {
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < count; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QStringLiteral("127.0.0.1"), port);
        sockets.back()->waitForConnected(10000);
        sockets.back()->write("GET /events HTTP/1.1\r\nHost: bench\r\n\r\n");
    }
    QElapsedTimer t;
    t.start();
    // Consuming it here lets the next awaitEvents call time a later change rather than the
    // opening.
    awaitEvents(sockets, t, 30000); // the first event each stream gets on opening
    return sockets;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    PgServer server(QStringLiteral("linebench"));
    if (!server.start() || !server.sql("CREATE DATABASE line")) {
        std::printf("no database server: %s\n", qPrintable(server.error()));
        return 1;
    }
    const QByteArray owner = server.superuser(QStringLiteral("line"));
    PgSession session;
    PgFailure failure{};
    QString error;
    bool added = false;
    // initPool runs only if the session opened. The range name main is the one the units inserted
    // below carry.
    if (!session.open(owner, &failure, &error) ||
        !initPool(session, QStringLiteral("main"), 1, 0xFFFFFFFFFFULL, &added).ok()) {
        std::printf("no pool: %s\n", qPrintable(error));
        return 1;
    }
    // Both %1 marks take the same password. The statements run after initPool, because the
    // database was created empty and quorvix.station_logins must exist first.
    QString roles = QStringLiteral("CREATE ROLE viewer LOGIN PASSWORD '%1' IN ROLE quorvix_viewer;"
                                   "CREATE ROLE station LOGIN PASSWORD '%1' IN ROLE quorvix_station;")
                        .arg(kPassword);
    // Gives station-0 to station-9 to the single login station, the same names that g % 10
    // produces in the fill and one of which commitUnit uploads for.
    for (int s = 0; s < kStations; ++s)
        roles += QStringLiteral(
                     "INSERT INTO quorvix.station_logins (station, login) VALUES ('station-%1', 'station');")
                     .arg(s);
    server.sql(roles.toUtf8(), QStringLiteral("line"));

    session.connection().setTimeout(std::chrono::minutes(30)); // filling takes minutes
    // Units lie 86 ms apart: 1,000,000 × 86 ms is 86,000 s, just under 24 hours, and the last one
    // falls on now(). In the SQL below the blank in "g % 50" is needed, since QString::arg would
    // read %50 as a place mark. Setting next_id to 1,000,001 moves it past the inserted ids.
    QElapsedTimer fill;
    fill.start();
    // A day's work of ten stations: one unit in fifty failed, spread over the last 24 hours; uploaded in
    // transactions of 10,000 records, as many stations' uploads would be (one transaction updating the
    // same summary row a million times would keep a million versions of it).
    const PgResult units =
        session.exec(QStringLiteral("INSERT INTO quorvix.units (node_id, range_name, state, station, port, "
                                    "operator, batch, reserved_at, "
                                    "result_at) SELECT g, 'main', CASE WHEN g % 50 = 0 THEN 'failed' ELSE "
                                    "'passed' END, 'station-' || (g % %2), "
                                    "'/dev/ttyUSB0', 'ann', 'b', now() - ((%1 - g) * interval '86 ms'), "
                                    "now() - ((%1 - g) * interval '86 ms') "
                                    "FROM generate_series(1, %1) g;"
                                    "UPDATE quorvix.ranges SET next_id = %1 + 1;")
                         .arg(kUnits)
                         .arg(kStations)
                         .toUtf8());
    // Carries the latest result through the whole fill, so a failed step skips the rest and its
    // error is the one printed.
    PgResult filled = units;
    // Makes 100 steps, from 1–10,000 to 990,001–1,000,000; std::min cuts the last one short if
    // kUnits is no multiple of 10,000.
    for (int first = 1; filled.ok() && first <= kUnits; first += 10000)
        filled = session.exec(
            QStringLiteral("INSERT INTO quorvix.reports (station, batch, seq, log_id, type, node_id, "
                           "line_hash, record, received) "
                           "SELECT 'station-' || (g % %2), 'b', g, 'log', 'unit', g, 'h', "
                           "jsonb_build_object('type', 'unit', "
                           "'result', CASE WHEN g % 50 = 0 THEN 'write-failed' ELSE 'ok' END, 'attempt', 1, "
                           "'port', '/dev/ttyUSB0'), "
                           "now() - ((%1 - g) * interval '86 ms') FROM generate_series(%3, %4) g")
                .arg(kUnits)
                .arg(kStations)
                .arg(first)
                .arg(std::min(first + 9999, kUnits))
                .toUtf8());
    // Gives the planner fresh statistics before anything is timed. VACUUM cannot run inside a
    // transaction block, so it goes in a call of its own.
    if (filled.ok())
        filled = session.exec("VACUUM ANALYZE");
    if (!filled.ok()) {
        std::printf("filling the pool failed: %s\n", qPrintable(filled.error));
        return 1;
    }
    std::printf("pool filled with %d units and their records in %.0f s\n", kUnits, fill.elapsed() / 1000.0);

    // The reading behind every page and /metrics, as the viewer.
    PgSession viewer;
    // Uses the same login as the dashboard process started below, so both read with the same
    // rights.
    viewer.open(server.as(QStringLiteral("viewer"), kPassword, QStringLiteral("line")), &failure, &error);
    std::vector<double> reads;
    for (int i = 0; i < 50; ++i) {
        QElapsedTimer t;
        t.start();
        viewer.exec(line::kLineQuery);
        reads.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    std::printf("reading the line (1,000,000 units): median %.1f ms, p95 %.1f ms   goal ≤ 50 ms\n",
                percentile(reads, 0.5), percentile(reads, 0.95));

    LineProcess line;
    if (!line.start(server.as(QStringLiteral("viewer"), kPassword, QStringLiteral("line")))) {
        std::printf("quorvix-line did not start: %s\n", qPrintable(line.errors()));
        return 1;
    }
    // Requests are timed only once the process reports itself healthy, which keeps its start-up
    // out of the figures.
    while (httpGet(line.port(), "/healthz").status != 200)
        QThread::msleep(100);
    for (const QByteArray& path : {QByteArray("/api/line"), QByteArray("/metrics")}) {
        std::vector<double> times;
        for (int i = 0; i < 200; ++i) {
            QElapsedTimer t;
            t.start();
            httpGet(line.port(), path);
            times.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        }
        // With 200 samples the median is index 100 and p95 is index 190.
        std::printf("GET %-9s (1,000,000 units): median %.1f ms, p95 %.1f ms   goal ≤ 50 ms\n",
                    path.constData(), percentile(times, 0.5), percentile(times, 0.95));
    }

    // A unit committed at a station (its upload, as the station's login) → an open page's event stream.
    PgSession station;
    station.open(server.as(QStringLiteral("station"), kPassword, QStringLiteral("line")), &failure, &error);
    // The filled records used seq 1 to 1,000,000, so the first upload carries 1,000,001. The
    // lambda holds seq by reference, and the count runs on into the fifty-stream part.
    std::uint64_t seq = kUnits;
    auto commitUnit = [&] {
        ++seq;
        const QByteArray records =
            QStringLiteral(R"([{"seq": %1, "hash": "h%1", "record": {"type": "unit", )"
                           R"("batch": "b", "node_id": null, "result": "ok", "attempt": 1}}])")
                .arg(seq)
                .toUtf8();
        return station.exec("SELECT * FROM quorvix.upload('station-1', 'bench-log', $1::jsonb)", {records});
    };
    {
        // The enclosing block closes this stream before the fifty are opened, so the idle figure
        // covers those fifty alone.
        std::vector<std::unique_ptr<QTcpSocket>> one = openStreams(line.port(), 1);
        std::vector<double> latencies;
        for (int i = 0; i < 50; ++i) {
            QElapsedTimer t;
            // Started before the commit, so the latency includes the upload's own round trip.
            t.start();
            commitUnit();
            latencies.push_back(awaitEvents(one, t, 10000)[0]);
        }
        std::printf(
            "unit committed → on an open page's stream: median %.0f ms, p95 %.0f ms   goal p95 ≤ 1000 ms\n",
            percentile(latencies, 0.5), percentile(latencies, 0.95));
    }

    // Fifty pages open on an idle line; then one change.
    std::vector<std::unique_ptr<QTcpSocket>> fifty = openStreams(line.port(), 50);
    // Read after openStreams has taken the first events, so the cost of opening is not counted as
    // idle cost.
    const double cpuBefore = cpuSeconds(line.pid());
    QElapsedTimer idle;
    idle.start();
    // Reading the sockets throughout also empties them, so that the change made afterwards is not
    // confused with earlier output.
    while (idle.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        for (auto& s : fifty)
            s->readAll();
    }
    // Processor seconds over wall seconds: 0.3 s used in 30 s is 0.01, printed as 1.00 %.
    const double cpu = (cpuSeconds(line.pid()) - cpuBefore) / (static_cast<double>(idle.elapsed()) / 1000.0);
    std::printf("50 streams open, line idle for 30 s: %.2f %% of a core   goal < 2 %%\n", cpu * 100);
    QElapsedTimer t;
    t.start();
    commitUnit();
    const std::vector<double> at = awaitEvents(fifty, t, 10000);
    // Comparing with -1.0 exactly is sound because awaitEvents leaves that very value in place for
    // a stream that got nothing.
    const auto missing = std::count(at.begin(), at.end(), -1.0);
    // The maximum is the slowest stream that did receive the event; the missed ones are -1 and
    // show only in the count.
    std::printf("one change → all 50 streams: last after %.0f ms (%ld missed)   goal ≤ 1000 ms\n",
                *std::max_element(at.begin(), at.end()), static_cast<long>(missing));
    return 0;
}
