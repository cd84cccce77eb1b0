#pragma once

#include "pool/PoolTerms.h"
#include "production/BatchSession.h"

// Where a batch keeps its records: the plan's own production log, or with a pool the station's log
// together with the pool that several stations share. The front end opens one and hands it to its
// BatchSession.
namespace quorvix::pool {

class PoolLedger;

// Opens the plan's ledger: a PoolLedger when the plan names a pool (plan.first and plan.last then become
// the pool's range), else the file (production::openFileLedger).
LedgerOpening openLedger(BatchPlan& plan);

// The pool's ledger among the opened ones; nullptr for a file.
PoolLedger* poolOf(Ledger& ledger);

} // namespace quorvix::pool
