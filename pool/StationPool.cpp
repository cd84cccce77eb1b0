#include "pool/StationPool.h"

#include "pool/PoolLedger.h"
#include "pool/PoolTerms.h"
#include "production/BatchEngine.h"

#include <QJsonArray>
#include <QJsonObject>

namespace quorvix::pool {

using namespace quorvix::production;

QString notWithPool(const QString& option) {
    return QStringLiteral("%1 does not go with --pool: the pool hands out the NODE IDs").arg(option);
}

QString poolNeedsStation() {
    return QStringLiteral("--pool needs --station NAME, unique on the line");
}

QString poolOptionsNeedPool() {
    return QStringLiteral("--pool-name and --lease go with --pool");
}

std::optional<BatchPlan::Pool> poolOfOptions(const QString& url, const QString& range,
                                             const std::optional<QString>& lease, QString* error) {
    const std::optional<QByteArray> conninfo = resolvePoolAddress(url, error);
    if (!conninfo)
        return std::nullopt;
    BatchPlan::Pool pool;
    pool.conninfo = *conninfo;
    pool.range = range;
    if (lease) {
        bool ok = false;
        pool.lease = lease->toInt(&ok);
        if (!ok || pool.lease < 1 || pool.lease > 100000) {
            *error = QStringLiteral("--lease needs a number from 1 to 100000, not \"%1\"").arg(*lease);
            return std::nullopt;
        }
    }
    return pool;
}

QString passwordNote(const QString& url, const QByteArray& conninfo) {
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
