/*
 * Runs a child program and gathers its exit code and output. start() empties the two buffers; from
 * then on output() and errors() append what QProcess has received and return everything so far, so
 * events() and result() can read the same text again. Variables have to be added before start(),
 * which hands the environment to the child.
 */
#include "tests/support/CliProcess.h"

#include <QJsonDocument>

#include <csignal>

namespace quorvix::testsupport {

CliProcess::CliProcess(const QStringList& arguments, const QString& program) {
    start(arguments, program);
}

CliProcess::~CliProcess() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

QString CliProcess::programPath() {
    return QStringLiteral(QUORVIX_CLI_PATH);
}

void CliProcess::addEnvironment(const QProcessEnvironment& extra) {
    environment_.insert(extra);
}

void CliProcess::start(const QStringList& arguments, const QString& program) {
    out_.clear();
    err_.clear();
    process_.setProcessEnvironment(environment_);
    process_.start(program, arguments);
    // A failed start is not reported here; exitCode() turns it into -1.
    static_cast<void>(process_.waitForStarted(10000));
}

// The state is checked first because processId() is 0 once the child has ended, and kill() with 0
// would signal the test's own process group.
bool CliProcess::sendSignal(int signal) {
    return process_.state() == QProcess::Running &&
           ::kill(static_cast<pid_t>(process_.processId()), signal) == 0;
}

// waitForFinished() returns false for a process that has already ended, hence the look at the
// state first.
bool CliProcess::finish(int timeoutMs) {
    return process_.state() == QProcess::NotRunning || process_.waitForFinished(timeoutMs);
}

int CliProcess::exitCode() const {
    if (process_.error() == QProcess::FailedToStart)
        return -1;
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

QList<QJsonObject> CliProcess::events() {
    return jsonLines(output().toUtf8());
}

bool CliProcess::sawEvent(const QString& name) {
    for (const QJsonObject& e : events())
        if (e.value(QStringLiteral("event")).toString() == name)
            return true;
    return false;
}

// Bytes are collected raw and decoded as a whole, so a UTF-8 character split between two reads
// comes out intact.
QString CliProcess::output() {
    out_ += process_.readAllStandardOutput();
    return QString::fromUtf8(out_);
}

QString CliProcess::errors() {
    err_ += process_.readAllStandardError();
    return QString::fromUtf8(err_);
}

CliResult CliProcess::result(int timeoutMs) {
    CliResult result;
    if (!finish(timeoutMs)) {
        process_.kill();
        process_.waitForFinished(5000);
    } else {
        result.exitCode = exitCode();
    }
    result.out = output();
    result.err = errors();
    return result;
}

QString describe(const CliResult& result) {
    return QStringLiteral("exit %1\nstdout: %2\nstderr: %3").arg(result.exitCode).arg(result.out, result.err);
}

CliResult runCli(const QStringList& arguments, int timeoutMs) {
    CliProcess process(arguments);
    return process.result(timeoutMs);
}

int runCliStatus(const QStringList& arguments, QByteArray* out, QByteArray* err, int timeoutMs) {
    const CliResult result = runCli(arguments, timeoutMs);
    if (out)
        *out = result.out.toUtf8();
    if (err)
        *err = result.err.toUtf8();
    return result.exitCode;
}

// A line that isn't a complete JSON object still adds an empty object.
QList<QJsonObject> jsonLines(const QByteArray& bytes) {
    QList<QJsonObject> lines;
    for (const QByteArray& line : bytes.split('\n'))
        if (!line.isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    return lines;
}

} // namespace quorvix::testsupport
