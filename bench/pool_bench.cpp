// quorvix-pool-bench: the NODE ID pool on a PostgreSQL server of its own (loopback Unix socket, fsync on),
// through the real PgConnection, PoolLedger and batch engine. It prints, beside their floors:
//  - reserve → commit: one reservation's round trip, committed on the server's disk (median and p99),
//    beside one fdatasync of this disk;
//  - a batch's time per unit (module attached → record on disk) with the pool, with a pool lease, and with
//    the file ledger, in the same run, against quorvix-sim on pseudo-terminals (aim: pool ≤ 1.1 × file);
//  - eight stations reserving in a tight loop: reservations per second and duplicates (must be 0).
// It prints figures; it asserts nothing.

#include "production/BatchEngine.h"
#include "production/Ledger.h"
#include "pool/PoolAdmin.h"
#include "pool/PoolLedger.h"
#include "serial/QtSerialBackend.h"
#include "tests/pool/PgServer.h"
#include "tests/support/SimProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace quorvix;
using namespace quorvix::production;
using namespace quorvix::pool;
using quorvix::testsupport::PgServer;
using quorvix::testsupport::SimProcess;

namespace {

using namespace std::chrono_literals;

// With 400 samples the p99 is index 396, so three slower reservations lie above it.
constexpr int kReservations = 400;
constexpr int kStations = 8;
constexpr auto kLoopTime = 5s;
constexpr int kUnitsPerPort = 12;
// Two ports of 12 modules give 24 samples for each ledger.
constexpr int kPorts = 2;
// Pause between a port's return to Waiting and the next module's attach; it lies outside the timed
// span.
constexpr auto kSwapGap = 30ms;

// Blocks the caller but not the event loop, so database replies and engine signals are handled
// while it waits.
void pump(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

// Sorts a copy and takes index fraction × n, rounded down and clamped to the last: of 24 samples
// the median is index 12 and p90 is 21.6, so index 21. An empty list gives 0, which is why the
// callers test a divisor before forming a ratio.
double at(std::vector<double> v, double fraction) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(v.size())))];
}

// The floor of a commit: one 8 KiB write and fdatasync in the server's folder.
double fdatasyncMs(const QString& folder) {
    // The probe sits in the server's folder so that it meets the same file system as the server's
    // files there.
    const QByteArray path = (folder + QStringLiteral("/sync-probe")).toLocal8Bit();
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return 0;
    std::vector<double> times;
    const std::vector<char> block(8192, 'x');
    // Every round rewrites the same block at offset 0. After the first the file no longer grows,
    // so fdatasync has no new size to store.
    for (int i = 0; i < 50; ++i) {
        QElapsedTimer clock;
        clock.start();
        // A failure ends the probing but keeps the rounds already timed; with none the result is 0
        // and the ratio is printed as 0.
        if (::pwrite(fd, block.data(), block.size(), 0) < 0 || ::fdatasync(fd) != 0)
            break;
        times.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    ::close(fd);
    ::unlink(path.constData());
    return at(times, 0.5);
}

// Turns the asynchronous opening into a blocking call: open() only begins it, and the local loop
// runs until either connected or lost is signalled.
bool connectTo(PgConnection& connection, const QByteArray& conninfo) {
    QString error;
    if (!connection.open(conninfo, &error))
        return false;
    QEventLoop loop;
    bool ok = false;
    // The loop is the context object of both connections, so they end with it and the references
    // to ok and loop cannot be used after the return.
    QObject::connect(&connection, &PgConnection::connected, &loop, [&] {
        ok = true;
        loop.quit();
    });
    QObject::connect(&connection, &PgConnection::lost, &loop, [&] { loop.quit(); });
    loop.exec();
    if (!ok)
        return false;
    // Makes a commit wait until its log is flushed to disk, without which the comparison with
    // fdatasync would mean nothing. It is issued before the caller's first statement, and its
    // result is not looked at.
    connection.exec("SET synchronous_commit = on", {}, [](const PgResult&) {});
    return true;
}

// The order matches $1 to $5 of kReserve. Station 0 is used by the latency run and 1 to 8 by the
// tight loop.
QList<QByteArray> reserveParams(int station) {
    return {"main", QByteArray("bench-") + QByteArray::number(station), "/dev/null", "bench", "bench"};
}
// Sent outside a transaction block, this statement is a transaction of its own, so the time to its
// result includes the commit.
constexpr const char* kReserve = "SELECT reserved_id FROM quorvix.reserve($1, $2, $3, $4, $5)";

// Sends one reservation at a time: each reply records its time and then issues the next, so no
// sample includes waiting behind another of this connection.
void reserveLatency(const QByteArray& station, const QString& folder) {
    PgConnection connection;
    if (!connectTo(connection, station)) {
        std::printf("reserve → commit: no connection\n");
        return;
    }
    std::vector<double> times;
    QEventLoop loop;
    QElapsedTimer clock;
    // A std::function, because the callback has to call the lambda again by name. It and the
    // locals it refers to stay alive while loop.exec() runs.
    std::function<void()> next = [&] {
        if (static_cast<int>(times.size()) == kReservations) {
            loop.quit();
            return;
        }
        clock.start();
        // An error ends the run early, and the figures are then taken from the samples gathered so
        // far.
        connection.exec(kReserve, reserveParams(0), [&](const PgResult& result) {
            if (!result.ok()) {
                std::printf("reserve failed: %s\n", qPrintable(result.error));
                loop.quit();
                return;
            }
            times.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
            next();
        });
    };
    next();
    loop.exec();
    // Measured after the last reservation, so that its own disk flushes do not slow the ones being
    // timed.
    const double floor = fdatasyncMs(folder);
    std::printf("reserve → commit (%d, loopback socket, fsync on): median %.2f ms, p99 %.2f ms; floor: one "
                "fdatasync %.2f ms (ratio %.2f)\n",
                kReservations, at(times, 0.5), at(times, 0.99), floor,
                floor > 0 ? at(times, 0.5) / floor : 0);
}

// Each station has its own connection and its own chain of calls, in which a reply starts the next
// reservation. Up to eight are thus in flight, one per station, all handled on this one thread.
void eightStations(const QByteArray& station, const QByteArray& owner) {
    // All connections are made before the first reservation, so the stations compete from the
    // start.
    std::vector<std::unique_ptr<PgConnection>> connections;
    for (int i = 0; i < kStations; ++i) {
        connections.push_back(std::make_unique<PgConnection>());
        if (!connectTo(*connections.back(), station)) {
            std::printf("eight stations: no connection\n");
            return;
        }
    }
    // Maps each id handed out to how many times it was; anything above 1 is a duplicate.
    std::map<std::uint64_t, int> ids;
    int failures = 0;
    bool running = true;
    // Sized in advance and not changed afterwards, because the callbacks reach their own entry by
    // index. The index is captured by value and everything else by reference.
    std::vector<std::function<void()>> loops(kStations);
    for (int i = 0; i < kStations; ++i)
        loops[static_cast<std::size_t>(i)] = [&, i] {
            if (!running)
                return;
            connections[static_cast<std::size_t>(i)]->exec(kReserve, reserveParams(i + 1),
                                                           [&, i](const PgResult& r) {
                                                               if (r.ok() && !r.rows.empty())
                                                                   ++ids[r.value(0, 0).toULongLong()];
                                                               else
                                                                   ++failures;
                                                               loops[static_cast<std::size_t>(i)]();
                                                           });
        };
    QElapsedTimer wall;
    wall.start();
    for (auto& start : loops)
        start();
    pump(kLoopTime);
    // Stops the chains from issuing more. The pump after it lets replies still under way arrive
    // and be counted while the locals they refer to exist.
    running = false;
    pump(500ms);
    int duplicates = 0;
    int total = 0;
    for (const auto& [id, times] : ids) {
        total += times;
        // An id given out three times adds 3 to the total and 2 to the duplicates.
        duplicates += times - 1;
    }
    PgSession session;
    PgFailure failure{};
    QString error;
    // Stays "?" if the owner's session cannot be opened, so that an unmade check is not shown as
    // 0.
    QString serverDuplicates = QStringLiteral("?");
    // A second check, on the stored rows. It covers the whole table, including rows that earlier
    // measurements left there.
    if (session.open(owner, &failure, &error))
        serverDuplicates =
            session.exec("SELECT count(*) - count(DISTINCT node_id) FROM quorvix.units").value(0, 0);
    std::printf(
        "eight stations reserving in a tight loop for %lld s: %.0f reservations per second, %d duplicates "
        "handed out (must be 0), %s duplicate rows in the pool, %d failed\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kLoopTime).count()),
        total / (static_cast<double>(wall.elapsed()) / 1000.0), duplicates, qPrintable(serverDuplicates),
        failures);
}

// One batch of kPorts ports, kUnitsPerPort modules each; the time from each module's attach to its record.
std::vector<double> batchUnits(Ledger& ledger) {
    // Returned empty if a simulator does not start or the ports do not open, and the caller then
    // prints 0 for that ledger.
    std::vector<double> unitMs;
    // Declared before the backend and the engine, so it is destroyed after them and the terminals
    // outlast their users.
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (int i = 0; i < kPorts; ++i) {
        sims.push_back(
            std::make_unique<SimProcess>(QStringList{"--detached", "--quiet-probes", "--latency", "2"}));
        if (!sims.back()->start())
            return unitMs;
    }
    serial::QtSerialBackend backend;
    BatchEngine::Options options;
    options.batchId = QStringLiteral("bench");
    BatchEngine engine(ledger, backend, options);
    std::vector<BatchPort> ports;
    for (const auto& sim : sims)
        ports.push_back(describePort(sim->ptyPath()));
    QString error;
    if (!engine.openPorts(ports, &error))
        return unitMs;
    engine.start();
    // The simulators start with no module attached, so this gives the engine time to settle before
    // the first timed attach.
    pump(200ms);
    std::vector<QElapsedTimer> attached(kPorts);
    std::vector<int> done(kPorts, 0);
    // True from a unit's record until its port is next seen Waiting. It separates a finished
    // unit's return to Waiting from other changes to that state.
    std::vector<bool> removing(kPorts, false);
    int total = 0;
    QEventLoop loop;
    // The clock starts before the signal is sent, so the signal's delivery is part of the measured
    // time.
    const auto attach = [&](int port) {
        attached[static_cast<std::size_t>(port)].start();
        sims[static_cast<std::size_t>(port)]->sendSignal(SIGUSR2);
    };
    // Stops the unit's time first, then marks the port as removing before it signals the module
    // off, so the Waiting that follows is recognised. Port 0's first unit takes done[0] from 0 to
    // 1; the 24th unit over both ports ends the loop.
    QObject::connect(&engine, &BatchEngine::unitDone, &loop, [&](const UnitReport& report) {
        unitMs.push_back(static_cast<double>(attached[static_cast<std::size_t>(report.port)].nsecsElapsed()) /
                         1e6);
        ++done[static_cast<std::size_t>(report.port)];
        removing[static_cast<std::size_t>(report.port)] = true;
        sims[static_cast<std::size_t>(report.port)]->sendSignal(SIGUSR1);
        if (++total == kPorts * kUnitsPerPort)
            loop.quit();
    });
    QObject::connect(&engine, &BatchEngine::portStateChanged, &loop, [&](int port, PortState state) {
        if (state != PortState::Waiting || !removing[static_cast<std::size_t>(port)])
            return;
        removing[static_cast<std::size_t>(port)] = false;
        // Only a port with modules left gets another. After its 12th unit it stays empty while the
        // other port finishes.
        if (done[static_cast<std::size_t>(port)] < kUnitsPerPort)
            QTimer::singleShot(kSwapGap, &loop, [&, port] { attach(port); });
    });
    // Upper limit for the whole batch, in case a port stops making progress; the units recorded by
    // then are still returned.
    QTimer::singleShot(120s, &loop, &QEventLoop::quit);
    for (int port = 0; port < kPorts; ++port)
        attach(port);
    loop.exec();
    engine.stop(kExitOk);
    pump(50ms);
    return unitMs;
}

void batchComparison(const QByteArray& station) {
    // Declared before the ledger, so the folder is removed only after the ledger in it has been
    // destroyed.
    QTemporaryDir dir;
    FileLedger file;
    QString error;
    if (file.open(dir.filePath("file.jsonl"), {1, 0xFFFFFF, false, false}, &error) !=
        FileLedger::Opening::Ok) {
        std::printf("file ledger: %s\n", qPrintable(error));
        return;
    }
    const std::vector<double> fileUnits = batchUnits(file);
    // Runs one batch on a fresh PoolLedger. The lease goes into the station, the batch id and the
    // log's name, so the runs with 0 and 16 share none of these.
    const auto pooled = [&](int lease) {
        PoolLedger pool;
        PoolLedger::Options options;
        options.conninfo = station;
        options.station = QStringLiteral("bench-batch-%1").arg(lease);
        options.batchId = QStringLiteral("bench-%1").arg(lease);
        options.lease = lease;
        QString logError;
        const PoolFault fault =
            pool.open(dir.filePath(QStringLiteral("pool-%1.jsonl").arg(lease)), options, &logError);
        // Opening reports trouble in two ways, through the returned fault and through logError;
        // either one gives up this run and leaves its figures at 0.
        if (!fault.ok() || !logError.isEmpty()) {
            std::printf("pool ledger: %s%s\n", qPrintable(fault.message), qPrintable(logError));
            return std::vector<double>{};
        }
        std::vector<double> units = batchUnits(pool);
        // Follows the batch, since batchUnits works on this ledger until it returns.
        pool.close(5s, &error);
        return units;
    };
    // The runs follow one another rather than overlap, so the ledgers do not compete for the disk
    // or processor.
    const std::vector<double> poolUnits = pooled(0);
    const std::vector<double> leaseUnits = pooled(16);
    // The file ledger's median is the divisor for both ratios: 44 ms against a base of 40 ms
    // prints as 1.10.
    const double base = at(fileUnits, 0.5);
    std::printf("batch per unit (attach → record on disk, %d ports × %d units), median (p90):\n", kPorts,
                kUnitsPerPort);
    std::printf("  file ledger        %.1f ms (%.1f)  1.00\n", base, at(fileUnits, 0.9));
    std::printf("  pool               %.1f ms (%.1f)  %.2f  (aim ≤ 1.10)\n", at(poolUnits, 0.5),
                at(poolUnits, 0.9), base > 0 ? at(poolUnits, 0.5) / base : 0);
    std::printf("  pool, lease of 16  %.1f ms (%.1f)  %.2f  (aim ≤ 1.10)\n", at(leaseUnits, 0.5),
                at(leaseUnits, 0.9), base > 0 ? at(leaseUnits, 0.5) / base : 0);
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    PgServer server(QStringLiteral("bench"));
    if (!server.start()) {
        std::fprintf(stderr, "cannot start a PostgreSQL server: %s\n", qPrintable(server.error()));
        return 1;
    }
    const QString password = QStringLiteral("Bench-Only");
    if (!server.sql("CREATE DATABASE line")) {
        std::fprintf(stderr, "%s\n", qPrintable(server.error()));
        return 1;
    }
    // The superuser's connection string serves for setting the pool up and for the closing count
    // of duplicate rows; the timed work uses the station login.
    const QByteArray owner = server.superuser(QStringLiteral("line"));
    {
        PgSession session;
        PgFailure failure{};
        QString error;
        bool added = false;
        // The pool is set up before the station role is created, because that role is made a
        // member of quorvix_station.
        if (!session.open(owner, &failure, &error) ||
            !initPool(session, "main", 1, 0xFFFFFFFF, &added).ok()) {
            std::fprintf(stderr, "cannot set the pool up: %s\n", qPrintable(error));
            return 1;
        }
    }
    if (!server.sql(QStringLiteral("CREATE ROLE station LOGIN PASSWORD '%1' IN ROLE quorvix_station")
                        .arg(password)
                        .toUtf8())) {
        std::fprintf(stderr, "%s\n", qPrintable(server.error()));
        return 1;
    }
    const QByteArray station = server.as(QStringLiteral("station"), password, QStringLiteral("line"));
    std::printf("PostgreSQL 15 on a Unix socket, fsync on, synchronous commit\n");
    reserveLatency(station, server.folder());
    batchComparison(station);
    // Runs last, so its check of the stored rows also takes in what the two measurements before it
    // wrote.
    eightStations(station, owner);
    server.stop();
    return 0;
}
