#include "app/SingleInstance.h"

#include <QDir>
#include <QStandardPaths>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace quorvix::app {

#ifdef Q_OS_WIN

bool claimSingleInstance(const QString& name) {
    // The handle is left open on purpose: the system drops the name when the process ends.
    CreateMutexA(nullptr, FALSE, name.toLocal8Bit().constData());
    return GetLastError() != ERROR_ALREADY_EXISTS;
}

#else

bool claimSingleInstance(const QString& name) {
    // An flock() on a file in the user's runtime directory: the kernel releases it when the last
    // descriptor closes, so a killed instance never leaves a stale claim behind. The descriptor is
    // deliberately never closed; it lives as long as the process.
    QString directory = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (directory.isEmpty())
        directory = QDir::tempPath();
    QDir().mkpath(directory);
    const QByteArray path = QDir(directory).filePath(name + QStringLiteral(".lock")).toLocal8Bit();
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return !held;
}

#endif

} // namespace quorvix::app
