/*
 * Blocks a set of signals and takes them one at a time from a signalfd opened for the same set,
 * which works because a blocked signal stays pending instead of being delivered. If the block or
 * the open fails, fd_ stays -1, error_ holds the code and next() returns 0 at once.
 */
#include "core/SignalFd.h"

#include <cerrno>
#include <csignal>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace quorvix::core {

namespace {

sigset_t setOf(std::initializer_list<int> numbers) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : numbers)
        sigaddset(&set, signal);
    return set;
}

} // namespace

int blockSignals(std::initializer_list<int> numbers) {
    const sigset_t set = setOf(numbers);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalFd::SignalFd(std::initializer_list<int> numbers) {
    const sigset_t set = setOf(numbers);
    // pthread_sigmask returns its error code and does not set errno, while signalfd below reports
    // through errno.
    if (const int code = pthread_sigmask(SIG_BLOCK, &set, nullptr); code != 0) {
        error_ = code;
        return;
    }
    fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0)
        error_ = errno;
}

SignalFd::~SignalFd() {
    // The signals stay blocked: one still pending would otherwise end the process on the way out.
    if (fd_ >= 0)
        ::close(fd_);
}

int SignalFd::next() {
    if (fd_ < 0)
        return 0;
    signalfd_siginfo info{};
    for (;;) {
        const ssize_t got = ::read(fd_, &info, sizeof info);
        if (got == static_cast<ssize_t>(sizeof info))
            return static_cast<int>(info.ssi_signo);
        if (got < 0 && errno == EINTR)
            continue;
        return 0; // EAGAIN: nothing is pending
    }
}

} // namespace quorvix::core
