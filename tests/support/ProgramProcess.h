#pragma once

// The real program as a process of its own, for tests of what only a whole process shows: the instance
// lock, start-up errors, where the settings file lives, signals. Header-only, so that such tests link
// nothing of the program itself.

#include "tests/support/PseudoTerminal.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvix::testsupport {

// A scratch folder with a copy of the program in its own folder (program/), so that the settings file
// beside the program is the test's own, and the runtime folder holding the instance lock (runtime/), the
// user's configuration folder (config/, as XDG_CONFIG_HOME) and the home folder (home/) too.
class ProgramCopy {
public:
    ProgramCopy() {
        for (const char* name : {"program", "runtime", "config", "home"})
            QDir(dir_.path()).mkdir(QString::fromLatin1(name));
        program_ = dir_.filePath(QStringLiteral("program/quorvix"));
        QFile::copy(QStringLiteral(QUORVIX_PROGRAM), program_);
        QFile::setPermissions(runtimeFolder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The program's folder.
    QString folder() const { return dir_.filePath(QStringLiteral("program")); }
    QString settingsPath() const { return dir_.filePath(QStringLiteral("program/netsetup.ini")); }
    QString configFolder() const { return dir_.filePath(QStringLiteral("config")); }
    QString userSettingsPath() const { return dir_.filePath(QStringLiteral("config/quorvix/netsetup.ini")); }
    QString runtimeFolder() const { return dir_.filePath(QStringLiteral("runtime")); }

    // From now on the program runs as uid (with the group of the same number and no other groups), as an
    // ordinary user would: the scratch folder becomes readable for it, and its runtime, configuration and
    // home folders are handed to it. The program's folder stays root's.
    bool runAs(uid_t uid) {
        user_ = uid;
        bool ok = ::chmod(QFile::encodeName(dir_.path()).constData(), 0755) == 0;
        for (const QString& folder : {runtimeFolder(), configFolder(), dir_.filePath(QStringLiteral("home"))})
            ok = ok && ::chown(QFile::encodeName(folder).constData(), uid, uid) == 0;
        return ok;
    }
    // From now on the program may write files of at most bytes (RLIMIT_FSIZE, SIGXFSZ ignored, also in the
    // test's own process): a write past it fails with EFBIG, as on a full disk. A program that could not be
    // limited is killed.
    void limitFileSize(rlim_t bytes) { fileSizeLimit_ = bytes; }

    // Starts the program on port with the environment's extra variables and arguments after --extra-port.
    std::unique_ptr<QProcess> start(const QString& port, const QProcessEnvironment& extra = {},
                                    const QStringList& moreArguments = {}) const {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configFolder());
        env.insert(QStringLiteral("HOME"), dir_.filePath(QStringLiteral("home")));
        env.remove(QStringLiteral("XDG_CACHE_HOME"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(extra);
        process->setProcessEnvironment(env);
        const QStringList arguments = QStringList{QStringLiteral("--extra-port"), port} + moreArguments;
        if (user_ != 0) {
            // setpriv (util-linux) changes the user and then becomes the program, under the same process id.
            const QString id = QString::number(user_);
            process->setProgram(QStringLiteral("setpriv"));
            process->setArguments(
                QStringList{"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", program_} + arguments);
        } else {
            process->setProgram(program_);
            process->setArguments(arguments);
        }
        if (fileSizeLimit_ != RLIM_INFINITY) {
            // An ignored signal stays ignored across exec, so the program inherits it. The limit is set on
            // the running program from here (prlimit), before it has had any reason to save.
            std::signal(SIGXFSZ, SIG_IGN);
        }
        process->start();
        if (fileSizeLimit_ != RLIM_INFINITY && process->waitForStarted(60000)) {
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = fileSizeLimit_;
            if (::prlimit(static_cast<pid_t>(process->processId()), RLIMIT_FSIZE, &limit, nullptr) != 0)
                process->kill();
        }
        return process;
    }

    // Whether a process holds the instance name: the lock file is held when it cannot be taken.
    bool nameHeld() const {
        const QByteArray path = QDir(runtimeFolder()).filePath(QStringLiteral("Kestrava.lock")).toLocal8Bit();
        const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        return held;
    }

private:
    QTemporaryDir dir_;
    QString program_;
    uid_t user_ = 0;
    rlim_t fileSizeLimit_ = RLIM_INFINITY;
};

} // namespace quorvix::testsupport
