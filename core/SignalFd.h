#pragma once

#include <initializer_list>

// Signals as data rather than handlers: the signals are blocked, so their default action never ends the
// process, and read from a signalfd, so whoever owns one looks at them between two events of its own loop
// (a socket notifier on handle(), or a poll()). The block must come first thing in main(), before anything
// starts a thread: threads inherit the block, and a thread without it would let the default action run.
namespace quorvix::core {

// Blocks signals for the calling thread and the threads it starts later. 0, or the error code.
int blockSignals(std::initializer_list<int> numbers);

class SignalFd {
public:
    // Blocks signals (as blockSignals) and opens a non-blocking signalfd for them.
    explicit SignalFd(std::initializer_list<int> numbers);
    ~SignalFd();
    SignalFd(const SignalFd&) = delete;
    SignalFd& operator=(const SignalFd&) = delete;

    bool isValid() const { return fd_ >= 0; }
    // Turns readable while a signal is pending; -1 when it could not be opened.
    int handle() const { return fd_; }
    // Why it could not be opened (an errno value), or 0.
    int error() const { return error_; }

    // Takes the next pending signal; 0 when none is pending. Does not wait.
    int next();

private:
    int fd_ = -1;
    int error_ = 0;
};

} // namespace quorvix::core
