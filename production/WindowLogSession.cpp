/*
 * Keeps a session of writes in a production log, from a batch-start record to a batch-end record.
 * The methods here gather facts, other functions shape them into records, and writer_ appends
 * them. Each write calls recordStart before its frame and recordWrite after a good echo, with
 * started_ linking the two.
 */
#include "production/WindowLogSession.h"

#include <QCoreApplication>
#include <QUuid>

#include <utility>

namespace quorvix::production {

bool WindowLogSession::open(const QString& path, const QString& tool, QString* error) {
    open_ = false;
    if (!writer_.open(path, error)) {
        openError_ = *error;
        return false;
    }
    sessionId_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
    BatchStartFacts start;
    start.batch = sessionId_;
    start.operatorName = qEnvironmentVariable("USER");
    start.tool = tool;
    start.version = QCoreApplication::applicationVersion();
    // If this append fails the session stays closed, and later calls report the same reason.
    open_ = writer_.append(batchStartRecord(start), error);
    if (!open_)
        openError_ = *error;
    return open_;
}

bool WindowLogSession::notOpen(QString* error) const {
    *error = openError_.isEmpty() ? QStringLiteral("the production log is not open") : openError_;
    return false;
}

bool WindowLogSession::recordStart(const QString& portName, std::uint64_t nodeId, QString* error) {
    started_.reset();
    if (!open_)
        return notOpen(error);
    UnitStartFacts start;
    start.time = recordTime();
    start.batch = sessionId_;
    start.port = describePort(portName);
    start.nodeId = nodeId;
    // The stored count moves up only once the append succeeds, so a failed start does not use up
    // an attempt number.
    start.attempt = attempts_[nodeId] + 1;
    QJsonObject written;
    if (!writer_.append(unitStartRecord(start), error, &written))
        return false;
    attempts_[nodeId] = start.attempt;
    // The sequence number is read from the record as stored, since it does not exist until the
    // append.
    started_ = Started{nodeId, static_cast<std::uint64_t>(written.value(QStringLiteral("seq")).toInteger()),
                       start.attempt};
    return true;
}

bool WindowLogSession::recordWrite(const QString& portName, const core::ModuleParameters& written,
                                   qint64 durationMs, QString* error) {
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
    // A start for another NODE ID is not linked; the write is still recorded, as attempt 1.
    if (started && started->nodeId == written.nodeId) {
        facts.startSeq = started->seq;
        facts.attempt = started->attempt;
    }
    return writer_.append(unitRecord(facts), error);
}

bool WindowLogSession::close(QString* error) {
    if (!open_)
        return true;
    open_ = false;
    // Set so that calls after the end report this reason instead of the general one.
    openError_ = QStringLiteral("the window's session in the production log has ended");
    started_.reset();
    BatchEndFacts end;
    end.batch = sessionId_;
    end.passed = units_;
    end.exitCode = kExitOk;
    end.reason = QStringLiteral("the window was closed");
    return writer_.append(batchEndRecord(end), error);
}

} // namespace quorvix::production
