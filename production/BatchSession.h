#pragma once

#include "core/ModuleParameters.h"
#include "production/BatchEngine.h"
#include "production/BatchPlan.h"
#include "production/Ledger.h"
#include "production/Profile.h"
#include "production/UnitHook.h"
#include "serial/PortDevice.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// One production batch from its plan to its batch-end: the log opened and checked against the range, the
// ports opened, the batch-start record appended, then the engine. Whoever runs it (the command line, a
// window) parses, prints and draws; this only reports, through the engine's signals and the values below.
namespace quorvix::production {

// What a log opened for the batch says before anything is written: lines that are no whole record, and
// units of the ledger's range that were started and got no result.
struct Findings {
    std::vector<TornLine> torn;
    std::vector<OpenUnit> openUnits;
};
Findings findingsOf(const Ledger& ledger);

// A new batch's identity, as its records carry it.
QString newBatchId();

// A ledger opened for a plan. The ledger is there whatever the outcome, so that what its log said is
// known (findingsOf) also when the batch may not start; refused then holds the exit code, error why.
struct LedgerOpening {
    std::unique_ptr<Ledger> ledger;
    std::optional<int> refused;
    QString error;
};
// The plan's own production log as its ledger: read (created when missing), its range checked against
// what it holds (Duplicate: exit 2 unless resume or allowDuplicate), opened for appending.
LedgerOpening openFileLedger(BatchPlan& plan);

class BatchSession {
public:
    // The front end opens the ledger (the file, or a pool shared with other stations) and hands it over:
    // every record of the batch, the hooks' included, goes to it.
    BatchSession(BatchPlan plan, std::unique_ptr<Ledger> ledger, serial::PortBackend& backend);
    ~BatchSession();
    BatchSession(const BatchSession&) = delete;
    BatchSession& operator=(const BatchSession&) = delete;

    // Opens the ports and appends the batch-start record. Nothing when the batch may start; otherwise
    // the exit code, with why in *error (then nothing was sent on any port).
    std::optional<int> open(QString* error);

    BatchEngine& engine() { return *engine_; }
    // The per-unit hook, once open() succeeded and the plan names one; nullptr otherwise. Hooks may still
    // run after the engine's finished(): wait for its idle() before the session goes (it kills them).
    UnitHook* hook() { return hook_.get(); }
    const BatchPlan& plan() const { return plan_; }
    QString batchId() const { return plan_.batchId; }
    Ledger& ledger() { return *ledger_; }
    std::uint64_t startedFrom() const { return ledger_->startedFrom(); }

    // Starts the engine; its finished() signal ends the batch.
    void start();

private:
    BatchPlan plan_;
    std::unique_ptr<Ledger> ledger_;
    serial::PortBackend& backend_;
    std::unique_ptr<BatchEngine> engine_;
    std::unique_ptr<UnitHook> hook_;
};

} // namespace quorvix::production
