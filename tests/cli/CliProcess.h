/*
 * Runs the built command-line program as a child process and collects its exit code and both
 * output streams. A caller starts it, may signal it while it runs, then calls finish, which waits,
 * kills the child on a timeout and gathers the output; runCli does all this in one call. A child
 * still running at destruction is killed.
 */
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

#include <csignal>

// The built quorvix-cli as a child process.
namespace quorvix::testsupport {

struct CliResult {
    int exitCode = -1; // -1: it did not end by itself in time, or it crashed
    QString out;
    QString err;
};

class CliProcess {
public:
    static QString programPath() { return QStringLiteral(QUORVIX_CLI_PATH); }

    void start(const QStringList& arguments) {
        process_.start(programPath(), arguments);
        static_cast<void>(process_.waitForStarted(10000));
    }
    // The state is checked first because processId() is 0 when nothing runs, and kill with pid 0
    // would signal the test's own process group.
    bool sendSignal(int signal) {
        return process_.state() == QProcess::Running &&
               ::kill(static_cast<pid_t>(process_.processId()), signal) == 0;
    }
    qint64 pid() const { return process_.processId(); }
    CliResult finish(int timeoutMs = 60000) {
        CliResult result;
        if (!process_.waitForFinished(timeoutMs)) {
            process_.kill();
            process_.waitForFinished(5000);
        } else if (process_.exitStatus() == QProcess::NormalExit) {
            result.exitCode = process_.exitCode();
        }
        result.out = QString::fromUtf8(process_.readAllStandardOutput());
        result.err = QString::fromUtf8(process_.readAllStandardError());
        return result;
    }
    ~CliProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

private:
    QProcess process_;
};

inline CliResult runCli(const QStringList& arguments, int timeoutMs = 60000) {
    CliProcess process;
    process.start(arguments);
    return process.finish(timeoutMs);
}

} // namespace quorvix::testsupport
