#pragma once

#include "core/SignalFd.h"

// SIGINT and SIGTERM as something a wait can sleep on. The two signals are blocked for the whole process
// and read from a signalfd, so no handler runs at all: a signal stays pending until the next wait looks,
// and the command then stops there and exits with 128 + the signal's number.
//
// Create it in main() before anything starts a thread (Qt's application object included), so that every
// thread inherits the blocked signals.
namespace quorvix::cli {

class SignalWatch {
public:
    SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // The descriptor that turns readable when a signal is pending, or -1 when it could not be set up.
    int handle() const { return signalFd_.handle(); }

    // The first signal that came (SIGINT or SIGTERM), or 0. Does not wait.
    int caught();

private:
    core::SignalFd signalFd_;
    int caught_ = 0;
};

} // namespace quorvix::cli
