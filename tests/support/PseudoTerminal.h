#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace quorvix::testsupport {

// A pseudo-terminal of the test's own: the test keeps the master side, the slave is the "port".
class PseudoTerminal {
public:
    PseudoTerminal() {
        // Close-on-exec: a process the test starts (a holder, the program) must not inherit the master, or
        // it would hold the terminal's far end as well as its slave.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0)
            path_ = QString::fromLocal8Bit(::ptsname(master_));
    }
    ~PseudoTerminal() {
        if (master_ >= 0)
            ::close(master_);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool ok() const { return !path_.isEmpty(); }
    QString path() const { return path_; }
    // Lets a program running as uid open the terminal.
    bool giveTo(uid_t uid) const { return ::chown(QFile::encodeName(path_).constData(), uid, uid) == 0; }
    // The slave's line settings, read through the master (termios requests on a master act on its slave).
    QByteArray lineSettings() const {
        termios t{};
        if (::tcgetattr(master_, &t) != 0)
            return {};
        return QByteArray(reinterpret_cast<const char*>(&t), sizeof t);
    }

private:
    int master_ = -1;
    QString path_;
};

} // namespace quorvix::testsupport
