/*
 * Latches the first SIGINT or SIGTERM read; later calls repeat it.
 */
#include "cli/SignalWatch.h"

#include <csignal>

namespace quorvix::cli {

SignalWatch::SignalWatch() : signalFd_({SIGINT, SIGTERM}) {}

int SignalWatch::caught() {
    if (caught_ == 0)
        caught_ = signalFd_.next();
    return caught_;
}

} // namespace quorvix::cli
