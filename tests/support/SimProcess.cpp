/*
 * Starts the simulator as a child process, learns its terminal path from the first line of its
 * output and follows its work through the JSON log file. The constructor settles the log path,
 * start() must succeed before ptyPath() is of use, and the log can be read while the simulator
 * runs. writtenIds() and writeCount() are built on logLines() with the kind "write".
 */
#include "tests/support/SimProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>

#include <signal.h>

namespace quorvix::testsupport {

SimProcess::SimProcess(QStringList arguments) : arguments_(std::move(arguments)) {
    const qsizetype logOption = arguments_.indexOf(QStringLiteral("--log"));
    if (logOption >= 0 && logOption + 1 < arguments_.size()) {
        logPath_ = arguments_.at(logOption + 1);
    } else {
        logPath_ = dir_.filePath(QStringLiteral("sim.log"));
        arguments_ << QStringLiteral("--log") << logPath_;
    }
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

SimProcess::~SimProcess() {
    stop();
}

QString SimProcess::programPath() {
    return QStringLiteral(QUORVIX_SIM_PATH);
}

bool SimProcess::start(std::chrono::milliseconds timeout) {
    process_.start(programPath(), arguments_);
    if (!process_.waitForStarted(static_cast<int>(timeout.count()))) {
        error_ = QStringLiteral("cannot start %1: %2").arg(programPath(), process_.errorString());
        return false;
    }
    // Begins only once the process is up, so start() can take up to twice the timeout in all,
    // about 20 s with the default.
    const QDeadlineTimer deadline(timeout);
    while (!process_.canReadLine()) {
        // waitForReadyRead() also returns false when the process exits, so an early end fails here
        // at once and not at the deadline.
        if (deadline.hasExpired() || !process_.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            error_ =
                QStringLiteral("the simulator printed no terminal path (%1)").arg(process_.errorString());
            return false;
        }
    }
    ptyPath_ = QString::fromLocal8Bit(process_.readLine()).trimmed();
    return !ptyPath_.isEmpty();
}

QList<QJsonObject> SimProcess::logLines(const QString& kind) const {
    QList<QJsonObject> lines;
    QFile file(logPath_);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    while (!file.atEnd()) {
        const QByteArray text = file.readLine();
        // The simulator may be in the middle of writing the last line.
        if (!text.endsWith('\n'))
            break;
        // A line that is not a JSON object parses to an empty one: it is left out when kind is set
        // and kept when kind is empty.
        const QJsonObject line = QJsonDocument::fromJson(text).object();
        if (kind.isEmpty() || line.value(QStringLiteral("kind")).toString() == kind ||
            line.value(QStringLiteral("event")).toString() == kind)
            lines.append(line);
    }
    return lines;
}

std::unique_ptr<SimProcess> startSim(const QStringList& arguments) {
    auto sim = std::make_unique<SimProcess>(arguments + QStringList{QStringLiteral("--quiet-probes")});
    if (!sim->start()) {
        qWarning("%s", qPrintable(sim->errorString()));
        return nullptr;
    }
    return sim;
}

std::vector<std::uint64_t> writtenIds(const SimProcess& sim) {
    std::vector<std::uint64_t> ids;
    // The id is read as hexadecimal text, so "abc" becomes 2748; text that is no hexadecimal
    // number becomes 0.
    for (const QJsonObject& write : sim.logLines(QStringLiteral("write")))
        ids.push_back(write.value(QStringLiteral("params"))
                          .toObject()
                          .value(QStringLiteral("node_id"))
                          .toString()
                          .toULongLong(nullptr, 16));
    return ids;
}

std::size_t writeCount(const Sims& sims) {
    std::size_t writes = 0;
    for (const auto& sim : sims)
        writes += static_cast<std::size_t>(sim->logLines(QStringLiteral("write")).size());
    return writes;
}

bool SimProcess::sendSignal(int signal) {
    // A process that is not running has the id 0, and kill() with 0 would signal the test's own
    // process group.
    return isRunning() && ::kill(static_cast<pid_t>(pid()), signal) == 0;
}

void SimProcess::stop() {
    if (!isRunning())
        return;
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

void SimProcess::kill() {
    if (!isRunning())
        return;
    process_.kill();
    // Waiting lets QProcess see the exit, so the stop() in the destructor then finds nothing
    // running and returns at once.
    process_.waitForFinished(5000);
}

} // namespace quorvix::testsupport
