/*
 * Checks step by step, on the event loop, whether a station could use a pool. After the connection
 * the steps run in a chain: server and clock, then this role's rights, then the pool's version,
 * each one started from the answer to the one before. The chain stops early when a fact makes the
 * next question pointless, and each ending passes through finish(), which judges the collected
 * facts and emits finished(). Answers carry the round they were asked in and are dropped when
 * round_ or busy_ says that their check is over.
 */
#include "pool/PoolCheck.h"

#include "pool/PoolSchema.h"

#include <QDateTime>
#include <QTimer>

namespace quorvix::pool {

// PostgreSQL reports its version as major * 10000 + minor: 150018 gives 15 and 18, so "15.18".
QString serverVersionText(int serverVersion) {
    return QStringLiteral("%1.%2").arg(serverVersion / 10000).arg(serverVersion % 10000);
}

// Prints the facts without judging them; a fact that was not read shows its default, such as
// version 0 or "no".
QStringList poolDoctorLines(const QString& where, const PoolDoctor& facts) {
    const auto yesNo = [](bool yes) { return yes ? QStringLiteral("yes") : QStringLiteral("no"); };
    return {
        QStringLiteral("server %1: answers, PostgreSQL %2")
            .arg(where, serverVersionText(facts.serverVersion)),
        QStringLiteral("user %1: reserve %2, read %3, release %4")
            .arg(facts.user, yesNo(facts.mayReserve), yesNo(facts.mayRead), yesNo(facts.mayRelease)),
        QStringLiteral("pool version %1 (this program: %2)").arg(facts.schemaVersion).arg(kPoolSchemaVersion),
        QStringLiteral("clock difference %1 ms (the server's minus this machine's)")
            .arg(facts.clockDifferenceMs)};
}

// The order matters. Without a schema the rights and the version were not asked, and without
// rights the version stays 0, so testing the version first would hide the real cause. The right to
// release is not required of a station.
PoolFault poolDoctorProblem(const QString& where, const PoolDoctor& facts) {
    if (!facts.schemaPresent)
        return {PgFailure::NoSchema, QStringLiteral("the database at %1 holds no NODE ID pool").arg(where)};
    if (!facts.mayReserve && !facts.mayRead)
        return {PgFailure::NotAllowed,
                QStringLiteral("the role %1 may not use the pool at %2").arg(facts.user, where)};
    if (facts.schemaVersion != kPoolSchemaVersion)
        return {PgFailure::NoSchema, poolVersionProblem(where, facts.schemaVersion)};
    return {};
}

PoolCheck::PoolCheck(QObject* parent) : QObject(parent) {}

PoolCheck::~PoolCheck() {
    // The connection answers what it still holds as it goes: nothing of that may reach finished().
    busy_ = false;
    ++round_;
}

void PoolCheck::start(const QByteArray& conninfo, std::chrono::milliseconds timeout) {
    // Raised before anything else, so that answers of a check still running no longer match when
    // its connection is replaced below.
    ++round_;
    result_ = {};
    result_.where = redactedConninfo(conninfo);
    busy_ = true;
    // Replacing the pointer destroys the previous connection. finished() can be emitted from
    // inside a callback of that connection, which is why start() must not be called from its slot.
    connection_ = std::make_unique<PgConnection>();
    connection_->setTimeout(timeout);
    const quint64 round = round_;
    connect(connection_.get(), &PgConnection::connected, this, [this, round] {
        if (round == round_ && busy_)
            askServer();
    });
    connect(
        connection_.get(), &PgConnection::lost, this, [this, round](PgFailure failure, const QString& why) {
            // A loss in the middle of a query can arrive here and in that query's callback.
            // Whichever comes first ends the check and clears busy_, so finished() is not emitted
            // twice.
            if (round != round_ || !busy_)
                return;
            finish({failure, QStringLiteral("cannot connect to the pool at %1: %2").arg(result_.where, why)});
        });
    QString error;
    if (!connection_->open(conninfo, &error)) {
        // Told on the loop, as every other outcome is.
        QTimer::singleShot(0, this, [this, round, error] {
            if (round == round_ && busy_)
                finish({PgFailure::BadConnectionString, error});
        });
    }
}

void PoolCheck::askServer() {
    result_.facts.serverVersion = connection_->serverVersion();
    sentAt_ = QDateTime::currentMSecsSinceEpoch();
    const quint64 round = round_;
    // clock_timestamp() is the time at that moment, not the start of the transaction.
    // to_regnamespace gives null for a missing schema where a direct use of it would raise an
    // error.
    connection_->exec(
        "SELECT current_user, (extract(epoch FROM clock_timestamp()) * 1000)::bigint, "
        "       to_regnamespace('quorvix') IS NOT NULL",
        {}, [this, round](const PgResult& r) {
            if (round != round_ || !busy_)
                return;
            if (!r.ok())
                return finish({r.failure, QStringLiteral("asking the server: %1").arg(r.error)});
            // Taken as soon as the answer is in, to close the round trip. Sent at 1000 and
            // answered at 1040 with a server time of 1120, the difference is 1120 - (1000 + 20) =
            // 100 ms.
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            PoolDoctor& facts = result_.facts;
            facts.user = r.value(0, 0);
            // The server read its clock half way through the round trip.
            facts.clockDifferenceMs = r.value(0, 1).toLongLong() - (sentAt_ + (now - sentAt_) / 2);
            facts.schemaPresent = r.value(0, 2) == QLatin1String("t");
            // The privilege functions raise an error for objects that do not exist, so the chain
            // ends here. The empty fault says the facts were read; finish() then derives the
            // missing pool from them.
            if (!facts.schemaPresent)
                return finish({});
            readRights();
        });
}

void PoolCheck::readRights() {
    const quint64 round = round_;
    connection_->exec(
        "SELECT has_function_privilege('quorvix.reserve(text, text, text, text, text)', 'EXECUTE'), "
        "       has_table_privilege('quorvix.units', 'SELECT'), "
        "       has_function_privilege('quorvix.release_station(text)', 'EXECUTE')",
        {}, [this, round](const PgResult& r) {
            if (round != round_ || !busy_)
                return;
            if (!r.ok())
                return finish({r.failure, QStringLiteral("reading this role's rights: %1").arg(r.error)});
            PoolDoctor& facts = result_.facts;
            facts.mayReserve = r.value(0, 0) == QLatin1String("t");
            facts.mayRead = r.value(0, 1) == QLatin1String("t");
            facts.mayRelease = r.value(0, 2) == QLatin1String("t");
            // A role with neither right could not call the pool's functions; its version stays 0
            // and poolDoctorProblem reports the rights.
            if (!facts.mayReserve && !facts.mayRead)
                return finish({});
            readVersion();
        });
}

void PoolCheck::readVersion() {
    const quint64 round = round_;
    connection_->exec("SELECT schema_version FROM quorvix.pool_info() LIMIT 1", {},
                      [this, round](const PgResult& r) {
                          if (round != round_ || !busy_)
                              return;
                          PoolDoctor& facts = result_.facts;
                          // An error here does not end the check with a fault of its own: the
                          // version becomes 0, which stands for not known.
                          facts.schemaVersion = r.ok() && !r.rows.empty() ? r.value(0, 0).toInt() : 0;
                          // Meta is asked only when pool_info worked but had no row and the role
                          // may read; in the other cases the version just set is final.
                          if (!(r.ok() && r.rows.empty() && facts.mayRead))
                              return finish({});
                          // A pool without ranges tells its version only through meta, which a reader may
                          // read.
                          connection_->exec("SELECT value FROM quorvix.meta WHERE key = 'schema_version'", {},
                                            [this, round](const PgResult& meta) {
                                                if (round != round_ || !busy_)
                                                    return;
                                                result_.facts.schemaVersion = meta.value(0, 0).toInt();
                                                finish({});
                                            });
                      });
}

// An empty fault means that the questions were answered, not that the pool is usable: for a
// database without a pool, answered is true and fault is NoSchema.
void PoolCheck::finish(const PoolFault& fault) {
    busy_ = false;
    result_.answered = fault.ok();
    result_.fault = fault.ok() ? poolDoctorProblem(result_.where, result_.facts) : fault;
    // A copy, so that the receivers' reference does not point into result_, which the next start()
    // resets.
    const PoolCheckResult result = result_;
    // The connection is done with; it goes once the loop is back from the callback that brought us here.
    const quint64 round = round_;
    // The round test keeps a connection that a later start() has opened in the meantime.
    QTimer::singleShot(0, this, [this, round] {
        if (round == round_ && !busy_)
            connection_.reset();
    });
    emit finished(result);
}

} // namespace quorvix::pool
