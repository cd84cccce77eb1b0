#pragma once

#include "core/ExitCode.h"
#include "serial/PortDescription.h"

#include <QString>

namespace quorvix::production {

// Exit codes of a batch and results of a unit, each with the name that the log and the JSON output use.
inline constexpr int kExitOk = core::exitStatus(core::ExitCode::Ok);
inline constexpr int kExitInternal = core::exitStatus(core::ExitCode::Internal);
inline constexpr int kExitUsage = core::exitStatus(core::ExitCode::Usage);
inline constexpr int kExitInput = core::exitStatus(core::ExitCode::Input);
inline constexpr int kExitPort = core::exitStatus(core::ExitCode::Port);
inline constexpr int kExitWriteFailed = core::exitStatus(core::ExitCode::WriteFailed);
inline constexpr int kExitVerifyMismatch = core::exitStatus(core::ExitCode::VerifyMismatch);
inline constexpr int kExitReadFailed = core::exitStatus(core::ExitCode::ReadFailed);
inline constexpr int kExitIdExhausted = core::exitStatus(core::ExitCode::IdExhausted);
inline constexpr int kExitLogFailed = core::exitStatus(core::ExitCode::LogFailed);
inline constexpr int kExitInterrupted = core::exitStatus(core::ExitCode::Interrupted); // SIGINT
inline constexpr int kExitTerminated = core::kInterruptedBase + SIGTERM;
inline QString exitName(int code) {
    return core::exitCodeName(code);
}

// What became of one module.
enum class UnitResult {
    Ok,
    Port,              // the port was closed: the frame never went out
    WriteFailed,       // the echo was missing, short, late or different
    VerifyMismatch,    // the module answered the read and holds other values
    ReadFailed,        // the read reply was missing or malformed (after the write, or before it: then
                       // nothing was written)
    AlreadyProgrammed, // the module already held a NODE ID the ledger records: it was not written again
};
// A unit's exit code: kExitOk for Ok and AlreadyProgrammed, which are no failures.
int exitCodeOf(UnitResult result);
// A unit's result as the log and the JSON output name it: the exit code's name, or "already-programmed".
QString resultName(UnitResult result);

// One port of a batch as the operator named it, with the system's other names for it.
using BatchPort = serial::PortNames;
using serial::describePort;

} // namespace quorvix::production
