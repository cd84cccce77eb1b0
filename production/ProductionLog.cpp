/*
 * Parses a production log into records and torn lines, checks the hash chain that links the
 * records, and appends new records under an exclusive file lock. Reading, verifying and appending
 * share one test of what a record is. An append goes through underLock to appendLocked, which asks
 * lastRecord for the newest record and what follows it, then writes the line and syncs it. open
 * must succeed before an append. What lastRecord finds holds only while the lock is held, since
 * another writer may move the end of the file afterwards.
 */
#include "production/ProductionLog.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvix::production {

namespace {

// How much of the file's end an append reads to find the last record; records are far shorter, so more
// is read only after a long run of torn bytes.
constexpr qint64 kTailChunk = 64 * 1024;

// How long a reader waits for the appends in progress to let it read, and how often it looks.
constexpr std::chrono::milliseconds kReadLockWait{5000};
constexpr std::chrono::milliseconds kReadLockPoll{5};

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The record a line holds, or nothing when it is not one: a JSON object with a string "type" and a
// positive integer "seq".
std::optional<QJsonObject> recordOf(QByteArrayView line) {
    // The first byte must be the brace itself: a line with white space before its object would
    // parse as JSON, but is no record here.
    if (line.isEmpty() || line.front() != '{')
        return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    QJsonObject object = document.object();
    const QJsonValue seq = object.value(QStringLiteral("seq"));
    // The comparison with toInteger rejects fractions: 3 stays 3, while 3.5 comes back as the
    // default 0 and differs. A seq of 0 is refused because numbering starts at 1, and lastRecord
    // uses 0 for a log without records.
    if (!object.value(QStringLiteral("type")).isString() || !seq.isDouble() || seq.toDouble() < 1 ||
        seq.toDouble() != static_cast<double>(seq.toInteger()))
        return std::nullopt;
    return object;
}

// A new file's name is kept in its folder, so the folder needs an fsync of its own: without it a
// synced log may have no name left after a power loss.
bool syncFolderOf(const QString& path) {
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// Holds an flock for its lifetime.
class FileLock {
public:
    // Blocks until the other holders let go. A signal that interrupts the wait is no failure, so
    // the call is repeated; any other error is kept, and the caller must check error() before it
    // relies on the lock.
    explicit FileLock(int fd) : fd_(fd) {
        int result;
        do {
            result = ::flock(fd_, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        error_ = result == 0 ? 0 : errno;
    }
    // Unlocks only what was locked. The descriptor stays open, as it belongs to the LogWriter and
    // serves its next append.
    ~FileLock() {
        if (error_ == 0)
            ::flock(fd_, LOCK_UN);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    int error() const { return error_; }

private:
    int fd_;
    int error_ = 0;
};

QString lineSpan(qint64 first, qint64 last) {
    return first == last ? QStringLiteral("line %1").arg(first)
                         : QStringLiteral("lines %1 to %2").arg(first).arg(last);
}

// Whether each line of bytes (whole lines, each with its newline) starts as a record does: what an
// append cut short leaves. Anything else was put there by another program or by hand.
bool looksTorn(QByteArrayView bytes) {
    // Only the first byte of each line is tested, since the rest may be cut anywhere. A blank line
    // fails, because its first byte is the newline; no bytes at all pass.
    qint64 start = 0;
    while (start < bytes.size()) {
        if (bytes[start] != '{')
            return false;
        const qint64 end = bytes.indexOf('\n', start);
        start = end < 0 ? bytes.size() : end + 1;
    }
    return true;
}

QJsonObject tornAcknowledgement(qint64 offset, QByteArrayView bytes) {
    return {{QStringLiteral("offset"), offset},
            {QStringLiteral("length"), static_cast<qint64>(bytes.size())},
            {QStringLiteral("lines"), static_cast<qint64>(bytes.count('\n'))},
            {QStringLiteral("sha256"), lineHash(bytes)}};
}

// A missing acknowledgement turns into an empty object, and the default -1 then matches no offset
// or length. The count of lines is not compared; verifyLog uses it for a message only.
bool acknowledges(const QJsonValue& acknowledgement, qint64 offset, QByteArrayView bytes) {
    const QJsonObject a = acknowledgement.toObject();
    return a.value(QStringLiteral("offset")).toInteger(-1) == offset &&
           a.value(QStringLiteral("length")).toInteger(-1) == bytes.size() &&
           a.value(QStringLiteral("sha256")).toString() == lineHash(bytes);
}

// A unit record's result as a batch-end counts it: "passed" for ok, the result's own name when the
// batch-end has a count of that name ("already-programmed" → "already_programmed"), else "failed".
QString countKeyOf(const QString& result, const QJsonObject& batchEnd) {
    if (isPassed(result))
        return QStringLiteral("passed");
    QString key = result;
    key.replace(QLatin1Char('-'), QLatin1Char('_'));
    // "passed" and "released" are barred as result names because they are counted by other means,
    // isPassed and "id_released". A result spelled like one of them that isPassed does not accept
    // counts as failed.
    if (!result.isEmpty() && key != QLatin1String("passed") && key != QLatin1String("released") &&
        batchEnd.value(key).isDouble())
        return key;
    return QStringLiteral("failed");
}

} // namespace

QString counted(qint64 n, const char* one, const char* many) {
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

// Gives 64 lower-case hex digits. For a record the bytes are the line without its newline, in
// parseLog and lastRecord alike; if the two differed, an append would write a "prev" that
// verifyLog rejects.
QString lineHash(QByteArrayView line) {
    return QString::fromLatin1(QCryptographicHash::hash(line, QCryptographicHash::Sha256).toHex());
}

QString LogRecord::type() const {
    return record.value(QStringLiteral("type")).toString();
}

std::uint64_t LogRecord::seq() const {
    return static_cast<std::uint64_t>(record.value(QStringLiteral("seq")).toInteger());
}

// Puts each line into either records or torn, in file order. Line numbers (from 1) and offsets
// (from 0) count from the start of the bytes given, so when appendComposed passes just the end of
// a file they are relative to that end.
LogContents parseLog(QByteArrayView bytes) {
    LogContents contents;
    qint64 start = 0;
    qint64 line = 0;
    while (start < bytes.size()) {
        ++line;
        qint64 end = bytes.indexOf('\n', start);
        const bool atEnd = end < 0;
        if (atEnd)
            end = bytes.size();
        const QByteArrayView text = bytes.sliced(start, end - start);
        // Text without a final newline goes to torn even when it would parse, because its append
        // may still have been cut short.
        std::optional<QJsonObject> record = atEnd ? std::nullopt : recordOf(text);
        if (record)
            contents.records.push_back({line, start, std::move(*record), lineHash(text)});
        else
            contents.torn.push_back({line, start, text.toByteArray(), atEnd});
        // Steps over the newline. After text without one, start passes the size by one, which ends
        // the loop too.
        start = end + 1;
    }
    contents.size = bytes.size();
    return contents;
}

std::optional<LogContents> readLog(const QString& path, QString* error, bool missingIsEmpty) {
    QFile file(path);
    // Tested before the open, so that a log not yet created gives empty contents while one that
    // exists but cannot be opened is still a failure.
    if (missingIsEmpty && !file.exists())
        return LogContents{};
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the production log %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // The shared lock keeps out an append in progress (appends hold it exclusively), so a log being
    // written reads as whole records. An append holds it for one write and one sync; a writer stopped
    // while holding it must not hang the reader, which then reads without it after kReadLockWait (and
    // may see that append cut short, which verify reports as a torn end, never as intact).
    const int fd = file.handle();
    bool locked = false;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        // LOCK_NB makes flock return at once, which is what lets the loop limit the wait; a
        // blocking call would last as long as the writer holds the lock.
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            locked = true;
            break;
        }
        // A lock held elsewhere or a signal is worth another look until the time is up. Any other
        // error ends the wait at once, and the read goes on without the lock.
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited.elapsed() >= kReadLockWait.count())
            break;
        std::this_thread::sleep_for(kReadLockPoll);
    }
    const QByteArray bytes = file.readAll();
    // Released as soon as the bytes are in memory, so that parsing does not hold up the writers.
    if (locked)
        ::flock(fd, LOCK_UN);
    // readAll returns what it got even after a failure, so only the error state tells a broken
    // read from a short or empty log.
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read the production log %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    return parseLog(bytes);
}

// Searches the raw text instead of parsed records, so IDs in torn lines are found as well.
// "node_id":"00000000002A" gives 42. The closing quote is required, so an ID cut short is not
// taken for a shorter one. IDs come in the order of the text, repeats included.
std::vector<std::uint64_t> nodeIdsNamedIn(QByteArrayView bytes) {
    static const QRegularExpression pattern(QStringLiteral("\"node_id\"\\s*:\\s*\"([0-9A-Fa-f]{12})\""));
    std::vector<std::uint64_t> ids;
    auto matches = pattern.globalMatch(QString::fromUtf8(bytes));
    while (matches.hasNext())
        ids.push_back(matches.next().captured(1).toULongLong(nullptr, 16));
    return ids;
}

// The last record stands for the whole log, since its hash covers its "prev" and through it the
// records before. A head kept elsewhere lets verifyLog notice records cut from the end, which
// leaves a chain that is intact in itself.
std::optional<LogHead> headOf(const LogContents& contents) {
    if (contents.records.empty())
        return std::nullopt;
    return LogHead{contents.records.back().seq(), contents.records.back().hash};
}

// Checks the first record, the torn lines, the chain, the batches and the head in turn, and
// collects problems instead of stopping at the first. Only a log without records returns early,
// because the later steps take its front() and back().
Verification verifyLog(const LogContents& contents, const std::optional<LogHead>& head) {
    Verification v;
    v.records = contents.records.size();
    v.tornLines = contents.torn.size();
    if (contents.records.empty()) {
        v.problems.push_back(
            contents.torn.empty()
                ? QStringLiteral("the file is empty: it holds no record")
                : QStringLiteral(
                      "the file holds no record (%1 that %2 no record): it is not a production log")
                      .arg(counted(static_cast<qint64>(contents.torn.size()), "line", "lines"),
                           contents.torn.size() == 1 ? QStringLiteral("is") : QStringLiteral("are")));
        return v;
    }
    const LogRecord& firstRecord = contents.records.front();
    if (firstRecord.type() != QLatin1String(kRecordBatchStart))
        v.problems.push_back(QStringLiteral("the first record (line %1) is a %2, not a %3: records before it "
                                            "were removed, or this is not a production log")
                                 .arg(firstRecord.line)
                                 .arg(firstRecord.type(), QLatin1String(kRecordBatchStart)));

    // Lines that are no record, as runs between records: each run must be acknowledged by the record
    // right after it.
    std::size_t nextTorn = 0;
    const auto tornRunBefore = [&](qint64 line) {
        std::pair<std::size_t, std::size_t> run{nextTorn, nextTorn};
        while (run.second < contents.torn.size() && contents.torn[run.second].line < line)
            ++run.second;
        nextTorn = run.second;
        return run;
    };
    // Puts back the newline that parseLog took off each line, so that length and hash cover the
    // same bytes as when the acknowledgement was made.
    const auto runBytes = [&](std::pair<std::size_t, std::size_t> run) {
        QByteArray bytes;
        for (std::size_t i = run.first; i < run.second; ++i)
            bytes += contents.torn[i].bytes + '\n';
        return bytes;
    };
    for (const LogRecord& r : contents.records) {
        const auto run = tornRunBefore(r.line);
        const QJsonValue acknowledged = r.record.value(QLatin1String(kTornKey));
        // Without torn lines before it a record must not have the key at all; even a null value
        // counts as an acknowledgement, since only an absent key is undefined.
        if (run.first == run.second) {
            if (!acknowledged.isUndefined())
                v.problems.push_back(
                    QStringLiteral("line %1: its record acknowledges %2 cut short before it, which are no "
                                   "longer there: they were removed or changed")
                        .arg(r.line)
                        .arg(counted(acknowledged.toObject().value(QStringLiteral("lines")).toInteger(),
                                     "line", "lines")));
            continue;
        }
        const TornLine& first = contents.torn[run.first];
        const TornLine& last = contents.torn[run.second - 1];
        const QByteArray bytes = runBytes(run);
        const QString span = lineSpan(first.line, last.line);
        // The offset is part of the match, so the same bytes at another place in the file fail. A
        // match gives a note, which leaves ok() true.
        if (acknowledges(acknowledged, first.offset, bytes))
            v.notes.push_back(QStringLiteral("%1 (%2) %3 not a whole record: an append cut short by a "
                                             "kill or a full disk, acknowledged by the record on line %4")
                                  .arg(span, counted(bytes.size(), "byte", "bytes"),
                                       first.line == last.line ? QStringLiteral("is") : QStringLiteral("are"))
                                  .arg(r.line));
        else
            v.problems.push_back(
                QStringLiteral("%1 (%2) %3 not a record, and the record after %4 (line %5) does not "
                               "acknowledge %4 as an append cut short: %6 added or changed by hand")
                    .arg(span, counted(bytes.size(), "byte", "bytes"),
                         first.line == last.line ? QStringLiteral("is") : QStringLiteral("are"),
                         first.line == last.line ? QStringLiteral("it") : QStringLiteral("them"))
                    .arg(r.line)
                    .arg(first.line == last.line ? QStringLiteral("it was") : QStringLiteral("they were")));
    }
    if (nextTorn < contents.torn.size()) {
        const TornLine& first = contents.torn[nextTorn];
        const TornLine& last = contents.torn.back();
        // This total leaves out the newlines, unlike runBytes: a single torn line of 3 bytes is
        // told as 3 bytes here, and as 4 once it is acknowledged.
        qint64 bytes = 0;
        for (std::size_t i = nextTorn; i < contents.torn.size(); ++i)
            bytes += contents.torn[i].bytes.size();
        v.problems.push_back(
            QStringLiteral("the log ends in %1 (%2) that %3 no whole record%4: the last append was cut short "
                           "by a kill or a full disk, or the end was edited; the next append (a batch with "
                           "--resume) acknowledges an append cut short")
                .arg(lineSpan(first.line, last.line), counted(bytes, "byte", "bytes"),
                     first.line == last.line ? QStringLiteral("is") : QStringLiteral("are"),
                     last.atEnd ? QStringLiteral(", without a newline at the end") : QString()));
    }

    // These are the values that appendLocked gives the first record of a log: seq 0 + 1 and the
    // genesis hash.
    std::uint64_t expectedSeq = 1;
    QString expectedPrev = QString::fromLatin1(kGenesisHash);
    for (const LogRecord& r : contents.records) {
        if (r.seq() != expectedSeq)
            v.problems.push_back(QStringLiteral("line %1: sequence number %2 where %3 was due (a record is "
                                                "missing, repeated or out of place)")
                                     .arg(r.line)
                                     .arg(r.seq())
                                     .arg(expectedSeq));
        if (r.record.value(QStringLiteral("prev")).toString() != expectedPrev)
            v.problems.push_back(QStringLiteral("line %1: the chain is broken (its \"prev\" is not the "
                                                "SHA-256 of the record before it): a record before it was "
                                                "edited, removed or inserted")
                                     .arg(r.line));
        // Goes on from the record as found, not from what was due, so that one gap is told once:
        // the numbers 1, 2, 5, 6 give a single sequence problem, at 5.
        expectedSeq = r.seq() + 1;
        expectedPrev = r.hash;
    }

    // Each batch: started once, its units inside it, and its end's counts those of its unit records.
    struct Batch {
        // Lines count from 1, so 0 in either field means that no such record has been met yet.
        qint64 startLine = 0;
        qint64 endLine = 0;
        std::map<QString, qint64> counts; // by the batch-end's key
        qint64 released = 0;
        // Points into contents.records, which stays unchanged for the whole call.
        std::vector<const QJsonObject*> units;
    };
    // Filled while the records are walked in file order, so a lookup finds only batches started
    // earlier. A batch that never gets a batch-end gives no problem, as its counts are compared
    // only when one comes.
    std::map<QString, Batch> batches;
    for (const LogRecord& r : contents.records) {
        const QString type = r.type();
        const QString id = r.record.value(QStringLiteral("batch")).toString();
        if (type == QLatin1String(kRecordBatchStart)) {
            Batch& b = batches[id];
            if (b.startLine != 0)
                v.problems.push_back(QStringLiteral("line %1: batch %2 starts again (it started on line %3)")
                                         .arg(r.line)
                                         .arg(id)
                                         .arg(b.startLine));
            else
                b.startLine = r.line;
            continue;
        }
        const bool unit = type == QLatin1String(kRecordUnit);
        const bool end = type == QLatin1String(kRecordBatchEnd);
        // Records of other types have no place to keep within a batch; the chain check above has
        // covered them.
        if (!unit && !end && type != QLatin1String(kRecordUnitStart))
            continue;
        const auto found = batches.find(id);
        if (found == batches.end() || found->second.startLine == 0) {
            v.problems.push_back(QStringLiteral("line %1: a %2 of batch \"%3\", which has no batch-start "
                                                "before it")
                                     .arg(r.line)
                                     .arg(type, id));
            continue;
        }
        Batch& b = found->second;
        // A batch is closed by its first batch-end: a later unit record is reported but not
        // counted, and a second batch-end is not compared.
        if (b.endLine != 0) {
            v.problems.push_back(QStringLiteral("line %1: a %2 of batch %3 after its batch-end (line %4)")
                                     .arg(r.line)
                                     .arg(type, id)
                                     .arg(b.endLine));
            continue;
        }
        if (unit) {
            b.units.push_back(&r.record);
            continue;
        }
        // A unit-start has passed the checks of its place and adds nothing to the counts.
        if (!end)
            continue;
        b.endLine = r.line;
        // Counted only now because countKeyOf needs the batch-end to know which names it counts.
        // Two passed units and one "already-programmed" give passed 2 and already_programmed 1 if
        // the batch-end has that number, else failed 1.
        std::map<QString, qint64> fromUnits;
        qint64 released = 0;
        for (const QJsonObject* u : b.units) {
            ++fromUnits[countKeyOf(u->value(QStringLiteral("result")).toString(), r.record)];
            released += u->value(QStringLiteral("id_released")).toBool() ? 1 : 0;
        }
        // Released IDs are counted beside the results, so one unit can add to both "failed" and
        // "released".
        fromUnits[QStringLiteral("released")] = released;
        // Adds a 0 only where no unit gave the key, so a batch-end must state both numbers even
        // for a batch without units.
        for (const char* key : {"passed", "failed"})
            fromUnits.try_emplace(QLatin1String(key), 0);
        QStringList differences;
        for (const auto& [key, count] : fromUnits) {
            const QJsonValue stated = r.record.value(key);
            if (stated.isUndefined() && key == QLatin1String("released"))
                continue; // a batch-end may leave out what it does not count
            if (!stated.isDouble() || stated.toInteger() != count)
                differences << QStringLiteral("%1 %2 where its unit records give %3")
                                   .arg(key, stated.isDouble() ? QString::number(stated.toInteger())
                                                               : QStringLiteral("missing"))
                                   .arg(count);
        }
        if (!differences.isEmpty())
            v.problems.push_back(
                QStringLiteral("line %1: the batch-end of batch %2 says %3: a unit record or "
                               "the batch-end was edited or removed")
                    .arg(r.line)
                    .arg(id, differences.join(QStringLiteral(", "))));
    }

    if (head) {
        // Found by seq, so the log may have grown since the head was kept: with a head at 40, a
        // log up to 55 has record 40 compared, and one that ends at 38 no longer reaches it.
        const auto kept = std::find_if(contents.records.begin(), contents.records.end(),
                                       [&](const LogRecord& r) { return r.seq() == head->seq; });
        if (kept == contents.records.end())
            v.problems.push_back(
                QStringLiteral("the log no longer reaches record %1, the head kept for it (its "
                               "last record is %2): records at its end were removed")
                    .arg(head->seq)
                    .arg(contents.records.back().seq()));
        else if (kept->hash.compare(head->hash, Qt::CaseInsensitive) != 0)
            v.problems.push_back(
                QStringLiteral("line %1: record %2 differs from the head kept for it (SHA-256 "
                               "%3, kept %4): it was edited, or the log was replaced")
                    .arg(kept->line)
                    .arg(head->seq)
                    .arg(kept->hash, head->hash));
    }
    return v;
}

LogWriter::~LogWriter() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool LogWriter::open(const QString& path, QString* error) {
    // A writer may be opened again. With fd_ reset first, a failure below leaves it closed, and
    // underLock then refuses appends instead of using a closed descriptor.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    path_ = path;
    const QByteArray name = QFile::encodeName(path);
    // Asked before the open, because O_CREAT makes the file and the answer would then be yes for a
    // new log too.
    const bool existed = QFileInfo::exists(path);
    // Read access is needed because the tail is read through the same descriptor. O_APPEND puts
    // each write at the current end of the file, and O_CLOEXEC keeps a started program from
    // inheriting the descriptor and, with it, the flock.
    const int fd = ::open(name.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = QStringLiteral("cannot open the production log %1 for appending: %2")
                     .arg(path, systemError(errno));
        return false;
    }
    struct stat info {};
    // The rest relies on a size and on reads at an offset, which a pipe or a terminal does not
    // offer.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *error = QStringLiteral("the production log %1 is not a regular file").arg(path);
        return false;
    }
    if (!existed && !syncFolderOf(path)) {
        ::close(fd);
        *error = QStringLiteral("cannot sync the folder of the new production log %1: %2")
                     .arg(path, systemError(errno));
        return false;
    }
    // Set last, so that fd_ is valid only after every check has passed.
    fd_ = fd;
    return true;
}

bool LogWriter::lastRecord(Tail* tail, QString* error) {
    *tail = Tail{};
    // If no record is found, this hash and the seq of 0 stay, and the next append becomes record
    // 1.
    tail->hash = QString::fromLatin1(kGenesisHash);
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        *error = QStringLiteral("cannot read the production log %1: %2").arg(path_, systemError(errno));
        return false;
    }
    const qint64 size = info.st_size;
    tail->size = size;
    qint64 chunk = kTailChunk;
    for (;;) {
        // A log of 200000 bytes is first read from 134464 on; if no record is found there, the
        // second pass may take 262144 bytes and so starts at 0.
        const qint64 from = std::max<qint64>(0, size - chunk);
        QByteArray bytes(size - from, Qt::Uninitialized);
        if (!readAt(from, &bytes, error))
            return false;
        // The test of size comes first because back() needs at least one byte.
        tail->tornTail = size > 0 && bytes.back() != '\n';
        // Lines wholly inside the chunk, newest first; the first one is cut unless the chunk starts the file.
        // A torn tail that is a whole record but its newline counts as the last record: once the next
        // append has put a newline after it, it reads as one.
        qint64 end = bytes.size();
        // From here end is the index just past a line's text. For "{a}\n{b}\n" it goes from 8 to
        // 7, the line is bytes 4 to 6, and the next end is 3. An empty file gives -1 and skips the
        // loop.
        if (!tail->tornTail)
            --end;
        while (end >= 0) {
            // (lastIndexOf counts a negative start from the end, so the file's first line is taken apart.)
            const qint64 begin = end == 0 ? 0 : bytes.lastIndexOf('\n', end - 1) + 1;
            if (begin == 0 && from > 0)
                break;
            const QByteArrayView line = QByteArrayView(bytes).sliced(begin, end - begin);
            if (const std::optional<QJsonObject> record = recordOf(line)) {
                tail->seq = static_cast<std::uint64_t>(record->value(QStringLiteral("seq")).toInteger());
                tail->hash = lineHash(line);
                // The gap starts after the record's newline. When the record is itself the torn
                // tail there is no newline to skip, so both bounds stop at the end of the file and
                // the gap is empty.
                tail->gapOffset = std::min(from + end + 1, size);
                tail->gap = bytes.sliced(std::min<qint64>(end + 1, bytes.size()));
                return true;
            }
            end = begin - 1;
        }
        if (from == 0) {
            tail->gap = bytes; // no record at all
            return true;
        }
        // The line cut by the start of the chunk could not be judged, so the end is read again
        // with four times the reach until a record or the start of the file is found.
        chunk *= 4;
    }
}

bool LogWriter::underLock(QString* error, const std::function<bool()>& body) {
    if (fd_ < 0) {
        *error = QStringLiteral("the production log is not open");
        return false;
    }
    // Held until body has returned, so that finding the last record and writing the next one are a
    // single step for other writers.
    const FileLock lock(fd_);
    if (lock.error() != 0) {
        *error =
            QStringLiteral("cannot lock the production log %1: %2").arg(path_, systemError(lock.error()));
        return false;
    }
    return body();
}

bool LogWriter::append(QJsonObject record, QString* error, QJsonObject* written) {
    return underLock(error, [&] {
        qint64 size = 0;
        return appendLocked(std::move(record), error, written, &size);
    });
}

bool LogWriter::appendComposed(qint64* seen, const Composer& compose, QString* error, QJsonObject* written) {
    return underLock(error, [&] {
        QByteArray bytes;
        qint64 size = 0;
        if (!readFrom(*seen, &bytes, &size, error))
            return false;
        *seen = size;
        // Runs with the lock held, so compose must not append through this writer: the inner
        // FileLock would release the lock on its way out. *seen has already passed these bytes, so
        // they are not handed out again even if the append fails.
        std::optional<QJsonObject> record = compose(parseLog(bytes));
        if (!record)
            return true;
        if (!appendLocked(std::move(*record), error, written, &size))
            return false;
        *seen = size;
        return true;
    });
}

bool LogWriter::readFrom(qint64 offset, QByteArray* bytes, qint64* size, QString* error) {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        *error = QStringLiteral("cannot read the production log %1: %2").arg(path_, systemError(errno));
        return false;
    }
    *size = info.st_size;
    // Appends only make the file longer, so a shorter one means that the offset no longer fits its
    // contents. This also keeps the resize below from getting a negative length.
    if (*size < offset) {
        *error = QStringLiteral("the production log %1 shrank from %2 to %3 bytes while it was open: "
                                "another program cut it; keep the log append-only and start again")
                     .arg(path_)
                     .arg(offset)
                     .arg(*size);
        return false;
    }
    // An unchanged log gives 0 bytes; compose is then still called, with empty contents.
    bytes->resize(*size - offset);
    return readAt(offset, bytes, error);
}

bool LogWriter::readAt(qint64 offset, QByteArray* bytes, QString* error) {
    qint64 done = 0;
    while (done < bytes->size()) {
        // pread may return fewer bytes than asked, so the loop goes on where it stopped. The
        // caller sets the size of *bytes beforehand.
        const ssize_t n = ::pread(fd_, bytes->data() + done, bytes->size() - done, offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 means the end of the file came before the bytes that its size had
        // promised.
        if (n <= 0) {
            *error = QStringLiteral("cannot read the production log %1: %2")
                         .arg(path_, n < 0 ? systemError(errno) : QStringLiteral("it shrank"));
            return false;
        }
        done += n;
    }
    return true;
}

bool LogWriter::appendLocked(QJsonObject record, QString* error, QJsonObject* written, qint64* size) {
    Tail tail;
    // The tail is read anew for each append, because another process may have added records since
    // the last one; a remembered seq could then be used twice.
    if (!lastRecord(&tail, error))
        return false;
    *size = tail.size;
    // Only the writer may set this key: one brought along by the caller would fail verifyLog when
    // no torn lines stand before the record.
    record.remove(QLatin1String(kTornKey));
    if (!tail.gap.isEmpty()) {
        // What an append cut short left behind: named, with the newline that ends it here, in this record.
        QByteArray gap = tail.gap;
        // The same newline is written in front of the record below. The two must go together, or
        // the length and hash named would not match the lines in the file.
        if (tail.tornTail)
            gap += '\n';
        // Tested before anything is written, so a refused file stays as it was.
        if (!looksTorn(gap)) {
            *error =
                QStringLiteral("the production log %1 ends in text that is neither a record nor what an "
                               "append cut short leaves (\"%2\"): it is not a production log, or it was "
                               "edited; give another log file, or take out what was added at its end")
                    .arg(path_, QString::fromUtf8(gap.first(std::min<qint64>(gap.size(), 40))).simplified());
            return false;
        }
        record.insert(QLatin1String(kTornKey), tornAcknowledgement(tail.gapOffset, gap));
    }
    // insert replaces existing values, so a "seq" or "prev" that the caller set has no effect.
    record.insert(QStringLiteral("seq"), static_cast<qint64>(tail.seq + 1));
    record.insert(QStringLiteral("prev"), tail.hash);
    QByteArray line;
    // Needed even when the gap is empty: a last record that lacks just its newline would otherwise
    // run into the new one and spoil both.
    if (tail.tornTail)
        line += '\n';
    // Compact JSON holds no raw newline, as those inside strings are escaped, so the record stays
    // on one line.
    line += QJsonDocument(record).toJson(QJsonDocument::Compact);
    line += '\n';

    ssize_t n;
    do {
        // Only an interrupted call that wrote nothing is repeated. A short write is not completed
        // by a second one; its bytes stay as a torn line that the next append names.
        n = ::write(fd_, line.constData(), static_cast<std::size_t>(line.size()));
    } while (n < 0 && errno == EINTR);
    if (n != line.size()) {
        *error =
            QStringLiteral("cannot append to the production log %1: %2")
                .arg(path_, n < 0 ? systemError(errno)
                                  : QStringLiteral("only %1 of %2 bytes were written (is the disk full?)")
                                        .arg(n)
                                        .arg(line.size()));
        return false;
    }
    // After a failure here the line may still stand in the file as a whole record, so false does
    // not prove that the record is absent.
    if (::fdatasync(fd_) != 0) {
        *error =
            QStringLiteral("cannot sync the production log %1 to disk: %2").arg(path_, systemError(errno));
        return false;
    }
    *size += line.size();
    // Set only on success, and with the "seq", "prev" and any acknowledgement that were filled in
    // here.
    if (written)
        *written = std::move(record);
    return true;
}

} // namespace quorvix::production
