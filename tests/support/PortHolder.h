#pragma once

#include <QProcess>
#include <QString>

namespace quorvix::testsupport {

// The portholder program (portholder.cpp) holding a port in one of its modes, as another program would,
// until the test lets go: it lets go when its standard input closes, at the latest in the destructor.
class PortHolder {
public:
    PortHolder() = default;
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    // Starts "portholder mode path" and waits until it says it holds the port. False when it did not.
    bool start(const QString& mode, const QString& path);
    qint64 pid() const { return process_.processId(); }
    // The pseudo-terminal that the "pty" mode serves.
    QString path() const { return path_; }

    // Where the portholder program is: the build tree's, compiled in.
    static QString programPath();

private:
    QProcess process_;
    QString path_;
};

} // namespace quorvix::testsupport
