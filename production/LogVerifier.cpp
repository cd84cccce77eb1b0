#include "production/LogVerifier.h"

#include "production/RecordKinds.h"

#include <QStringList>

#include <algorithm>
#include <map>
#include <utility>

namespace quorvix::production {

namespace {

QString lineSpan(qint64 first, qint64 last) {
    return first == last ? QStringLiteral("line %1").arg(first)
                         : QStringLiteral("lines %1 to %2").arg(first).arg(last);
}

// The log holds records; false (with the problem) when it holds none, and nothing else can be checked.
bool checkHasRecords(const LogContents& contents, Verification* v) {
    if (!contents.records.empty())
        return true;
    v->problems.push_back(
        contents.torn.empty()
            ? QStringLiteral("the file is empty: it holds no record")
            : QStringLiteral("the file holds no record (%1 that %2 no record): it is not a production log")
                  .arg(counted(static_cast<qint64>(contents.torn.size()), "line", "lines"),
                       contents.torn.size() == 1 ? QStringLiteral("is") : QStringLiteral("are")));
    return false;
}

// The log opens with a batch-start.
void checkStartRecord(const LogContents& contents, Verification* v) {
    const LogRecord& firstRecord = contents.records.front();
    if (firstRecord.type() != QLatin1String(kRecordBatchStart))
        v->problems.push_back(QStringLiteral("the first record (line %1) is a %2, not a %3: records before "
                                             "it were removed, or this is not a production log")
                                  .arg(firstRecord.line)
                                  .arg(firstRecord.type(), QLatin1String(kRecordBatchStart)));
}

// A run of lines that are no record: contents.torn[first] up to, not including, contents.torn[end].
struct TornRun {
    std::size_t first = 0;
    std::size_t end = 0;
};

// The run before the record r, which must acknowledge it; or, when there is none, r acknowledges nothing.
void checkRunBefore(const LogContents& contents, TornRun run, const LogRecord& r, Verification* v) {
    const QJsonValue acknowledged = r.record.value(QLatin1String(kTornKey));
    if (run.first == run.end) {
        if (!acknowledged.isUndefined())
            v->problems.push_back(
                QStringLiteral("line %1: its record acknowledges %2 cut short before it, which are no "
                               "longer there: they were removed or changed")
                    .arg(r.line)
                    .arg(counted(acknowledged.toObject().value(QStringLiteral("lines")).toInteger(), "line",
                                 "lines")));
        return;
    }
    const TornLine& first = contents.torn[run.first];
    const TornLine& last = contents.torn[run.end - 1];
    QByteArray bytes;
    for (std::size_t i = run.first; i < run.end; ++i)
        bytes += contents.torn[i].bytes + '\n';
    const bool one = first.line == last.line;
    const QString span = lineSpan(first.line, last.line);
    if (acknowledges(acknowledged, first.offset, bytes))
        v->notes.push_back(QStringLiteral("%1 (%2) %3 not a whole record: an append cut short by a "
                                          "kill or a full disk, acknowledged by the record on line %4")
                               .arg(span, counted(bytes.size(), "byte", "bytes"),
                                    one ? QStringLiteral("is") : QStringLiteral("are"))
                               .arg(r.line));
    else
        v->problems.push_back(
            QStringLiteral("%1 (%2) %3 not a record, and the record after %4 (line %5) does not "
                           "acknowledge %4 as an append cut short: %6 added or changed by hand")
                .arg(span, counted(bytes.size(), "byte", "bytes"),
                     one ? QStringLiteral("is") : QStringLiteral("are"),
                     one ? QStringLiteral("it") : QStringLiteral("them"))
                .arg(r.line)
                .arg(one ? QStringLiteral("it was") : QStringLiteral("they were")));
}

// The run after the last record: no record acknowledges it.
void checkTornEnd(const LogContents& contents, std::size_t from, Verification* v) {
    const TornLine& first = contents.torn[from];
    const TornLine& last = contents.torn.back();
    qint64 bytes = 0;
    for (std::size_t i = from; i < contents.torn.size(); ++i)
        bytes += contents.torn[i].bytes.size();
    v->problems.push_back(
        QStringLiteral("the log ends in %1 (%2) that %3 no whole record%4: the last append was cut short "
                       "by a kill or a full disk, or the end was edited; the next append (a batch with "
                       "--resume) acknowledges an append cut short")
            .arg(lineSpan(first.line, last.line), counted(bytes, "byte", "bytes"),
                 first.line == last.line ? QStringLiteral("is") : QStringLiteral("are"),
                 last.atEnd ? QStringLiteral(", without a newline at the end") : QString()));
}

// Lines that are no record, as runs between records: each run must be acknowledged by the record right
// after it, and none may end the log.
void checkTornRuns(const LogContents& contents, Verification* v) {
    std::size_t next = 0;
    for (const LogRecord& r : contents.records) {
        TornRun run{next, next};
        while (run.end < contents.torn.size() && contents.torn[run.end].line < r.line)
            ++run.end;
        next = run.end;
        checkRunBefore(contents, run, r, v);
    }
    if (next < contents.torn.size())
        checkTornEnd(contents, next, v);
}

// Each record's "seq" follows the one before it, and its "prev" is the hash of the line before it.
void checkChain(const LogContents& contents, Verification* v) {
    std::uint64_t expectedSeq = 1;
    QString expectedPrev = QString::fromLatin1(kGenesisHash);
    for (const LogRecord& r : contents.records) {
        if (r.seq() != expectedSeq)
            v->problems.push_back(QStringLiteral("line %1: sequence number %2 where %3 was due (a record is "
                                                 "missing, repeated or out of place)")
                                      .arg(r.line)
                                      .arg(r.seq())
                                      .arg(expectedSeq));
        if (r.record.value(QStringLiteral("prev")).toString() != expectedPrev)
            v->problems.push_back(QStringLiteral("line %1: the chain is broken (its \"prev\" is not the "
                                                 "SHA-256 of the record before it): a record before it was "
                                                 "edited, removed or inserted")
                                      .arg(r.line));
        expectedSeq = r.seq() + 1;
        expectedPrev = r.hash;
    }
}

// A unit record's result as a batch-end counts it: "passed" for ok, the result's own name when the
// batch-end has a count of that name ("already-programmed" → "already_programmed"), else "failed".
QString countKeyOf(const QString& result, const QJsonObject& batchEnd) {
    if (isPassed(result))
        return QStringLiteral("passed");
    QString key = result;
    key.replace(QLatin1Char('-'), QLatin1Char('_'));
    if (!result.isEmpty() && key != QLatin1String("passed") && key != QLatin1String("released") &&
        batchEnd.value(key).isDouble())
        return key;
    return QStringLiteral("failed");
}

// One batch as its records go by: started once, its units inside it, ended at most once.
struct Batch {
    qint64 startLine = 0;
    qint64 endLine = 0;
    std::vector<const QJsonObject*> units;
};

// The batch-end's counts are those of its batch's unit records.
void checkBatchEnd(const LogRecord& end, const QString& id, const Batch& b, Verification* v) {
    std::map<QString, qint64> fromUnits;
    qint64 released = 0;
    for (const QJsonObject* u : b.units) {
        ++fromUnits[countKeyOf(u->value(QStringLiteral("result")).toString(), end.record)];
        released += u->value(QStringLiteral("id_released")).toBool() ? 1 : 0;
    }
    fromUnits[QStringLiteral("released")] = released;
    for (const char* key : {"passed", "failed"})
        fromUnits.try_emplace(QLatin1String(key), 0);
    QStringList differences;
    for (const auto& [key, count] : fromUnits) {
        const QJsonValue stated = end.record.value(key);
        if (stated.isUndefined() && key == QLatin1String("released"))
            continue; // a batch-end may leave out what it does not count
        if (!stated.isDouble() || stated.toInteger() != count)
            differences << QStringLiteral("%1 %2 where its unit records give %3")
                               .arg(key, stated.isDouble() ? QString::number(stated.toInteger())
                                                           : QStringLiteral("missing"))
                               .arg(count);
    }
    if (!differences.isEmpty())
        v->problems.push_back(QStringLiteral("line %1: the batch-end of batch %2 says %3: a unit record or "
                                             "the batch-end was edited or removed")
                                  .arg(end.line)
                                  .arg(id, differences.join(QStringLiteral(", "))));
}

// The batch a unit-start, unit or batch-end record belongs to, while it is open; nothing (with the
// problem) when that batch has not started, or has ended.
Batch* openBatchOf(std::map<QString, Batch>& batches, const LogRecord& r, const QString& id,
                   Verification* v) {
    const auto found = batches.find(id);
    if (found == batches.end() || found->second.startLine == 0) {
        v->problems.push_back(
            QStringLiteral("line %1: a %2 of batch \"%3\", which has no batch-start before it")
                .arg(r.line)
                .arg(r.type(), id));
        return nullptr;
    }
    Batch& b = found->second;
    if (b.endLine != 0) {
        v->problems.push_back(QStringLiteral("line %1: a %2 of batch %3 after its batch-end (line %4)")
                                  .arg(r.line)
                                  .arg(r.type(), id)
                                  .arg(b.endLine));
        return nullptr;
    }
    return &b;
}

// Each batch: started once, its units inside it, and its end's counts those of its unit records.
void checkBatches(const LogContents& contents, Verification* v) {
    std::map<QString, Batch> batches;
    for (const LogRecord& r : contents.records) {
        const QString type = r.type();
        const QString id = r.record.value(QStringLiteral("batch")).toString();
        if (type == QLatin1String(kRecordBatchStart)) {
            Batch& b = batches[id];
            if (b.startLine != 0)
                v->problems.push_back(QStringLiteral("line %1: batch %2 starts again (it started on line %3)")
                                          .arg(r.line)
                                          .arg(id)
                                          .arg(b.startLine));
            else
                b.startLine = r.line;
            continue;
        }
        if (type != QLatin1String(kRecordUnit) && type != QLatin1String(kRecordBatchEnd) &&
            type != QLatin1String(kRecordUnitStart))
            continue;
        Batch* b = openBatchOf(batches, r, id, v);
        if (!b)
            continue;
        if (type == QLatin1String(kRecordUnit)) {
            b->units.push_back(&r.record);
        } else if (type == QLatin1String(kRecordBatchEnd)) {
            b->endLine = r.line;
            checkBatchEnd(r, id, *b, v);
        }
    }
}

// The log still reaches the head kept for it, and that record is the one kept.
void checkHead(const LogContents& contents, const LogHead& head, Verification* v) {
    const auto kept = std::find_if(contents.records.begin(), contents.records.end(),
                                   [&](const LogRecord& r) { return r.seq() == head.seq; });
    if (kept == contents.records.end())
        v->problems.push_back(QStringLiteral("the log no longer reaches record %1, the head kept for it (its "
                                             "last record is %2): records at its end were removed")
                                  .arg(head.seq)
                                  .arg(contents.records.back().seq()));
    else if (kept->hash.compare(head.hash, Qt::CaseInsensitive) != 0)
        v->problems.push_back(QStringLiteral("line %1: record %2 differs from the head kept for it (SHA-256 "
                                             "%3, kept %4): it was edited, or the log was replaced")
                                  .arg(kept->line)
                                  .arg(head.seq)
                                  .arg(kept->hash, head.hash));
}

} // namespace

Verification verifyLog(const LogContents& contents, const std::optional<LogHead>& head) {
    Verification v;
    v.records = contents.records.size();
    v.tornLines = contents.torn.size();
    if (!checkHasRecords(contents, &v))
        return v;
    checkStartRecord(contents, &v);
    checkTornRuns(contents, &v);
    checkChain(contents, &v);
    checkBatches(contents, &v);
    if (head)
        checkHead(contents, *head, &v);
    return v;
}

} // namespace quorvix::production
