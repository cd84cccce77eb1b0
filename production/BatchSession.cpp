#include "production/BatchSession.h"

#include "protocol/WriteInputs.h"

#include <QJsonArray>
#include <QSysInfo>
#include <QUuid>

#include <csignal>

namespace quorvix::production {

QString newBatchId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

Findings findingsOf(const Ledger& ledger) {
    Findings findings;
    findings.torn = ledger.contents().torn;
    for (const OpenUnit& open : ledger.history().openUnits)
        if (open.nodeId >= ledger.first() && open.nodeId <= ledger.last())
            findings.openUnits.push_back(open);
    return findings;
}

LedgerOpening openFileLedger(BatchPlan& plan) {
    if (plan.batchId.isEmpty())
        plan.batchId = newBatchId();
    auto ledger = std::make_unique<FileLedger>();
    LedgerOpening opening;
    switch (ledger->open(plan.logPath, {plan.first, plan.last, plan.resume, plan.allowDuplicate},
                         &opening.error)) {
    case FileLedger::Opening::Ok:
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
    if (!engine_->openPorts(plan_.ports, error))
        return kExitPort;

    QJsonArray portList;
    for (const BatchPort& port : plan_.ports)
        portList.append(QJsonObject{{QStringLiteral("port"), port.name},
                                    {QStringLiteral("path"), port.path},
                                    {QStringLiteral("by_id"), port.byId},
                                    {QStringLiteral("by_path"), port.byPath}});
    QJsonObject batchStart{
        {QStringLiteral("type"), QLatin1String(kRecordBatchStart)},
        {QStringLiteral("time"), recordTime()},
        {QStringLiteral("batch"), plan_.batchId},
        {QStringLiteral("profile"),
         QJsonObject{{QStringLiteral("path"), plan_.profilePath},
                     {QStringLiteral("name"), plan_.profile.name},
                     {QStringLiteral("sha256"), plan_.profile.sha256},
                     {QStringLiteral("params"), core::toJson(plan_.profile.params)}}},
        {QStringLiteral("range"), QJsonObject{{QStringLiteral("first"), protocol::nodeIdText(plan_.first)},
                                              {QStringLiteral("last"), protocol::nodeIdText(plan_.last)},
                                              {QStringLiteral("from"), protocol::nodeIdText(startedFrom())}}},
        {QStringLiteral("resume"), plan_.resume},
        {QStringLiteral("on_fail"), plan_.reuseFailedIds ? QStringLiteral("reuse") : QStringLiteral("burn")},
        {QStringLiteral("operator"), plan_.operatorName},
        {QStringLiteral("station"), plan_.station},
        {QStringLiteral("host"), QSysInfo::machineHostName()},
        {QStringLiteral("tool"), plan_.tool},
        {QStringLiteral("version"), plan_.version},
        {QStringLiteral("ports"), portList},
    };
    QJsonObject start = batchStart;
    const QJsonObject origin = ledger.origin();
    for (auto it = origin.begin(); it != origin.end(); ++it)
        start.insert(it.key(), it.value());
    if (!plan_.onUnit.isEmpty())
        start.insert(QStringLiteral("on_unit"), plan_.onUnit);
    if (!ledger.append(start, error)) {
        *error += QStringLiteral("; no module is written without its record");
        return kExitLogFailed;
    }
    if (!plan_.onUnit.isEmpty()) {
        hook_ = std::make_unique<UnitHook>(
            HookSetup{plan_.onUnit, plan_.batchId, plan_.station, plan_.operatorName, plan_.onUnitTimeout},
            ledger);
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
