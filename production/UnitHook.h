#pragma once

#include "production/BatchEngine.h"
#include "production/Ledger.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

// A command run after each unit record is on disk, for labels and MES: `--on-unit CMD`. The command runs
// through /bin/sh, with the unit in its environment:
//   QUORVIX_NODE_ID   the NODE ID, 12 hex digits
//   QUORVIX_RESULT    the unit's result name as the record has it ("ok", "write-failed", …)
//   QUORVIX_PORT      the port as the operator named it
//   QUORVIX_STATION, QUORVIX_OPERATOR
//   QUORVIX_RECORD    the unit record as stored ("seq" and "prev" included), one line of JSON
// Its exit status and the end of its stderr are recorded as a record of their own (kRecordHook) after the
// unit's. A hook never changes a unit's result and never holds up a port: it runs as a child process on
// the event loop, nothing waits for it, and one that runs past its time is killed with every process it
// started. Its stdout is thrown away. This prints nothing; the front ends show what hookDone reports.
namespace quorvix::production {

// How long a hook may run before it is killed.
inline constexpr std::chrono::milliseconds kUnitHookTimeout{30'000};
// How much of a hook's stderr is recorded: its last bytes.
inline constexpr qsizetype kHookStderrLimit = 4096;
// Hooks running at once; more wait their turn in the order of their units.
inline constexpr int kMaxRunningHooks = 8;

struct HookSetup {
    QString command;
    QString batch;
    QString station;
    QString operatorName;
    std::chrono::milliseconds timeout = kUnitHookTimeout;
};

// What became of one hook, as recorded.
struct HookReport {
    int port = 0; // index into the batch's ports
    QString portName;
    int unit = 0;
    std::uint64_t nodeId = 0;
    // "ok" (exit 0), "failed" (another exit status or a crash), "timed-out" (killed), "not-started".
    QString result;
    std::optional<int> exitCode; // when it exited by itself
    QString stderrTail;          // the last kHookStderrLimit bytes at most, as UTF-8
    bool stderrCut = false;      // more came than was kept
    qint64 durationMs = 0;
    QString error;       // why it did not start, for people
    QString recordError; // why its record could not be appended; empty when it is on disk
    QJsonObject record;  // the hook record as stored ("seq" and "prev" included); empty when it is not
    bool ok() const { return result == QLatin1String(kHookOk); }
};

class UnitHook : public QObject {
    Q_OBJECT
public:
    // Records go to ledger, which must outlive this.
    UnitHook(HookSetup setup, Ledger& ledger, QObject* parent = nullptr);
    // Kills the hooks still running (with their children); queued ones never start.
    ~UnitHook() override;

    // Runs the hook for a unit whose record is on disk, or queues it behind kMaxRunningHooks others.
    void run(const UnitReport& report, const BatchPort& port);

    // Whether a hook is running or queued.
    bool busy() const { return !running_.empty() || !queue_.empty(); }
    const HookSetup& setup() const { return setup_; }

signals:
    // A hook ended and its record was appended (or could not be: then recordError says why).
    void hookDone(const quorvix::production::HookReport& report);
    // The last running hook ended and none is queued.
    void idle();

private:
    struct Job;
    struct Running;

    void startNext();
    void start(Job job);
    void ended(Running* running, bool failedToStart);
    void record(HookReport report);

    HookSetup setup_;
    Ledger& ledger_;
    std::deque<Job> queue_;
    std::vector<std::unique_ptr<Running>> running_;
};

} // namespace quorvix::production
