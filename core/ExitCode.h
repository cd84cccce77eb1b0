#pragma once

#include <QString>

#include <csignal>
#include <utility>

// The exit codes of quorvix-cli and of its production batches, each with the stable name that also stands in
// the "result" field of its JSON output. A script may rely on both. "Could not tell" (no-module,
// write-failed, read-failed) is kept apart from "told, and it differs" (verify-mismatch), and no failure
// exits with 0.
namespace quorvix::core {

enum class ExitCode : int {
    Ok = 0,
    Internal = 1,       // a fault of the program itself
    Usage = 2,          // a bad option or value; nothing was sent
    Input = 3,          // a profile or file that cannot be read, or holds invalid values
    Port = 4,           // the port is missing, busy, or was lost on the way
    Permission = 5,     // this user may not open the port
    NoModule = 6,       // the port opened, but no module answered the presence probe
    WriteFailed = 7,    // the echo was missing, short, late or different
    VerifyMismatch = 8, // the module answered and holds other values than wanted
    ReadFailed = 9,     // the read reply was missing or malformed
    IdExhausted = 10,   // batch: the NODE ID range was used up while modules were still waiting
    LogFailed = 11,     // batch: the production log could not be appended; no module goes unrecorded
    Interrupted = 130,  // SIGINT; SIGTERM gives 143 (128 + the signal's number) under the same name
};

inline constexpr int kInterruptedBase = 128;

inline constexpr int exitStatus(ExitCode code) {
    return static_cast<int>(code);
}

// The stable name of an exit status: "ok", "internal", "usage", "input", "port", "permission",
// "no-module", "write-failed", "verify-mismatch", "read-failed", "id-exhausted", "log-failed",
// "interrupted" (any status above 128).
inline QString exitCodeName(int status) {
    switch (status) {
    case 0:
        return QStringLiteral("ok");
    case 1:
        return QStringLiteral("internal");
    case 2:
        return QStringLiteral("usage");
    case 3:
        return QStringLiteral("input");
    case 4:
        return QStringLiteral("port");
    case 5:
        return QStringLiteral("permission");
    case 6:
        return QStringLiteral("no-module");
    case 7:
        return QStringLiteral("write-failed");
    case 8:
        return QStringLiteral("verify-mismatch");
    case 9:
        return QStringLiteral("read-failed");
    case 10:
        return QStringLiteral("id-exhausted");
    case 11:
        return QStringLiteral("log-failed");
    default:
        return status > kInterruptedBase ? QStringLiteral("interrupted") : QStringLiteral("internal");
    }
}

// What a step came to: a status and, unless it is 0, the words for the operator.
struct Outcome {
    int status = 0;
    QString message;

    bool ok() const { return status == 0; }
    static Outcome success() { return {}; }
    static Outcome failure(ExitCode code, QString why) { return {exitStatus(code), std::move(why)}; }
    static Outcome interrupted(int signal) {
        return {kInterruptedBase + signal,
                QStringLiteral("interrupted by %1, nothing more was sent")
                    .arg(signal == SIGTERM ? QStringLiteral("SIGTERM") : QStringLiteral("SIGINT"))};
    }
};

// The exit statuses by name, for code that compares and returns them (a batch, its front ends).
namespace exits {
inline constexpr int kExitOk = exitStatus(ExitCode::Ok);
inline constexpr int kExitInternal = exitStatus(ExitCode::Internal);
inline constexpr int kExitUsage = exitStatus(ExitCode::Usage);
inline constexpr int kExitInput = exitStatus(ExitCode::Input);
inline constexpr int kExitPort = exitStatus(ExitCode::Port);
inline constexpr int kExitWriteFailed = exitStatus(ExitCode::WriteFailed);
inline constexpr int kExitVerifyMismatch = exitStatus(ExitCode::VerifyMismatch);
inline constexpr int kExitReadFailed = exitStatus(ExitCode::ReadFailed);
inline constexpr int kExitIdExhausted = exitStatus(ExitCode::IdExhausted);
inline constexpr int kExitLogFailed = exitStatus(ExitCode::LogFailed);
inline constexpr int kExitInterrupted = exitStatus(ExitCode::Interrupted); // SIGINT
inline constexpr int kExitTerminated = kInterruptedBase + SIGTERM;
inline QString exitName(int status) {
    return exitCodeName(status);
}
} // namespace exits

} // namespace quorvix::core
