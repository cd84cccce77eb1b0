#pragma once

#include "core/ExitCode.h"

#include <QCommandLineParser>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <chrono>
#include <optional>
#include <vector>

namespace quorvix::serial {
class PortBackend;
}

// The verbs of quorvix-cli. Each verb lives in a file of its own (or of its group) and is listed once in
// cli/VerbList.h; that line is all it takes to add one.
namespace quorvix::cli {

using core::ExitCode;
using core::exitCodeName;
using core::exitStatus;
using core::kInterruptedBase;
using core::Outcome;

class SignalWatch;

// What a verb runs with: where data and words go, how ports are opened, the signals to stop on.
struct VerbContext {
    QTextStream& out; // data: stdout
    QTextStream& err; // words for people: stderr
    serial::PortBackend& backend;
    SignalWatch* signalWatch = nullptr;
    const char* verb = nullptr; // the verb running (set by runCli), named in every message for people
};

struct Verb {
    const char* name;
    const char* synopsis; // what follows "quorvix-cli <name>" in the usage line
    const char* summary;  // one line for the list of verbs
    // Runs with the arguments after the verb's name; gives the exit status.
    int (*run)(VerbContext& context, const QStringList& arguments);
};

// Every verb, in the order of cli/VerbList.h.
const std::vector<Verb>& verbs();
const Verb* findVerb(const QString& name);

inline constexpr const char* kProgramName = "quorvix-cli";

// A verb's option parser with --help built in.
class VerbParser {
public:
    VerbParser(VerbContext& context, const char* verbName, const QString& description);

    QCommandLineParser& parser() { return parser_; }
    void addJsonOption();
    void addPortOption();
    // --wait SECONDS: how long presence probes may go unanswered before "no module".
    void addWaitOption(double defaultSeconds);

    // Parses arguments. An exit status when the verb is to end here: 0 after --help, 2 (with the
    // reason on stderr) for bad usage.
    std::optional<int> parse(const QStringList& arguments);

    bool json() const;
    // The --wait limit; only valid after parse() accepted it.
    std::chrono::milliseconds waitLimit() const { return wait_; }

    // Reports a usage fault found after parsing (a missing option, a bad value): exit status 2.
    int usageError(const QString& why);

private:
    VerbContext& context_;
    const Verb* verb_;
    QCommandLineParser parser_;
    bool hasJson_ = false;
    bool hasWait_ = false;
    std::chrono::milliseconds wait_{0};
};

// What every line for people starts with: "quorvix-cli <verb>: " while a verb runs, "quorvix-cli: " before.
QString messagePrefix(const VerbContext& context);
// One line for people on stderr, after messagePrefix.
void say(VerbContext& context, const QString& text);

// Reports a failure: "quorvix-cli <verb>: <message>" on stderr and, with json, {"result": <name>, "error":
// <message>, ...extra} on stdout. Gives outcome.status.
int reportFailure(VerbContext& context, const Outcome& outcome, bool json, QJsonObject extra = {});
// One JSON object as one line on stdout, with "result" set from status.
void printJson(VerbContext& context, int status, QJsonObject object);

} // namespace quorvix::cli
