#pragma once

// What the pool's batch tests share: a profile file, a quorvix-cli batch process run as one station, and
// reading back the local logs and the pool's units.

#include "core/ModuleSettings.h"
#include "production/PgConnection.h"
#include "production/ProductionLog.h"
#include "tests/support/CliProcess.h"
#include "tests/support/SimProcess.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <vector>

namespace quorvix::testsupport {

inline QString writePoolProfile(const QTemporaryDir& dir) {
    core::ModuleSettings s;
    s.freqKHz = 434100;
    s.airRate = 2;
    s.power = 5;
    s.uartRate = 4;
    s.parity = 2;
    s.netId = 1234;
    const QString path = dir.filePath(QStringLiteral("profile.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(QJsonDocument(QJsonObject{{"format", "quorvix-profile"},
                                         {"version", 1},
                                         {"name", "line"},
                                         {"params", core::toJson(s)}})
                   .toJson());
    return path;
}

inline std::unique_ptr<SimProcess> startPoolSim(const QStringList& arguments) {
    auto sim = std::make_unique<SimProcess>(arguments + QStringList{QStringLiteral("--quiet-probes")});
    if (!sim->start()) {
        qWarning("%s", qPrintable(sim->errorString()));
        return nullptr;
    }
    return sim;
}

// The NODE IDs a simulator's modules took, in the order written.
inline std::vector<std::uint64_t> simWrittenIds(const SimProcess& sim) {
    std::vector<std::uint64_t> ids;
    for (const QJsonObject& write : sim.logLines(QStringLiteral("write")))
        ids.push_back(write.value("params").toObject().value("node_id").toString().toULongLong(nullptr, 16));
    return ids;
}

inline production::LogContents readPoolLog(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? production::parseLog(file.readAll()) : production::LogContents{};
}

inline std::vector<QJsonObject> logRecords(const production::LogContents& contents, const char* type) {
    std::vector<QJsonObject> records;
    for (const production::LogRecord& r : contents.records)
        if (r.type() == QLatin1String(type))
            records.push_back(r.record);
    return records;
}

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

// The pool's units as the owner sees them: NODE ID → (state, station, result).
struct PoolUnit {
    QString state;
    QString station;
    QString result;
    int attempt = 0;
};
inline std::map<std::uint64_t, PoolUnit> poolUnits(const QByteArray& owner) {
    production::PgSession session;
    production::PgFailure failure{};
    QString error;
    std::map<std::uint64_t, PoolUnit> units;
    if (!session.open(owner, &failure, &error))
        return units;
    const production::PgResult result = session.exec(
        "SELECT node_id, state, station, coalesce(record ->> 'result', ''), attempt FROM quorvix.units");
    for (const auto& row : result.rows)
        units[row[0].toULongLong()] = PoolUnit{row[1], row[2], row[3], row[4].toInt()};
    return units;
}

inline QString poolValue(const QByteArray& owner, const QByteArray& sql) {
    production::PgSession session;
    production::PgFailure failure{};
    QString error;
    if (!session.open(owner, &failure, &error))
        return QStringLiteral("(no connection: %1)").arg(error);
    const production::PgResult result = session.exec(sql);
    return result.ok() ? result.value(0, 0) : QStringLiteral("(error: %1)").arg(result.error);
}

} // namespace quorvix::testsupport
