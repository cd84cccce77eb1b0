// quorvix-batch-bench: production batches on 1, 2, 4 and 8 ports at once, each port against its own
// quorvix-sim on a pseudo-terminal, through the real batch engine, serial back end and production log.
// The benchmark plugs modules in and pulls them out with the simulators' signals and prints, from one
// run, the tool's time per unit (module attached to its record on disk), units per minute, processor
// time per unit, and each multi-port figure's ratio to the single-port one; then the processor share
// while eight ports wait for modules. It prints figures; it asserts nothing.

#include "core/Exchange.h"
#include "core/LineSettle.h"
#include "production/BatchEngine.h"
#include "production/Ledger.h"
#include "serial/QtSerialBackend.h"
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
#include <memory>
#include <vector>

#include <sys/resource.h>

using namespace quorvix;
using namespace quorvix::production;
using quorvix::testsupport::SimProcess;

namespace {

using namespace std::chrono_literals;

// Between a module's removal being noticed and the next module going in.
constexpr auto kSwapGap = 30ms;
constexpr int kSimLatencyMs = 2;

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void pump(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Figures {
    int ports = 0;
    std::vector<double> unitMs; // attach to record on disk
    double unitsPerMinute = 0;
    double cpuMsPerUnit = 0;
    double median() const {
        std::vector<double> v = unitMs;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    double at(double fraction) const {
        std::vector<double> v = unitMs;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(fraction * v.size()))];
    }
};

// The simulators, detached, and the engine on their terminals.
struct Station {
    QTemporaryDir dir;
    std::vector<std::unique_ptr<SimProcess>> sims;
    serial::QtSerialBackend backend;
    FileLedger ledger;
    std::unique_ptr<BatchEngine> engine;

    bool start(int ports) {
        for (int i = 0; i < ports; ++i) {
            // Each SIGUSR2 plugs in a new module: one plugged in again would be found already programmed.
            sims.push_back(std::make_unique<SimProcess>(
                QStringList{"--detached", "--quiet-probes", "--latency", QString::number(kSimLatencyMs),
                            "--modules", "100000", "--next-on-attach"}));
            if (!sims.back()->start()) {
                std::fprintf(stderr, "%s\n", qPrintable(sims.back()->errorString()));
                return false;
            }
        }
        QString error;
        // New modules come with NODE ID 1: the range keeps clear of it.
        if (ledger.open(dir.filePath("production.jsonl"), {0x1000, 0xFFFFFF, false, false}, &error) !=
            FileLedger::Opening::Ok) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return false;
        }
        BatchEngine::Options options;
        options.batchId = QStringLiteral("bench");
        engine = std::make_unique<BatchEngine>(ledger, backend, options);
        std::vector<BatchPort> list;
        for (const auto& sim : sims)
            list.push_back(describePort(sim->ptyPath()));
        if (!engine->openPorts(list, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return false;
        }
        engine->start();
        return true;
    }
};

Figures measureBatch(int ports, int unitsPerPort) {
    Figures figures;
    figures.ports = ports;
    Station station;
    if (!station.start(ports))
        return figures;
    pump(200ms);

    std::vector<QElapsedTimer> attached(ports);
    std::vector<int> done(ports, 0);
    std::vector<bool> waitingForRemoval(ports, false);
    int total = 0;
    QEventLoop loop;
    const auto attach = [&](int port) {
        attached[port].start();
        station.sims[port]->sendSignal(SIGUSR2);
    };
    QObject::connect(station.engine.get(), &BatchEngine::unitDone, &loop, [&](const UnitReport& report) {
        figures.unitMs.push_back(static_cast<double>(attached[report.port].nsecsElapsed()) / 1e6);
        if (report.result != UnitResult::Ok)
            std::fprintf(stderr, "unit on port %d: %s\n", report.port, qPrintable(report.detail));
        ++done[report.port];
        ++total;
        waitingForRemoval[report.port] = true;
        station.sims[report.port]->sendSignal(SIGUSR1);
        if (total == ports * unitsPerPort)
            loop.quit();
    });
    QObject::connect(station.engine.get(), &BatchEngine::portStateChanged, &loop,
                     [&](int port, PortState state) {
                         if (state != PortState::Waiting || !waitingForRemoval[port])
                             return;
                         waitingForRemoval[port] = false;
                         if (done[port] < unitsPerPort)
                             QTimer::singleShot(kSwapGap, &loop, [&, port] { attach(port); });
                     });
    QTimer::singleShot(120s, &loop, &QEventLoop::quit);

    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = cpuSeconds();
    for (int port = 0; port < ports; ++port)
        attach(port);
    loop.exec();
    const double cpu = cpuSeconds() - cpuBefore;
    const double minutes = static_cast<double>(wall.elapsed()) / 60000.0;
    if (total > 0) {
        figures.unitsPerMinute = total / minutes;
        figures.cpuMsPerUnit = cpu * 1000.0 / total;
    }
    station.engine->stop(kExitOk);
    pump(50ms);
    return figures;
}

// The processor share of the tool while every port probes and no module answers.
double waitingCpuPercent(int ports, std::chrono::seconds time) {
    Station station;
    if (!station.start(ports))
        return -1;
    pump(300ms);
    const double before = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    pump(time);
    const double percent = (cpuSeconds() - before) * 100.0 / (static_cast<double>(wall.elapsed()) / 1000.0);
    station.engine->stop(kExitOk);
    pump(50ms);
    return percent;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    int units = 12;
    const QStringList arguments = app.arguments();
    if (const qsizetype i = arguments.indexOf(QStringLiteral("--units")); i >= 0 && i + 1 < arguments.size())
        units = std::max(1, arguments[i + 1].toInt());

    // The floor of one unit: the module answers the first probe after it is attached (0 to 10 ms later)
    // and is read then, six more answered ticks arm the write (the read's reply answers for the ticks it
    // took), then the last probe's answer and the quiet line before the frame, the echo, the settle before
    // the read back and its answer.
    const double floorMs = 6.0 * core::kPresenceTickInterval.count() + core::kQuietLineTime.count() +
                           kBatchSettleWait.count() + 3.0 * kSimLatencyMs;
    std::printf("Production batch: %d units per port, module answer time %d ms, floor per unit %.0f ms "
                "(6 ticks + a quiet line + 1 settle + 3 answers) plus 0-10 ms to the first probe\n\n",
                units, kSimLatencyMs, floorMs);
    std::printf("%-6s %-28s %-7s %-12s %-7s %-14s %-7s\n", "ports", "per unit: median (p10-p90)", "ratio",
                "units/min", "ratio", "CPU per unit", "ratio");
    std::vector<Figures> all;
    for (int ports : {1, 2, 4, 8}) {
        all.push_back(measureBatch(ports, units));
        const Figures& f = all.back();
        const Figures& one = all.front();
        std::printf("%-6d %6.1f ms (%5.1f-%5.1f)        %-7.2f %-12.0f %-7.2f %6.2f ms      %-7.2f\n", ports,
                    f.median(), f.at(0.1), f.at(0.9), f.median() / one.median(), f.unitsPerMinute,
                    f.unitsPerMinute / one.unitsPerMinute, f.cpuMsPerUnit, f.cpuMsPerUnit / one.cpuMsPerUnit);
        std::fflush(stdout);
    }
    const double waiting = waitingCpuPercent(8, 3s);
    std::printf("\nCPU while 8 ports wait for modules: %.2f %% of one core (aim: under 5 %%)\n", waiting);
    std::printf("8 ports per unit: %.2f x single-port (aim: within 1.2 x)\n",
                all.back().median() / all.front().median());
    return 0;
}
