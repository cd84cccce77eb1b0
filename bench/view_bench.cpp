// quorvix-view-bench: the production view (`quorvix --production --start`, offscreen) against
// `quorvix-cli batch` in the same run, both as real processes on the same batch engine, each port against
// its own quorvix-sim on a pseudo-terminal. It plugs modules in and pulls them out with the simulators'
// signals and times each unit from the module's attach to its `unit` record in the log, read from outside
// the program; then the same with the NODE IDs from a pool on a PostgreSQL server of the benchmark's own
// (`--pool`, both programs); then the processor share of each program while eight ports wait for modules.
// It prints figures beside their aims; it asserts nothing.

#include "core/Exchange.h"
#include "core/LineSettle.h"
#include "core/ModuleParameters.h"
#include "pool/PoolAdmin.h"
#include "production/BatchEngine.h"
#include "production/LogFormat.h"
#include "tests/pool/PgServer.h"
#include "tests/support/SimProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include <unistd.h>

using namespace quorvix;
using quorvix::testsupport::SimProcess;
using namespace std::chrono_literals;

namespace {

constexpr int kSimLatencyMs = 2;
// After a module is pulled: seven unanswered ticks until the program notices, and some room.
constexpr auto kRemovalGap = 150ms;

void pump(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double at(std::vector<double> v, double fraction) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(fraction * v.size()))];
}

// Processor time of a process so far, in seconds, from /proc/<pid>/stat (utime + stime).
double processCpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = static_cast<double>(fields[11].toLongLong() + fields[12].toLongLong());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Program {
    QString name;
    QString path;
    QStringList arguments; // before the batch's own
};

// One program on `ports` simulators that start detached, and its log.
class Rig {
public:
    // pool: the URL of the pool to take the NODE IDs from; empty: a range of the batch's own.
    bool start(const Program& program, int ports, const QByteArray& pool = {}) {
        QFile profile(dir_.filePath("profile.json"));
        if (!profile.open(QIODevice::WriteOnly))
            return false;
        profile.write(QJsonDocument(QJsonObject{{"format", "quorvix-profile"},
                                                {"version", 1},
                                                {"name", "bench"},
                                                {"params", core::toJson(core::ModuleParameters{})}})
                          .toJson());
        profile.close();
        for (int i = 0; i < ports; ++i) {
            sims_.push_back(std::make_unique<SimProcess>(
                QStringList{"--detached", "--modules", "100000", "--next-on-attach", "--quiet-probes",
                            "--latency", QString::number(kSimLatencyMs)}));
            if (!sims_.back()->start()) {
                std::fprintf(stderr, "%s\n", qPrintable(sims_.back()->errorString()));
                return false;
            }
        }
        log_ = dir_.filePath("production.jsonl");
        QStringList arguments = program.arguments;
        arguments << "--profile" << profile.fileName() << "--log" << log_;
        if (pool.isEmpty())
            arguments << "--node-id-start"
                      << "100"
                      << "--count"
                      << "100000";
        else
            arguments << "--pool"
                      << "env:QUORVIX_BENCH_POOL"
                      << "--station" << QStringLiteral("bench-%1").arg(++stations_);
        for (const auto& sim : sims_)
            arguments << "-p" << sim->ptyPath();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());
        env.insert(QStringLiteral("QUORVIX_BENCH_POOL"), QString::fromUtf8(pool));
        process_.setProcessEnvironment(env);
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(program.path, arguments);
        if (!process_.waitForStarted())
            return false;
        // The batch has started once its batch-start record is on disk.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 20000 && QFile(log_).size() == 0)
            pump(5ms);
        pump(300ms);
        return QFile(log_).size() > 0;
    }
    ~Rig() {
        if (process_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
            if (!process_.waitForFinished(10000))
                process_.kill();
        }
    }
    SimProcess& sim(int i) { return *sims_[static_cast<std::size_t>(i)]; }
    qint64 pid() const { return process_.processId(); }

    // Waits until the log holds one more unit record than before; its arrival time, or -1. Units that
    // did not pass are counted: their times are not a write's.
    qint64 awaitUnit(int unitsBefore, const QElapsedTimer& clock) {
        while (clock.elapsed() < 20000) {
            QFile file(log_);
            const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            if (bytes.count("\"type\":\"unit\"") > unitsBefore) {
                const qint64 at = clock.nsecsElapsed();
                notPassed = unitsBefore + 1 - static_cast<int>(bytes.count("\"result\":\"ok\""));
                return at;
            }
            pump(1ms);
        }
        return -1;
    }
    int notPassed = 0;

private:
    static inline int stations_ = 0; // each run a station of its own
    QTemporaryDir dir_;
    std::vector<std::unique_ptr<SimProcess>> sims_;
    QProcess process_;
    QString log_;
};

// Milliseconds from each module's attach to its unit record on disk, one port, one module at a time.
std::vector<double> unitTimes(const Program& program, int units, const QByteArray& pool = {}) {
    std::vector<double> times;
    Rig rig;
    if (!rig.start(program, 1, pool)) {
        std::fprintf(stderr, "%s did not start its batch\n", qPrintable(program.name));
        return times;
    }
    for (int i = 0; i < units; ++i) {
        QElapsedTimer clock;
        clock.start();
        rig.sim(0).sendSignal(SIGUSR2);
        const qint64 done = rig.awaitUnit(i, clock);
        if (done < 0) {
            std::fprintf(stderr, "%s: unit %d never came\n", qPrintable(program.name), i + 1);
            break;
        }
        times.push_back(static_cast<double>(done) / 1e6);
        rig.sim(0).sendSignal(SIGUSR1);
        pump(kRemovalGap);
    }
    if (rig.notPassed > 0)
        std::fprintf(stderr, "%s: %d of %d units did not pass\n", qPrintable(program.name), rig.notPassed,
                     static_cast<int>(times.size()));
    return times;
}

// The program's processor share while `ports` ports wait and no module answers.
double waitingCpuPercent(const Program& program, int ports, std::chrono::seconds time) {
    Rig rig;
    if (!rig.start(program, ports))
        return -1;
    pump(500ms);
    const double before = processCpuSeconds(rig.pid());
    QElapsedTimer wall;
    wall.start();
    pump(time);
    const double after = processCpuSeconds(rig.pid());
    return (after - before) * 100.0 / (static_cast<double>(wall.elapsed()) / 1000.0);
}

// The same per-unit comparison with the NODE IDs from a pool: a server of the benchmark's own on a Unix
// socket, fsync on, synchronous commit; every unit's reservation is committed before its frame goes out.
void poolComparison(const Program& cli, const Program& view, int units, int rounds, double floorMs) {
    testsupport::PgServer server(QStringLiteral("viewbench"));
    if (!server.start() || !server.sql("CREATE DATABASE line")) {
        std::fprintf(stderr, "no PostgreSQL server for the pool's figures: %s\n", qPrintable(server.error()));
        return;
    }
    // The pool's owner acts as any station. The range lies away from the NODE ID a fresh simulated module
    // holds (1), which the pool would otherwise know as handed out: that module would be already-programmed.
    const QByteArray owner = server.superuser(QStringLiteral("line"));
    {
        pool::PgSession session;
        pool::PgFailure failure{};
        QString error;
        bool added = false;
        if (!session.open(owner, &failure, &error) ||
            !pool::initPool(session, "main", 0xA00000000000, 0xA000FFFFFFFF, &added).ok()) {
            std::fprintf(stderr, "cannot set the pool up: %s\n", qPrintable(error));
            return;
        }
    }
    std::printf(
        "\nWith the pool (--pool, PostgreSQL 15 on a Unix socket, fsync on, synchronous commit): one port, "
        "%d units per program and round, %d rounds; floor per unit %.0f ms plus the reservation's "
        "round trip and commit\n\n",
        units, rounds, floorMs);
    std::vector<double> cliTimes;
    std::vector<double> viewTimes;
    for (int round = 0; round < rounds; ++round) {
        const std::vector<double> c = unitTimes(cli, units, owner);
        const std::vector<double> v = unitTimes(view, units, owner);
        cliTimes.insert(cliTimes.end(), c.begin(), c.end());
        viewTimes.insert(viewTimes.end(), v.begin(), v.end());
        std::printf("round %d: quorvix-cli %.1f ms, production view %.1f ms (medians)\n", round + 1,
                    median(c), median(v));
        std::fflush(stdout);
    }
    std::printf("\n%-30s %-30s %-8s\n", "program, with the pool", "per unit: median (p10-p90)", "ratio");
    std::printf("%-30s %6.1f ms (%5.1f-%5.1f)        %-8s\n", "quorvix-cli batch --pool", median(cliTimes),
                at(cliTimes, 0.1), at(cliTimes, 0.9), "1.00");
    std::printf("%-30s %6.1f ms (%5.1f-%5.1f)        %.2f (aim: at most 1.10)\n",
                "quorvix --production --pool", median(viewTimes), at(viewTimes, 0.1), at(viewTimes, 0.9),
                median(viewTimes) / median(cliTimes));
    server.stop();
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    int units = 12;
    int rounds = 3;
    const QStringList arguments = app.arguments();
    if (const qsizetype i = arguments.indexOf(QStringLiteral("--units")); i >= 0 && i + 1 < arguments.size())
        units = std::max(1, arguments[i + 1].toInt());
    if (const qsizetype i = arguments.indexOf(QStringLiteral("--rounds")); i >= 0 && i + 1 < arguments.size())
        rounds = std::max(1, arguments[i + 1].toInt());

    const Program cli{QStringLiteral("quorvix-cli batch"), QStringLiteral(QUORVIX_CLI), {"batch"}};
    const Program view{
        QStringLiteral("quorvix --production"), QStringLiteral(QUORVIX_PROGRAM), {"--production", "--start"}};
    // As quorvix-batch-bench: six answered ticks arm the unit (the read of what the module holds goes out
    // during them), then the quiet line before the frame, the settle before the read back, and the
    // module's answer time three times.
    const double floorMs = 6.0 * core::kPresenceTickInterval.count() + core::kQuietLineTime.count() +
                           production::kBatchSettleWait.count() + 3.0 * kSimLatencyMs;
    std::printf(
        "Production view against quorvix-cli batch: one port, %d units per program and round, %d rounds "
        "taken in turns; floor per unit %.0f ms (6 ticks + a quiet line + 1 settle + 3 answers) plus 0-10 "
        "ms to the first probe\n\n",
        units, rounds, floorMs);
    std::vector<double> cliTimes;
    std::vector<double> viewTimes;
    for (int round = 0; round < rounds; ++round) {
        const std::vector<double> c = unitTimes(cli, units);
        const std::vector<double> v = unitTimes(view, units);
        cliTimes.insert(cliTimes.end(), c.begin(), c.end());
        viewTimes.insert(viewTimes.end(), v.begin(), v.end());
        std::printf("round %d: quorvix-cli %.1f ms, production view %.1f ms (medians)\n", round + 1,
                    median(c), median(v));
        std::fflush(stdout);
    }
    std::printf("\n%-24s %-30s %-8s\n", "program", "per unit: median (p10-p90)", "ratio");
    std::printf("%-24s %6.1f ms (%5.1f-%5.1f)        %-8s\n", "quorvix-cli batch", median(cliTimes),
                at(cliTimes, 0.1), at(cliTimes, 0.9), "1.00");
    std::printf("%-24s %6.1f ms (%5.1f-%5.1f)        %.2f (aim: at most 1.10)\n", "quorvix --production",
                median(viewTimes), at(viewTimes, 0.1), at(viewTimes, 0.9),
                median(viewTimes) / median(cliTimes));

    poolComparison(cli, view, units, rounds, floorMs);

    const double cliWaiting = waitingCpuPercent(cli, 8, 5s);
    const double viewWaiting = waitingCpuPercent(view, 8, 5s);
    std::printf("\nCPU while 8 ports wait for modules (whole process, 5 s):\n");
    std::printf("%-24s %5.2f %% of one core\n", "quorvix-cli batch", cliWaiting);
    std::printf("%-24s %5.2f %% of one core (aim: under 5 %%)\n", "quorvix --production", viewWaiting);
    return 0;
}
