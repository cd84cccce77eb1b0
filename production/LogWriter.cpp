#include "production/LogWriter.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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

std::optional<LogContents> readLog(const QString& path, QString* error, bool missingIsEmpty) {
    QFile file(path);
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
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            locked = true;
            break;
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited.elapsed() >= kReadLockWait.count())
            break;
        std::this_thread::sleep_for(kReadLockPoll);
    }
    const QByteArray bytes = file.readAll();
    if (locked)
        ::flock(fd, LOCK_UN);
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read the production log %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    return parseLog(bytes);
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

bool LogWriter::lastRecord(Tail* tail, QString* error) {
    *tail = Tail{};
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
        const qint64 from = std::max<qint64>(0, size - chunk);
        QByteArray bytes(size - from, Qt::Uninitialized);
        if (!readAt(from, &bytes, error))
            return false;
        tail->tornTail = size > 0 && bytes.back() != '\n';
        // Lines wholly inside the chunk, newest first; the first one is cut unless the chunk starts the file.
        // A torn tail that is a whole record but its newline counts as the last record: once the next
        // append has put a newline after it, it reads as one.
        qint64 end = bytes.size();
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
        chunk *= 4;
    }
}

bool LogWriter::underLock(QString* error, const std::function<bool()>& body) {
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
    if (*size < offset) {
        *error = QStringLiteral("the production log %1 shrank from %2 to %3 bytes while it was open: "
                                "another program cut it; keep the log append-only and start again")
                     .arg(path_)
                     .arg(offset)
                     .arg(*size);
        return false;
    }
    bytes->resize(*size - offset);
    return readAt(offset, bytes, error);
}

bool LogWriter::readAt(qint64 offset, QByteArray* bytes, QString* error) {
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
    Tail tail;
    if (!lastRecord(&tail, error))
        return false;
    *size = tail.size;
    record.remove(QLatin1String(kTornKey));
    if (!tail.gap.isEmpty()) {
        // What an append cut short left behind: named, with the newline that ends it here, in this record.
        QByteArray gap = tail.gap;
        if (tail.tornTail)
            gap += '\n';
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
    record.insert(QStringLiteral("seq"), static_cast<qint64>(tail.seq + 1));
    record.insert(QStringLiteral("prev"), tail.hash);
    QByteArray line;
    if (tail.tornTail)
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

} // namespace quorvix::production
