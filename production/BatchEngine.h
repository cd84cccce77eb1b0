#pragma once

#include "core/Exchange.h"
#include "core/ModuleParameters.h"
#include "production/Ledger.h"
#include "production/RecordKinds.h"
#include "protocol/PresenceMonitor.h"
#include "serial/PortDevice.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// Production batches: several ports programmed at once on one event loop. Each port runs its own cycle
// as a state machine driven by timers: wait until a module answers the presence probe → read what it
// holds and ask the ledger about its NODE ID → reserve a NODE ID (its write-ahead record goes to the
// ledger first) → write the frame and check the echo → read the module back and compare → record the
// unit → wait until that module is gone → next. A module whose NODE ID the ledger already records is
// never written: it is reported as already programmed, or, when its unit was started and got no result
// (a batch killed after the frame), that unit is recorded from what the module holds. No wait is nested,
// so no port ever holds up another.
namespace quorvix::production {

// The wait after the echo, before the port is purged for the read request. The settle before the frame
// ends on the line (core::LineSettle).
inline constexpr std::chrono::milliseconds kBatchSettleWait = core::kWritePurgeWait;
// After a frame whose echo was wrong, the read-back that shows another NODE ID speaks for the module that
// took the frame only when its reply came within this time of the frame: too short for a module to be
// pulled and another plugged in. Later (a slow module, or a PC that stalled in between), the module read
// may be another one, and the frame's ID is burned.
inline constexpr std::chrono::milliseconds kSameModuleWindow{150};
// How often a waiting exchange looks whether its answer is complete.
inline constexpr std::chrono::milliseconds kAnswerPoll{1};
// A presence tick that comes this long after the one before it is late (this program was held up: a busy
// PC, a stop): its probe went out late, so an answer missing on the next tick is no sign of a removal. Well
// above the few tens of milliseconds a loaded PC delays a timer by, so that a removal is still seen there.
inline constexpr std::chrono::milliseconds kLateTick = 5 * core::kPresenceTickInterval;
// How often a lost port with a lasting name (by-id, by-path) is looked for again.
inline constexpr std::chrono::milliseconds kLostPortRetry{500};

enum class PortState {
    Waiting,  // no module: probing
    Checking, // a unit: reading what the module holds before anything is written
    Writing,  // a unit: write and echo
    Reading,  // a unit: read back
    Done,     // the module was written (or failed); waiting until it is removed
    NoId,     // a module waits, but the range is used up
    PoolWait, // a module waits for the pool's server to come back (its lease is used up, or its NODE ID
              // lies in the pool's ranges and only the server can tell whether another station gave it)
    Lost,     // the port's device went away (hang-up, I/O error, end of file); it is opened again when
              // the same device comes back under its by-id or by-path name
    Stopped,  // the batch ended
};
QString stateName(PortState state);

struct UnitReport {
    int port = 0;             // index into the ports
    int unit = 0;             // 1, 2, … over the batch
    std::uint64_t nodeId = 0; // the unit's NODE ID; 0 when none was given (the module could not be read)
    UnitResult result = UnitResult::Ok;
    int attempt = 1;
    qint64 durationMs = 0;
    bool released = false; // the ID goes to the next unit
    QString detail;        // why it failed, for people
    QJsonObject record;    // the unit record as stored
};

struct BatchCounts {
    int passed = 0;
    int failed = 0;
    int alreadyProgrammed = 0; // neither passed nor failed: found holding a recorded NODE ID, not written
    int released = 0;
};

class BatchEngine : public QObject {
    Q_OBJECT
public:
    struct Options {
        core::ModuleParameters params; // what every module gets; the NODE ID comes from the ledger
        bool reuseFailedIds = true;    // --on-fail reuse
        QString batchId;
    };

    BatchEngine(Ledger& ledger, serial::PortBackend& backend, Options options, QObject* parent = nullptr);
    ~BatchEngine() override;

    // Opens every port with the line settings; false with why when one cannot be opened (then nothing
    // has been sent on any of them).
    bool openPorts(const std::vector<BatchPort>& ports, QString* error);
    const std::vector<BatchPort>& ports() const { return ports_; }

    // Starts probing on every port. finished() follows once the batch ends.
    void start();
    // Ends the batch with exitCode once the units in progress have finished; no new unit starts.
    void stop(int exitCode);

    const BatchCounts& counts() const { return counts_; }
    PortState state(int port) const;

signals:
    void portStateChanged(int port, quorvix::production::PortState state);
    void unitStarted(int port, std::uint64_t nodeId);
    // The unit's record is on disk.
    void unitDone(const quorvix::production::UnitReport& report);
    // An append failed; the batch ends with log-failed.
    void logFailed(const QString& error);
    // The pool's server cannot be reached: without a lease the batch ends with pool-unreachable, with a
    // used-up lease the port waits (state PoolWait) until the server is back.
    void poolUnreachable(const QString& error);
    // The port's device went away: its unit in progress, if any, was recorded as cut off (unitDone came
    // first), then its port-lost record (state Lost). reason says why, for people.
    void portLost(int port, const QString& reason);
    // A lost port's device came back and the port was opened again (state Waiting).
    void portBack(int port);
    // A module found on a port holds the NODE ID that port's last unit left it with, one the log records
    // (it passed, was found already programmed, or failed holding it): NODE IDs are unique, so it is that
    // module, which stayed attached while probes went unanswered (a busy PC, a starved adapter) or was
    // plugged in again. It gets no second unit; the port is back in state Done.
    void moduleRecognised(int port, std::uint64_t nodeId);
    // The batch-end record was appended (or could not be, then the code is log-failed).
    void finished(int exitCode, const QString& reason);

private:
    struct Run;

    void tickAll();
    void tick(Run& run);
    // A module just found answers the probes: read what it holds while its presence is still being
    // confirmed, so that the read is done once the write is armed (see Run::foundRead).
    void readWhileConfirming(Run& run);
    void earlyCheckArrived(Run& run, const std::optional<core::ModuleParameters>& held);
    // The module's presence is confirmed: decide from the ledger's records on what it holds (read now,
    // after the settle, unless it was read while its presence was confirmed).
    void checkModule(Run& run);
    // Purges the port before a request goes out: nothing still on the line belongs to its answer, and no
    // probe is awaited any more.
    void clearLine(Run& run);
    // True once the line settled after the probes (or there was nothing to settle); else polls again.
    bool lineSettled(Run& run);
    void sendCheckRequest(Run& run);
    void checkArrived(Run& run);
    // What the module holds was read: the module of the port's last unit gets no second unit, any other
    // is looked up in the ledger.
    void checkRead(Run& run, const core::ModuleParameters& held);
    // Asks the ledger about the NODE ID of the module read in checkArrived (again, after a PoolWait).
    void lookUpChecked(Run& run);
    void lookUpAnswered(Run& run, const LookUpAnswer& answer);
    void beginUnit(Run& run);
    void reservationAnswered(Run& run, const ReservationAnswer& answer);
    void sendFrame(Run& run);
    void echoArrived(Run& run);
    void sendReadRequest(Run& run);
    void replyArrived(Run& run);
    void endUnit(Run& run, UnitResult result, bool frameSent,
                 const std::optional<core::ModuleParameters>& held);
    // Waits on run's port until `enough` bytes are queued or limit has passed, then calls then.
    void awaitAnswer(Run& run, std::chrono::milliseconds limit, void (BatchEngine::*then)(Run&));
    // Waits at least minimum, then until `enough` bytes are queued or limit has passed, then calls then.
    void awaitBytes(Run& run, std::chrono::milliseconds minimum, std::uint32_t enough,
                    std::chrono::milliseconds limit, void (BatchEngine::*then)(Run&));
    void setState(Run& run, PortState state);
    // The device of run's port went away: cuts off its unit, records the loss, closes the port.
    void losePort(Run& run);
    void reopenLostPorts();
    void fail(int exitCode, const QString& reason);
    void checkEnd();
    void finish();

    Ledger& ledger_;
    serial::PortBackend& backend_;
    Options options_;
    std::vector<BatchPort> ports_;
    std::vector<std::unique_ptr<Run>> runs_;
    // One presence tick for every port that is not in a unit: one wake-up per tick, however many ports.
    QTimer ticks_;
    QTimer reopen_; // looks for lost ports' devices while any is lost
    std::array<std::uint8_t, 1024> probe_{};
    BatchCounts counts_;
    int units_ = 0;
    bool stopping_ = false;
    bool finished_ = false;
    std::optional<int> stopCode_;
    QString stopReason_;
    std::optional<int> firstFailure_;
};

} // namespace quorvix::production
