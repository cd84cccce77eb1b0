// `batch`: production batches into a production log. The batch itself is the production library's
// (BatchSession and BatchEngine) and its plan the rule book's (buildPlan); this file wires the options
// (BatchOptions), the display (BatchDisplay) and the pool (BatchPool) to it, and turns SIGINT and SIGTERM
// into a stop after the units in progress.
#include "cli/BatchDisplay.h"
#include "cli/BatchFindings.h"
#include "cli/BatchOptions.h"
#include "cli/BatchPool.h"
#include "cli/SignalWatch.h"
#include "cli/Verb.h"
#include "pool/LedgerOpening.h"
#include "pool/PoolLedger.h"
#include "production/BatchSession.h"
#include "production/LogFormat.h"
#include "production/RecordKinds.h"
#include "protocol/WriteInputs.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>

#include <csignal>

namespace quorvix::cli {

namespace {

using namespace quorvix::production;

QString toolVersion() {
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("1.0.0") : version;
}

// What the operator is told when a signal stops the batch. A unit past its write-ahead record may have
// sent its frame: the operator must not take that module for an unwritten one.
void sayStopping(BatchEngine& engine, BatchDisplay& display, int signal) {
    const std::vector<BatchPort>& ports = engine.ports();
    int inProgress = 0;
    for (std::size_t port = 0; port < ports.size(); ++port) {
        const PortState state = engine.state(static_cast<int>(port));
        if (state != PortState::Writing && state != PortState::Reading)
            continue;
        ++inProgress;
        display.message(
            QStringLiteral("%1: the frame with NODE ID %2 %3, so its NODE ID may have changed: "
                           "leave it attached until its result is printed")
                .arg(ports[port].name, protocol::nodeIdText(display.nodeIdOn(port)),
                     state == PortState::Reading
                         ? QStringLiteral("reached the module")
                         : QStringLiteral("is going out to the module (it may have reached it)")));
    }
    display.message(QStringLiteral("%1: %2").arg(
        signal == SIGINT ? QStringLiteral("interrupted") : QStringLiteral("terminated"),
        inProgress == 0 ? QStringLiteral("no unit is in progress, the batch ends")
                        : QStringLiteral("finishing %1 in progress, no new one starts")
                              .arg(counted(inProgress, "unit", "units"))));
}

// SIGINT and SIGTERM stop the batch once the units in progress have finished; the first signal decides,
// the rest stay pending. Nothing when the process watches no signals.
std::unique_ptr<QSocketNotifier> stopOnSignals(VerbContext& context, BatchEngine& engine,
                                               BatchDisplay& display) {
    SignalWatch* watch = context.signalWatch;
    if (!watch || watch->handle() < 0)
        return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(watch->handle(), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &engine,
                     [watch, raw = notifier.get(), &engine, &display] {
                         const int signal = watch->caught();
                         if (signal == 0)
                             return;
                         raw->setEnabled(false);
                         sayStopping(engine, display, signal);
                         engine.stop(signal == SIGINT ? kExitInterrupted : kExitTerminated);
                     });
    return notifier;
}

// Runs the opened session to its end: its exit code, once the hooks of the last units have run too.
int runToEnd(BatchSession& session) {
    QEventLoop loop;
    int exitCode = kExitInternal;
    QObject::connect(&session.engine(), &BatchEngine::finished, &loop, [&](int code, const QString&) {
        exitCode = code;
        // The hooks of the last units still run: their records come before the program ends.
        if (session.hook() && session.hook()->busy())
            QObject::connect(session.hook(), &UnitHook::idle, &loop, &QEventLoop::quit);
        else
            loop.quit();
    });
    session.start();
    loop.exec();
    return exitCode;
}

int runBatch(VerbContext& context, const QStringList& arguments) {
    BatchOptions options(context);
    if (const std::optional<int> status = options.parse(arguments))
        return *status;
    PlanOrProblem built = buildPlan(options.texts());
    if (const PlanProblem* problem = std::get_if<PlanProblem>(&built))
        return options.refuse(*problem);
    BatchPlan& plan = std::get<BatchPlan>(built);
    plan.tool = QStringLiteral("quorvix-cli");
    plan.version = toolVersion();

    LedgerOpening opening = pool::openLedger(plan);
    pool::PoolLedger* const pool = pool::poolOf(*opening.ledger);
    const Findings findings = findingsOf(*opening.ledger);
    BatchSession session(plan, std::move(opening.ledger), context.backend);
    std::optional<int> refused = opening.refused;
    QString error = opening.error;
    if (pool)
        sayPoolNotes(context, *pool);
    if (!refused)
        refused = session.open(&error);
    sayFindings(context, findings);
    if (refused) {
        say(context, error);
        return *refused;
    }
    BatchDisplay display(context, session, options.json());
    std::optional<PoolWatch> poolWatch;
    if (pool)
        poolWatch.emplace(*pool, session.engine(), display);
    const std::unique_ptr<QSocketNotifier> signalStop = stopOnSignals(context, session.engine(), display);
    const int exitCode = runToEnd(session);
    if (poolWatch)
        poolWatch->close(context);
    return exitCode;
}

} // namespace

Verb batchVerb() {
    return {"batch",
            "--profile FILE -p PORT [-p PORT ...] (--node-id-start HEX (--count N | --node-id-end HEX) | "
            "--pool URL "
            "--station NAME [--pool-name NAME] [--lease N]) --log FILE [options]",
            "Program modules on several ports, one NODE ID each, into a production log.", runBatch};
}

} // namespace quorvix::cli
