#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// The production log's format: append-only JSON Lines that prove which module got which NODE ID with which
// parameters. Each line is one record, a JSON object with "type" (see RecordKinds.h), "seq" (1, 2, … over
// the whole file) and "prev" (the SHA-256 of the previous record's line, in hex; kGenesisHash for the
// first), so a line that was edited, removed or put in between is found by verifyLog (LogVerifier.h).
// Lines that are no record (the rest of an append that a kill or a full disk cut short) are never taken
// as records; the next append names their bytes in its record's "torn" (see kTornKey), so a cut-short
// append is told apart from an edit.
//
// A chain cannot see records removed from its end: verifyLog checks against a head (the last record's seq
// and line hash) kept elsewhere when one is given.
namespace quorvix::production {

// The acknowledgement of lines that are no record, in the first record appended after them: an object
// with "offset" (where those lines start in the file), "length" (their bytes, each line with its
// newline), "lines" (how many) and "sha256" (of those bytes, in hex).
inline constexpr char kTornKey[] = "torn";

// "prev" of the first record of a log.
inline constexpr char kGenesisHash[] = "0000000000000000000000000000000000000000000000000000000000000000";

// A count with its noun: "1 unit", "2 units".
QString counted(qint64 n, const char* one, const char* many);

// The SHA-256 of one line (without its newline) in lower-case hex.
QString lineHash(QByteArrayView line);

// The record a line (without its newline) holds, or nothing when it is not one: a JSON object with a
// string "type" and a positive integer "seq".
std::optional<QJsonObject> recordOf(QByteArrayView line);

// One record as read back.
struct LogRecord {
    qint64 line = 0;   // 1-based line number in the file
    qint64 offset = 0; // where its line starts, in bytes from the start of what was parsed
    QJsonObject record;
    QString hash; // lineHash of its line
    QString type() const;
    std::uint64_t seq() const;
};

// A line that is not a record: cut short, or not a JSON object with a type and a sequence number.
struct TornLine {
    qint64 line = 0;
    qint64 offset = 0; // where it starts, in bytes from the start of what was parsed
    QByteArray bytes;
    bool atEnd = false; // the file's last line, with no newline after it
};

struct LogContents {
    std::vector<LogRecord> records;
    std::vector<TornLine> torn;
    qint64 size = 0; // how many bytes were parsed
};

// Splits a log's bytes into records and torn lines. Never fails: whatever is not a record is torn.
LogContents parseLog(QByteArrayView bytes);

// Whether each line of bytes (whole lines, each with its newline) starts as a record does: what an
// append cut short leaves. Anything else was put there by another program or by hand.
bool looksTorn(QByteArrayView bytes);
// The kTornKey object that acknowledges bytes (whole lines, each with its newline) at offset.
QJsonObject tornAcknowledgement(qint64 offset, QByteArrayView bytes);
// Whether acknowledgement (a record's kTornKey) names exactly bytes at offset.
bool acknowledges(const QJsonValue& acknowledgement, qint64 offset, QByteArrayView bytes);

// The NODE IDs a torn line may have named ("node_id":"<12 hex digits>"), for a resume to count as used.
std::vector<std::uint64_t> nodeIdsNamedIn(QByteArrayView bytes);

// The last record of a log: its "seq" and the SHA-256 of its line. Kept apart from the log, it lets
// verifyLog find records removed from the log's end, which the chain alone cannot.
struct LogHead {
    std::uint64_t seq = 0;
    QString hash;
};
// The head of the log; nothing when it holds no record.
std::optional<LogHead> headOf(const LogContents& contents);

} // namespace quorvix::production
