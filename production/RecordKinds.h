#pragma once

#include "core/ExitCode.h"
#include "core/ModuleParameters.h"
#include "serial/PortDescription.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// The records of a production log, kind by kind: the name each kind has in its "type", and the one
// function that builds each kind from typed values. Whoever writes a record (a batch, the window's session,
// a pool's station, a hook) asks here; the append adds "seq" and "prev" (and "torn", see LogFormat.h).
// The field names and their types are the log's format: logs written before a change here must still read
// and verify after it.
namespace quorvix::production {

// A batch, or the window's session, opens.
inline constexpr char kRecordBatchStart[] = "batch-start";
// A NODE ID is about to be written to a module: the write-ahead record before the frame.
inline constexpr char kRecordUnitStart[] = "unit-start";
// What became of one module.
inline constexpr char kRecordUnit[] = "unit";
// A batch, or the window's session, ends, with its counts.
inline constexpr char kRecordBatchEnd[] = "batch-end";
// A block of NODE IDs a station took from a pool shared with other stations, and its unused part given back.
inline constexpr char kRecordLease[] = "lease";
inline constexpr char kRecordLeaseReturn[] = "lease-return";
// A batch's port whose device went away (its "unit", when one was cut off by it); the port is opened again
// when the device comes back.
inline constexpr char kRecordPortLost[] = "port-lost";
// What the command run after a unit record came to.
inline constexpr char kRecordHook[] = "hook";

// The exit codes by name; a unit's result has the exit code (and its name) that exitCodeOf gives.
using namespace core::exits;

// What became of one module.
enum class UnitResult {
    Ok,
    Port,              // the port was closed: the frame never went out
    WriteFailed,       // the echo was missing, short, late or different
    VerifyMismatch,    // the module answered the read and holds other values
    ReadFailed,        // the read reply was missing or malformed (after the write, or before it: then
                       // nothing was written)
    AlreadyProgrammed, // the module already held a NODE ID the ledger records: it was not written again
};
// A unit's exit code: kExitOk for Ok and AlreadyProgrammed, which are no failures.
int exitCodeOf(UnitResult result);
// A unit's result as the log and the JSON output name it ("ok", "write-failed", …): the exit code's name,
// or "already-programmed".
QString resultName(UnitResult result);
// Whether a unit record's "result" says the unit passed.
bool isPassed(const QString& result);

// What a hook came to, as its record's "result" names it: it exited with 0, with another status or by a
// crash, it was killed after its time, or it could not be started.
inline constexpr char kHookOk[] = "ok";
inline constexpr char kHookFailed[] = "failed";
inline constexpr char kHookTimedOut[] = "timed-out";
inline constexpr char kHookNotStarted[] = "not-started";

// One port of a batch as the operator named it, with the system's other names for it.
using BatchPort = serial::PortNames;
using serial::describePort;

// The time of a record: local time with milliseconds and the offset from UTC
// ("2026-03-02T14:05:07.123+01:00").
QString recordTime();

// What a batch-start record says: who opened the batch with which tool, and, for a batch (not the window's
// session), its plan.
struct BatchStartFacts {
    QString batch; // the ID of the batch, or of the window's session
    QString operatorName;
    QString tool;
    QString version;
    struct Plan {
        QString profilePath;
        QString profileName;
        QString profileSha256;
        core::ModuleParameters params;
        std::uint64_t first = 0; // the range of NODE IDs, and where this run begins in it
        std::uint64_t last = 0;
        std::uint64_t from = 0;
        bool resume = false;
        bool reuseFailedIds = true; // "on_fail": "reuse", else "burn"
        QString station;
        std::vector<BatchPort> ports;
        QJsonObject origin; // where the IDs come from beyond the range (Ledger::origin), merged in
        QString onUnit;     // the hook's command; empty when there is none
    };
    std::optional<Plan> plan; // nothing for the window's session
};
QJsonObject batchStartRecord(const BatchStartFacts& facts);

// What a unit-start record says: which NODE ID is about to go to the module on which port.
struct UnitStartFacts {
    QString time; // when the unit began (recordTime()), which may be before its ID was handed out
    QString batch;
    BatchPort port;
    std::uint64_t nodeId = 0;
    int attempt = 1;   // 2 and up when an ID given back is handed out again
    QString poolRange; // the pool's range the ID came from; empty when it came from the log's own range
};
QJsonObject unitStartRecord(const UnitStartFacts& facts);

// What a unit record says about one module, whoever wrote it: a batch, or the window.
struct UnitFacts {
    QString batch;                         // the ID of the batch, or of the window's session
    int unit = 0;                          // 1, 2, … within it
    std::optional<std::uint64_t> startSeq; // the unit-start record before the write, when there was one
    BatchPort port;
    core::ModuleParameters
        written; // NODE ID 0: none was given (the module was not written); "node_id" is null
    std::optional<core::ModuleParameters> held; // what the module read back, when it answered
    bool frameSent = true;
    UnitResult result = UnitResult::Ok;
    QString verifiedBy = QStringLiteral("read-back"); // or "echo", when nothing was read back
    int attempt = 1;
    qint64 durationMs = 0;
    bool released = false;
    QString detail;
};
QJsonObject unitRecord(const UnitFacts& facts);

// What a batch-end record says: the batch's counts and how it ended.
struct BatchEndFacts {
    QString batch;
    int passed = 0;
    int failed = 0;
    int alreadyProgrammed = 0;
    int released = 0;
    int exitCode = kExitOk; // its name is the record's "result"
    QString reason;
};
QJsonObject batchEndRecord(const BatchEndFacts& facts);

// The record of a port whose device went away during a batch: the port with its by-id and by-path names,
// why, and the unit it cut off (0: none).
QJsonObject portLostRecord(const QString& batch, const BatchPort& port, const QString& reason, int cutUnit);

// The record of the NODE IDs a station leased from the pool's range.
QJsonObject leaseRecord(const QString& batch, const QString& station, const QString& poolRange,
                        const std::vector<std::uint64_t>& nodeIds);
// The record of the leased NODE IDs a station gave back unused.
QJsonObject leaseReturnRecord(const QString& batch, const QString& station,
                              const std::vector<std::uint64_t>& nodeIds);

// What a hook record says: the command run after a unit record, and what it came to.
struct HookFacts {
    QString batch;
    int unit = 0;
    std::uint64_t nodeId = 0;
    QString port;
    QString command;
    QString result;              // kHookOk, kHookFailed, kHookTimedOut or kHookNotStarted
    std::optional<int> exitCode; // when it exited by itself; null otherwise
    QString stderrTail;
    bool stderrCut = false;
    qint64 durationMs = 0;
    QString error; // why it did not start or was ended; left out when empty
};
QJsonObject hookRecord(const HookFacts& facts);

} // namespace quorvix::production
