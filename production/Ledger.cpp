/*
 * Hands out NODE IDs and records their use in a log that other processes may append to as well.
 * Ledger's request functions wrap the plain calls in callbacks, and FileLedger carries out those
 * calls on a file. Its open() reads the log into a snapshot and an index; from then on append,
 * reserve and lookUp go through appendComposed, which hands over what others wrote since seen_, so
 * that catchUp updates the index and the allocator before the call acts.
 */
#include "production/Ledger.h"

#include "protocol/WriteInputs.h"

#include <algorithm>
#include <set>

namespace quorvix::production {

// Knows only what reserved() lists, so an ID outside the range comes back Unknown and none comes
// back Open. The binary search needs the ascending order that reserved() promises.
std::optional<IdStanding> Ledger::lookUp(std::uint64_t nodeId, QString* error) {
    error->clear();
    const std::vector<std::uint64_t> ids = reserved();
    IdStanding standing;
    if (std::binary_search(ids.begin(), ids.end(), nodeId))
        standing.kind = IdStanding::Kind::Recorded;
    return standing;
}

void Ledger::requestLookUp(std::uint64_t nodeId, LookUpDone done) {
    LookUpAnswer answer;
    if (const std::optional<IdStanding> standing = lookUp(nodeId, &answer.error))
        answer.standing = *standing;
    else
        answer.kind = LookUpAnswer::Kind::LogFailed;
    done(answer);
}

void Ledger::requestReservation(UnitStartFacts unitStart, ReservationDone done) {
    ReservationAnswer answer;
    answer.reservation = reserve(std::move(unitStart), &answer.error);
    // reserve() returns nothing both for a used-up range and for a failure; only the error text
    // tells them apart, so an implementation must leave it empty in the first case.
    answer.kind = answer.reservation       ? ReservationAnswer::Kind::Reserved
                  : answer.error.isEmpty() ? ReservationAnswer::Kind::UsedUp
                                           : ReservationAnswer::Kind::LogFailed;
    done(answer);
}

FileLedger::Opening FileLedger::open(const QString& path, const Options& options, QString* error) {
    first_ = options.first;
    last_ = options.last;
    std::optional<LogContents> contents = readLog(path, error, true);
    if (!contents)
        return Opening::LogFailed;
    contents_ = std::move(*contents);
    // The first catch-up starts where this read ended, so what others append before the writer is
    // open is still picked up.
    seen_ = contents_.size;
    history_ = historyOf(contents_);
    index_.clear();
    index_.noteAll(contents_);

    const std::vector<std::uint64_t> held = idsInRange(history_, first_, last_);
    // resume wins when allowDuplicate is set too. If 4 is the highest ID held in 1 to 10, the run
    // starts from 5.
    if (options.resume) {
        startedFrom_ = resumeFrom(history_, first_, last_);
    } else {
        startedFrom_ = first_;
        if (!held.empty() && !options.allowDuplicate) {
            *error = QStringLiteral("the production log %1 already holds NODE ID %2 of the range %3 to %4 "
                                    "(%5 of the range in all): give --resume to continue after the highest, "
                                    "or --allow-duplicate to write these NODE IDs again")
                         .arg(path, protocol::nodeIdText(held.front()), protocol::nodeIdText(first_),
                              protocol::nodeIdText(last_))
                         .arg(held.size());
            return Opening::Duplicate;
        }
    }
    if (!writer_.open(path, error))
        return Opening::LogFailed;
    allocator_.emplace(first_, last_, startedFrom_);
    return Opening::Ok;
}

bool FileLedger::append(const QJsonObject& record, QString* error, QJsonObject* stored) {
    // Through the same catch-up as a reservation, so that what this ledger reads back later is only ever
    // what others appended.
    QJsonObject written;
    if (!writer_.appendComposed(
            &seen_,
            [&](const LogContents& appended) -> std::optional<QJsonObject> {
                catchUp(appended);
                return record;
            },
            error, &written))
        return false;
    // Catch-up skips this ledger's own lines, so the index takes the stored form here, with the
    // seq that note() files a unit-start under.
    index_.note(written);
    if (stored)
        *stored = std::move(written);
    return true;
}

void LogIdIndex::clear() {
    ids_.clear();
    openSeqs_.clear();
}

void LogIdIndex::noteTorn(std::uint64_t nodeId) {
    ids_[nodeId].recorded = true;
}

void LogIdIndex::noteAll(const LogContents& contents) {
    for (const LogRecord& r : contents.records)
        note(r.record);
    for (const TornLine& torn : contents.torn)
        for (std::uint64_t id : nodeIdsNamedIn(torn.bytes))
            noteTorn(id);
}

// Pairs unit-starts with their results. A start with seq 7 for ID 5 adds 7 to that ID's open
// starts; a unit record with start_seq 7 removes it and marks the ID it names as recorded. Other
// record types change nothing.
void LogIdIndex::note(const QJsonObject& record) {
    const QString type = record.value(QStringLiteral("type")).toString();
    const std::optional<std::uint64_t> id = nodeIdOf(record);
    if (type == QLatin1String(kRecordUnitStart)) {
        if (!id)
            return;
        const auto seq = static_cast<std::uint64_t>(record.value(QStringLiteral("seq")).toInteger());
        ids_[*id].openStarts[seq] = record.value(QStringLiteral("attempt")).toInt(1);
        openSeqs_[seq] = *id;
    } else if (type == QLatin1String(kRecordUnit)) {
        const QJsonValue startSeq = record.value(QStringLiteral("start_seq"));
        if (startSeq.isDouble()) {
            const auto seq = static_cast<std::uint64_t>(startSeq.toInteger());
            // The start is found by seq alone, so a unit record without a readable node_id still
            // closes it.
            if (const auto open = openSeqs_.find(seq); open != openSeqs_.end()) {
                ids_[open->second].openStarts.erase(seq);
                openSeqs_.erase(open);
            }
        }
        if (!id)
            return;
        IdNotes& notes = ids_[*id];
        notes.recorded = true;
        notes.passed = notes.passed || isPassed(record.value(QStringLiteral("result")).toString());
    }
}

std::optional<IdStanding> FileLedger::lookUp(std::uint64_t nodeId, QString* error) {
    error->clear();
    if (!writer_.appendComposed(
            &seen_,
            [&](const LogContents& appended) -> std::optional<QJsonObject> {
                // Returning no record means nothing is appended; the call serves only to read on
                // under the log's lock.
                catchUp(appended);
                return std::nullopt;
            },
            error))
        return std::nullopt;
    return index_.standing(nodeId);
}

IdStanding LogIdIndex::standing(std::uint64_t nodeId) const {
    IdStanding standing;
    const auto found = ids_.find(nodeId);
    if (found == ids_.end())
        return standing;
    const IdNotes& notes = found->second;
    standing.passed = notes.passed;
    // An open start outweighs any result. With starts 12 and 30 both open, the map's last entry
    // gives 30.
    if (!notes.openStarts.empty()) {
        // Two unit-starts without a result for one ID come only from --allow-duplicate; the module holds
        // the later one's write, if any.
        standing.kind = IdStanding::Kind::Open;
        standing.startSeq = notes.openStarts.rbegin()->first;
        standing.attempt = notes.openStarts.rbegin()->second;
    } else {
        standing.kind = IdStanding::Kind::Recorded;
    }
    return standing;
}

void FileLedger::catchUp(const LogContents& appended) {
    const auto markUsed = [&](std::uint64_t id) {
        if (id < first_ || id > last_)
            return;
        // history_ stays as it was at opening, so reserved() needs this set to list IDs others
        // used later.
        othersIds_.insert(id);
        if (allocator_)
            allocator_->markUsed(id);
    };
    for (const LogRecord& r : appended.records) {
        index_.note(r.record);
        const QString type = r.type();
        if (type != QLatin1String(kRecordUnitStart) && type != QLatin1String(kRecordUnit))
            continue;
        // node_id is hexadecimal text, so 1F is read as 31. Without ok, a missing or unreadable
        // one would count as ID 0.
        bool ok = false;
        const std::uint64_t id = r.record.value(QStringLiteral("node_id")).toString().toULongLong(&ok, 16);
        if (ok)
            markUsed(id);
    }
    for (const TornLine& torn : appended.torn)
        for (std::uint64_t id : nodeIdsNamedIn(torn.bytes)) {
            index_.noteTorn(id);
            markUsed(id);
        }
}

std::optional<Reservation> FileLedger::reserve(UnitStartFacts unitStart, QString* error) {
    error->clear();
    if (!allocator_)
        return std::nullopt;
    // The ID is picked under the log's lock, after reading what other batches and the window appended
    // since this ledger last looked, so two processes on one log and one range never pick the same one.
    std::optional<Reservation> reservation;
    const auto compose = [&](const LogContents& appended) -> std::optional<QJsonObject> {
        catchUp(appended);
        const std::optional<std::uint64_t> id = allocator_->take();
        if (!id)
            return std::nullopt;
        reservation.emplace();
        reservation->nodeId = *id;
        // Counts from 1 for each ID in this run; after release() the same ID gets 2.
        reservation->attempt = ++attempts_[*id];
        unitStart.nodeId = *id;
        unitStart.attempt = reservation->attempt;
        return unitStartRecord(unitStart);
    };
    QJsonObject written;
    if (!writer_.appendComposed(&seen_, compose, error, &written))
        return std::nullopt; // an ID taken stays taken: a torn record may name it
    if (!reservation)
        return std::nullopt;
    reservation->startSeq = static_cast<std::uint64_t>(written.value(QStringLiteral("seq")).toInteger());
    index_.note(written);
    return reservation;
}

// Only IDs taken in this run go back. Their attempts_ entry stays, so the count carries on and
// reserved() still lists them.
void FileLedger::release(std::uint64_t nodeId) {
    if (allocator_ && attempts_.contains(nodeId))
        allocator_->giveBack(nodeId);
}

std::vector<std::uint64_t> FileLedger::reserved() const {
    // The set drops IDs found in more than one source and leaves the rest in the ascending order
    // that Ledger::lookUp searches by.
    std::set<std::uint64_t> ids;
    for (std::uint64_t id : idsInRange(history_, first_, last_))
        ids.insert(id);
    for (const auto& [id, attempts] : attempts_)
        ids.insert(id);
    ids.insert(othersIds_.begin(), othersIds_.end());
    return {ids.begin(), ids.end()};
}

} // namespace quorvix::production
