/*
 * Runs the holder program as a child process and takes its first output line as the sign that the
 * port is held.
 */
#include "tests/support/PortHolder.h"

namespace quorvix::testsupport {

QString PortHolder::programPath() {
    return QStringLiteral(QUORVIX_PORTHOLDER_PATH);
}

bool PortHolder::start(const QString& mode, const QString& path) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(programPath(), {mode, path});
    if (!process_.waitForStarted(10000))
        return false;
    while (!process_.canReadLine()) {
        if (!process_.waitForReadyRead(10000))
            return false;
    }
    const QByteArray line = process_.readLine().trimmed();
    // A line such as "held /dev/pts/5" yields the text from index 5, /dev/pts/5, while a bare
    // "held" leaves path_ alone.
    if (line.startsWith("held "))
        path_ = QString::fromLocal8Bit(line.mid(5));
    return line == "held" || !path_.isEmpty();
}

PortHolder::~PortHolder() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(10000))
        process_.kill();
    process_.waitForFinished(10000);
}

} // namespace quorvix::testsupport
