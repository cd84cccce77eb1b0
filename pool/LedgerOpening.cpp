#include "pool/LedgerOpening.h"

#include "pool/PoolLedger.h"

namespace quorvix::pool {

namespace {

LedgerOpening openPoolLedger(BatchPlan& plan) {
    auto pool = std::make_unique<PoolLedger>();
    PoolLedger::Options options;
    options.conninfo = plan.pool->conninfo;
    options.range = plan.pool->range;
    options.station = plan.station;
    options.operatorName = plan.operatorName;
    options.batchId = plan.batchId;
    options.lease = plan.pool->lease;
    LedgerOpening opening;
    QString logError;
    const PoolFault fault = pool->open(plan.logPath, options, &logError);
    if (!logError.isEmpty()) {
        opening.error = logError + QStringLiteral("; no module is written without its record");
        opening.refused = kExitLogFailed;
    } else if (!fault.ok()) {
        const QString advice = fault.advised ? QString() : poolAdvice(fault.failure);
        opening.error = advice.isEmpty() ? fault.message : fault.message + QStringLiteral("; ") + advice;
        opening.refused = poolExitStatus(fault.failure);
    } else {
        plan.first = pool->range().first;
        plan.last = pool->range().last;
    }
    opening.ledger = std::move(pool);
    return opening;
}

} // namespace

LedgerOpening openLedger(BatchPlan& plan) {
    if (!plan.pool)
        return openFileLedger(plan);
    if (plan.batchId.isEmpty())
        plan.batchId = newBatchId();
    return openPoolLedger(plan);
}

PoolLedger* poolOf(Ledger& ledger) {
    return dynamic_cast<PoolLedger*>(&ledger);
}

} // namespace quorvix::pool
