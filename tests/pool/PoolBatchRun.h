#pragma once

// What the pool's batch tests share: a quorvix-cli batch process run as one station, and reading back
// the pool's units.

#include "pool/PgConnection.h"
#include "tests/support/CliProcess.h"
#include "tests/support/LogRecords.h"
#include "tests/support/SampleParameters.h"
#include "tests/support/SimProcess.h"

#include <QProcessEnvironment>

#include <map>

namespace quorvix::testsupport {

// One station: quorvix-cli batch with --pool, the URL (password and all) in an environment variable so
// that it is not on the command line.
class StationRun : public CliProcess {
public:
    StationRun(const QByteArray& url, const QStringList& arguments) {
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("QUORVIX_TEST_POOL_URL"), QString::fromUtf8(url));
        addEnvironment(extra);
        start(QStringList{"batch", "--pool", "env:QUORVIX_TEST_POOL_URL", "--json"} + arguments);
    }
};

// Lets login act as station, through `pool station add` as the pool's owner (once per pool and name).
// False with why in *error when the mapping was refused.
inline bool mapStation(const QByteArray& owner, const QString& station, const QString& login,
                       QString* error = nullptr) {
    const CliResult result =
        runCli({"pool", "station", "add", QString::fromUtf8(owner), station, "--login", login});
    if (result.exitCode != 0 && error)
        *error = result.err;
    return result.exitCode == 0;
}

// The pool's units as the owner sees them: NODE ID → (state, station, result).
struct PoolUnit {
    QString state;
    QString station;
    QString result;
    int attempt = 0;
};
inline std::map<std::uint64_t, PoolUnit> poolUnits(const QByteArray& owner) {
    pool::PgSession session;
    pool::PgFailure failure{};
    QString error;
    std::map<std::uint64_t, PoolUnit> units;
    if (!session.open(owner, &failure, &error))
        return units;
    const pool::PgResult result = session.exec(
        "SELECT node_id, state, station, coalesce(record ->> 'result', ''), attempt FROM quorvix.units");
    for (const auto& row : result.rows)
        units[row[0].toULongLong()] = PoolUnit{row[1], row[2], row[3], row[4].toInt()};
    return units;
}

// One statement as the given role, on a connection of its own.
inline pool::PgResult asRole(const QByteArray& conninfo, const QByteArray& sql,
                             const QList<QByteArray>& params = {}) {
    pool::PgSession session;
    pool::PgFailure failure = pool::PgFailure::None;
    QString error;
    if (!session.open(conninfo, &failure, &error))
        return pool::PgResult{failure, error, {}, {}};
    return session.exec(sql, params);
}

inline QString poolValue(const QByteArray& owner, const QByteArray& sql) {
    pool::PgSession session;
    pool::PgFailure failure{};
    QString error;
    if (!session.open(owner, &failure, &error))
        return QStringLiteral("(no connection: %1)").arg(error);
    const pool::PgResult result = session.exec(sql);
    return result.ok() ? result.value(0, 0) : QStringLiteral("(error: %1)").arg(result.error);
}

} // namespace quorvix::testsupport
