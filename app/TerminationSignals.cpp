#include "app/TerminationSignals.h"

#include "app/Toolkit.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace quorvix::app {

namespace {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

void blockTerminationSignals() {
    const sigset_t set = terminationSignals();
    if (const int code = pthread_sigmask(SIG_BLOCK, &set, nullptr); code != 0)
        printError(QStringLiteral("cannot hold back the termination signals: %1").arg(qt_error_string(code)));
}

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    const sigset_t set = terminationSignals();
    fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) {
        printError(
            QStringLiteral("cannot watch for the termination signals: %1").arg(qt_error_string(errno)));
        return;
    }
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::readSignals);
}

TerminationSignals::~TerminationSignals() {
    delete notifier_;
    if (fd_ >= 0)
        ::close(fd_);
}

void TerminationSignals::readSignals() {
    signalfd_siginfo info{};
    for (;;) {
        const ssize_t got = ::read(fd_, &info, sizeof info);
        if (got == static_cast<ssize_t>(sizeof info)) {
            emit received(static_cast<int>(info.ssi_signo));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return; // EAGAIN: nothing more is pending
    }
}

} // namespace quorvix::app
