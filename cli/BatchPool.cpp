/*
 * Links a batch to its pool on the command line's side: it passes the pool's notes to stderr,
 * keeps station reports going while a PoolWatch lives, and lets the pool finish at the end.
 */
#include "cli/BatchPool.h"

#include "cli/BatchDisplay.h"
#include "pool/PoolLedger.h"
#include "production/BatchEngine.h"

namespace quorvix::cli {

void notePoolPassword(VerbContext& context, const QString& text, const production::BatchPlan::Pool& pool) {
    if (const QString note = pool::passwordNote(text, pool.conninfo); !note.isEmpty())
        say(context, note);
}

void sayPoolNotes(VerbContext& context, const pool::PoolLedger& pool) {
    for (const QString& note : pool.notes())
        say(context, note);
}

// The reporter is also the context object of the connection, so the display is no longer called
// once this watch is gone. The display must therefore outlive the watch.
PoolWatch::PoolWatch(pool::PoolLedger& pool, production::BatchEngine& engine, BatchDisplay& display)
    : pool_(pool), reporter_(pool, engine) {
    reporter_.start();
    QObject::connect(
        &pool, &pool::PoolLedger::reachabilityChanged, &reporter_,
        [&display](bool reachable, const QString& why) { display.poolReachability(reachable, why); });
}

void PoolWatch::close(VerbContext& context) {
    QString error;
    if (!pool_.close(pool::kPoolCloseWait, &error))
        say(context, error);
}

} // namespace quorvix::cli
