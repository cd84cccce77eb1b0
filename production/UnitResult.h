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
    Port,           // the port was closed: the frame never went out
    WriteFailed,    // the echo was missing, short, late or different
    VerifyMismatch, // the module answered the read and holds other values
    ReadFailed,     // the echo was good but the read reply was missing or malformed
};
int exitCodeOf(UnitResult result);

// One port of a batch as the operator named it, with the system's other names for it.
using BatchPort = serial::PortNames;
using serial::describePort;

} // namespace quorvix::production
