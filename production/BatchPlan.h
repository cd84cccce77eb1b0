#pragma once

#include "production/Profile.h"
#include "production/RecordKinds.h"
#include "production/UnitHook.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

// A production batch's plan, and the one rule book that builds it from the texts an operator gives: the
// command line's options and the production view's fields both go through buildPlan. It returns the
// plan or the first problem (which field, what kind); each front end words the problem its own way.
namespace quorvix::production {

struct BatchPlan {
    BatchProfile profile;
    QString profilePath;
    std::vector<BatchPort> ports;
    std::uint64_t first = 1; // the NODE ID range, both ends included
    std::uint64_t last = 1;
    QString logPath;
    QString operatorName;
    QString station;
    bool resume = false;
    bool allowDuplicate = false;
    bool reuseFailedIds = true;
    QString batchId; // empty: a new one is made when the ledger is opened
    QString tool;    // the program that runs the batch, as the batch-start records it
    QString version; // and its version
    // The NODE IDs from a pool shared by several stations instead of first..last (which then come from the
    // pool's range); the log stays the station's own record.
    struct Pool {
        QByteArray conninfo;
        QString range; // empty: the pool's only range
        int lease = 0;
    };
    std::optional<Pool> pool;
    // --on-unit: run after each unit record is on disk (see UnitHook); empty: none.
    QString onUnit;
    std::chrono::milliseconds onUnitTimeout = kUnitHookTimeout;
};

// Reads a pool's address as the operator gives it (a connection string, @FILE, env:NAME) into a libpq
// connection string; nothing, with why in *error, when it cannot. The pool library holds the reader: the
// production library knows no database.
using PoolAddressReader = std::function<std::optional<QByteArray>(const QString& text, QString* error)>;

// The texts of a plan as an operator gives them. Nothing: not given (an empty text is given, and read as
// it is: an empty profile path is a file that cannot be read, not a missing profile).
struct PlanTexts {
    std::optional<QString> profilePath;
    QStringList ports;                  // as named; none: not given
    std::optional<QString> nodeIdStart; // hexadecimal
    std::optional<QString> count;       // decimal: how many NODE IDs the range holds
    std::optional<QString> nodeIdEnd;   // hexadecimal: the range's last NODE ID
    std::optional<QString> logPath;
    std::optional<QString> operatorName;
    std::optional<QString> station;
    std::optional<QString> onUnit;
    std::optional<QString> onUnitTimeout; // seconds; nothing: kUnitHookTimeout
    std::optional<QString> onFail;        // "reuse" or "burn"; nothing: reuse
    std::optional<QString> pool;          // the pool's address; given: the NODE IDs come from the pool
    std::optional<QString> poolName;      // the pool's range
    std::optional<QString> lease;         // how many NODE IDs the station keeps at hand
    bool resume = false;
    bool allowDuplicate = false;
    PoolAddressReader readPoolAddress; // needed when pool is given
    // Called once the pool's address and lease are accepted, before the checks that follow them; may be
    // empty.
    std::function<void(const BatchPlan::Pool&)> poolAccepted;
};

// The fields of a plan, by the text they come from.
enum class PlanField {
    Profile,
    Ports,
    NodeIdStart,
    Count,
    NodeIdEnd,
    Log,
    Operator,
    Station,
    OnUnitTimeout,
    OnFail,
    Pool,
    PoolName,
    Lease,
    Resume,
    AllowDuplicate,
};

enum class PlanProblemKind {
    Missing,     // not given, and needed (Count: neither a count nor a last NODE ID)
    Blank,       // a name of nothing but white space
    NotANumber,  // no number (a NODE ID: no NODE ID, 1 to 12 hexadecimal digits from 1 to FFFFFFFFFFFE)
    OutOfRange,  // a number outside what the field takes (PlanProblem::limit: the most a count may be)
    BeforeStart, // the range's last NODE ID lies before its first (PlanProblem::value: the last)
    BothGiven,   // Count: both the count and the last NODE ID given
    NotWithPool, // a field of a station's own range given with a pool
    NeedsPool,   // a field of the pool given without one
    Twice,       // Ports: two names lead to one device (PlanProblem::text: the second name)
    Unknown,     // OnFail: none of the modes
    Unreadable,  // Profile, Pool: the file or the address cannot be read (PlanProblem::detail: why)
};

struct PlanProblem {
    PlanField field;
    PlanProblemKind kind;
    QString text;            // the offending text, as given
    QString detail;          // Unreadable: why, in the words of whoever read it
    std::uint64_t first = 0; // the range's first NODE ID, once read
    std::uint64_t value = 0; // BeforeStart: the last NODE ID
    std::uint64_t limit = 0; // OutOfRange on Count: how many NODE IDs the range may hold
};

using PlanOrProblem = std::variant<BatchPlan, PlanProblem>;

// The plan from its texts, checked in this order, the first problem found winning: the profile, a port
// and the log are given; the station and operator are no blank names; the hook's timeout; with a pool,
// none of the station's own range, a station, the pool's address, the lease; without, the pool's fields
// absent, the first NODE ID, either a count or a last NODE ID, and that one; the on-fail mode; no device
// named twice; last, the profile is read. The plan's tool, version and batch identity are left empty.
PlanOrProblem buildPlan(const PlanTexts& texts);

// The rules on the names and the hook's timeout alone, which hold for each of them whatever else is
// given (the production view checks them as it reads its options): the first problem, or nothing.
std::optional<PlanProblem> nameAndTimeoutProblem(const PlanTexts& texts);

// The rules a plan is built by, also on their own.
// The ports of the names given, described; nothing, with the second name in *twice, when two names lead
// to one device.
std::optional<std::vector<BatchPort>> batchPorts(const QStringList& names, QString* twice);
// How many NODE IDs a range from first can hold, up to FFFFFFFFFFFE.
std::uint64_t nodeIdsFrom(std::uint64_t first);
// The last NODE ID of a range of count IDs from first (count: a decimal number of IDs); nothing when the
// count is no number, 0 or more than nodeIdsFrom(first).
std::optional<std::uint64_t> rangeLastOfCount(std::uint64_t first, const QString& count);
// The --on-unit-timeout: a finite number of seconds, at least a millisecond and at most a day; nothing when
// the text is not (also "nan", "inf").
std::optional<std::chrono::milliseconds> hookTimeoutOf(const QString& seconds);

// The most NODE IDs a station may keep at hand from a pool.
inline constexpr int kMostLeased = 100000;

} // namespace quorvix::production
