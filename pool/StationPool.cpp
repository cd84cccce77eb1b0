/*
 * Warns about a password visible in a pool URL and, while a batch runs, sends the pool snapshots
 * of the engine's ports and unit counts. A StationReporter sends nothing by itself until start();
 * from then on its timer calls reportNow(), and the engine's finished signal stops that timer.
 */
#include "pool/StationPool.h"

#include "pool/PoolLedger.h"
#include "pool/PoolTerms.h"
#include "production/BatchEngine.h"

#include <QJsonArray>
#include <QJsonObject>

namespace quorvix::pool {

using namespace quorvix::production;

QString passwordNote(const QString& url, const QByteArray& conninfo) {
    // The @FILE and env:NAME forms put only a name on the command line, so they get no note.
    if (!conninfoHasPassword(conninfo) || url.startsWith(QLatin1Char('@')) ||
        url.startsWith(QLatin1String("env:")))
        return {};
    return QStringLiteral(
        "note: the URL holds a password, which other users of this machine can read in `ps` "
        "while the program starts (it is blanked after); keep it in ~/.pgpass or give the URL "
        "as @FILE or env:NAME");
}

StationReporter::StationReporter(PoolLedger& pool, BatchEngine& engine, QObject* parent)
    : QObject(parent), pool_(pool), engine_(engine) {
    timer_.setInterval(kStationReportEvery);
    connect(&timer_, &QTimer::timeout, this, &StationReporter::reportNow);
    connect(&engine_, &BatchEngine::finished, &timer_, &QTimer::stop);
}

void StationReporter::start() {
    timer_.start();
    // The timer first fires after a whole interval, so the opening report is queued for the next
    // pass of the event loop.
    QTimer::singleShot(0, this, &StationReporter::reportNow);
}

void StationReporter::reportNow() {
    const std::vector<BatchPort>& ports = engine_.ports();
    QJsonArray states;
    for (std::size_t port = 0; port < ports.size(); ++port)
        states.append(
            QJsonObject{{QStringLiteral("port"), ports[port].name},
                        {QStringLiteral("by_path"), ports[port].byPath},
                        {QStringLiteral("state"), stateName(engine_.state(static_cast<int>(port)))}});
    pool_.report(states, engine_.counts().passed, engine_.counts().failed);
}

} // namespace quorvix::pool
