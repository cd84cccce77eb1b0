#include "production/Ledger.h"

#include "protocol/WriteInputs.h"

#include <set>

namespace quorvix::production {

FileLedger::Opening FileLedger::open(const QString& path, const Options& options, QString* error) {
    first_ = options.first;
    last_ = options.last;
    std::optional<LogContents> contents = readLog(path, error, true);
    if (!contents)
        return Opening::LogFailed;
    contents_ = std::move(*contents);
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
    return writer_.append(record, error);
}

std::optional<Reservation> FileLedger::reserve(QJsonObject unitStart, QString* error) {
    error->clear();
    if (!allocator_)
        return std::nullopt;
    const std::optional<std::uint64_t> id = allocator_->take();
    if (!id)
        return std::nullopt;
    Reservation reservation;
    reservation.nodeId = *id;
    reservation.attempt = ++attempts_[*id];
    unitStart.insert(QStringLiteral("type"), QLatin1String(kRecordUnitStart));
    unitStart.insert(QStringLiteral("node_id"), protocol::nodeIdText(*id));
    unitStart.insert(QStringLiteral("attempt"), reservation.attempt);
    QJsonObject written;
    if (!writer_.append(unitStart, error, &written))
        return std::nullopt; // the ID stays taken: a torn record may name it
    reservation.startSeq = static_cast<std::uint64_t>(written.value(QStringLiteral("seq")).toInteger());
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
    return {ids.begin(), ids.end()};
}

} // namespace quorvix::production
