#pragma once

#include "production/LogFormat.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

// Writing a production log (LogFormat.h) that several ports, processes and the window share, and reading
// it while they write: appends hold an exclusive flock on the file for one write and one sync, readers a
// shared one.
namespace quorvix::production {

// Reads and parses the log at path, under a shared lock so that no append is seen half done; nothing,
// with why in *error, when the file cannot be read. A missing file reads as an empty log when
// missingIsEmpty.
std::optional<LogContents> readLog(const QString& path, QString* error, bool missingIsEmpty = false);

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
