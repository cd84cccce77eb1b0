#pragma once

// Real filesystems that run out of room or refuse writes, for tests of files that must survive them.
// Header-only, so that tests which link no widgets can use it.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quorvix::testsupport {

// Lowers this process's file size limit (RLIMIT_FSIZE) for its lifetime: a write past `bytes` in any
// regular file fails with EFBIG, as on a disk that is full. SIGXFSZ is ignored meanwhile, so the write
// fails instead of the signal ending the process. Pipes and terminals are not limited, so the test's own
// output goes on.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ok_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0;
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = old_;
        lowered.rlim_cur = bytes;
        ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool isActive() const { return ok_; }
    void lift() {
        if (!ok_)
            return;
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
        ok_ = false;
    }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = SIG_DFL;
    bool ok_ = false;
};

// A mount on a folder of the test's own, in a mount namespace of this process alone: nothing outside the
// test sees it, and it disappears with the process even if the test dies. Needs the right to mount (root
// in most containers); a test that cannot mount is skipped, never passed.
class PrivateMount {
public:
    PrivateMount() = default;
    ~PrivateMount() { unmount(); }
    PrivateMount(const PrivateMount&) = delete;
    PrivateMount& operator=(const PrivateMount&) = delete;

    // A tmpfs of `bytes` (rounded up to pages) on folder.
    bool mountTmpfs(const QString& folder, qint64 bytes) {
        if (!enterOwnNamespace())
            return false;
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
        return attach(folder, ::mount("quorvix-test", QFile::encodeName(folder).constData(), "tmpfs", 0,
                                      options.constData()) == 0);
    }
    // Folder again on itself, read-only: writes in it fail with EROFS, also for root.
    bool bindReadOnly(const QString& folder) {
        if (!enterOwnNamespace())
            return false;
        const QByteArray path = QFile::encodeName(folder);
        if (::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        attach(folder, true);
        return ::mount(nullptr, path.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    QString why() const { return why_; }
    void unmount() {
        if (!folder_.isEmpty())
            ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
        folder_.clear();
    }

private:
    bool attach(const QString& folder, bool mounted) {
        if (!mounted) {
            why_ = QStringLiteral("cannot mount on %1: %2").arg(folder, qt_error_string(errno));
            return false;
        }
        folder_ = folder;
        return true;
    }
    // Once per process; the namespace belongs to the calling thread, which is the test's.
    bool enterOwnNamespace() {
        static int result = -1;
        if (result < 0) {
            result = ::unshare(CLONE_NEWNS) == 0 &&
                             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                         ? 1
                         : 0;
        }
        if (result == 0)
            why_ = QStringLiteral("no mount namespace of the test's own (not allowed to mount here)");
        return result == 1;
    }

    QString folder_;
    QString why_;
};

// Fills the filesystem of folder to the last byte with a file named name; returns false when it could
// not. The file is left for the test to remove when room is wanted again.
inline bool fillFilesystem(const QString& folder, const QString& name) {
    const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + name);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const QByteArray block(4096, 'x');
    bool full = false;
    for (;;) {
        const ssize_t written = ::write(fd, block.constData(), static_cast<size_t>(block.size()));
        if (written < 0) {
            full = errno == ENOSPC;
            break;
        }
    }
    // The last partial page: byte by byte until the filesystem refuses.
    while (full && ::write(fd, "x", 1) == 1) {
    }
    ::close(fd);
    return full;
}

} // namespace quorvix::testsupport
