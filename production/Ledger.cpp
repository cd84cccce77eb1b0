#include "production/Ledger.h"

#include "protocol/WriteInputs.h"

#include <set>

namespace quorvix::production {

void Ledger::requestReservation(QJsonObject unitStart, ReservationDone done) {
    ReservationAnswer answer;
    answer.reservation = reserve(std::move(unitStart), &answer.error);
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
    seen_ = contents_.size;
    history_ = historyOf(contents_);

    const std::vector<std::uint64_t> held = idsInRange(history_, first_, last_);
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

bool FileLedger::append(const QJsonObject& record, QString* error) {
    // Through the same catch-up as a reservation, so that what this ledger reads back later is only ever
    // what others appended.
    return writer_.appendComposed(
        &seen_,
        [&](const LogContents& appended) -> std::optional<QJsonObject> {
            catchUp(appended);
            return record;
        },
        error);
}

void FileLedger::catchUp(const LogContents& appended) {
    const auto markUsed = [&](std::uint64_t id) {
        if (id < first_ || id > last_)
            return;
        othersIds_.insert(id);
        if (allocator_)
            allocator_->markUsed(id);
    };
    for (const LogRecord& r : appended.records) {
        const QString type = r.type();
        if (type != QLatin1String(kRecordUnitStart) && type != QLatin1String(kRecordUnit))
            continue;
        bool ok = false;
        const std::uint64_t id = r.record.value(QStringLiteral("node_id")).toString().toULongLong(&ok, 16);
        if (ok)
            markUsed(id);
    }
    for (const TornLine& torn : appended.torn)
        for (std::uint64_t id : nodeIdsNamedIn(torn.bytes))
            markUsed(id);
}

std::optional<Reservation> FileLedger::reserve(QJsonObject unitStart, QString* error) {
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
        reservation->attempt = ++attempts_[*id];
        QJsonObject record = unitStart;
        record.insert(QStringLiteral("type"), QLatin1String(kRecordUnitStart));
        record.insert(QStringLiteral("node_id"), protocol::nodeIdText(*id));
        record.insert(QStringLiteral("attempt"), reservation->attempt);
        return record;
    };
    QJsonObject written;
    if (!writer_.appendComposed(&seen_, compose, error, &written))
        return std::nullopt; // an ID taken stays taken: a torn record may name it
    if (!reservation)
        return std::nullopt;
    reservation->startSeq = static_cast<std::uint64_t>(written.value(QStringLiteral("seq")).toInteger());
    return reservation;
}

void FileLedger::release(std::uint64_t nodeId) {
    if (allocator_ && attempts_.contains(nodeId))
        allocator_->giveBack(nodeId);
}

std::vector<std::uint64_t> FileLedger::reserved() const {
    std::set<std::uint64_t> ids;
    for (std::uint64_t id : idsInRange(history_, first_, last_))
        ids.insert(id);
    for (const auto& [id, attempts] : attempts_)
        ids.insert(id);
    ids.insert(othersIds_.begin(), othersIds_.end());
    return {ids.begin(), ids.end()};
}

} // namespace quorvix::production
