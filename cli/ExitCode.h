#pragma once

#include "core/ExitCode.h"

// The command line speaks of the shared exit codes by their short names.
namespace quorvix::cli {
using core::ExitCode;
using core::exitCodeName;
using core::exitStatus;
using core::kInterruptedBase;
using core::Outcome;
} // namespace quorvix::cli
