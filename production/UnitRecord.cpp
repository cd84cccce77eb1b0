/*
 * Turns facts about a unit or a lost port into JSON records, and keeps one session of writes in a
 * production log. WriteRecorder expects open, then recordStart and recordWrite around each write,
 * then close. Between the two calls started_ carries the stored sequence number and attempt, so
 * that the unit record can point back to its start. Once open has returned, open_ decides whether
 * anything more is appended, and openError_ holds the reason given when it is not. Callers must
 * pass a real string for error.
 */
#include "production/UnitRecord.h"

#include "protocol/WriteInputs.h"

#include <QCoreApplication>
#include <QSysInfo>
#include <QUuid>

#include <utility>

namespace quorvix::production {

// An unknown node_id or read_back stays in the record as null, whereas start_seq and detail are
// left out altogether when there is nothing to say.
QJsonObject unitRecord(const UnitFacts& f) {
    QJsonObject record{
        {QStringLiteral("type"), QLatin1String(kRecordUnit)},
        {QStringLiteral("time"), recordTime()},
        {QStringLiteral("batch"), f.batch},
        {QStringLiteral("unit"), f.unit},
        {QStringLiteral("port"), f.port.name},
        {QStringLiteral("port_by_id"), f.port.byId},
        {QStringLiteral("port_by_path"), f.port.byPath},
        {QStringLiteral("node_id"),
         f.written.nodeId != 0 ? QJsonValue(protocol::nodeIdText(f.written.nodeId)) : QJsonValue()},
        {QStringLiteral("params"), core::toJson(f.written)},
        {QStringLiteral("read_back"), f.held ? QJsonValue(core::toJson(*f.held)) : QJsonValue()},
        {QStringLiteral("verified_by"), f.verifiedBy},
        {QStringLiteral("frame_sent"), f.frameSent},
        {QStringLiteral("result"), resultName(f.result)},
        {QStringLiteral("exit_code"), exitCodeOf(f.result)},
        {QStringLiteral("attempt"), f.attempt},
        {QStringLiteral("duration_ms"), f.durationMs},
        {QStringLiteral("id_released"), f.released},
    };
    // The nested params object must show null as well, or it would disagree with the top-level
    // node_id. toObject returns a copy, so the edited object has to be inserted again for the
    // change to reach the record.
    if (f.written.nodeId == 0) {
        QJsonObject params = record.value(QStringLiteral("params")).toObject();
        params.insert(QStringLiteral("node_id"), QJsonValue());
        record.insert(QStringLiteral("params"), params);
    }
    // QJsonValue holds signed 64-bit integers, hence the cast from the unsigned sequence number.
    if (f.startSeq)
        record.insert(QStringLiteral("start_seq"), static_cast<qint64>(*f.startSeq));
    if (!f.detail.isEmpty())
        record.insert(QStringLiteral("detail"), f.detail);
    return record;
}

QJsonObject portLostRecord(const QString& batch, const BatchPort& port, const QString& reason, int cutUnit) {
    QJsonObject record{
        {QStringLiteral("type"), QLatin1String(kRecordPortLost)},
        {QStringLiteral("time"), recordTime()},
        {QStringLiteral("batch"), batch},
        {QStringLiteral("port"), port.name},
        {QStringLiteral("port_by_id"), port.byId},
        {QStringLiteral("port_by_path"), port.byPath},
        {QStringLiteral("reason"), reason},
    };
    if (cutUnit != 0)
        record.insert(QStringLiteral("unit"), cutUnit);
    return record;
}

bool WriteRecorder::open(const QString& path, const QString& tool, QString* error) {
    open_ = false;
    if (!writer_.open(path, error)) {
        openError_ = *error;
        return false;
    }
    sessionId_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QJsonObject start{
        {QStringLiteral("type"), QLatin1String(kRecordBatchStart)},
        {QStringLiteral("time"), recordTime()},
        {QStringLiteral("batch"), sessionId_},
        {QStringLiteral("host"), QSysInfo::machineHostName()},
        {QStringLiteral("operator"), qEnvironmentVariable("USER")},
        {QStringLiteral("tool"), tool},
        {QStringLiteral("version"), QCoreApplication::applicationVersion()},
    };
    // The session counts as open only if its batch-start record was appended; otherwise the reason
    // is kept for later calls to report.
    open_ = writer_.append(start, error);
    if (!open_)
        openError_ = *error;
    return open_;
}

bool WriteRecorder::notOpen(QString* error) const {
    *error = openError_.isEmpty() ? QStringLiteral("the production log is not open") : openError_;
    return false;
}

bool WriteRecorder::recordStart(const QString& portName, std::uint64_t nodeId, QString* error) {
    // Dropped before anything can fail, so a start left by an earlier write is never linked to a
    // later one.
    started_.reset();
    if (!open_)
        return notOpen(error);
    const BatchPort port = describePort(portName);
    // A NODE ID not seen before reads as 0 here, which makes its first attempt 1.
    const int attempt = attempts_[nodeId] + 1;
    const QJsonObject start{
        {QStringLiteral("type"), QLatin1String(kRecordUnitStart)},
        {QStringLiteral("time"), recordTime()},
        {QStringLiteral("batch"), sessionId_},
        {QStringLiteral("port"), port.name},
        {QStringLiteral("port_by_id"), port.byId},
        {QStringLiteral("port_by_path"), port.byPath},
        {QStringLiteral("node_id"), protocol::nodeIdText(nodeId)},
        {QStringLiteral("attempt"), attempt},
    };
    QJsonObject written;
    if (!writer_.append(start, error, &written))
        return false;
    // Counted only after the append succeeded: if the start for attempt 2 cannot be stored, the
    // next try is attempt 2 again.
    attempts_[nodeId] = attempt;
    started_ = Started{nodeId, static_cast<std::uint64_t>(written.value(QStringLiteral("seq")).toInteger()),
                       attempt};
    return true;
}

bool WriteRecorder::recordWrite(const QString& portName, const core::ModuleParameters& written,
                                qint64 durationMs, QString* error) {
    // Taking the start out empties started_, so one unit-start serves at most one unit record,
    // even if this call fails.
    const std::optional<Started> started = std::exchange(started_, std::nullopt);
    if (!open_)
        return notOpen(error);
    UnitFacts facts;
    facts.batch = sessionId_;
    facts.unit = ++units_;
    facts.port = describePort(portName);
    facts.written = written;
    facts.verifiedBy = QStringLiteral("echo");
    facts.durationMs = durationMs;
    // Without a start for this same NODE ID the record has no start_seq, and attempt keeps its
    // default of 1.
    if (started && started->nodeId == written.nodeId) {
        facts.startSeq = started->seq;
        facts.attempt = started->attempt;
    }
    return writer_.append(unitRecord(facts), error);
}

bool WriteRecorder::close(QString* error) {
    if (!open_)
        return true;
    // Closed before the append, so a failed batch-end still ends the session, and a second close
    // returns true without adding another record.
    open_ = false;
    openError_ = QStringLiteral("the window's session in the production log has ended");
    started_.reset();
    const QJsonObject end{
        {QStringLiteral("type"), QLatin1String(kRecordBatchEnd)},
        {QStringLiteral("time"), recordTime()},
        {QStringLiteral("batch"), sessionId_},
        {QStringLiteral("passed"), units_},
        {QStringLiteral("failed"), 0},
        {QStringLiteral("already_programmed"), 0},
        {QStringLiteral("released"), 0},
        {QStringLiteral("result"), exitName(kExitOk)},
        {QStringLiteral("exit_code"), kExitOk},
        {QStringLiteral("reason"), QStringLiteral("the window was closed")},
    };
    return writer_.append(end, error);
}

} // namespace quorvix::production
