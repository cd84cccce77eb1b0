/*
 * Gives a station its NODE IDs from the pool's server while the local log stays the first record
 * of what happened. A record is appended to the log, then queued in uploads_, and goes to the
 * server in chunks as long as the connection stands. IDs come one by one from the server or, with
 * a lease, from lease_, which is refilled in the background; a unit's start is logged before its
 * ID is handed out. open() must succeed first, since it settles range, station and lease size and
 * sets started_, on which reconnecting depends. After that the work happens in callbacks on the
 * event loop, with online_, uploading_, leasing_ and reporting_ keeping a second request of the
 * same kind from starting too early. close() gives back the unused lease and waits for the
 * uploads.
 */
#include "pool/PoolLedger.h"

#include <algorithm>

#include "pool/PoolSchema.h"
#include "protocol/WriteInputs.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <utility>

namespace quorvix::pool {

namespace {

// The most records one upload call carries: 450 waiting records go up as 200, 200 and 50.
constexpr std::size_t kUploadChunk = 200;

// The log's identity in the pool, read again when another writer made its first record.
QString firstRecordHash(const QString& path) {
    QString error;
    const std::optional<LogContents> contents = readLog(path, &error);
    return contents ? logIdOf(*contents) : QString();
}

} // namespace

// Only wires things up; nothing connects before open(). The two 200 ms timers repeat a report or a
// count of IDs that found the connection busy.
PoolLedger::PoolLedger(QObject* parent) : QObject(parent) {
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &PoolLedger::connectNow);
    connect(&connection_, &PgConnection::connected, this, &PoolLedger::connected);
    connect(&connection_, &PgConnection::lost, this, &PoolLedger::lost);
    leftRetry_.setSingleShot(true);
    leftRetry_.setInterval(std::chrono::milliseconds(200));
    connect(&leftRetry_, &QTimer::timeout, this, &PoolLedger::readIdsLeft);
    reportRetry_.setSingleShot(true);
    reportRetry_.setInterval(std::chrono::milliseconds(200));
    connect(&reportRetry_, &QTimer::timeout, this, &PoolLedger::sendReport);
}

PoolLedger::~PoolLedger() {
    // Nothing may answer into a ledger that is gone.
    disconnect(&connection_, nullptr, this, nullptr);
    connection_.close();
}

// Two ways to fail: trouble with the log returns an empty fault and speaks through *logError,
// trouble with the pool returns a fault. A caller has to look at both. The log is opened first, so
// a log that cannot be used ends the call before the server is contacted.
PoolFault PoolLedger::open(const QString& logPath, const Options& options, QString* logError) {
    options_ = options;
    logPath_ = logPath;
    if (!openLog(logError))
        return {};

    // The steps of the open wait here, in a loop of their own, before any port runs.
    const QString where = redactedConninfo(options_.conninfo);
    // The session works on the ledger's own connection_, which goes on serving the callbacks once
    // the open is over.
    PgSession session(connection_);
    if (const PoolFault fault = connectFirst(session, where); !fault.ok())
        return fault;
    if (const PoolFault fault = readRanges(session, where); !fault.ok())
        return fault;
    // Only a login the pool maps to this station may act as it: refused here, before any port opens.
    if (const PoolFault refused = checkStation(session, where); !refused.ok())
        return refused;
    if (const PoolFault fault = capLease(session); !fault.ok())
        return fault;
    // Comes last because it already writes to the pool: range, station and lease size are settled
    // by then. A log that cannot be brought up to date on the server stops the open.
    if (const PoolFault fault = uploadUnseen(session, where); !fault.ok())
        return fault;

    // The lease comes once the batch-start record is in the log: a log opens with its batch-start, and
    // the lease record that hands its IDs to the station follows it.
    leaseAfterStart_ = options_.lease > 0;
    // From here on connected() and lost() act on their own, with retries and signals; before this
    // they leave the reaction to the steps above.
    started_ = true;
    return {};
}

bool PoolLedger::openLog(QString* logError) {
    std::optional<LogContents> contents = readLog(logPath_, logError, true);
    if (!contents)
        return false;
    contents_ = std::move(*contents);
    history_ = historyOf(contents_);
    // Emptied first, so that opening again does not mix in the IDs of an earlier log.
    index_.clear();
    index_.noteAll(contents_);
    if (!writer_.open(logPath_, logError))
        return false;
    // open() returns an empty fault for a log failure too, so text left here after success would
    // be taken for one.
    logError->clear();
    // appendLocal sets the id later if it is still empty here, as it does with the first record of
    // a new log.
    logId_ = logIdOf(contents_);
    return true;
}

PoolFault PoolLedger::connectFirst(PgSession& session, const QString& where) {
    QString error;
    PgFailure failure = PgFailure::None;
    if (!session.open(options_.conninfo, &failure, &error, options_.timeout)) {
        if (failure == PgFailure::BadConnectionString)
            return {failure, error};
        return {failure, QStringLiteral("cannot connect to the pool at %1: %2").arg(where, error)};
    }
    // With the setting off, a server crash could forget a reservation it had already confirmed,
    // and the ID could be handed out twice. The setting belongs to the session, which is why
    // connected() sends it again after each reconnect.
    const PgResult result = session.exec("SET synchronous_commit = on", {});
    if (!result.ok())
        return {result.failure, QStringLiteral("the pool at %1: %2").arg(where, result.error)};
    return {};
}

// Checks the version on each row, keeps the whole list of ranges and then picks the station's own.
// The list is needed later: requestLookUp uses it to tell whether an ID could come from this pool
// at all.
PoolFault PoolLedger::readRanges(PgSession& session, const QString& where) {
    const PgResult result = session.exec(
        "SELECT schema_version, range_name, first_id, last_id, next_id FROM quorvix.pool_info()", {});
    if (!result.ok()) {
        if (result.failure == PgFailure::NotAllowed)
            return {result.failure,
                    QStringLiteral("this role may not use the pool at %1 (%2)").arg(where, result.error)};
        if (result.failure == PgFailure::NoSchema)
            return {result.failure,
                    QStringLiteral("the database at %1 holds no NODE ID pool (%2)").arg(where, result.error)};
        return {result.failure, QStringLiteral("the pool at %1: %2").arg(where, result.error)};
    }
    std::vector<PoolRange> ranges;
    for (const auto& row : result.rows) {
        if (const QString problem = poolVersionProblem(where, row[0].toInt()); !problem.isEmpty())
            return {PgFailure::NoSchema, problem};
        ranges.push_back(PoolRange{row[1], row[2].toULongLong(), row[3].toULongLong(), row[4].toULongLong()});
    }
    ranges_ = ranges;
    const PoolFault chosen = chooseRange(where);
    // Range 1000..1099 with next 1010 leaves 1099 + 1 - 1010 = 90. The comparison comes first
    // because the numbers are unsigned: a next beyond last + 1 would wrap round to a huge count.
    if (chosen.ok())
        idsLeft_ = range_.next > range_.last ? 0 : range_.last + 1 - range_.next;
    return chosen;
}

PoolFault PoolLedger::chooseRange(const QString& where) {
    const auto chosen = std::find_if(ranges_.begin(), ranges_.end(),
                                     [&](const PoolRange& r) { return r.name == options_.range; });
    // Without a name the only range is taken. With several ranges the choice is left to the user,
    // since a guess could draw IDs from the wrong one.
    if (options_.range.isEmpty() && ranges_.size() == 1) {
        range_ = ranges_.front();
        return {};
    }
    if (chosen != ranges_.end()) {
        range_ = *chosen;
        return {};
    }
    // The fault lists the names the pool does have, so the user can pick one from the message.
    QStringList names;
    for (const PoolRange& r : ranges_)
        names << QLatin1Char('"') + r.name + QLatin1Char('"');
    return {PgFailure::Statement,
            options_.range.isEmpty()
                ? QStringLiteral("the pool at %1 has %2 ranges (%3): name one with --pool-name")
                      .arg(where)
                      .arg(ranges_.size())
                      .arg(names.join(QStringLiteral(", ")))
                : QStringLiteral("the pool at %1 has no range \"%2\" (it has %3)")
                      .arg(where, options_.range,
                           names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", ")))};
}

PoolFault PoolLedger::capLease(PgSession& session) {
    // A lease of 0 means each ID is reserved on the server when it is needed, so there is no limit
    // to ask for.
    if (options_.lease <= 0)
        return {};
    const PgResult result = session.exec("SELECT quorvix.lease_cap()", {});
    if (!result.ok())
        return {result.failure, QStringLiteral("reading the pool's largest lease: %1").arg(result.error)};
    const int cap = result.value(0, 0).toInt();
    // A wish for 150 with a cap of 100 becomes 100 and leaves a note. This has to precede the
    // first topUpLease, which asks for up to options_.lease IDs; origin() then reports the lowered
    // number as well. A cap of 0 or less changes nothing.
    if (cap > 0 && options_.lease > cap) {
        notes_ << QStringLiteral("the pool lends a station at most %1 NODE IDs at a time: the lease is %1, "
                                 "not %2")
                      .arg(cap)
                      .arg(options_.lease);
        options_.lease = cap;
    }
    return {};
}

// Fills the queue with the records above the pool's head and stays here until the queue has gone
// up or has stopped. It can return in three ways: everything uploaded, connection lost, or records
// refused.
PoolFault PoolLedger::uploadUnseen(PgSession& session, const QString& where) {
    // What the log holds beyond what the pool has seen of it goes up first (a replay stores nothing twice).
    if (!logId_.isEmpty()) {
        const PgResult result = session.exec("SELECT head_seq FROM quorvix.head($1, $2)",
                                             {options_.station.toUtf8(), logId_.toUtf8()});
        if (!result.ok())
            return {result.failure,
                    QStringLiteral("reading what the pool has of this log: %1").arg(result.error)};
        // No row means the pool has nothing of this log, so all of it is queued. With a head of 40
        // and a log ending at 45, records 41 to 45 go up.
        const std::uint64_t head = result.rows.empty() ? 0 : result.value(0, 0).toULongLong();
        for (const LogRecord& r : contents_.records)
            if (r.seq() > head)
                uploads_.push_back(Upload{r.seq(), r.hash, r.record});
    }
    // Set by hand because connected() does nothing before started_, and pumpUploads sends nothing
    // while this is false.
    online_ = true;
    pumpUploads();
    // The callback of one chunk starts the next before it returns, so uploading_ is seen as false
    // here only when the queue is empty, a chunk failed or the connection was lost. The nested
    // loop lets those answers arrive.
    while (uploading_) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!online_)
        return {PgFailure::Unreachable,
                QStringLiteral("the pool at %1 went away during the upload: %2").arg(where, offlineWhy_)};
    // Still online but with records left over: the server answered and refused a chunk.
    if (!uploads_.empty())
        return {PgFailure::Statement,
                QStringLiteral("the pool at %1 did not take this log's records: %2").arg(where, offlineWhy_)};
    return {};
}

// Asks in two stages: first whether the login may run the functions at all, which a missing role
// explains, then whether it may act as this particular station. session_user is the login that
// connected, also where the session's current role differs.
PoolFault PoolLedger::checkStation(PgSession& session, const QString& where) {
    PgResult result = session.exec(
        "SELECT has_function_privilege('quorvix.reserve(text, text, text, text, text)', 'EXECUTE'), "
        "       has_function_privilege('quorvix.assert_station(text)', 'EXECUTE'), session_user",
        {});
    if (!result.ok())
        return {result.failure, QStringLiteral("the pool at %1: %2").arg(where, result.error)};
    const QString login = result.value(0, 2);
    if (result.value(0, 0) != QLatin1String("t") || result.value(0, 1) != QLatin1String("t"))
        return {
            PgFailure::NotAllowed,
            QStringLiteral("the login %1 may not reserve NODE IDs from the pool at %2: it lacks the "
                           "role quorvix_station (the pool's owner grants it: GRANT quorvix_station TO %1)")
                .arg(login, where),
            true};
    // The function speaks through its error: a statement that succeeds is the permission, and its
    // value is not read.
    result = session.exec("SELECT quorvix.assert_station($1)", {options_.station.toUtf8()});
    if (!result.ok())
        return {result.failure,
                QStringLiteral("the pool at %1 refuses the station: %2").arg(where, result.error),
                result.failure == PgFailure::NotAllowed};
    return {};
}

// The log comes first. When the append fails, the index and the upload queue are left untouched,
// so the server is not told of a record the log does not hold. Once it is written, the record
// counts as stored whether or not the server can be reached.
bool PoolLedger::appendLocal(const QJsonObject& record, QString* error, QJsonObject* written) {
    QJsonObject stored;
    if (!writer_.append(record, error, &stored))
        return false;
    index_.note(stored);
    const std::uint64_t seq = static_cast<std::uint64_t>(stored.value(QStringLiteral("seq")).toInteger());
    // Computed from the record as stored, with the fields the writer added, and not from the one
    // passed in. Records read back from the log are queued with their own hash, and the pool
    // compares by that value.
    const QString hash = lineHash(QJsonDocument(stored).toJson(QJsonDocument::Compact));
    // A log is known by the hash of its first record. If this record has sequence number 1, that
    // is its own hash; with a higher number another writer made the first one, and the file has to
    // be read for it.
    if (logId_.isEmpty())
        logId_ = seq == 1 ? hash : firstRecordHash(logPath_);
    uploads_.push_back(Upload{seq, hash, stored});
    // The queue already has its copy, so the record can be moved out here.
    if (written)
        *written = std::move(stored);
    pumpUploads();
    return true;
}

bool PoolLedger::append(const QJsonObject& record, QString* error, QJsonObject* stored) {
    if (!appendLocal(record, error, stored))
        return false;
    // A lease asked for earlier would put its lease record ahead of the batch-start. The flag is
    // cleared before the call because topUpLease returns at once while it is set.
    if (leaseAfterStart_ &&
        record.value(QStringLiteral("type")).toString() == QLatin1String(kRecordBatchStart)) {
        leaseAfterStart_ = false;
        topUpLease();
    }
    return true;
}

// Sends the front of the queue, one chunk at a time, and calls itself from the answer until the
// queue is empty. It may be called at any moment: offline, during an upload, with an empty queue
// or without a log id it does nothing.
void PoolLedger::pumpUploads() {
    if (!online_ || uploading_ || uploads_.empty() || logId_.isEmpty())
        return;
    QJsonArray items;
    // Remembers how many entries at the front are on their way. Records that come in meanwhile are
    // added at the back, so the same number can be removed from the front when the answer arrives.
    inFlight_ = std::min(uploads_.size(), kUploadChunk);
    for (std::size_t i = 0; i < inFlight_; ++i)
        items.append(QJsonObject{{QStringLiteral("seq"), static_cast<qint64>(uploads_[i].seq)},
                                 {QStringLiteral("hash"), uploads_[i].hash},
                                 {QStringLiteral("record"), uploads_[i].record}});
    uploading_ = true;
    connection_.exec(
        "SELECT stored, head_seq FROM quorvix.upload($1, $2, $3::jsonb)",
        {options_.station.toUtf8(), logId_.toUtf8(), QJsonDocument(items).toJson(QJsonDocument::Compact)},
        [this](const PgResult& result) {
            uploading_ = false;
            // Nothing is removed on failure, so the next call sends the same chunk again.
            if (!result.ok()) {
                // Kept for the next try: after a reconnect, or at the station's next start.
                offlineWhy_ = result.error;
                return;
            }
            uploads_.erase(uploads_.begin(), uploads_.begin() + static_cast<std::ptrdiff_t>(inFlight_));
            inFlight_ = 0;
            pumpUploads();
        });
}

// The last step for each ID, leased or freshly reserved: the unit's start goes into the log before
// the caller learns the ID. Without that record a module could carry an ID of which the station's
// log knows nothing.
ReservationAnswer PoolLedger::recordStart(UnitStartFacts unitStart, std::uint64_t id, int attempt) {
    ReservationAnswer answer;
    unitStart.nodeId = id;
    unitStart.attempt = attempt;
    unitStart.poolRange = range_.name;
    QJsonObject written;
    if (!appendLocal(unitStartRecord(unitStart), &answer.error, &written)) {
        // The pool keeps the ID as reserved for this station: it is never handed out again.
        answer.kind = ReservationAnswer::Kind::LogFailed;
        return answer;
    }
    answer.kind = ReservationAnswer::Kind::Reserved;
    answer.reservation = Reservation{
        id, static_cast<std::uint64_t>(written.value(QStringLiteral("seq")).toInteger()), attempt};
    // Lets lookUp recognise the ID even where the index does not know it, and is what reserved()
    // lists.
    handedOut_[id] = attempt;
    return answer;
}

// Answers at once from the lease and never waits for the server. An empty result has two meanings:
// with an error text the lease is empty for now or the log could not be written, without a text
// the range is used up.
std::optional<Reservation> PoolLedger::reserve(UnitStartFacts unitStart, QString* error) {
    error->clear();
    if (lease_.empty()) {
        if (!usedUp_)
            *error = QStringLiteral("no NODE ID of the lease is left; the next comes from the pool's server");
        return std::nullopt;
    }
    const Leased next = lease_.front();
    // Removed before it is logged, so an ID whose record could not be written is not offered to
    // the next unit.
    lease_.pop_front();
    const ReservationAnswer answer = recordStart(std::move(unitStart), next.id, next.attempt);
    *error = answer.error;
    topUpLease();
    return answer.reservation;
}

// With a lease the answer comes at once from lease_, or the request joins waiters_ until IDs
// arrive. Without one, each request asks the server. done may be called before this method
// returns, so the caller must be ready for that.
void PoolLedger::requestReservation(UnitStartFacts unitStart, ReservationDone done) {
    if (options_.lease > 0) {
        if (!lease_.empty()) {
            const Leased next = lease_.front();
            lease_.pop_front();
            const ReservationAnswer answer = recordStart(std::move(unitStart), next.id, next.attempt);
            topUpLease();
            done(answer);
            return;
        }
        waiters_.push_back(Waiter{std::move(unitStart), std::move(done)});
        serveWaiters();
        return;
    }
    // Remembered from an earlier answer, which saves asking the server again for a range that had
    // nothing left.
    if (usedUp_) {
        exhaustedAsked_ = true;
        done(ReservationAnswer{ReservationAnswer::Kind::UsedUp, std::nullopt, {}});
        return;
    }
    if (!online_) {
        done(ReservationAnswer{ReservationAnswer::Kind::PoolUnreachable, std::nullopt,
                               QStringLiteral("the pool's server cannot be reached (%1)").arg(offlineWhy_)});
        return;
    }
    const QByteArray port = unitStart.port.name.toUtf8();
    connection_.exec(
        "SELECT reserved_id, reserved_attempt FROM quorvix.reserve($1, $2, $3, $4, $5)",
        {range_.name.toUtf8(), options_.station.toUtf8(), port, options_.operatorName.toUtf8(),
         options_.batchId.toUtf8()},
        [this, unitStart, done = std::move(done)](const PgResult& result) {
            if (!result.ok()) {
                // A reservation whose answer was lost may have been committed: that ID stays
                // reserved for this station and is never handed out.
                done(ReservationAnswer{
                    ReservationAnswer::Kind::PoolUnreachable, std::nullopt,
                    QStringLiteral("the pool's server cannot be reached (%1)").arg(result.error)});
                return;
            }
            // Success without a row is the server's way of saying that the range has no ID left.
            if (result.rows.empty()) {
                usedUp_ = true;
                exhaustedAsked_ = true;
                done(ReservationAnswer{ReservationAnswer::Kind::UsedUp, std::nullopt, {}});
                return;
            }
            // The server has reserved the ID by now; recordStart logs it and only then does done
            // see it.
            done(recordStart(unitStart, result.value(0, 0).toULongLong(), result.value(0, 1).toInt()));
        });
}

// Asks for more IDs once the lease is half used, so that stations seldom have to wait for the
// server. Only one request is under way at a time, and none starts before the batch-start is
// logged.
void PoolLedger::topUpLease() {
    if (options_.lease <= 0 || leaseAfterStart_ || !online_ || leasing_ || usedUp_)
        return;
    const std::size_t want = static_cast<std::size_t>(options_.lease);
    // With a lease of 10, six IDs in hand are enough; at five it asks for 10 - 5 = 5 more. With a
    // lease of 1 the half is 0, so it asks when the lease is empty. Waiting units override the
    // limit.
    if (lease_.size() > want / 2 && waiters_.empty())
        return;
    leasing_ = true;
    leaseError_.clear();
    connection_.exec(
        "SELECT leased_id, leased_attempt FROM quorvix.lease($1, $2, $3, $4, $5) ORDER BY 1",
        {range_.name.toUtf8(), options_.station.toUtf8(), options_.operatorName.toUtf8(),
         options_.batchId.toUtf8(), QByteArray::number(static_cast<qulonglong>(want - lease_.size()))},
        [this](const PgResult& result) {
            leasing_ = false;
            if (!result.ok()) {
                // A lost connection leaves leaseError_ empty, so waiters are told to wait. A
                // refusal by the server is kept as text and ends their wait.
                if (result.failure != PgFailure::Unreachable)
                    leaseError_ = QStringLiteral("the pool refused a lease: %1").arg(result.error);
                serveWaiters();
                return;
            }
            if (result.rows.empty()) {
                usedUp_ = true;
                serveWaiters();
                return;
            }
            std::vector<std::uint64_t> ids;
            std::vector<Leased> got;
            for (const auto& row : result.rows) {
                got.push_back(Leased{row[0].toULongLong(), row[1].toInt()});
                ids.push_back(got.back().id);
            }
            // The lease record goes into the log before an ID enters lease_, so a unit cannot
            // start with an ID whose lease the log does not show.
            QString error;
            if (!appendLocal(leaseRecord(options_.batchId, options_.station, range_.name, ids), &error)) {
                // Leased but not recorded: they stay the station's, unused, until `pool release`.
                leaseError_ = error;
                logFailed_ = true;
            } else {
                lease_.insert(lease_.end(), got.begin(), got.end());
            }
            serveWaiters();
        });
}

// Answers waiting units in the order they asked: with an ID as long as there are some, otherwise
// with the reason why none will come. If there is no such reason, the queue stays and a new lease
// is requested, whose answer leads back here.
void PoolLedger::serveWaiters() {
    while (!waiters_.empty()) {
        Waiter waiter = std::move(waiters_.front());
        if (!lease_.empty()) {
            // Taken off the queue before done runs, because done may call the ledger again and
            // must find the queue in order.
            waiters_.pop_front();
            const Leased next = lease_.front();
            lease_.pop_front();
            waiter.done(recordStart(std::move(waiter.unitStart), next.id, next.attempt));
            continue;
        }
        ReservationAnswer answer;
        // The order of the tests sets which reason wins: a used-up range before a log failure,
        // that before a refusal by the pool, and the missing connection last.
        if (usedUp_) {
            exhaustedAsked_ = true;
            answer.kind = ReservationAnswer::Kind::UsedUp;
        } else if (logFailed_) {
            answer.kind = ReservationAnswer::Kind::LogFailed;
            answer.error = leaseError_;
        } else if (!leaseError_.isEmpty()) {
            answer.kind = ReservationAnswer::Kind::PoolUnreachable;
            answer.error = leaseError_;
        } else if (!online_) {
            // PoolWait is an answer too: the request leaves the queue here, and the unit gets an
            // ID only by asking again.
            answer.kind = ReservationAnswer::Kind::PoolWait;
            answer.error = QStringLiteral("the pool's server cannot be reached and the lease is used up (%1)")
                               .arg(offlineWhy_);
        } else {
            // Puts the waiter back in its old place, since it was moved out at the top of the
            // loop.
            waiters_.front() = std::move(waiter);
            topUpLease();
            return;
        }
        waiters_.pop_front();
        waiter.done(answer);
    }
    topUpLease();
}

// A single ID is not given back: once handed out it stays in handedOut_ and in the log. Only the
// unused rest of a lease is returned, by close().
void PoolLedger::release(std::uint64_t) {}

// Looks only at this station's own knowledge, the log's index first and then the IDs handed out
// since the start. Unknown therefore means unknown here; requestLookUp asks the server about the
// rest.
std::optional<IdStanding> PoolLedger::lookUp(std::uint64_t nodeId, QString* error) {
    error->clear();
    IdStanding standing = index_.standing(nodeId);
    if (standing.kind == IdStanding::Kind::Unknown && handedOut_.contains(nodeId))
        standing.kind = IdStanding::Kind::Recorded;
    return standing;
}

// Goes from the cheapest source to the dearest: the local log, the bounds of the pool's ranges,
// then the server. done is called directly when one of the first two settles it.
void PoolLedger::requestLookUp(std::uint64_t nodeId, LookUpDone done) {
    LookUpAnswer answer;
    const std::optional<IdStanding> local = lookUp(nodeId, &answer.error);
    if (!local) {
        answer.kind = LookUpAnswer::Kind::LogFailed;
        done(answer);
        return;
    }
    answer.standing = *local;
    // Another station's modules can only hold IDs of the pool's ranges: a new module's own NODE ID, outside
    // them, needs no question to the server.
    const bool pooled = std::any_of(ranges_.begin(), ranges_.end(), [nodeId](const PoolRange& r) {
        return nodeId >= r.first && nodeId <= r.last;
    });
    // With one range of 1000..1099, ID 500 is answered as Unknown without a question, and so is an
    // ID the local log already knows, with its standing. Only an unknown ID within some range goes
    // on.
    if (answer.standing.kind != IdStanding::Kind::Unknown || !pooled) {
        done(answer);
        return;
    }
    // Without the server's word the module is not written: with a lease it waits for the server, without
    // one the batch ends as it would at its next reservation.
    const LookUpAnswer::Kind away =
        options_.lease > 0 ? LookUpAnswer::Kind::PoolWait : LookUpAnswer::Kind::PoolUnreachable;
    const QString id = protocol::nodeIdText(nodeId);
    // Being offline is no reason to answer Unknown: another station may have given this ID to the
    // module.
    if (!online_) {
        answer.kind = away;
        answer.error = QStringLiteral("the pool's server cannot be reached to tell whether another station "
                                      "gave NODE ID %1 (%2)")
                           .arg(id, offlineWhy_);
        done(answer);
        return;
    }
    // The callback takes copies of what it needs and does not touch the ledger.
    connection_.exec("SELECT unit_state, unit_station FROM quorvix.standing($1)",
                     {QByteArray::number(static_cast<qulonglong>(nodeId))},
                     [away, id, done = std::move(done)](const PgResult& result) {
                         LookUpAnswer asked;
                         if (!result.ok()) {
                             // A lost connection can pass, so it gets the answer chosen above. A
                             // refusal by the server does not go away by waiting, and it is
                             // reported as PoolUnreachable even with a lease.
                             asked.kind = result.failure == PgFailure::Unreachable
                                              ? away
                                              : LookUpAnswer::Kind::PoolUnreachable;
                             asked.error =
                                 result.failure == PgFailure::Unreachable
                                     ? QStringLiteral("the pool's server cannot be reached to tell "
                                                      "whether another station gave NODE ID %1 (%2)")
                                           .arg(id, result.error)
                                     : QStringLiteral("the pool refused to tell whether another "
                                                      "station gave NODE ID %1 (%2): run quorvix-cli "
                                                      "pool init URL --range LO-HI as its owner to "
                                                      "set up its functions and rights again")
                                           .arg(id, result.error);
                             done(asked);
                             return;
                         }
                         // Released: the pool holds it for no module and may hand it out again. The
                         // module is written a NODE ID of its own, so that it no longer holds one another
                         // module may get; every other state keeps the module as it is.
                         if (!result.rows.empty() && result.value(0, 0) != QLatin1String("released")) {
                             asked.standing.kind = IdStanding::Kind::Recorded;
                             asked.standing.poolState = result.value(0, 0);
                             asked.standing.station = result.value(0, 1);
                             asked.standing.passed = asked.standing.poolState == QLatin1String("passed");
                         }
                         done(asked);
                     });
}

// Covers the IDs handed out through this object; those that only stand in the log from earlier
// runs are not in the list.
std::vector<std::uint64_t> PoolLedger::reserved() const {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, attempt] : handedOut_)
        ids.push_back(id);
    return ids;
}

// Called by the retry timer. An open that cannot even start sets the timer again here; one that
// starts and then fails comes back through lost(), which does the same.
void PoolLedger::connectNow() {
    QString error;
    if (!connection_.open(options_.conninfo, &error))
        retry_.start(options_.retry);
}

void PoolLedger::connected() {
    // During open() the session's own steps follow the connection, and this method must not mix
    // its statements with them.
    if (!started_)
        return;
    connection_.exec("SET synchronous_commit = on", {}, [](const PgResult&) {});
    // What the pool has of the log decides what goes up again: an upload the server took just before it
    // went away may have been lost with it.
    connection_.exec("SELECT head_seq FROM quorvix.head($1, $2)",
                     {options_.station.toUtf8(), logId_.toUtf8()}, [this](const PgResult& result) {
                         // online_ stays false here, so uploads, leases and reports remain stopped
                         // on this connection.
                         if (!result.ok())
                             return;
                         const std::uint64_t head =
                             result.rows.empty() ? 0 : result.value(0, 0).toULongLong();
                         QString error;
                         // The queue is rebuilt from the log and replaces the old one, so no
                         // record is in it twice. If the log cannot be read, the old queue is
                         // kept.
                         if (const std::optional<LogContents> contents = readLog(logPath_, &error)) {
                             uploads_.clear();
                             for (const LogRecord& r : contents->records)
                                 if (r.seq() > head)
                                     uploads_.push_back(Upload{r.seq(), r.hash, r.record});
                         }
                         // Only now, with the queue matching the server's head, may statements go
                         // out. Until this answer, requests are treated as if there were no
                         // connection.
                         online_ = true;
                         offlineWhy_.clear();
                         emit reachabilityChanged(true, {});
                         pumpUploads();
                         topUpLease();
                         serveWaiters();
                         sendReport();
                     });
}

// Clears the marks of running uploads and leases, because those answers will not come as hoped and
// the marks would block new requests after a reconnect.
void PoolLedger::lost(PgFailure, const QString& why) {
    const bool was = online_;
    online_ = false;
    offlineWhy_ = why;
    uploading_ = false;
    leasing_ = false;
    if (!started_)
        return;
    // Signalled on the change only: failed retries while offline come through here as well and
    // stay silent.
    if (was)
        emit reachabilityChanged(false, why);
    // With online_ false, units waiting for a lease are now told PoolWait instead of being left
    // without an answer.
    serveWaiters();
    retry_.start(options_.retry);
}

// Only the newest state matters, so a report not yet sent is replaced: three calls while the
// connection is busy lead to one statement with the last numbers.
void PoolLedger::report(const QJsonArray& ports, int passed, int failed) {
    pendingReport_ = Report{ports, passed, failed};
    sendReport();
}

void PoolLedger::sendReport() {
    if (!pendingReport_ || !online_ || reporting_)
        return;
    // Reports give way to reservations and uploads. The timer looks again after 200 ms instead of
    // queueing the statement behind them.
    if (!connection_.isIdle()) {
        if (!reportRetry_.isActive())
            reportRetry_.start();
        return;
    }
    reporting_ = true;
    // The slot is emptied before sending, so a report made meanwhile is kept and goes out from the
    // callback. The result is not looked at, and a report that fails is not repeated.
    const Report sent = *std::exchange(pendingReport_, std::nullopt);
    connection_.exec("SELECT quorvix.report($1, $2, $3::jsonb, $4, $5, $6)",
                     {options_.station.toUtf8(), options_.batchId.toUtf8(),
                      QJsonDocument(sent.ports).toJson(QJsonDocument::Compact),
                      QByteArray::number(sent.passed), QByteArray::number(sent.failed),
                      QByteArray::number(static_cast<qulonglong>(lease_.size()))},
                     [this](const PgResult&) {
                         reporting_ = false;
                         sendReport();
                     });
}

// Refreshes the count shown to the user. It is skipped while offline, while an earlier question is
// open, or until the connection is idle.
void PoolLedger::readIdsLeft() {
    if (!online_ || readingLeft_)
        return;
    if (!connection_.isIdle()) {
        if (!leftRetry_.isActive())
            leftRetry_.start();
        return;
    }
    readingLeft_ = true;
    connection_.exec("SELECT last_id, next_id FROM quorvix.pool_info() WHERE range_name = $1",
                     {range_.name.toUtf8()}, [this](const PgResult& result) {
                         readingLeft_ = false;
                         // On failure the last known count stays and no signal is sent.
                         if (!result.ok() || result.rows.empty())
                             return;
                         const std::uint64_t last = result.value(0, 0).toULongLong();
                         const std::uint64_t next = result.value(0, 1).toULongLong();
                         // Counts as readRanges does: last 1099 and next 1100 give 0, next 1095
                         // gives 5.
                         const std::uint64_t left = next > last ? 0 : last + 1 - next;
                         if (left == idsLeft_)
                             return;
                         idsLeft_ = left;
                         emit idsLeftChanged(left);
                     });
}

// Uses the name of the range actually chosen and the lease after capLease, not what the user
// typed; the server appears in its redacted form.
QJsonObject PoolLedger::origin() const {
    return {
        {QStringLiteral("pool"), QJsonObject{{QStringLiteral("server"), redactedConninfo(options_.conninfo)},
                                             {QStringLiteral("range"), range_.name},
                                             {QStringLiteral("lease"), options_.lease}}}};
}

// Has two things to finish within the timeout: give back the unused lease and empty the upload
// queue. It runs its own event loop in between, so the ledger's other callbacks go on working.
// False comes with a text that names what is left over.
bool PoolLedger::close(std::chrono::milliseconds timeout, QString* error) {
    QElapsedTimer clock;
    clock.start();
    bool returned = lease_.empty();
    bool returning = false;
    for (;;) {
        // Waits for a running lease request first, since its IDs would join lease_ after the list
        // was made. A return that fails clears returning but not returned, so it is tried again in
        // a later pass.
        if (online_ && !returned && !returning && !leasing_) {
            std::vector<std::uint64_t> ids;
            QStringList list;
            for (const Leased& l : lease_)
                list << QString::number(l.id);
            returning = true;
            // The IDs travel as one PostgreSQL array literal: 1000 and 1001 become "{1000,1001}".
            connection_.exec("SELECT quorvix.return_lease($1, $2, $3::bigint[])",
                             {options_.station.toUtf8(), options_.batchId.toUtf8(),
                              ("{" + list.join(QLatin1Char(',')) + "}").toUtf8()},
                             [this, &returned, &returning](const PgResult& result) {
                                 returning = false;
                                 if (!result.ok())
                                     return;
                                 returned = true;
                                 std::vector<std::uint64_t> given;
                                 for (const Leased& l : lease_)
                                     given.push_back(l.id);
                                 // Emptied only after the server has confirmed. The return is then
                                 // logged, which queues one more record, so the loop has to wait
                                 // for that upload too.
                                 lease_.clear();
                                 QString ignored;
                                 appendLocal(leaseReturnRecord(options_.batchId, options_.station, given),
                                             &ignored);
                             });
        }
        if (returned && uploads_.empty() && !returning)
            return true;
        // Tested after the work, so even a timeout of 0 makes one pass and succeeds when there is
        // nothing to return or upload.
        if (clock.elapsed() >= timeout.count())
            break;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (returning) {
        // The answer would come into this frame's variables: drop the connection before leaving it.
        disconnect(&connection_, nullptr, this, nullptr);
        connection_.close();
    }
    QStringList left;
    if (!uploads_.empty())
        left << QStringLiteral(
                    "%1 record(s) of the log are not uploaded yet (they go up at the station's next "
                    "start with --pool)")
                    .arg(uploads_.size());
    if (!returned)
        left << QStringLiteral("%1 leased NODE ID(s) were not given back (they stay this station's until "
                               "`quorvix-cli pool release URL --station NAME`)")
                    .arg(lease_.size());
    *error = QStringLiteral("the pool's server did not answer (%1): %2")
                 .arg(offlineWhy_.isEmpty() ? QStringLiteral("no answer in time") : offlineWhy_,
                      left.join(QStringLiteral("; ")));
    return false;
}

} // namespace quorvix::pool
