#pragma once

#include "core/ExitCode.h"
#include "serial/PortDescription.h"

#include <QString>

namespace quorvix::production {

// The exit codes by name; a unit's result has the exit code (and its name) that exitCodeOf gives.
using namespace core::exits;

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
