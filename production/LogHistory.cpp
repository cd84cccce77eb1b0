/*
 * Replays the parsed records of a production log into a history, and renders that history or the
 * records as text. historyOf goes over the records twice: first to learn which unit-starts were
 * answered, then to fill the batches, ports, open units and known NODE IDs. idsInRange and
 * resumeFrom work on those IDs to find where a range continues, and the summary uses the same
 * resumeFrom, so it names the place a resume would take. unitsCsv needs no history and reads the
 * unit records directly. summaryText takes both the contents and the history, which must come from
 * the same log.
 */
#include "production/LogHistory.h"

#include "production/LogVerifier.h"
#include "production/NameText.h"
#include "production/RecordKinds.h"
#include "protocol/WriteInputs.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <set>

namespace quorvix::production {

namespace {

// A missing field and one that is not a string both give an empty text, so callers cannot tell
// them from an empty value.
QString str(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString();
}

// Finds the port's summary or appends one, which keeps the ports in order of first appearance. The
// reference points into batch.ports, so the next call that appends a port may leave it dangling.
PortSummary& portFor(BatchSummary& batch, const QString& port) {
    for (PortSummary& p : batch.ports)
        if (p.port == port)
            return p;
    batch.ports.push_back({});
    batch.ports.back().port = port;
    return batch.ports.back();
}

// Works as portFor does, and creates the batch for whichever record names it first, even if that
// is not its batch-start. Don't hold the returned reference across a call for another batch: an
// append may move the vector's elements.
BatchSummary& batchFor(std::vector<BatchSummary>& batches, const QString& id) {
    for (BatchSummary& b : batches)
        if (b.id == id)
            return b;
    batches.push_back({});
    batches.back().id = id;
    return batches.back();
}

// Null, missing, array and object values give an empty text, so a CSV row keeps its column count
// when a record lacks a field.
QString valueText(const QJsonValue& value) {
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return QString::number(value.toInteger());
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return {};
}

// These are both the keys looked up in "params" and "read_back" and the endings of the CSV column
// names. Header and rows loop over this one array, so an entry added here appears in both, in the
// same place.
const char* const kParamColumns[] = {"freq_khz", "air_rate", "power",  "uart_rate",
                                     "parity",   "net_id",   "node_id"};

} // namespace

std::optional<std::uint64_t> nodeIdOf(const QJsonObject& record) {
    const QString text = record.value(QStringLiteral("node_id")).toString();
    bool ok = false;
    const std::uint64_t id = text.toULongLong(&ok, 16);
    // The length is checked because the conversion alone would also accept a shorter text: "1F" is
    // refused, while "00000000001F" gives 31.
    if (!ok || text.size() != 12)
        return std::nullopt;
    return id;
}

QByteArray csvField(const QString& text) {
    QByteArray bytes = text.toUtf8();
    if (bytes.contains(',') || bytes.contains('"') || bytes.contains('\n') || bytes.contains('\r')) {
        // Inner quotes are doubled before the outer ones are added, or the outer ones would be
        // doubled too: a"b becomes "a""b".
        bytes.replace("\"", "\"\"");
        bytes = '"' + bytes + '"';
    }
    return bytes;
}

LogHistory historyOf(const LogContents& contents) {
    LogHistory history;
    // Holds the "start_seq" of the unit records, collected before the main pass because a
    // unit-start comes before the unit record that answers it. A unit record without "start_seq"
    // adds 0, which matches no parsed record, since their numbers start at 1.
    std::set<std::uint64_t> answeredStarts;
    for (const LogRecord& r : contents.records)
        if (r.type() == QLatin1String(kRecordUnit))
            answeredStarts.insert(
                static_cast<std::uint64_t>(r.record.value(QStringLiteral("start_seq")).toInteger()));

    for (const LogRecord& r : contents.records) {
        const QString type = r.type();
        const QJsonObject& o = r.record;
        if (type == QLatin1String(kRecordBatchStart)) {
            // A second batch-start with the same ID overwrites these descriptive fields but keeps
            // the counts gathered so far.
            BatchSummary& b = batchFor(history.batches, str(o, "batch"));
            b.started = str(o, "time");
            b.operatorName = str(o, "operator");
            b.station = str(o, "station");
            const QJsonObject profile = o.value(QStringLiteral("profile")).toObject();
            b.profile = str(profile, "path");
            const QJsonObject range = o.value(QStringLiteral("range")).toObject();
            b.first = str(range, "first");
            b.last = str(range, "last");
            // Ports named at the start get a summary at once, so a port that never handled a unit
            // is still listed, with zero counts.
            for (const QJsonValue& port : o.value(QStringLiteral("ports")).toArray())
                portFor(b, str(port.toObject(), "port"));
        } else if (type == QLatin1String(kRecordPortLost)) {
            batchFor(history.batches, str(o, "batch"))
                .lostPorts.push_back({str(o, "port"), str(o, "port_by_path"), str(o, "time"),
                                      str(o, "reason"), o.value(QStringLiteral("unit")).toInt()});
        } else if (type == QLatin1String(kRecordBatchEnd)) {
            BatchSummary& b = batchFor(history.batches, str(o, "batch"));
            b.hasEnd = true;
            b.ended = str(o, "time");
            b.result = str(o, "result");
        } else if (type == QLatin1String(kRecordUnitStart) || type == QLatin1String(kRecordUnit)) {
            const std::optional<std::uint64_t> id = nodeIdOf(o);
            const bool unit = type == QLatin1String(kRecordUnit);
            const QString result = str(o, "result");
            const bool already = unit && result == resultName(UnitResult::AlreadyProgrammed);
            if (!id) {
                // A module that could not be read before its write got no ID and was not written.
                if (unit)
                    batchFor(history.batches, str(o, "batch")).failed += 1;
                // Such a unit counts in the batch but in no port and not in failedUnits, since
                // there is no ID to check. A unit-start without an ID is skipped altogether.
                continue;
            }
            const bool passed = unit && isPassed(result);
            // Looking the ID up enters it with false, so a unit-start or a failed unit is enough
            // to keep a resume from using it again. Once a unit has passed with the ID, a later
            // record cannot turn it back to false.
            bool& held = history.ids[*id];
            held = held || passed;
            BatchSummary& b = batchFor(history.batches, str(o, "batch"));
            PortSummary& port = portFor(b, str(o, "port"));
            if (already) {
                // Counted for the batch alone, as neither passed nor failed; the port's counts
                // stay as they are.
                b.alreadyProgrammed += 1;
            } else if (unit) {
                (passed ? b.passed : b.failed) += 1;
                (passed ? port.passed : port.failed) += 1;
                // The maximum is taken because units need not finish in the order of their IDs.
                // With no unit passed yet, value_or(0) lets the first ID win.
                if (passed)
                    b.highestPassed = std::max(b.highestPassed.value_or(0), *id);
                else
                    b.failedUnits.push_back({o.value(QStringLiteral("unit")).toInt(), str(o, "port"), *id,
                                             str(o, "result"), str(o, "detail"),
                                             o.value(QStringLiteral("id_released")).toBool(), r.line});
            } else if (!answeredStarts.contains(r.seq())) {
                // The batch, the port and the history are updated together, so the sum of the open
                // counts over the batches equals openUnits.size(), which totalsText prints.
                history.openUnits.push_back({*id, str(o, "port"), str(o, "batch"), str(o, "time"), r.line});
                b.open += 1;
                port.open += 1;
            }
        }
    }
    // An ID may be added more than once here, or be in history.ids as well; idsInRange removes the
    // repeats through its set.
    for (const TornLine& torn : contents.torn)
        for (std::uint64_t id : nodeIdsNamedIn(torn.bytes))
            history.tornIds.push_back(id);
    return history;
}

std::vector<std::uint64_t> idsInRange(const LogHistory& history, std::uint64_t first, std::uint64_t last) {
    std::set<std::uint64_t> ids;
    // The map is sorted, so the walk starts at the first ID not below first and stops after last.
    // When first is above last it finds nothing.
    for (auto it = history.ids.lower_bound(first); it != history.ids.end() && it->first <= last; ++it)
        ids.insert(it->first);
    for (std::uint64_t id : history.tornIds)
        if (id >= first && id <= last)
            ids.insert(id);
    return {ids.begin(), ids.end()};
}

std::uint64_t resumeFrom(const LogHistory& history, std::uint64_t first, std::uint64_t last) {
    const std::vector<std::uint64_t> held = idsInRange(history, first, last);
    // Gaps are not filled. For the range 10 to 1F (hex) with 10 and 12 held, the result is 13 and
    // 11 stays unused; with 1F held it is 20, one past the end, which callers must test for.
    return held.empty() ? first : held.back() + 1;
}

QByteArray unitsCsv(const LogContents& contents) {
    QByteArray csv = "seq,time,batch,unit,port,port_by_id,port_by_path,node_id,result,exit_code,attempt,"
                     "duration_ms";
    for (const char* column : kParamColumns)
        csv += QByteArray(",written_") + column;
    for (const char* column : kParamColumns)
        csv += QByteArray(",read_") + column;
    csv += "\r\n";
    for (const LogRecord& r : contents.records) {
        if (r.type() != QLatin1String(kRecordUnit))
            continue;
        const QJsonObject& o = r.record;
        QList<QByteArray> fields;
        // These keys must stay in the order of the header's fixed columns, since nothing else ties
        // a value to its column.
        for (const char* key : {"seq", "time", "batch", "unit", "port", "port_by_id", "port_by_path",
                                "node_id", "result", "exit_code", "attempt", "duration_ms"})
            fields << csvField(valueText(o.value(QLatin1String(key))));
        for (const char* group : {"params", "read_back"}) {
            // If the unit has no such object, this is an empty one and its columns stay blank
            // rather than shifting those after them.
            const QJsonObject params = o.value(QLatin1String(group)).toObject();
            for (const char* column : kParamColumns)
                fields << csvField(valueText(params.value(QLatin1String(column))));
        }
        csv += fields.join(',') + "\r\n";
    }
    return csv;
}

namespace {

// What a resume of the batch's range would still hand out, whichever batch took the rest; empty when the
// batch-start named no range.
QString rangeLeftText(const BatchSummary& b, const LogHistory& history) {
    bool firstOk = false;
    bool lastOk = false;
    const std::uint64_t first = b.first.toULongLong(&firstOk, 16);
    const std::uint64_t last = b.last.toULongLong(&lastOk, 16);
    if (!firstOk || !lastOk || first > last)
        return {};
    // Uses the IDs of the whole history, not just those of this batch. For the range 10 to 1F
    // (hex) with 12 the highest held, from is 13 and the count below is 1F - 13 + 1, or 13 IDs in
    // decimal.
    const std::uint64_t from = resumeFrom(history, first, last);
    return from > last ? QStringLiteral("  no NODE ID left in the range: it is used up\n")
                       : QStringLiteral("  %1 left in the range, from %2 (where --resume continues)\n")
                             .arg(counted(static_cast<qint64>(last - from + 1), "NODE ID", "NODE IDs"),
                                  protocol::nodeIdText(from));
}

// The texts go into a single arg call, which fills their places in one go, so a percent sign with
// a digit in the detail is not taken for another place to fill. The last part depends on
// "id_released": without it, the ID must be treated as possibly held by the module.
QString failedUnitText(const FailedUnit& f) {
    return QStringLiteral("  failed: unit %1 on %2, NODE ID %3: %4%5; %6\n")
        .arg(f.unit)
        .arg(nameText(f.port), protocol::nodeIdText(f.nodeId), nameText(f.result),
             f.detail.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(nameText(f.detail)),
             f.released ? QStringLiteral("the module does not hold that ID, which went to another module")
                        : QStringLiteral("the module may hold that ID: check it, and keep it apart"));
}

QString lostPortText(const LostPort& lost) {
    return QStringLiteral("  port lost: %1%2 at %3: %4%5\n")
        .arg(lost.port, lost.byPath.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(lost.byPath),
             lost.time, lost.reason,
             lost.unit != 0 ? QStringLiteral("; it cut off unit %1").arg(lost.unit) : QString());
}

// One batch: who started it, its counts in all and per port, the highest NODE ID that passed, the NODE IDs
// left in its range, its failed units and lost ports, and how it ended.
QString batchText(const BatchSummary& b, const LogHistory& history) {
    QString text = QStringLiteral("batch %1\n").arg(nameText(b.id));
    // A batch known just from its later records has no start time, so this line is left out while
    // its counts still print.
    if (!b.started.isEmpty())
        text += QStringLiteral("  started %1 by %2 at %3, profile %4, NODE IDs %5 to %6\n")
                    .arg(nameText(b.started),
                         b.operatorName.isEmpty() ? QStringLiteral("-") : nameText(b.operatorName),
                         b.station.isEmpty() ? QStringLiteral("-") : nameText(b.station), nameText(b.profile),
                         nameText(b.first), nameText(b.last));
    text +=
        QStringLiteral("  units passed %1, failed %2, started without result %3%4\n")
            .arg(b.passed)
            .arg(b.failed)
            .arg(b.open)
            .arg(b.alreadyProgrammed > 0 ? QStringLiteral(", already programmed %1").arg(b.alreadyProgrammed)
                                         : QString());
    for (const PortSummary& p : b.ports)
        text += QStringLiteral("    on %1: passed %2, failed %3%4\n")
                    .arg(nameText(p.port))
                    .arg(p.passed)
                    .arg(p.failed)
                    .arg(p.open > 0 ? QStringLiteral(", started without result %1").arg(p.open) : QString());
    // Tests whether a value is present, not whether it is nonzero, so a passed NODE ID of 0 would
    // still be shown.
    text += b.highestPassed
                ? QStringLiteral("  highest NODE ID passed %1\n").arg(protocol::nodeIdText(*b.highestPassed))
                : QStringLiteral("  no unit passed\n");
    text += rangeLeftText(b, history);
    for (const FailedUnit& f : b.failedUnits)
        text += failedUnitText(f);
    for (const LostPort& lost : b.lostPorts)
        text += lostPortText(lost);
    // Goes by hasEnd rather than by the end time, so a batch-end without a "time" still counts as
    // an end.
    text += !b.hasEnd ? QStringLiteral("  no end record (killed, or still running)\n")
                      : QStringLiteral("  ended %1: %2\n").arg(nameText(b.ended), nameText(b.result));
    return text;
}

// The counts over every batch, whether the log verifies, and the modules to check.
QString totalsText(const LogContents& contents, const LogHistory& history) {
    int passed = 0;
    int failed = 0;
    int already = 0;
    for (const BatchSummary& b : history.batches) {
        passed += b.passed;
        failed += b.failed;
        already += b.alreadyProgrammed;
    }
    QString text =
        QStringLiteral("in all: %1, %2, %3, %4 failed, %5 started without result%6, %7 that %8 no record\n")
            .arg(counted(static_cast<qint64>(contents.records.size()), "record", "records"),
                 counted(static_cast<qint64>(history.batches.size()), "batch", "batches"),
                 counted(passed, "unit passed", "units passed"))
            .arg(failed)
            .arg(history.openUnits.size())
            .arg(already > 0 ? QStringLiteral(", %1 already programmed").arg(already) : QString())
            .arg(counted(static_cast<qint64>(contents.torn.size()), "line", "lines"),
                 contents.torn.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"));
    // No head is passed, so this checks the log against itself alone, and the text for success
    // says what that leaves out. That text reads the last record, which is there because verifyLog
    // reports a problem for a log without records.
    const Verification v = verifyLog(contents);
    text += v.ok() ? QStringLiteral("the log verifies up to record %1 (records removed after it show only "
                                    "with log verify --head)\n")
                         .arg(contents.records.back().seq())
                   : QStringLiteral("the log does not verify: %1 (log verify names %2)\n")
                         .arg(counted(static_cast<qint64>(v.problems.size()), "problem", "problems"),
                              v.problems.size() == 1 ? QStringLiteral("it") : QStringLiteral("them"));
    // Lists the open units of all batches in log order, since it is not known whether those
    // modules took their IDs.
    for (const OpenUnit& open : history.openUnits)
        text +=
            QStringLiteral("check the module on %1: NODE ID %2 was about to be written at %3 (line %4) and "
                           "no result followed\n")
                .arg(nameText(open.port), protocol::nodeIdText(open.nodeId), nameText(open.time))
                .arg(open.line);
    return text;
}

} // namespace

QString summaryText(const LogContents& contents, const LogHistory& history) {
    QString text;
    // Batches print in the order in which the log first names them.
    for (const BatchSummary& b : history.batches)
        text += batchText(b, history);
    return text + totalsText(contents, history);
}

} // namespace quorvix::production
