#include "cli/SignalWatch.h"

#include <csignal>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace quorvix::cli {

SignalWatch::SignalWatch() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return;
    fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

SignalWatch::~SignalWatch() {
    // The signals stay blocked: one still pending would otherwise end the process on the way out, and
    // the exit status already tells about it.
    if (fd_ >= 0)
        ::close(fd_);
}

int SignalWatch::caught() {
    if (caught_ != 0 || fd_ < 0)
        return caught_;
    signalfd_siginfo info{};
    if (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        caught_ = static_cast<int>(info.ssi_signo);
    return caught_;
}

} // namespace quorvix::cli
