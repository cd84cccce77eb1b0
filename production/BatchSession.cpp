/*
 * Turns a batch plan into a batch ready to run. openFileLedger opens the plan's log and decides
 * whether the batch may start; the front end then moves that ledger into a BatchSession, which
 * owns it and lends it by reference to the engine and the hook. open() has to return nothing
 * before start() or engine() is used, because it creates the engine that both dereference.
 */
#include "production/BatchSession.h"

#include "protocol/WriteInputs.h"

#include <QUuid>

#include <csignal>

namespace quorvix::production {

QString newBatchId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

Findings findingsOf(const Ledger& ledger) {
    Findings findings;
    findings.torn = ledger.contents().torn;
    // Open units are cut down to the ledger's range, both ends included, since the log may hold
    // other ranges; torn lines are passed on unfiltered.
    for (const OpenUnit& open : ledger.history().openUnits)
        if (open.nodeId >= ledger.first() && open.nodeId <= ledger.last())
            findings.openUnits.push_back(open);
    return findings;
}

LedgerOpening openFileLedger(BatchPlan& plan) {
    // The ID goes into the caller's plan, so a session built from that plan afterwards keeps it.
    if (plan.batchId.isEmpty())
        plan.batchId = newBatchId();
    auto ledger = std::make_unique<FileLedger>();
    LedgerOpening opening;
    switch (ledger->open(plan.logPath, {plan.first, plan.last, plan.resume, plan.allowDuplicate},
                         &opening.error)) {
    case FileLedger::Opening::Ok:
        // An Ok opening can still be refused: when resuming 1 to 10 with ID 10 already held,
        // nothing is left after the highest.
        if (ledger->usedUp()) {
            opening.refused = kExitIdExhausted;
            opening.error = QStringLiteral("the log already holds the whole range %1 to %2")
                                .arg(protocol::nodeIdText(plan.first), protocol::nodeIdText(plan.last));
        }
        break;
    case FileLedger::Opening::Duplicate:
        opening.refused = kExitUsage;
        break;
    case FileLedger::Opening::LogFailed:
        opening.error += QStringLiteral("; no module is written without its record");
        opening.refused = kExitLogFailed;
        break;
    }
    opening.ledger = std::move(ledger);
    return opening;
}

BatchSession::BatchSession(BatchPlan plan, std::unique_ptr<Ledger> ledger, serial::PortBackend& backend)
    : plan_(std::move(plan)), ledger_(std::move(ledger)), backend_(backend) {
    if (plan_.batchId.isEmpty())
        plan_.batchId = newBatchId();
}

BatchSession::~BatchSession() {
    // The hooks go before the engine and the ledger they were recording into.
    hook_.reset();
    engine_.reset();
}

std::optional<int> BatchSession::open(QString* error) {
    // SIGXFSZ would kill the process at the file size limit; as an error, the append reports it instead.
    std::signal(SIGXFSZ, SIG_IGN);
    Ledger& ledger = *ledger_;

    BatchEngine::Options options;
    options.params = plan_.profile.params;
    options.reuseFailedIds = plan_.reuseFailedIds;
    options.batchId = plan_.batchId;
    engine_ = std::make_unique<BatchEngine>(ledger, backend_, options);
    // Ports come before the batch-start record, so a port that fails to open leaves no such record
    // in the log.
    if (!engine_->openPorts(plan_.ports, error))
        return kExitPort;

    BatchStartFacts::Plan plan;
    plan.profilePath = plan_.profilePath;
    plan.profileName = plan_.profile.name;
    plan.profileSha256 = plan_.profile.sha256;
    plan.params = plan_.profile.params;
    plan.first = plan_.first;
    plan.last = plan_.last;
    plan.from = startedFrom();
    plan.resume = plan_.resume;
    plan.reuseFailedIds = plan_.reuseFailedIds;
    plan.station = plan_.station;
    plan.ports = plan_.ports;
    plan.origin = ledger.origin();
    plan.onUnit = plan_.onUnit;
    const BatchStartFacts start{plan_.batchId, plan_.operatorName, plan_.tool, plan_.version,
                                std::move(plan)};
    if (!ledger.append(batchStartRecord(start), error)) {
        *error += QStringLiteral("; no module is written without its record");
        return kExitLogFailed;
    }
    if (!plan_.onUnit.isEmpty()) {
        hook_ = std::make_unique<UnitHook>(
            HookSetup{plan_.onUnit, plan_.batchId, plan_.station, plan_.operatorName, plan_.onUnitTimeout},
            ledger);
        // With the hook as context object, the connection ends when the hook is destroyed. The
        // lambda may keep this because a session can be neither copied nor moved.
        QObject::connect(engine_.get(), &BatchEngine::unitDone, hook_.get(),
                         [this](const UnitReport& report) {
                             hook_->run(report, engine_->ports().at(static_cast<std::size_t>(report.port)));
                         });
    }
    return std::nullopt;
}

void BatchSession::start() {
    engine_->start();
}

} // namespace quorvix::production
