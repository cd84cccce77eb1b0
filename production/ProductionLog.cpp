#include "production/ProductionLog.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvix::production {

namespace {

// How much of the file's end an append reads to find the last record; records are far shorter, so more
// is read only after a long run of torn bytes.
constexpr qint64 kTailChunk = 64 * 1024;

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The record a line holds, or nothing when it is not one: a JSON object with a string "type" and a
// positive integer "seq".
std::optional<QJsonObject> recordOf(QByteArrayView line) {
    if (line.isEmpty() || line.front() != '{')
        return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    QJsonObject object = document.object();
    const QJsonValue seq = object.value(QStringLiteral("seq"));
    if (!object.value(QStringLiteral("type")).isString() || !seq.isDouble() || seq.toDouble() < 1 ||
        seq.toDouble() != static_cast<double>(seq.toInteger()))
        return std::nullopt;
    return object;
}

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
    explicit FileLock(int fd) : fd_(fd) {
        int result;
        do {
            result = ::flock(fd_, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        error_ = result == 0 ? 0 : errno;
    }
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

} // namespace

QString lineHash(QByteArrayView line) {
    return QString::fromLatin1(QCryptographicHash::hash(line, QCryptographicHash::Sha256).toHex());
}

QString LogRecord::type() const {
    return record.value(QStringLiteral("type")).toString();
}

std::uint64_t LogRecord::seq() const {
    return static_cast<std::uint64_t>(record.value(QStringLiteral("seq")).toInteger());
}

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
        std::optional<QJsonObject> record = atEnd ? std::nullopt : recordOf(text);
        if (record)
            contents.records.push_back({line, std::move(*record), lineHash(text)});
        else
            contents.torn.push_back({line, text.toByteArray(), atEnd});
        start = end + 1;
    }
    contents.size = bytes.size();
    return contents;
}

std::optional<LogContents> readLog(const QString& path, QString* error, bool missingIsEmpty) {
    QFile file(path);
    if (missingIsEmpty && !file.exists())
        return LogContents{};
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the production log %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read the production log %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    return parseLog(bytes);
}

std::vector<std::uint64_t> nodeIdsNamedIn(QByteArrayView bytes) {
    static const QRegularExpression pattern(QStringLiteral("\"node_id\"\\s*:\\s*\"([0-9A-Fa-f]{12})\""));
    std::vector<std::uint64_t> ids;
    auto matches = pattern.globalMatch(QString::fromUtf8(bytes));
    while (matches.hasNext())
        ids.push_back(matches.next().captured(1).toULongLong(nullptr, 16));
    return ids;
}

Verification verifyLog(const LogContents& contents) {
    Verification v;
    v.records = contents.records.size();
    for (const TornLine& torn : contents.torn) {
        if (torn.bytes.isEmpty() && !torn.atEnd)
            v.notes.push_back(QStringLiteral("line %1 is empty").arg(torn.line));
        else
            v.notes.push_back(
                QStringLiteral("line %1 is not a whole record (%2 bytes%3): a write cut short, "
                               "or an edit")
                    .arg(torn.line)
                    .arg(torn.bytes.size())
                    .arg(torn.atEnd ? QStringLiteral(", no newline at the end of the file") : QString()));
    }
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
        expectedSeq = r.seq() + 1;
        expectedPrev = r.hash;
    }
    return v;
}

LogWriter::~LogWriter() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool LogWriter::open(const QString& path, QString* error) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    path_ = path;
    const QByteArray name = QFile::encodeName(path);
    const bool existed = QFileInfo::exists(path);
    const int fd = ::open(name.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = QStringLiteral("cannot open the production log %1 for appending: %2")
                     .arg(path, systemError(errno));
        return false;
    }
    struct stat info {};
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
    fd_ = fd;
    return true;
}

bool LogWriter::lastRecord(std::uint64_t* seq, QString* hash, bool* tornTail, qint64* fileSize,
                           QString* error) {
    *seq = 0;
    *hash = QString::fromLatin1(kGenesisHash);
    *tornTail = false;
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        *error = QStringLiteral("cannot read the production log %1: %2").arg(path_, systemError(errno));
        return false;
    }
    const qint64 size = info.st_size;
    *fileSize = size;
    qint64 chunk = kTailChunk;
    for (;;) {
        const qint64 from = std::max<qint64>(0, size - chunk);
        QByteArray bytes(size - from, Qt::Uninitialized);
        qint64 done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, from + done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                *error = QStringLiteral("cannot read the production log %1: %2")
                             .arg(path_, n < 0 ? systemError(errno) : QStringLiteral("it shrank"));
                return false;
            }
            done += n;
        }
        *tornTail = size > 0 && bytes.back() != '\n';
        // Lines wholly inside the chunk, newest first; the first one is cut unless the chunk starts the file.
        // A torn tail that is a whole record but its newline counts as the last record: once the next
        // append has put a newline after it, it reads as one.
        qint64 end = bytes.size();
        if (!*tornTail)
            --end;
        while (end >= 0) {
            // (lastIndexOf counts a negative start from the end, so the file's first line is taken apart.)
            const qint64 begin = end == 0 ? 0 : bytes.lastIndexOf('\n', end - 1) + 1;
            if (begin == 0 && from > 0)
                break;
            const QByteArrayView line = QByteArrayView(bytes).sliced(begin, end - begin);
            if (const std::optional<QJsonObject> record = recordOf(line)) {
                *seq = static_cast<std::uint64_t>(record->value(QStringLiteral("seq")).toInteger());
                *hash = lineHash(line);
                return true;
            }
            end = begin - 1;
        }
        if (from == 0)
            return true;
        chunk *= 4;
    }
}

bool LogWriter::append(QJsonObject record, QString* error, QJsonObject* written) {
    if (fd_ < 0) {
        *error = QStringLiteral("the production log is not open");
        return false;
    }
    const FileLock lock(fd_);
    if (lock.error() != 0) {
        *error =
            QStringLiteral("cannot lock the production log %1: %2").arg(path_, systemError(lock.error()));
        return false;
    }
    qint64 size = 0;
    return appendLocked(std::move(record), error, written, &size);
}

bool LogWriter::appendComposed(qint64* seen, const Composer& compose, QString* error, QJsonObject* written) {
    if (fd_ < 0) {
        *error = QStringLiteral("the production log is not open");
        return false;
    }
    const FileLock lock(fd_);
    if (lock.error() != 0) {
        *error =
            QStringLiteral("cannot lock the production log %1: %2").arg(path_, systemError(lock.error()));
        return false;
    }
    QByteArray bytes;
    qint64 size = 0;
    if (!readFrom(*seen, &bytes, &size, error))
        return false;
    *seen = size;
    std::optional<QJsonObject> record = compose(parseLog(bytes));
    if (!record)
        return true;
    if (!appendLocked(std::move(*record), error, written, &size))
        return false;
    *seen = size;
    return true;
}

bool LogWriter::readFrom(qint64 offset, QByteArray* bytes, qint64* size, QString* error) {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        *error = QStringLiteral("cannot read the production log %1: %2").arg(path_, systemError(errno));
        return false;
    }
    *size = info.st_size;
    if (*size < offset) {
        *error = QStringLiteral("the production log %1 shrank from %2 to %3 bytes while it was open: "
                                "another program cut it; keep the log append-only and start again")
                     .arg(path_)
                     .arg(offset)
                     .arg(*size);
        return false;
    }
    bytes->resize(*size - offset);
    qint64 done = 0;
    while (done < bytes->size()) {
        const ssize_t n = ::pread(fd_, bytes->data() + done, bytes->size() - done, offset + done);
        if (n < 0 && errno == EINTR)
            continue;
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
    std::uint64_t seq = 0;
    QString prev;
    bool tornTail = false;
    if (!lastRecord(&seq, &prev, &tornTail, size, error))
        return false;
    record.insert(QStringLiteral("seq"), static_cast<qint64>(seq + 1));
    record.insert(QStringLiteral("prev"), prev);
    QByteArray line;
    if (tornTail)
        line += '\n';
    line += QJsonDocument(record).toJson(QJsonDocument::Compact);
    line += '\n';

    ssize_t n;
    do {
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
    if (::fdatasync(fd_) != 0) {
        *error =
            QStringLiteral("cannot sync the production log %1 to disk: %2").arg(path_, systemError(errno));
        return false;
    }
    *size += line.size();
    if (written)
        *written = std::move(record);
    return true;
}

QString recordTime() {
    const QDateTime now = QDateTime::currentDateTime();
    return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

} // namespace quorvix::production
