/*
 * Turns typed facts into the JSON objects a production log stores, and maps a unit's outcome to
 * its exit code and name. A caller fills a facts struct or passes plain values, and a builder
 * copies them into a fresh QJsonObject and hands it back; nothing is written or remembered here.
 * An outcome runs from UnitResult through exitCodeOf to exitName, with one exception made in
 * resultName, so a record's number and text stay in step. Absent values take two forms that
 * readers must tell apart: some keys are left out, others stay with null.
 */
#include "production/RecordKinds.h"

#include "protocol/WriteInputs.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSysInfo>

namespace quorvix::production {

namespace {

// IDs go in as text because a JSON number read as a double is exact only up to 2^53, while a NODE
// ID is held in 64 bits. Order and duplicates are kept, and an empty vector gives an empty array.
QJsonArray nodeIdList(const std::vector<std::uint64_t>& nodeIds) {
    QJsonArray list;
    for (std::uint64_t id : nodeIds)
        list.append(protocol::nodeIdText(id));
    return list;
}

// The keys here are by_id and by_path; the records about a single port use port_by_id and
// port_by_path for the same values.
QJsonArray portList(const std::vector<BatchPort>& ports) {
    QJsonArray list;
    for (const BatchPort& port : ports)
        list.append(QJsonObject{{QStringLiteral("port"), port.name},
                                {QStringLiteral("path"), port.path},
                                {QStringLiteral("by_id"), port.byId},
                                {QStringLiteral("by_path"), port.byPath}});
    return list;
}

// The plan's part of a batch-start, into record.
void insertPlan(const BatchStartFacts::Plan& plan, QJsonObject* record) {
    // The parameters are copied in beside the path and hash, so the record still tells what the
    // batch was to write after the file at that path has changed or gone.
    record->insert(QStringLiteral("profile"),
                   QJsonObject{{QStringLiteral("path"), plan.profilePath},
                               {QStringLiteral("name"), plan.profileName},
                               {QStringLiteral("sha256"), plan.profileSha256},
                               {QStringLiteral("params"), core::toJson(plan.params)}});
    record->insert(QStringLiteral("range"),
                   QJsonObject{{QStringLiteral("first"), protocol::nodeIdText(plan.first)},
                               {QStringLiteral("last"), protocol::nodeIdText(plan.last)},
                               {QStringLiteral("from"), protocol::nodeIdText(plan.from)}});
    record->insert(QStringLiteral("resume"), plan.resume);
    record->insert(QStringLiteral("on_fail"),
                   plan.reuseFailedIds ? QStringLiteral("reuse") : QStringLiteral("burn"));
    record->insert(QStringLiteral("station"), plan.station);
    record->insert(QStringLiteral("ports"), portList(plan.ports));
    // insert replaces the value of a key that is already there, so an origin entry named like a
    // field set earlier, such as "station" or "batch", wins over it. Only on_unit is set later and
    // would win over origin.
    for (auto it = plan.origin.begin(); it != plan.origin.end(); ++it)
        record->insert(it.key(), it.value());
    if (!plan.onUnit.isEmpty())
        record->insert(QStringLiteral("on_unit"), plan.onUnit);
}

} // namespace

// The switch has no default, which lets a compiler warn when a new UnitResult lacks a case. The
// return after it catches a value outside the enumeration.
int exitCodeOf(UnitResult result) {
    switch (result) {
    case UnitResult::Ok:
        return kExitOk;
    case UnitResult::Port:
        return kExitPort;
    case UnitResult::WriteFailed:
        return kExitWriteFailed;
    case UnitResult::VerifyMismatch:
        return kExitVerifyMismatch;
    case UnitResult::ReadFailed:
        return kExitReadFailed;
    case UnitResult::AlreadyProgrammed:
        return kExitOk;
    }
    return kExitInternal;
}

// AlreadyProgrammed must be caught before the mapping: exitCodeOf gives kExitOk for it as for Ok,
// so exitName would make the two results indistinguishable in the log.
QString resultName(UnitResult result) {
    if (result == UnitResult::AlreadyProgrammed)
        return QStringLiteral("already-programmed");
    return exitName(exitCodeOf(result));
}

// Compares the text, not the exit code: an already-programmed unit has the exit code kExitOk and
// still does not count as passed. An empty or unknown text gives false.
bool isPassed(const QString& result) {
    return result == resultName(UnitResult::Ok);
}

// Qt's ISO format leaves the offset out for a plain local time, so the time is first converted to
// a fixed offset; the instant stays the same. An offset of 3600 seconds prints as +01:00, and an
// offset of 0 as Z. Both values come from one reading of the clock, so a daylight saving change
// cannot fall between them.
QString recordTime() {
    const QDateTime now = QDateTime::currentDateTime();
    return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QJsonObject batchStartRecord(const BatchStartFacts& facts) {
    QJsonObject record{
        {QStringLiteral("type"), QLatin1String(kRecordBatchStart)},
        {QStringLiteral("time"), recordTime()},
        {QStringLiteral("batch"), facts.batch},
        {QStringLiteral("host"), QSysInfo::machineHostName()},
        {QStringLiteral("operator"), facts.operatorName},
        {QStringLiteral("tool"), facts.tool},
        {QStringLiteral("version"), facts.version},
    };
    // Without a plan its keys are absent altogether, which is how a reader can tell a window
    // session from a batch.
    if (facts.plan)
        insertPlan(*facts.plan, &record);
    return record;
}

// The time comes from the caller here; the other builders stamp the moment they are called. The
// NODE ID is always written as text, even 0, unlike in unitRecord.
QJsonObject unitStartRecord(const UnitStartFacts& facts) {
    QJsonObject record{
        {QStringLiteral("type"), QLatin1String(kRecordUnitStart)},
        {QStringLiteral("time"), facts.time},
        {QStringLiteral("batch"), facts.batch},
        {QStringLiteral("port"), facts.port.name},
        {QStringLiteral("port_by_id"), facts.port.byId},
        {QStringLiteral("port_by_path"), facts.port.byPath},
        {QStringLiteral("node_id"), protocol::nodeIdText(facts.nodeId)},
        {QStringLiteral("attempt"), facts.attempt},
    };
    if (!facts.poolRange.isEmpty())
        record.insert(QStringLiteral("pool_range"), facts.poolRange);
    return record;
}

QJsonObject unitRecord(const UnitFacts& f) {
    QJsonObject params = core::toJson(f.written);
    // Replaces the ID that toJson wrote with null, so that params agrees with the top-level
    // node_id below and a module that was given no ID does not appear to hold ID 0.
    if (f.written.nodeId == 0)
        params.insert(QStringLiteral("node_id"), QJsonValue());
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
        {QStringLiteral("params"), params},
        {QStringLiteral("read_back"), f.held ? QJsonValue(core::toJson(*f.held)) : QJsonValue()},
        {QStringLiteral("verified_by"), f.verifiedBy},
        {QStringLiteral("frame_sent"), f.frameSent},
        {QStringLiteral("result"), resultName(f.result)},
        {QStringLiteral("exit_code"), exitCodeOf(f.result)},
        {QStringLiteral("attempt"), f.attempt},
        {QStringLiteral("duration_ms"), f.durationMs},
        {QStringLiteral("id_released"), f.released},
    };
    // QJsonValue has no constructor for an unsigned 64-bit integer, hence the cast. Without a
    // unit-start record the key is left out, whereas read_back above stays present as null when
    // the module gave no answer.
    if (f.startSeq)
        record.insert(QStringLiteral("start_seq"), static_cast<qint64>(*f.startSeq));
    if (!f.detail.isEmpty())
        record.insert(QStringLiteral("detail"), f.detail);
    return record;
}

// The counts are taken as given, neither summed nor checked against each other. The result text
// and the exit code derive from the same number.
QJsonObject batchEndRecord(const BatchEndFacts& facts) {
    return {
        {QStringLiteral("type"), QLatin1String(kRecordBatchEnd)},
        {QStringLiteral("time"), recordTime()},
        {QStringLiteral("batch"), facts.batch},
        {QStringLiteral("passed"), facts.passed},
        {QStringLiteral("failed"), facts.failed},
        {QStringLiteral("already_programmed"), facts.alreadyProgrammed},
        {QStringLiteral("released"), facts.released},
        {QStringLiteral("result"), exitName(facts.exitCode)},
        {QStringLiteral("exit_code"), facts.exitCode},
        {QStringLiteral("reason"), facts.reason},
    };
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
    // Units count from 1, so 0 is free to mean that no unit was cut off, and the key is then left
    // out.
    if (cutUnit != 0)
        record.insert(QStringLiteral("unit"), cutUnit);
    return record;
}

QJsonObject leaseRecord(const QString& batch, const QString& station, const QString& poolRange,
                        const std::vector<std::uint64_t>& nodeIds) {
    return {{QStringLiteral("type"), QLatin1String(kRecordLease)},
            {QStringLiteral("time"), recordTime()},
            {QStringLiteral("batch"), batch},
            {QStringLiteral("station"), station},
            {QStringLiteral("pool_range"), poolRange},
            {QStringLiteral("node_ids"), nodeIdList(nodeIds)}};
}

// Carries no pool_range, unlike the lease record; the IDs themselves say what was given back.
QJsonObject leaseReturnRecord(const QString& batch, const QString& station,
                              const std::vector<std::uint64_t>& nodeIds) {
    return {{QStringLiteral("type"), QLatin1String(kRecordLeaseReturn)},
            {QStringLiteral("time"), recordTime()},
            {QStringLiteral("batch"), batch},
            {QStringLiteral("station"), station},
            {QStringLiteral("node_ids"), nodeIdList(nodeIds)}};
}

// exit_code stays in the record as null when the command did not exit by itself, while error is
// left out when empty.
QJsonObject hookRecord(const HookFacts& facts) {
    QJsonObject record{
        {QStringLiteral("type"), QLatin1String(kRecordHook)},
        {QStringLiteral("time"), recordTime()},
        {QStringLiteral("batch"), facts.batch},
        {QStringLiteral("unit"), facts.unit},
        {QStringLiteral("node_id"), protocol::nodeIdText(facts.nodeId)},
        {QStringLiteral("port"), facts.port},
        {QStringLiteral("command"), facts.command},
        {QStringLiteral("result"), facts.result},
        {QStringLiteral("exit_code"), facts.exitCode ? QJsonValue(*facts.exitCode) : QJsonValue()},
        {QStringLiteral("stderr"), facts.stderrTail},
        {QStringLiteral("stderr_cut"), facts.stderrCut},
        {QStringLiteral("duration_ms"), facts.durationMs},
    };
    if (!facts.error.isEmpty())
        record.insert(QStringLiteral("error"), facts.error);
    return record;
}

} // namespace quorvix::production
