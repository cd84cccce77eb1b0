/*
 * Turns the texts of a batch into a checked plan through a chain of small functions, each
 * returning a problem or nothing, most of them also filling in their part of the plan. Later steps
 * lean on earlier ones: the profile and log paths are dereferenced without a test because
 * requiredProblem has already passed. The plan is a local of buildPlan, returned only after the
 * whole chain has passed, so no half-filled plan gets out. A poolAccepted call, however, may
 * already have happened when a later check fails.
 */
#include "production/BatchPlan.h"
#include "protocol/NodeIdText.h"

#include "core/ModuleParameters.h"
#include "production/NameText.h"
#include "protocol/WriteInputs.h"

#include <QSet>

#include <cmath>

namespace quorvix::production {

namespace {

using Problem = std::optional<PlanProblem>;

// Leaves detail empty and first, value and limit at 0; a caller whose problem kind needs them
// fills them in afterwards.
PlanProblem problem(PlanField field, PlanProblemKind kind, const QString& text = QString()) {
    return PlanProblem{field, kind, text, QString()};
}

// The seconds of a hook's timeout: NotANumber for no finite number, OutOfRange outside a millisecond to a
// day.
std::variant<std::chrono::milliseconds, PlanProblemKind> hookTimeoutFrom(const QString& seconds) {
    bool ok = false;
    const double value = seconds.toDouble(&ok);
    // "nan" and "inf" read as numbers, and no comparison keeps NaN out: it must not reach the conversion.
    if (!ok || !std::isfinite(value))
        return PlanProblemKind::NotANumber;
    // The bounds are tested on the double, before the conversion: the product below is then at
    // most 86,400,000, which fits a qint64, where a text such as "1e300" would not.
    if (value <= 0 || value > 86400)
        return PlanProblemKind::OutOfRange;
    // The cast drops fractions of a millisecond: "1.5" gives 1500, but "0.0005" gives 0 although
    // it is above zero, hence the second check on the converted value.
    const std::chrono::milliseconds timeout(static_cast<qint64>(value * 1000));
    if (timeout.count() < 1)
        return PlanProblemKind::OutOfRange;
    return timeout;
}

// Looks only at whether a text was given, not at what it holds; the functions after it may then
// dereference profilePath and logPath.
Problem requiredProblem(const PlanTexts& texts) {
    if (!texts.profilePath)
        return problem(PlanField::Profile, PlanProblemKind::Missing);
    if (texts.ports.isEmpty())
        return problem(PlanField::Ports, PlanProblemKind::Missing);
    if (!texts.logPath)
        return problem(PlanField::Log, PlanProblemKind::Missing);
    return std::nullopt;
}

// The pool hands out the NODE IDs: the station names itself and may keep a lease.
Problem poolProblem(const PlanTexts& texts, BatchPlan& plan) {
    // The two flags count as given when true. The order of the rows decides which field is
    // reported when several are given: a count together with resume is reported as Count.
    const std::pair<PlanField, bool> own[] = {{PlanField::NodeIdStart, texts.nodeIdStart.has_value()},
                                              {PlanField::Count, texts.count.has_value()},
                                              {PlanField::NodeIdEnd, texts.nodeIdEnd.has_value()},
                                              {PlanField::Resume, texts.resume},
                                              {PlanField::AllowDuplicate, texts.allowDuplicate}};
    for (const auto& [field, given] : own)
        if (given)
            return problem(field, PlanProblemKind::NotWithPool);
    if (!texts.station)
        return problem(PlanField::Station, PlanProblemKind::Missing);
    QString why;
    // An empty std::function throws when called, so without a reader the address counts as
    // unreadable, with an empty detail.
    const std::optional<QByteArray> conninfo =
        texts.readPoolAddress ? texts.readPoolAddress(*texts.pool, &why) : std::nullopt;
    if (!conninfo) {
        PlanProblem unreadable = problem(PlanField::Pool, PlanProblemKind::Unreadable, *texts.pool);
        unreadable.detail = why;
        return unreadable;
    }
    BatchPlan::Pool pool;
    pool.conninfo = *conninfo;
    pool.range = texts.poolName.value_or(QString());
    // Without a lease text, pool.lease stays 0, a value no accepted text can produce, since the
    // smallest allowed is 1.
    if (texts.lease) {
        bool ok = false;
        pool.lease = texts.lease->toInt(&ok);
        if (!ok)
            return problem(PlanField::Lease, PlanProblemKind::NotANumber, *texts.lease);
        if (pool.lease < 1 || pool.lease > kMostLeased)
            return problem(PlanField::Lease, PlanProblemKind::OutOfRange, *texts.lease);
    }
    plan.pool = pool;
    if (texts.poolAccepted)
        texts.poolAccepted(pool);
    return std::nullopt;
}

// The station's own range: its first NODE ID and either how many or its last.
Problem ownRangeProblem(const PlanTexts& texts, BatchPlan& plan) {
    if (texts.poolName)
        return problem(PlanField::PoolName, PlanProblemKind::NeedsPool, *texts.poolName);
    if (texts.lease)
        return problem(PlanField::Lease, PlanProblemKind::NeedsPool, *texts.lease);
    if (!texts.nodeIdStart)
        return problem(PlanField::NodeIdStart, PlanProblemKind::Missing);
    const std::optional<std::uint64_t> first =
        protocol::nodeIdFromTypedText(*texts.nodeIdStart, QString(), nullptr);
    if (!first)
        return problem(PlanField::NodeIdStart, PlanProblemKind::NotANumber, *texts.nodeIdStart);
    plan.first = *first;
    if (texts.count && texts.nodeIdEnd)
        return problem(PlanField::Count, PlanProblemKind::BothGiven, *texts.count);
    if (!texts.count && !texts.nodeIdEnd)
        return problem(PlanField::Count, PlanProblemKind::Missing);
    if (texts.count) {
        // Nothing comes back both for a text that is no number and for a count that does not fit,
        // so the text is parsed again just to tell the two apart. From FFFFFFFFFFFD a count of "3"
        // is OutOfRange with limit 2.
        const std::optional<std::uint64_t> last = rangeLastOfCount(*first, *texts.count);
        if (!last) {
            bool number = false;
            texts.count->toULongLong(&number);
            PlanProblem bad =
                problem(PlanField::Count, number ? PlanProblemKind::OutOfRange : PlanProblemKind::NotANumber,
                        *texts.count);
            bad.first = *first;
            bad.limit = nodeIdsFrom(*first);
            return bad;
        }
        plan.last = *last;
        return std::nullopt;
    }
    const std::optional<std::uint64_t> end =
        protocol::nodeIdFromTypedText(*texts.nodeIdEnd, QString(), nullptr);
    // A last NODE ID equal to the first is accepted and gives a range of one. The test for no
    // value must come first, as the comparison dereferences end.
    if (!end || *end < *first) {
        PlanProblem bad =
            problem(PlanField::NodeIdEnd, end ? PlanProblemKind::BeforeStart : PlanProblemKind::NotANumber,
                    *texts.nodeIdEnd);
        bad.first = *first;
        bad.value = end.value_or(0);
        return bad;
    }
    plan.last = *end;
    return std::nullopt;
}

Problem onFailProblem(const PlanTexts& texts, BatchPlan& plan) {
    // The match is exact: "Reuse" or an empty text that was given is Unknown; only a text not
    // given falls back to reuse.
    const QString mode = texts.onFail.value_or(QStringLiteral("reuse"));
    if (mode != QLatin1String("reuse") && mode != QLatin1String("burn"))
        return problem(PlanField::OnFail, PlanProblemKind::Unknown, mode);
    plan.reuseFailedIds = mode == QLatin1String("reuse");
    return std::nullopt;
}

Problem portsProblem(const PlanTexts& texts, BatchPlan& plan) {
    QString twice;
    std::optional<std::vector<BatchPort>> ports = batchPorts(texts.ports, &twice);
    if (!ports)
        return problem(PlanField::Ports, PlanProblemKind::Twice, twice);
    plan.ports = std::move(*ports);
    return std::nullopt;
}

Problem profileProblem(const PlanTexts& texts, BatchPlan& plan) {
    plan.profilePath = *texts.profilePath;
    QString why;
    const std::optional<BatchProfile> profile = readBatchProfile(plan.profilePath, &why);
    if (!profile) {
        PlanProblem unreadable = problem(PlanField::Profile, PlanProblemKind::Unreadable, plan.profilePath);
        unreadable.detail = why;
        return unreadable;
    }
    plan.profile = *profile;
    return std::nullopt;
}

} // namespace

// The pairs hold pointers to the optionals, so *name asks whether the name was given and **name is
// its text. A name not given is no problem here; poolProblem is what demands a station.
std::optional<PlanProblem> nameAndTimeoutProblem(const PlanTexts& texts) {
    for (const auto& [field, name] :
         {std::pair{PlanField::Station, &texts.station}, std::pair{PlanField::Operator, &texts.operatorName}})
        if (*name && isBlankName(**name))
            return problem(field, PlanProblemKind::Blank, **name);
    if (texts.onUnitTimeout) {
        const auto timeout = hookTimeoutFrom(*texts.onUnitTimeout);
        if (const PlanProblemKind* kind = std::get_if<PlanProblemKind>(&timeout))
            return problem(PlanField::OnUnitTimeout, *kind, *texts.onUnitTimeout);
    }
    return std::nullopt;
}

PlanOrProblem buildPlan(const PlanTexts& texts) {
    BatchPlan plan;
    if (Problem found = requiredProblem(texts))
        return *found;
    if (Problem found = nameAndTimeoutProblem(texts))
        return *found;
    // std::get would throw if the variant held a problem kind; nameAndTimeoutProblem has just
    // accepted the same text, so it holds a timeout. Keep this after that check.
    if (texts.onUnitTimeout)
        plan.onUnitTimeout = std::get<std::chrono::milliseconds>(hookTimeoutFrom(*texts.onUnitTimeout));
    // Exactly one of the two runs, chosen by whether a pool address was given, even an empty one.
    if (Problem found = texts.pool ? poolProblem(texts, plan) : ownRangeProblem(texts, plan))
        return *found;
    for (const auto check : {onFailProblem, portsProblem, profileProblem})
        if (Problem found = check(texts, plan))
            return *found;
    plan.logPath = *texts.logPath;
    plan.operatorName = texts.operatorName.value_or(QString());
    plan.station = texts.station.value_or(QString());
    plan.onUnit = texts.onUnit.value_or(QString());
    plan.resume = texts.resume;
    plan.allowDuplicate = texts.allowDuplicate;
    return plan;
}

// Names are compared by the path describePort gives them, so two different spellings with one path
// are refused. The result keeps the order of names, and an empty list gives an empty vector, not a
// failure.
std::optional<std::vector<BatchPort>> batchPorts(const QStringList& names, QString* twice) {
    std::vector<BatchPort> ports;
    QSet<QString> devices;
    for (const QString& name : names) {
        BatchPort port = describePort(name);
        if (devices.contains(port.path)) {
            *twice = name;
            return std::nullopt;
        }
        // The path is copied into the set before the port is moved from; afterwards it could no
        // longer be relied on.
        devices.insert(port.path);
        ports.push_back(std::move(port));
    }
    return ports;
}

// Both ends count, hence the + 1: from kMaxNodeId itself the answer is 1. The test for a larger
// first keeps the unsigned subtraction from wrapping to a huge count.
std::uint64_t nodeIdsFrom(std::uint64_t first) {
    return first > protocol::kMaxNodeId ? 0 : protocol::kMaxNodeId - first + 1;
}

// Since n is at most nodeIdsFrom(first), the sum cannot pass kMaxNodeId or wrap. From hexadecimal
// 10, a count of "16" ends at 1F.
std::optional<std::uint64_t> rangeLastOfCount(std::uint64_t first, const QString& count) {
    bool ok = false;
    const qulonglong n = count.toULongLong(&ok);
    if (!ok || n == 0 || n > nodeIdsFrom(first))
        return std::nullopt;
    return first + n - 1;
}

// Applies the same rule as the plan's check but drops the reason for a refusal.
std::optional<std::chrono::milliseconds> hookTimeoutOf(const QString& seconds) {
    const auto timeout = hookTimeoutFrom(seconds);
    if (const auto* value = std::get_if<std::chrono::milliseconds>(&timeout))
        return *value;
    return std::nullopt;
}

} // namespace quorvix::production
