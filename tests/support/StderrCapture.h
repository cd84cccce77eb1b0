#pragma once

#include <QByteArray>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace quorvix::testsupport {

// What this process writes on stderr while the object lives, caught in a pipe (which no file size limit
// touches). finish() puts stderr back and returns what was written; the pipe holds 64 KiB, plenty for a
// few lines of errors.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(pipe_[1], STDERR_FILENO);
    }
    ~StderrCapture() { finish(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    QByteArray finish() {
        if (saved_ < 0)
            return text_;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
        ::close(pipe_[1]);
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(pipe_[0], buffer, sizeof buffer)) > 0)
            text_.append(buffer, got);
        ::close(pipe_[0]);
        return text_;
    }

private:
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
    QByteArray text_;
};

} // namespace quorvix::testsupport
