#include "settings/ProfileFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quorvix::settings {

namespace {

// As many links as the kernel follows in one path before it gives up with ELOOP.
constexpr int kMaxLinkDepth = 40;

QString systemReason(int code) {
    return qt_error_string(code);
}

QString folderOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// write() until every byte is out; a short count is not an error by itself, so the rest is tried again
// and the call that cannot go on (ENOSPC, EFBIG, EIO) gives the reason.
bool writeAll(int fd, const QByteArray& bytes, int* code) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            *code = errno;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

// The open temporary of one save; the destructor closes it and removes it unless it was renamed.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!path_.isEmpty())
            ::unlink(path_.constData());
    }

    // Creates a new file with a name of its own beside target. A new file gets mode 0666 less the umask, as
    // any file the program creates; the caller sets the mode of a file it replaces.
    bool create(const QString& target, int* code) {
        const QByteArray folder = QFile::encodeName(folderOf(target));
        const QByteArray name = QFile::encodeName(target.mid(target.lastIndexOf(QLatin1Char('/')) + 1));
        for (int attempt = 0; attempt < 100; ++attempt) {
            const QByteArray candidate = folder + "/." + name + "." +
                                         QByteArray::number(QRandomGenerator::global()->generate64(), 36) +
                                         ".tmp";
            fd_ = ::open(candidate.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                path_ = candidate;
                return true;
            }
            if (errno != EEXIST) {
                *code = errno;
                return false;
            }
        }
        *code = EEXIST;
        return false;
    }
    int fd() const { return fd_; }
    QString path() const { return QFile::decodeName(path_); }

    bool close(int* code) {
        const int result = ::close(fd_);
        fd_ = -1;
        // Linux releases the descriptor even when close() is interrupted.
        if (result != 0 && errno != EINTR) {
            *code = errno;
            return false;
        }
        return true;
    }
    // After a successful rename there is nothing left to remove.
    void renamed() { path_.clear(); }
    QByteArray nativePath() const { return path_; }

private:
    int fd_ = -1;
    QByteArray path_;
};

} // namespace

QString replacedFilePath(const QString& path, QString* error) {
    QString current = path;
    for (int depth = 0; depth <= kMaxLinkDepth; ++depth) {
        const QByteArray native = QFile::encodeName(current);
        struct stat status {};
        if (::lstat(native.constData(), &status) != 0 || !S_ISLNK(status.st_mode))
            return current;
        QByteArray target(qMax<qsizetype>(status.st_size, 255) + 1, '\0');
        const ssize_t length =
            ::readlink(native.constData(), target.data(), static_cast<size_t>(target.size()));
        if (length < 0 || length >= target.size()) {
            if (error)
                *error = QStringLiteral("cannot read the link %1: %2")
                             .arg(current, systemReason(length < 0 ? errno : ENAMETOOLONG));
            return {};
        }
        target.truncate(length);
        const QString next = QFile::decodeName(target);
        // A relative link is taken from the link's own folder. The path is not tidied up: ".." after a
        // folder that is itself a link means what the kernel makes of it.
        current = next.startsWith(QLatin1Char('/')) ? next : folderOf(current) + QLatin1Char('/') + next;
    }
    if (error)
        *error = QStringLiteral("%1: %2").arg(path, systemReason(ELOOP));
    return {};
}

ProfileFile::ProfileFile(const QString& path) : m_path(QFileInfo(path).absoluteFilePath()) {}

bool ProfileFile::fail(const QString& reason, QString* error) {
    m_error = reason;
    if (error)
        *error = reason;
    return false;
}

bool ProfileFile::readText(const QString& sourcePath) {
    m_error.clear();
    m_loaded = true;
    m_loadFailed = false;
    m_mustWrite = false;
    m_loadedBytes.clear();
    m_text = ProfileText();

    const QFileInfo info(sourcePath);
    if (!info.exists() || info.isDir())
        return true;
    QFile file(sourcePath);
    if (!file.open(QIODevice::ReadOnly)) {
        m_loadFailed = true;
        return fail(QStringLiteral("cannot read %1: %2").arg(sourcePath, file.errorString()));
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        m_loadFailed = true;
        return fail(QStringLiteral("cannot read %1: %2").arg(sourcePath, file.errorString()));
    }
    m_text = ProfileText(bytes);
    m_loadedBytes = std::move(bytes);
    return true;
}

bool ProfileFile::load() {
    return readText(m_path);
}

bool ProfileFile::loadFrom(const QString& sourcePath) {
    const bool read = readText(QFileInfo(sourcePath).absoluteFilePath());
    m_loadedBytes.clear();
    m_mustWrite = true;
    return read;
}

bool ProfileFile::setValue(QByteArrayView section, QByteArrayView key, QByteArrayView value) {
    if (!m_text.setValue(section, key, value))
        return fail(QStringLiteral("a profile line cannot hold this key or value"));
    return true;
}

bool ProfileFile::isModified() const {
    return m_mustWrite || m_text.toBytes() != m_loadedBytes;
}

bool ProfileFile::save(QString* error) {
    if (!m_loaded)
        return fail(QStringLiteral("the file was not loaded before the save"), error);
    if (m_loadFailed)
        return fail(QStringLiteral("the file could not be read, so it is not replaced"), error);
    const QByteArray bytes = m_text.toBytes();
    if (!m_mustWrite && bytes == m_loadedBytes)
        return true;
    if (!replaceFile(bytes)) {
        if (error)
            *error = m_error;
        return false;
    }
    m_loadedBytes = bytes;
    m_mustWrite = false;
    m_error.clear();
    return true;
}

bool replaceFileDurably(const QString& path, const QByteArray& bytes, QString* error) {
    const auto fail = [error](const QString& reason) {
        if (error)
            *error = reason;
        return false;
    };
    QString reason;
    const QString target = replacedFilePath(QFileInfo(path).absoluteFilePath(), &reason);
    if (target.isEmpty())
        return fail(reason);
    const QByteArray nativeTarget = QFile::encodeName(target);

    // Replacing the file by a rename needs only the folder to be writable, so the file's own read-only
    // state is checked here. The owner's write bit is what counts, also for a user (root) whom the system
    // lets write anything.
    struct stat existing {};
    const bool exists = ::stat(nativeTarget.constData(), &existing) == 0;
    if (!exists && errno != ENOENT)
        return fail(QStringLiteral("cannot examine %1: %2").arg(target, systemReason(errno)));
    if (exists) {
        if (!S_ISREG(existing.st_mode))
            return fail(QStringLiteral("the path is not a regular file"));
        // (On a read-only filesystem the temporary below cannot be made, which names the reason.)
        if ((existing.st_mode & S_IWUSR) == 0 ||
            (::access(nativeTarget.constData(), W_OK) != 0 && errno != EROFS))
            return fail(QStringLiteral("the file is read-only"));
    }

    TemporaryFile temporary;
    int code = 0;
    const QString folder = folderOf(target);
    if (!temporary.create(target, &code))
        return fail(
            QStringLiteral("cannot create a temporary file in %1: %2").arg(folder, systemReason(code)));
    if (exists) {
        if (::fchmod(temporary.fd(), existing.st_mode & 07777) != 0)
            return fail(
                QStringLiteral("cannot set the mode of %1: %2").arg(temporary.path(), systemReason(errno)));
        // Only root can hand a file to another owner; anyone else replaces a file they own.
        if (::geteuid() == 0 && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
            ::fchown(temporary.fd(), existing.st_uid, existing.st_gid) != 0)
            return fail(
                QStringLiteral("cannot set the owner of %1: %2").arg(temporary.path(), systemReason(errno)));
    }
    if (!writeAll(temporary.fd(), bytes, &code))
        return fail(QStringLiteral("cannot write %1: %2").arg(temporary.path(), systemReason(code)));
    if (::fsync(temporary.fd()) != 0)
        return fail(QStringLiteral("cannot flush %1 to disk: %2").arg(temporary.path(), systemReason(errno)));
    if (!temporary.close(&code))
        return fail(QStringLiteral("cannot close %1: %2").arg(temporary.path(), systemReason(code)));
    if (::rename(temporary.nativePath().constData(), nativeTarget.constData()) != 0)
        return fail(QStringLiteral("cannot replace %1: %2").arg(target, systemReason(errno)));
    temporary.renamed();

    // The rename is durable only once the folder's entry is on disk. A folder that cannot be synced at all
    // (EINVAL: the filesystem has no such operation) has nothing to wait for.
    const int folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return fail(
            QStringLiteral("cannot open the folder %1 to flush it: %2").arg(folder, systemReason(errno)));
    const bool synced = ::fsync(folderFd) == 0 || errno == EINVAL;
    const int syncCode = errno;
    ::close(folderFd);
    if (!synced)
        return fail(
            QStringLiteral("cannot flush the folder %1 to disk: %2").arg(folder, systemReason(syncCode)));
    return true;
}

bool ProfileFile::replaceFile(const QByteArray& bytes) {
    QString reason;
    return replaceFileDurably(m_path, bytes, &reason) || fail(reason);
}

bool ProfileFile::writeValue(QByteArrayView section, QByteArrayView key, QByteArrayView value,
                             QString* error) {
    return writeValues(section, {{key.toByteArray(), value.toByteArray()}}, error);
}

bool ProfileFile::writeValues(QByteArrayView section, const KeyValues& values, QString* error) {
    for (const auto& [key, value] : values) {
        if (!ProfileText::isWritable(section, key, value))
            return fail(QStringLiteral("a profile line cannot hold this key or value"), error);
    }
    if (!load()) {
        if (error)
            *error = m_error;
        return false;
    }
    for (const auto& [key, value] : values)
        m_text.setValue(section, key, value);
    return save(error);
}

} // namespace quorvix::settings
