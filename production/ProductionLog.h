#pragma once

#include "production/RecordKinds.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// The production log: append-only JSON Lines that prove which module got which NODE ID with which
// parameters. Each line is one record, a JSON object with "type", "seq" (1, 2, … over the whole file) and
// "prev" (the SHA-256 of the previous record's line, in hex; kGenesisHash for the first), so a line that
// was edited, removed or put in between is found by `verify`. Lines that are no record (the rest of an
// append that a kill or a full disk cut short) are never taken as records; the next append names their
// bytes in its record's "torn" (see kTornKey), so a cut-short append is told apart from an edit.
//
// A chain cannot see records removed from its end: `verify` checks against a head (the last record's
// seq and line hash) kept elsewhere when one is given.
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
// Reads and parses the log at path, under a shared lock so that no append is seen half done; nothing,
// with why in *error, when the file cannot be read. A missing file reads as an empty log when
// missingIsEmpty.
std::optional<LogContents> readLog(const QString& path, QString* error, bool missingIsEmpty = false);

// The NODE IDs a torn line may have named ("node_id":"<12 hex digits>"), for a resume to count as used.
std::vector<std::uint64_t> nodeIdsNamedIn(QByteArrayView bytes);

// The last record of a log: its "seq" and the SHA-256 of its line. Kept apart from the log, it lets
// `verify` find records removed from the log's end, which the chain alone cannot.
struct LogHead {
    std::uint64_t seq = 0;
    QString hash;
};
// The head of the log; nothing when it holds no record.
std::optional<LogHead> headOf(const LogContents& contents);

// What `log verify` finds. A problem means the file is no intact production log: it holds no record; its
// first record is no batch-start; a sequence number or a "prev" is wrong (a record was edited, removed
// or put in between); lines that are no record are not acknowledged by the record after them (an edit,
// or an append cut short at the end that no later append has acknowledged yet); a batch-end's counts
// differ from its batch's unit records, or a unit record lies outside its batch; or the log no longer
// reaches the head given, or differs from it. Notes name acknowledged lines that are no record.
struct Verification {
    std::vector<QString> problems;
    std::vector<QString> notes;
    std::size_t records = 0;
    std::size_t tornLines = 0; // lines that are no record, acknowledged or not
    bool ok() const { return problems.empty(); }
};
Verification verifyLog(const LogContents& contents, const std::optional<LogHead>& head = std::nullopt);

// Appends records to one log file, safely shared by several ports, processes and the window: each append
// takes an exclusive flock on the file, reads the last record to continue its "seq" and "prev", and
// writes the whole line with one O_APPEND write, then fdatasync's it. When the file ends in lines that
// are no record (what a kill or a full disk leaves of an append), the record starts on a fresh line after
// them and names their bytes in kTornKey. Lines that no append can have left (that do not start as a
// record does: a file that is no log, or an edit) are never acknowledged: the append fails instead.
class LogWriter {
public:
    LogWriter() = default;
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Opens (creating it when missing, and syncing its folder then) the log for appending. False with why
    // in *error when it cannot be opened for writing.
    bool open(const QString& path, QString* error);
    QString path() const { return path_; }

    // Appends record with "seq" and "prev" filled in. True only once the line is whole on disk; then
    // *written (when given) holds the record as written. False with why in *error: the record may then
    // be partly on disk as a torn line, and the log is left for the next append to continue cleanly.
    bool append(QJsonObject record, QString* error, QJsonObject* written = nullptr);

    // Decides what to append from what other writers appended: under the same exclusive lock as the
    // append, the bytes after *seen (a byte offset into the file, which only ever grows) are parsed and
    // handed to compose, and what compose returns is appended. Nothing from compose appends nothing and
    // is no failure. *seen then stands at the end of the file, past the appended line. So a process that
    // picks a NODE ID here picks it knowing every record appended before its own.
    using Composer = std::function<std::optional<QJsonObject>(const LogContents& appended)>;
    bool appendComposed(qint64* seen, const Composer& compose, QString* error,
                        QJsonObject* written = nullptr);

private:
    // The append itself, with the lock held. *size is the file's size before it and after it.
    bool appendLocked(QJsonObject record, QString* error, QJsonObject* written, qint64* size);
    // Fills *bytes (its size says how many) from the log at offset; false with why in *error.
    bool readAt(qint64 offset, QByteArray* bytes, QString* error);
    // Runs body with the log open and locked; false with why in *error when it is not open or cannot be
    // locked.
    bool underLock(QString* error, const std::function<bool()>& body);
    // The file's bytes from offset to its end, with the lock held.
    bool readFrom(qint64 offset, QByteArray* bytes, qint64* size, QString* error);

    // What follows the last record, read under the lock.
    struct Tail {
        std::uint64_t seq = 0; // the last record's seq and line hash
        QString hash;
        bool tornTail = false; // the file ends without a newline
        qint64 size = 0;       // the file's size
        qint64 gapOffset = 0;  // the lines after the last record that are no record: where they start
        QByteArray gap;        // and their bytes
    };
    bool lastRecord(Tail* tail, QString* error);

    QString path_;
    int fd_ = -1;
};

} // namespace quorvix::production
