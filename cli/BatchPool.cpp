#include "cli/BatchPool.h"

#include "cli/BatchDisplay.h"
#include "cli/PoolPassword.h"
#include "pool/PoolLedger.h"
#include "production/BatchEngine.h"

#include <QJsonArray>

namespace quorvix::cli {

namespace {

// How long the end of a pooled batch waits for the pool to take the last records and the unused lease.
constexpr std::chrono::seconds kPoolCloseWait{10};
// How often a station with a pool tells it that it is alive (quorvix-line shows a station offline after
// 30 s without a report).
constexpr std::chrono::seconds kStationReportEvery{10};

} // namespace

void notePoolPassword(VerbContext& context, const QString& text, const production::BatchPlan::Pool& pool) {
    if (const QString note = passwordInPsNote(text, pool.conninfo); !note.isEmpty())
        say(context, note);
}

void sayPoolNotes(VerbContext& context, const pool::PoolLedger& pool) {
    for (const QString& note : pool.notes())
        say(context, note);
}

PoolWatch::PoolWatch(pool::PoolLedger& pool, production::BatchEngine& engine, BatchDisplay& display)
    : pool_(pool), engine_(engine) {
    QObject::connect(&reportTimer_, &QTimer::timeout, &reportTimer_, [this] { report(); });
    QObject::connect(&engine, &production::BatchEngine::finished, &reportTimer_, &QTimer::stop);
    reportTimer_.start(kStationReportEvery);
    QTimer::singleShot(0, &reportTimer_, [this] { report(); });
    QObject::connect(
        &pool, &pool::PoolLedger::reachabilityChanged, &reportTimer_,
        [&display](bool reachable, const QString& why) { display.poolReachability(reachable, why); });
}

void PoolWatch::report() {
    const std::vector<production::BatchPort>& ports = engine_.ports();
    QJsonArray states;
    for (std::size_t port = 0; port < ports.size(); ++port)
        states.append(
            QJsonObject{{QStringLiteral("port"), ports[port].name},
                        {QStringLiteral("by_path"), ports[port].byPath},
                        {QStringLiteral("state"), stateName(engine_.state(static_cast<int>(port)))}});
    pool_.report(states, engine_.counts().passed, engine_.counts().failed);
}

void PoolWatch::close(VerbContext& context) {
    QString error;
    if (!pool_.close(kPoolCloseWait, &error))
        say(context, error);
}

} // namespace quorvix::cli
