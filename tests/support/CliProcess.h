#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace quorvix::testsupport {

struct CliResult {
    int exitCode = -1; // -1: it did not end by itself in time, or it crashed
    QString out;
    QString err;
};

// The built quorvix-cli as a child process (its path built in), for the tests of the command line, the
// batches and the pool. Standard output and standard error are kept from the start on, so that what a
// test reads early is still there at the end. The destructor kills a run that has not ended.
class CliProcess {
public:
    CliProcess() = default;
    // Starts at once, as start() does.
    explicit CliProcess(const QStringList& arguments, const QString& program = programPath());
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    // Variables added to the test's own environment for the next start.
    void addEnvironment(const QProcessEnvironment& extra);
    // Starts program with arguments and waits until it runs. program is quorvix-cli, or a program that
    // runs it (prlimit with programPath() among its arguments).
    void start(const QStringList& arguments, const QString& program = programPath());

    QProcess& process() { return process_; }
    qint64 pid() const { return process_.processId(); }
    // Sends signal while the program runs; false when it has ended.
    bool sendSignal(int signal);

    // Whether the program has ended, waiting up to timeoutMs for it.
    bool finish(int timeoutMs = 90000);
    // The exit code once ended; -1 when it crashed, was killed or never started.
    int exitCode() const;
    // Standard output as one JSON object a line (--json), and as text; standard error: all so far.
    QList<QJsonObject> events();
    bool sawEvent(const QString& name);
    QString output();
    QString errors();

    // Waits for the end (a run still going after timeoutMs is killed and gets -1) and gives the exit code
    // and all the output.
    CliResult result(int timeoutMs = 60000);

    static QString programPath();

private:
    QProcess process_;
    QProcessEnvironment environment_ = QProcessEnvironment::systemEnvironment();
    QByteArray out_;
    QByteArray err_;
};

// The exit code and the output, for a failed check's message.
QString describe(const CliResult& result);

// Runs quorvix-cli with arguments to its end (see CliProcess::result).
CliResult runCli(const QStringList& arguments, int timeoutMs = 60000);

// Runs quorvix-cli with arguments to its end and gives the exit code alone (-1 as in CliResult); out and
// err, where given, receive what it wrote.
int runCliStatus(const QStringList& arguments, QByteArray* out = nullptr, QByteArray* err = nullptr,
                 int timeoutMs = 60000);

// One JSON object a line; empty lines are skipped.
QList<QJsonObject> jsonLines(const QByteArray& bytes);
inline QList<QJsonObject> jsonLines(const QString& text) {
    return jsonLines(text.toUtf8());
}

} // namespace quorvix::testsupport
