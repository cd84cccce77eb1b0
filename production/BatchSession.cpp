#include "production/BatchSession.h"

#include "protocol/WriteInputs.h"

#include <QJsonArray>
#include <QSet>
#include <QSysInfo>
#include <QUuid>

#include <csignal>

namespace quorvix::production {

std::optional<std::vector<BatchPort>> batchPorts(const QStringList& names, QString* twice) {
    std::vector<BatchPort> ports;
    QSet<QString> devices;
    for (const QString& name : names) {
        BatchPort port = describePort(name);
        if (devices.contains(port.path)) {
            *twice = name;
            return std::nullopt;
        }
        devices.insert(port.path);
        ports.push_back(std::move(port));
    }
    return ports;
}

std::uint64_t nodeIdsFrom(std::uint64_t first) {
    return first > protocol::kMaxNodeId ? 0 : protocol::kMaxNodeId - first + 1;
}

std::optional<std::uint64_t> rangeLastOfCount(std::uint64_t first, const QString& count) {
    bool ok = false;
    const qulonglong n = count.toULongLong(&ok);
    if (!ok || n == 0 || n > nodeIdsFrom(first))
        return std::nullopt;
    return first + n - 1;
}

std::optional<std::chrono::milliseconds> hookTimeoutOf(const QString& seconds) {
    bool ok = false;
    const double value = seconds.toDouble(&ok);
    if (!ok || value <= 0 || value > 86400)
        return std::nullopt;
    return std::chrono::milliseconds(static_cast<qint64>(value * 1000));
}

BatchSession::BatchSession(BatchPlan plan, serial::PortBackend& backend)
    : plan_(std::move(plan)), backend_(backend),
      batchId_(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

BatchSession::~BatchSession() {
    // The hooks go before the engine and the ledger they were recording into.
    hook_.reset();
}

std::optional<int> BatchSession::open(QString* error) {
    // SIGXFSZ would kill the process at the file size limit; as an error, the append reports it instead.
    std::signal(SIGXFSZ, SIG_IGN);
    if (plan_.pool) {
        if (const std::optional<int> refused = openPool(error))
            return refused;
    } else {
        switch (ledger_.open(plan_.logPath, {plan_.first, plan_.last, plan_.resume, plan_.allowDuplicate},
                             error)) {
        case FileLedger::Opening::Ok:
            break;
        case FileLedger::Opening::Duplicate:
            return kExitUsage;
        case FileLedger::Opening::LogFailed:
            *error += QStringLiteral("; no module is written without its record");
            return kExitLogFailed;
        }
        findings_.torn = ledger_.contents().torn;
        for (const OpenUnit& open : ledger_.history().openUnits)
            if (open.nodeId >= plan_.first && open.nodeId <= plan_.last)
                findings_.openUnits.push_back(open);
        if (ledger_.usedUp()) {
            *error = QStringLiteral("the log already holds the whole range %1 to %2")
                         .arg(protocol::nodeIdText(plan_.first), protocol::nodeIdText(plan_.last));
            return kExitIdExhausted;
        }
    }
    Ledger& ledger = pool_ ? static_cast<Ledger&>(*pool_) : ledger_;

    BatchEngine::Options options;
    options.params = plan_.profile.params;
    options.reuseFailedIds = plan_.reuseFailedIds;
    options.batchId = batchId_;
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
        {QStringLiteral("batch"), batchId_},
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
    if (pool_)
        start.insert(QStringLiteral("pool"),
                     QJsonObject{{QStringLiteral("server"), redactedConninfo(plan_.pool->conninfo)},
                                 {QStringLiteral("range"), pool_->range().name},
                                 {QStringLiteral("lease"), plan_.pool->lease}});
    if (!plan_.onUnit.isEmpty())
        start.insert(QStringLiteral("on_unit"), plan_.onUnit);
    if (!ledger.append(start, error)) {
        *error += QStringLiteral("; no module is written without its record");
        return kExitLogFailed;
    }
    if (!plan_.onUnit.isEmpty()) {
        hook_ = std::make_unique<UnitHook>(
            HookSetup{plan_.onUnit, batchId_, plan_.station, plan_.operatorName, plan_.onUnitTimeout},
            ledger_);
        QObject::connect(engine_.get(), &BatchEngine::unitDone, hook_.get(),
                         [this](const UnitReport& report) {
                             hook_->run(report, engine_->ports().at(static_cast<std::size_t>(report.port)));
                         });
    }
    return std::nullopt;
}

std::optional<int> BatchSession::openPool(QString* error) {
    pool_ = std::make_unique<PoolLedger>();
    PoolLedger::Options options;
    options.conninfo = plan_.pool->conninfo;
    options.range = plan_.pool->range;
    options.station = plan_.station;
    options.operatorName = plan_.operatorName;
    options.batchId = batchId_;
    options.lease = plan_.pool->lease;
    QString logError;
    const PoolFault fault = pool_->open(plan_.logPath, options, &logError);
    if (!logError.isEmpty()) {
        *error = logError + QStringLiteral("; no module is written without its record");
        return kExitLogFailed;
    }
    if (!fault.ok()) {
        const QString advice = poolAdvice(fault.failure);
        *error = advice.isEmpty() ? fault.message : fault.message + QStringLiteral("; ") + advice;
        return poolExitStatus(fault.failure);
    }
    plan_.first = pool_->range().first;
    plan_.last = pool_->range().last;
    findings_.torn = pool_->contents().torn;
    for (const OpenUnit& open : pool_->history().openUnits)
        if (open.nodeId >= plan_.first && open.nodeId <= plan_.last)
            findings_.openUnits.push_back(open);
    if (pool_->usedUp()) {
        *error = QStringLiteral("the pool's range \"%1\" (%2 to %3) is used up")
                     .arg(pool_->range().name, protocol::nodeIdText(plan_.first),
                          protocol::nodeIdText(plan_.last));
        return kExitIdExhausted;
    }
    return std::nullopt;
}

bool BatchSession::closePool(std::chrono::milliseconds timeout, QString* error) {
    return !pool_ || pool_->close(timeout, error);
}

void BatchSession::start() {
    engine_->start();
}

} // namespace quorvix::production
