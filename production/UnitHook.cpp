/*
 * Runs a shell command for reported units, a limited number at a time, and logs what became of it.
 * run queues a job, startNext moves jobs into running_ while there is room, and start launches the
 * shell with the unit's data in its environment. The process's signals lead to ended, which builds
 * the report, frees the slot, has it recorded in the ledger and starts the next job. Output,
 * deadlines and endings arrive through the event loop, so that loop must keep running.
 */
#include "production/UnitHook.h"

#include "production/RecordKinds.h"
#include "protocol/WriteInputs.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QTimer>

#include <csignal>

#include <unistd.h>

namespace quorvix::production {

struct UnitHook::Job {
    int port = 0;
    int unit = 0;
    std::uint64_t nodeId = 0;
    QString portName;
    QString result;
    QJsonObject record;
};

// The signal handlers keep this object's raw address, so it lives behind a unique_ptr in running_
// and stays in place when the container moves its elements.
struct UnitHook::Running {
    Job job;
    std::unique_ptr<QProcess> process;
    QTimer deadline;
    QElapsedTimer clock;
    QByteArray err;
    bool cut = false;
    bool timedOut = false;
    bool over = false;

    // The hook runs in a process group of its own, so the kill reaches whatever the shell started.
    void killGroup() {
        const qint64 pid = process && process->state() != QProcess::NotRunning ? process->processId() : 0;
        // A pid of 0 must not get through: kill with 0 would signal this program's own process
        // group.
        if (pid > 0)
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
    }
    void takeStderr() {
        err += process->readAllStandardError();
        // Keeps the end of the output, not the beginning. With a limit of 10 bytes, 8 held and 5
        // more arriving make 13, and the first 3 are dropped.
        if (err.size() > kHookStderrLimit) {
            cut = true;
            err = err.right(kHookStderrLimit);
        }
    }
};

UnitHook::UnitHook(HookSetup setup, Ledger& ledger, QObject* parent)
    : QObject(parent), setup_(std::move(setup)), ledger_(ledger) {}

// Disconnecting comes first: otherwise waitForFinished could deliver finished, and ended would
// erase from running_ during this loop. Hooks killed here get no record, and queued jobs are
// dropped.
UnitHook::~UnitHook() {
    for (auto& running : running_) {
        running->process->disconnect(this);
        running->deadline.stop();
        running->killGroup();
        running->process->waitForFinished(1000);
    }
}

void UnitHook::run(const UnitReport& report, const BatchPort& port) {
    Job job;
    job.port = report.port;
    job.unit = report.unit;
    job.nodeId = report.nodeId;
    job.portName = port.name;
    job.result = report.record.value(QStringLiteral("result")).toString();
    job.record = report.record;
    queue_.push_back(std::move(job));
    startNext();
}

void UnitHook::startNext() {
    // Both conditions are read afresh on each pass, because a start that fails at once can come
    // back here through ended and change the queue.
    while (!queue_.empty() && static_cast<int>(running_.size()) < kMaxRunningHooks) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        start(std::move(job));
    }
}

void UnitHook::start(Job job) {
    auto running = std::make_unique<Running>();
    Running* raw = running.get();
    running->job = std::move(job);
    running->process = std::make_unique<QProcess>();
    QProcess& process = *running->process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUORVIX_NODE_ID"), protocol::nodeIdText(raw->job.nodeId));
    environment.insert(QStringLiteral("QUORVIX_RESULT"), raw->job.result);
    environment.insert(QStringLiteral("QUORVIX_PORT"), raw->job.portName);
    environment.insert(QStringLiteral("QUORVIX_STATION"), setup_.station);
    environment.insert(QStringLiteral("QUORVIX_OPERATOR"), setup_.operatorName);
    environment.insert(QStringLiteral("QUORVIX_RECORD"),
                       QString::fromUtf8(QJsonDocument(raw->job.record).toJson(QJsonDocument::Compact)));
    process.setProcessEnvironment(environment);
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("-c"), setup_.command});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    // This runs in the child between fork and exec, where only async-signal-safe calls are
    // allowed. It makes the child's pid its group ID, which killGroup relies on.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });

    connect(&process, &QProcess::readyReadStandardError, this, [raw] { raw->takeStderr(); });
    connect(&process, &QProcess::finished, this, [this, raw] { ended(raw, false); });
    // Other errors are passed over because a crash also raises finished, which reports it.
    connect(&process, &QProcess::errorOccurred, this, [this, raw](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            ended(raw, true);
    });
    raw->deadline.setSingleShot(true);
    // Only marks and kills; the report follows when finished arrives, so this timer is not
    // destroyed inside its own signal.
    connect(&raw->deadline, &QTimer::timeout, this, [raw] {
        raw->timedOut = true;
        raw->killGroup();
    });
    // Must precede process.start(): a failure to start may be signalled from within that call, and
    // ended looks for the entry in running_.
    running_.push_back(std::move(running));
    raw->clock.start();
    raw->deadline.start(setup_.timeout);
    process.start();
}

void UnitHook::ended(Running* running, bool failedToStart) {
    if (running->over)
        return;
    running->over = true;
    running->deadline.stop();
    QProcess& process = *running->process;

    HookReport report;
    report.port = running->job.port;
    report.unit = running->job.unit;
    report.nodeId = running->job.nodeId;
    report.durationMs = running->clock.elapsed();
    report.portName = running->job.portName;
    if (failedToStart) {
        report.result = QLatin1String(kHookNotStarted);
        report.error = process.errorString();
    } else {
        // Fetches what is still buffered before the report is filled.
        running->takeStderr();
        // Tested before the exit status, since the kill at the deadline would otherwise look like
        // a hook that failed by a signal.
        if (running->timedOut) {
            report.result = QLatin1String(kHookTimedOut);
        } else if (process.exitStatus() == QProcess::NormalExit) {
            report.exitCode = process.exitCode();
            report.result = QLatin1String(process.exitCode() == 0 ? kHookOk : kHookFailed);
        } else {
            report.result = QLatin1String(kHookFailed);
            report.error = QStringLiteral("it was ended by a signal");
        }
    }
    report.stderrTail = QString::fromUtf8(running->err);
    report.stderrCut = running->cut;

    // The process object may still be inside its own signal: it goes once control is back in the loop.
    process.disconnect(this);
    running->process.release()->deleteLater();
    // Erasing destroys the Running, so running must not be used afterwards; the report already
    // holds copies. It also frees the slot startNext counts.
    for (auto it = running_.begin(); it != running_.end(); ++it) {
        if (it->get() == running) {
            running_.erase(it);
            break;
        }
    }
    record(std::move(report));
    startNext();
    if (!busy())
        emit idle();
}

void UnitHook::record(HookReport report) {
    HookFacts facts;
    facts.batch = setup_.batch;
    facts.unit = report.unit;
    facts.nodeId = report.nodeId;
    facts.port = report.portName;
    facts.command = setup_.command;
    facts.result = report.result;
    facts.exitCode = report.exitCode;
    facts.stderrTail = report.stderrTail;
    facts.stderrCut = report.stderrCut;
    facts.durationMs = report.durationMs;
    facts.error = report.error;
    QString error;
    // The report carries the record as stored, as a unit's does, so that a front end can point at its line.
    if (!ledger_.append(hookRecord(facts), &error, &report.record))
        report.recordError = error;
    // Sent even when the append failed; recordError then holds the reason. ended emits idle after
    // this.
    emit hookDone(report);
}

} // namespace quorvix::production
