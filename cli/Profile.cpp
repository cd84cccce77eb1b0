#include "cli/Profile.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvix::cli {

namespace {

QString systemError(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

// Writes all of bytes to fd, going on after short writes and interruptions.
bool writeAll(int fd, const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

} // namespace

QByteArray profileJson(const Profile& profile) {
    QJsonObject json;
    json.insert(QStringLiteral("format"), QLatin1String(kProfileFormat));
    json.insert(QStringLiteral("version"), kProfileVersion);
    json.insert(QStringLiteral("name"), profile.name);
    json.insert(QStringLiteral("params"), core::toJson(profile.settings));
    return QJsonDocument(json).toJson(QJsonDocument::Indented);
}

bool saveProfile(const QString& path, const Profile& profile, QString* error) {
    return writeFileAtomically(path, profileJson(profile), error);
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error) {
    const QFileInfo info(path);
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    const QByteArray directory = QFile::encodeName(info.absolutePath());
    const auto fail = [&](const QString& step, int code) {
        if (error)
            *error = QStringLiteral("cannot save %1: %2: %3")
                         .arg(info.absoluteFilePath(), step, systemError(code));
        return false;
    };

    QByteArray temporary = directory + "/." + QFile::encodeName(info.fileName()) + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return fail(QStringLiteral("cannot create a temporary file in %1").arg(info.absolutePath()), errno);
    const auto abandon = [&](const QString& step) {
        const int code = errno;
        ::close(fd);
        ::unlink(temporary.constData());
        return fail(step, code);
    };

    // mkstemp gives 0600; a new file gets what the umask allows, an existing one keeps its mode.
    struct stat existing {};
    mode_t mode = 0;
    if (::stat(target.constData(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0)
        return abandon(QStringLiteral("cannot set the temporary file's permissions"));
    if (!writeAll(fd, bytes.constData(), bytes.size()))
        return abandon(QStringLiteral("cannot write"));
    if (::fsync(fd) != 0)
        return abandon(QStringLiteral("cannot flush to disk"));
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.constData());
        return fail(QStringLiteral("cannot close"), code);
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const int code = errno;
        ::unlink(temporary.constData());
        return fail(QStringLiteral("cannot put the new file in place"), code);
    }
    const int dir = ::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return fail(QStringLiteral("saved, but cannot open its folder to flush it"), errno);
    const bool synced = ::fsync(dir) == 0;
    const int code = errno;
    ::close(dir);
    if (!synced)
        return fail(QStringLiteral("saved, but cannot flush its folder to disk"), code);
    return true;
}

} // namespace quorvix::cli
