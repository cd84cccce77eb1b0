#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvix::testsupport {

// The built quorvix-sim as a child process: a virtual module on a real pseudo-terminal. Its JSON log goes
// to a file in a temporary directory (unless the arguments name one with --log). The destructor stops it
// with SIGTERM, so it removes its link before the test ends.
class SimProcess {
public:
    explicit SimProcess(QStringList arguments = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts the simulator and waits for the terminal path it prints first. False, with errorString(),
    // when it did not come up in time.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    QString ptyPath() const { return ptyPath_; }
    QString logPath() const { return logPath_; }
    QString errorString() const { return error_; }

    // The log lines written so far, read afresh on each call; with kind, only the exchanges of that kind
    // ("probe", "write", "read") or the events of that name ("attach", "detach").
    QList<QJsonObject> logLines(const QString& kind = {}) const;

    bool isRunning() const { return process_.state() == QProcess::Running; }
    qint64 pid() const { return process_.processId(); }
    bool sendSignal(int signal);
    // SIGTERM, then waits for the exit.
    void stop();
    // SIGKILL: the far end of the line vanishes with no chance to tidy up.
    void kill();

    // Where the simulator program is: the build tree's, compiled in.
    static QString programPath();

private:
    QStringList arguments_;
    QTemporaryDir dir_;
    QProcess process_;
    QString ptyPath_;
    QString logPath_;
    QString error_;
};

using Sims = std::vector<std::unique_ptr<SimProcess>>;

// A simulator started with arguments and --quiet-probes (the batch tests' modules, whose logs would
// otherwise fill with probes), or nothing, with the reason as a warning, when it did not come up.
std::unique_ptr<SimProcess> startSim(const QStringList& arguments);

// The NODE IDs a simulator's modules took, in the order written.
std::vector<std::uint64_t> writtenIds(const SimProcess& sim);

// How many writes the simulators' modules have taken so far, together.
std::size_t writeCount(const Sims& sims);

} // namespace quorvix::testsupport
