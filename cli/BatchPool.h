#pragma once

#include "cli/Verb.h"
#include "pool/StationPool.h"
#include "production/BatchPlan.h"

namespace quorvix::pool {
class PoolLedger;
}
namespace quorvix::production {
class BatchEngine;
}

// A batch with a pool: what the command line tells of the pool, and what it tells the pool.
namespace quorvix::cli {

class BatchDisplay;

// Once the --pool address (given as text) is accepted: notes on stderr when it holds a password that `ps`
// shows (one given as @FILE or env:NAME does not).
void notePoolPassword(VerbContext& context, const QString& text, const production::BatchPlan::Pool& pool);

// What the pool said as it was opened (one line each).
void sayPoolNotes(VerbContext& context, const pool::PoolLedger& pool);

// While the batch runs: every kStationReportEvery the pool hears how the station is doing (the reports the
// production view sends too), and the display says when the pool's server goes away and comes back.
class PoolWatch {
public:
    PoolWatch(pool::PoolLedger& pool, production::BatchEngine& engine, BatchDisplay& display);

    // After the batch: waits (up to kPoolCloseWait) for the pool to take the last records and the unused
    // lease; says why on stderr when it could not.
    void close(VerbContext& context);

private:
    pool::PoolLedger& pool_;
    pool::StationReporter reporter_;
};

} // namespace quorvix::cli
