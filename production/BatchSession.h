#pragma once

#include "core/ModuleParameters.h"
#include "production/BatchEngine.h"
#include "production/Ledger.h"
#include "production/PoolLedger.h"
#include "production/Profile.h"
#include "production/UnitHook.h"
#include "serial/PortDevice.h"

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// One production batch from its plan to its batch-end: the log opened and checked against the range, the
// ports opened, the batch-start record appended, then the engine. Whoever runs it (the command line, a
// window) parses, prints and draws; this only reports, through the engine's signals and the values below.
namespace quorvix::production {

struct BatchPlan {
    BatchProfile profile;
    QString profilePath;
    std::vector<BatchPort> ports;
    std::uint64_t first = 1; // the NODE ID range, both ends included
    std::uint64_t last = 1;
    QString logPath;
    QString operatorName;
    QString station;
    bool resume = false;
    bool allowDuplicate = false;
    bool reuseFailedIds = true;
    QString tool;    // the program that runs the batch, as the batch-start records it
    QString version; // and its version
    // The NODE IDs from a pool shared by several stations instead of first..last (which then come from the
    // pool's range); the log stays the station's own record.
    struct Pool {
        QByteArray conninfo;
        QString range; // empty: the pool's only range
        int lease = 0;
    };
    std::optional<Pool> pool;
    // --on-unit: run after each unit record is on disk (see UnitHook); empty: none.
    QString onUnit;
    std::chrono::milliseconds onUnitTimeout = kUnitHookTimeout;
};

class BatchSession {
public:
    BatchSession(BatchPlan plan, serial::PortBackend& backend);
    ~BatchSession();
    BatchSession(const BatchSession&) = delete;
    BatchSession& operator=(const BatchSession&) = delete;

    // What a log opened for the batch says before anything is written: lines that are no whole record,
    // and units of the range that were started and got no result.
    struct Findings {
        std::vector<TornLine> torn;
        std::vector<OpenUnit> openUnits;
    };

    // Opens the log, checks the range against it, opens the ports and appends the batch-start record.
    // Nothing when the batch may start; otherwise the exit code, with why in *error (then nothing was
    // sent on any port). The findings are known once the log was read, whatever the outcome.
    std::optional<int> open(QString* error);
    const Findings& findings() const { return findings_; }

    BatchEngine& engine() { return *engine_; }
    // The per-unit hook, once open() succeeded and the plan names one; nullptr otherwise. Hooks may still
    // run after the engine's finished(): wait for its idle() before the session goes (it kills them).
    UnitHook* hook() { return hook_.get(); }
    const BatchPlan& plan() const { return plan_; }
    QString batchId() const { return batchId_; }
    std::uint64_t startedFrom() const { return pool_ ? plan_.first : ledger_.startedFrom(); }
    // The pool's ledger, when the batch takes its IDs from one.
    PoolLedger* pool() { return pool_.get(); }
    // After the engine finished: the rest of the log goes up to the pool and an unused lease goes back,
    // waiting up to timeout. False with why in *error (the log keeps everything; see PoolLedger::close).
    bool closePool(std::chrono::milliseconds timeout, QString* error);

    // Starts the engine; its finished() signal ends the batch.
    void start();

private:
    std::optional<int> openPool(QString* error);

    BatchPlan plan_;
    serial::PortBackend& backend_;
    FileLedger ledger_;
    std::unique_ptr<PoolLedger> pool_;
    Findings findings_;
    QString batchId_;
    std::unique_ptr<BatchEngine> engine_;
    std::unique_ptr<UnitHook> hook_;
};

} // namespace quorvix::production
