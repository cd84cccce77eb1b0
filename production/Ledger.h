#pragma once

#include "production/LogHistory.h"
#include "production/NodeIdAllocator.h"
#include "production/LogFormat.h"
#include "production/LogWriter.h"
#include "production/RecordKinds.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace quorvix::production {

// A NODE ID handed out for one unit, with its write-ahead record.
struct Reservation {
    std::uint64_t nodeId = 0;
    std::uint64_t startSeq = 0; // "seq" of the unit-start record; the unit record names it as "start_seq"
    int attempt = 1;            // 2 and up when an ID given back is handed out again
};

// What a ledger's records say of a NODE ID found on a module before anything is written to it.
struct IdStanding {
    enum class Kind {
        Unknown,  // no record names it: the module may be written
        Recorded, // a unit record or a cut-short line names it: the module is not written again
        Open,     // a unit-start names it and no unit record followed: the module is read back and that
                  // unit recorded under it
    };
    Kind kind = Kind::Unknown;
    bool passed = false;        // a unit record with result "ok" names it
    std::uint64_t startSeq = 0; // Open: the "seq" of the (latest) unit-start that has no result
    int attempt = 1;            // Open: that unit-start's attempt
    // Recorded by a pool shared with other stations: the station it was handed out to and its state
    // there (reserved, passed, failed, leased, released, burned). Empty when the own records answered.
    QString station;
    QString poolState;
};

// What a look-up asked for with Ledger::requestLookUp came to.
struct LookUpAnswer {
    enum class Kind {
        Answered,        // standing says what the records hold
        LogFailed,       // the records cannot be read (error says why); the batch stops
        PoolUnreachable, // the pool's server cannot be asked and there is no lease to go on with, or it
                         // refused the question (error says why); the batch stops
        PoolWait,        // the pool's server cannot be asked now: the module waits and asks again later
    };
    Kind kind = Kind::Answered;
    IdStanding standing;
    QString error;
};

// What a reservation asked for with Ledger::requestReservation came to.
struct ReservationAnswer {
    enum class Kind {
        Reserved,        // *reservation holds the ID; its write-ahead record is stored
        UsedUp,          // the range is used up
        LogFailed,       // the record could not be stored (error says why); the batch stops
        PoolUnreachable, // the pool's server is gone and there is no lease to go on with; the batch stops
        PoolWait,        // the pool's server is gone and the lease is used up: ask again later
    };
    Kind kind = Kind::UsedUp;
    std::optional<Reservation> reservation;
    QString error;
};

// What a production log's records say of each NODE ID they name, kept up to date record by record: the
// one reading that every ledger gives of its own log.
class LogIdIndex {
public:
    // Takes one record (read, or appended) into the index.
    void note(const QJsonObject& record);
    // An ID named by a line cut short: it counts as recorded.
    void noteTorn(std::uint64_t nodeId);
    // Every record of a log as read, and the IDs its cut-short lines name.
    void noteAll(const LogContents& contents);
    // Unknown, Recorded (a unit record or a cut-short line names it) or Open (a unit-start without result).
    IdStanding standing(std::uint64_t nodeId) const;
    void clear();

private:
    struct IdNotes {
        bool recorded = false; // a unit record, or a cut-short line, names it
        bool passed = false;
        std::map<std::uint64_t, int> openStarts; // seq of each unit-start without a result → its attempt
    };
    std::map<std::uint64_t, IdNotes> ids_; // every NODE ID the log names, of any range
    std::map<std::uint64_t, std::uint64_t> openSeqs_; // seq of a unit-start without a result → its ID
};

// Where a batch keeps its records and gets its NODE IDs. The production log does both in one file; a
// database shared by several stations can take its place with the same records.
class Ledger {
public:
    virtual ~Ledger() = default;

    // Asks for the next NODE ID as reserve() does; done runs exactly once, with the answer, either before
    // this returns (a file answers at once, and that is what this default does) or later on the event
    // loop (a database). The batch engine asks this way, so it takes either ledger without knowing which.
    using ReservationDone = std::function<void(const ReservationAnswer&)>;
    virtual void requestReservation(UnitStartFacts unitStart, ReservationDone done);

    // Appends one record. True only once it is durably stored, with *stored (when given) the record as
    // stored: with its "seq" and "prev", as the log line has it. False with why in *error.
    virtual bool append(const QJsonObject& record, QString* error, QJsonObject* stored = nullptr) = 0;

    // Takes the next free NODE ID and stores the unit-start record of unitStart (completed with the ID and
    // its attempt) before handing it out, so an ID is never on a line without a record that names it.
    // Nothing with an empty *error when the range is used up; nothing with why in *error when the record
    // could not be stored (the ID is then never handed out again).
    virtual std::optional<Reservation> reserve(UnitStartFacts unitStart, QString* error) = 0;

    // Gives back an ID reserved here that is known not to be held by any module.
    virtual void release(std::uint64_t nodeId) = 0;

    // Every ID within the range that was reserved, in this run or before it, smallest first.
    virtual std::vector<std::uint64_t> reserved() const = 0;

    virtual bool usedUp() const = 0;

    // What the ledger's log held when it was opened.
    virtual const LogContents& contents() const = 0;
    virtual const LogHistory& history() const = 0;
    // The range of NODE IDs it hands out, both ends included, and where this run began in it.
    virtual std::uint64_t first() const = 0;
    virtual std::uint64_t last() const = 0;
    virtual std::uint64_t startedFrom() const { return first(); }
    // What the batch-start record says of where the IDs come from beyond the range (a pool's server,
    // range and lease); nothing for a file.
    virtual QJsonObject origin() const { return {}; }

    // What the records say of nodeId: every record, of any range, of this run, of runs before it and of
    // every other writer of the same ledger up to now. Nothing, with why in *error, when the ledger cannot
    // be read. By default an ID reserved() holds counts as Recorded; a ledger that knows its unit records
    // answers more closely.
    virtual std::optional<IdStanding> lookUp(std::uint64_t nodeId, QString* error);

    // Asks what the records say of nodeId as lookUp() does; done runs exactly once, either before this
    // returns (what this default does, from lookUp()) or later on the event loop (a database shared with
    // other stations). The batch engine asks this way before it writes a module.
    using LookUpDone = std::function<void(const LookUpAnswer&)>;
    virtual void requestLookUp(std::uint64_t nodeId, LookUpDone done);
};

// The ledger on one production log file.
class FileLedger final : public Ledger {
public:
    enum class Opening {
        Ok,
        Duplicate, // the log already holds an ID of the range and neither resume nor duplicates were allowed
        LogFailed, // the log cannot be read or opened for appending
    };

    struct Options {
        std::uint64_t first = 1;
        std::uint64_t last = 1;
        bool resume = false;         // continue after the highest ID the log holds within the range
        bool allowDuplicate = false; // start at first even when the log already holds IDs of the range
    };

    // Reads the log (a missing one is created), checks the range against it and opens it for appending.
    // On Duplicate or LogFailed *error says why.
    Opening open(const QString& path, const Options& options, QString* error);

    // What the log said when it was opened.
    const LogHistory& history() const override { return history_; }
    const LogContents& contents() const override { return contents_; }
    std::uint64_t first() const override { return first_; }
    std::uint64_t last() const override { return last_; }
    std::uint64_t startedFrom() const override { return startedFrom_; }

    bool append(const QJsonObject& record, QString* error, QJsonObject* stored = nullptr) override;
    std::optional<Reservation> reserve(UnitStartFacts unitStart, QString* error) override;
    void release(std::uint64_t nodeId) override;
    std::vector<std::uint64_t> reserved() const override;
    bool usedUp() const override { return allocator_ && allocator_->usedUp(); }
    // Reads what other writers appended, under the log's lock, before it answers.
    std::optional<IdStanding> lookUp(std::uint64_t nodeId, QString* error) override;

private:
    // Takes in what other writers appended to the log: their IDs are never handed out here.
    void catchUp(const LogContents& appended);

    LogWriter writer_;
    LogContents contents_;
    LogHistory history_;
    std::optional<NodeIdAllocator> allocator_;
    std::uint64_t first_ = 1;
    std::uint64_t last_ = 1;
    std::uint64_t startedFrom_ = 1;
    std::map<std::uint64_t, int> attempts_; // reserved in this run
    std::set<std::uint64_t> othersIds_;     // within the range, appended by other writers since the open
    qint64 seen_ = 0;                       // how much of the log this ledger has read
    LogIdIndex index_;
};

} // namespace quorvix::production
