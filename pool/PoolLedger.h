#pragma once

#include "pool/PgConnection.h"
#include "pool/PoolAdmin.h"
#include "production/Ledger.h"

#include <QJsonArray>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <deque>
#include <optional>

// The ledger of a station that takes its NODE IDs from a pool on PostgreSQL shared with other stations.
// The station's own production log stays its record: every record goes to it first, and is then uploaded
// to the pool in order, idempotently (a record is stored once under its station, batch and sequence
// number). A reservation is committed on the server (synchronous commit) and then recorded in the log
// before the ID is handed out, so neither the pool nor the module ever knows an ID the log does not.
//
// With a lease of N, the station keeps a block of up to N IDs of its own (recorded in its log as a
// "lease" record) and tops it up while the server answers; when the server goes away, units go on with
// the lease and, once it is used up, wait (PoolWait) until the server is back. Without a lease a lost
// server ends the batch before its next module (PoolUnreachable).
//
// Everything after open() runs on the event loop through PgConnection; nothing waits for the server there.
namespace quorvix::pool {

class PoolLedger final : public QObject, public Ledger {
    Q_OBJECT
public:
    struct Options {
        QByteArray conninfo;
        QString range;        // empty: the pool's only range
        QString station;      // data: any text
        QString operatorName; // data: any text
        QString batchId;
        int lease = 0;                           // 0: every ID straight from the server
        std::chrono::milliseconds timeout{5000}; // a connect or a statement; then the server counts as gone
        std::chrono::milliseconds retry{1000};   // how often a gone server is tried again
    };

    explicit PoolLedger(QObject* parent = nullptr);
    ~PoolLedger() override;

    // Opens the log (creating it), connects, checks the pool and its range, uploads what the log holds
    // beyond what the pool has seen of it, and takes the first lease. Waits in a local event loop: call it
    // before the batch's loop serves any port. On a fault of the log, *logError says why and the fault is
    // None; otherwise the fault says what the pool did.
    PoolFault open(const QString& logPath, const Options& options, QString* logError);

    const PoolRange& range() const { return range_; }
    const LogContents& contents() const override { return contents_; }
    const LogHistory& history() const override { return history_; }
    std::uint64_t first() const override { return range_.first; }
    std::uint64_t last() const override { return range_.last; }
    QJsonObject origin() const override;

    bool append(const QJsonObject& record, QString* error, QJsonObject* stored = nullptr) override;
    // From the lease only (an ID from the server comes through requestReservation).
    std::optional<Reservation> reserve(UnitStartFacts unitStart, QString* error) override;
    void requestReservation(UnitStartFacts unitStart, ReservationDone done) override;
    // The unit record already says the ID is free again; its upload gives it back to the pool.
    void release(std::uint64_t nodeId) override;
    std::vector<std::uint64_t> reserved() const override;
    // From the station's own log as it was opened and the IDs handed out since: any ID they name counts
    // as recorded, so a module that holds one is never written again.
    std::optional<IdStanding> lookUp(std::uint64_t nodeId, QString* error) override;
    // lookUp() first; an ID it does not know that lies in one of the pool's ranges is asked of the server,
    // which knows every ID it handed out to any station (any state there counts as recorded). While the
    // server cannot be asked, such a module waits (PoolWait) with a lease and ends the batch without one
    // (PoolUnreachable); it is never written unchecked.
    void requestLookUp(std::uint64_t nodeId, LookUpDone done) override;
    // Once a module asked for an ID and the range had none left (with or without a lease): the batch
    // then ends as id-exhausted, as it does without a pool.
    bool usedUp() const override { return exhaustedAsked_; }

    bool reachable() const { return online_; }
    // Why the server cannot be used now; empty while it answers.
    QString unreachableWhy() const { return online_ ? QString() : offlineWhy_; }

    // The NODE IDs of the range never handed out yet, as last read from the server (at the open, then at
    // each readIdsLeft()); IDs given back to the pool and waiting to be handed out again are not counted.
    std::uint64_t idsLeft() const { return idsLeft_; }
    // Asks the server again, once the connection has nothing of the batch's on its way (never in front of
    // a reservation); idsLeftChanged() follows when the answer differs. Nothing while the server is gone.
    void readIdsLeft();

    // Tells the pool this station is alive: its ports and their states, the batch's units passed and
    // failed, the lease left. Sent only while the connection is idle, so it never waits in front of a
    // reservation; a report that cannot go now waits for the connection to be idle (a newer one takes its
    // place), so that a station shows online from its start, not a report's interval later. No unit
    // record: nothing in the log.
    void report(const QJsonArray& ports, int passed, int failed);
    std::size_t leaseLeft() const { return lease_.size(); }
    // What the open has to tell the operator that is no fault (a lease cut to the pool's share).
    const QStringList& notes() const { return notes_; }
    std::size_t uploadsPending() const { return uploads_.size(); }

    // At the batch's end: uploads what is left and gives the unused lease back, waiting up to timeout in a
    // local event loop. False with why in *error when the server did not take it all; the records stay in
    // the log and go up at the station's next start, the lease stays burned until `pool release`.
    bool close(std::chrono::milliseconds timeout, QString* error);

signals:
    void reachabilityChanged(bool reachable, const QString& why);
    void idsLeftChanged(std::uint64_t left);

private:
    struct Upload {
        std::uint64_t seq = 0;
        QString hash;
        QJsonObject record;
    };
    struct Waiter {
        UnitStartFacts unitStart;
        ReservationDone done;
    };

    // The steps of open(), in order. The station's own log read, indexed and opened for appending; false
    // with why in *logError.
    bool openLog(QString* logError);
    // Connected, with commits that wait for the disk.
    PoolFault connectFirst(PgSession& session, const QString& where);
    // The pool's ranges read (refused for another version of the pool) and the batch's one chosen.
    PoolFault readRanges(PgSession& session, const QString& where);
    PoolFault chooseRange(const QString& where);
    // Whether this login may act as the station: the right to reserve, and the pool's mapping.
    PoolFault checkStation(PgSession& session, const QString& where);
    // The lease cut to the most the pool lends one station (with a note saying so).
    PoolFault capLease(PgSession& session);
    // What the log holds beyond what the pool has seen of it, uploaded; waits until it is taken.
    PoolFault uploadUnseen(PgSession& session, const QString& where);
    void connectNow();
    void connected();
    void lost(PgFailure failure, const QString& why);
    void pumpUploads();
    void sendReport();
    void topUpLease();
    void serveWaiters();
    // The write-ahead record for id, then the reservation.
    ReservationAnswer recordStart(UnitStartFacts unitStart, std::uint64_t id, int attempt);
    bool appendLocal(const QJsonObject& record, QString* error, QJsonObject* written = nullptr);

    Options options_;
    PoolRange range_;
    std::vector<PoolRange> ranges_; // every range of the pool, as read at the open
    PgConnection connection_;
    QTimer retry_;
    bool started_ = false; // open() is done: a lost server is tried again from now on
    bool online_ = false;
    QString offlineWhy_;
    QString leaseError_; // the pool refused a lease, or its record could not be stored
    bool logFailed_ = false;
    bool usedUp_ = false;

    LogWriter writer_;
    QString logPath_;
    QString logId_; // the SHA-256 of the log's first record line
    LogContents contents_;
    LogHistory history_;

    std::deque<Upload> uploads_;
    bool uploading_ = false;
    std::size_t inFlight_ = 0;

    struct Leased {
        std::uint64_t id = 0;
        int attempt = 1;
    };
    std::deque<Leased> lease_;
    bool leasing_ = false;
    std::deque<Waiter> waiters_;
    std::map<std::uint64_t, int> handedOut_; // this run
    LogIdIndex index_;                       // the station's own log, as FileLedger reads its own
    bool exhaustedAsked_ = false;
    bool reporting_ = false;
    struct Report {
        QJsonArray ports;
        int passed = 0;
        int failed = 0;
    };
    std::optional<Report> pendingReport_; // the newest report not sent yet
    QTimer reportRetry_;                  // the pending report waiting for the connection to be idle
    std::uint64_t idsLeft_ = 0;
    bool readingLeft_ = false;
    QTimer leftRetry_;             // readIdsLeft() waiting for the connection to be idle
    bool leaseAfterStart_ = false; // the first lease is taken once the batch-start record is in the log
    QStringList notes_;
};

} // namespace quorvix::pool
