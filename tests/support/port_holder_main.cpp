// A second process for the port tests: holds a terminal the way another program would, or
// diagnoses one as whichever user it was started as.
//   portholder hold PATH        opens PATH with the real back end (lock file, exclusive open, flock)
//   portholder flock PATH       opens PATH and takes an flock on it, nothing else
//   portholder exclusive PATH   opens PATH and sets TIOCEXCL, nothing else
//   portholder posixlock PATH   opens PATH and takes a POSIX record lock (fcntl) on it, nothing else
//   portholder open PATH        opens PATH and claims nothing: no lock, no exclusive open
//   portholder lockfile PATH    takes the lock file Qt's serial port uses for PATH, without opening it
//   portholder pty -            serves a pseudo-terminal of its own, as quorvix-sim does: it holds the
//                               master and keeps a descriptor of the slave open; prints "held PATH"
//   portholder diagnose PATH    prints the diagnosis of PATH (serial::diagnosePort) as one JSON object
//   portholder inspect PATH     the same for serial::inspectPort, which opens nothing
// The holding modes print "held" once they hold the port and keep it until their standard input closes.
#include "serial/PortDiagnosis.h"
#include "serial/QtSerialBackend.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>

#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int holdUntilStdinCloses(const QByteArray& path = {}) {
    std::fputs(path.isEmpty() ? "held\n" : ("held " + path + "\n").constData(), stdout);
    std::fflush(stdout);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}

int openRaw(const QString& path) {
    return ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fputs(
            "usage: portholder hold|flock|exclusive|posixlock|open|lockfile|pty|diagnose|inspect PATH\n",
            stderr);
        return 2;
    }
    const QString& mode = args.at(1);
    const QString& path = args.at(2);

    if (mode == QLatin1String("diagnose") || mode == QLatin1String("inspect")) {
        const auto d = mode == QLatin1String("diagnose") ? quorvix::serial::diagnosePort(path)
                                                         : quorvix::serial::inspectPort(path);
        QJsonObject json{
            {QStringLiteral("problem"), static_cast<int>(d.problem)},
            {QStringLiteral("devicePath"), d.devicePath},
            {QStringLiteral("holderPid"), d.holderPid ? double(*d.holderPid) : -1.0},
            {QStringLiteral("holderProgram"), d.holderProgram},
            {QStringLiteral("deviceGroup"), d.deviceGroup},
            {QStringLiteral("userInGroup"), d.userInGroup},
            {QStringLiteral("sessionHasGroup"), d.sessionHasGroup},
            {QStringLiteral("groupHasAccess"), d.groupHasAccess},
            {QStringLiteral("explanation"), d.explanation()},
        };
        std::fputs(QJsonDocument(json).toJson(QJsonDocument::Compact).constData(), stdout);
        std::fputs("\n", stdout);
        return 0;
    }
    if (mode == QLatin1String("hold")) {
        quorvix::serial::QtSerialBackend backend;
        const auto port = backend.open(path);
        if (!port) {
            std::fputs("could not open the port\n", stderr);
            return 1;
        }
        return holdUntilStdinCloses();
    }
    if (mode == QLatin1String("lockfile")) {
        QString stem = path.startsWith(QLatin1String("/dev/")) ? path.mid(5) : path;
        stem.replace(QLatin1Char('/'), QLatin1Char('_'));
        QLockFile lock(QStringLiteral("/var/lock/LCK..") + stem);
        if (!lock.tryLock(0)) {
            std::fputs("could not take the lock file\n", stderr);
            return 1;
        }
        return holdUntilStdinCloses();
    }
    if (mode == QLatin1String("pty")) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        const char* name =
            master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 ? ::ptsname(master) : nullptr;
        if (name == nullptr || ::open(name, O_RDWR | O_NOCTTY) < 0) {
            std::perror("pty");
            return 1;
        }
        return holdUntilStdinCloses(name);
    }
    const int fd = openRaw(path);
    if (fd < 0) {
        std::perror("open");
        return 1;
    }
    if (mode == QLatin1String("flock") && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return holdUntilStdinCloses();
    if (mode == QLatin1String("exclusive") && ::ioctl(fd, TIOCEXCL) == 0)
        return holdUntilStdinCloses();
    struct flock record {};
    record.l_type = F_WRLCK;
    record.l_whence = SEEK_SET;
    if (mode == QLatin1String("posixlock") && ::fcntl(fd, F_SETLK, &record) == 0)
        return holdUntilStdinCloses();
    if (mode == QLatin1String("open"))
        return holdUntilStdinCloses();
    std::fputs("could not hold the port\n", stderr);
    return 1;
}
