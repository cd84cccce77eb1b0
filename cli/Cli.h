#pragma once

#include "cli/Verb.h"

namespace quorvix::cli {

// Runs quorvix-cli with its arguments (the program's name left out): --help, --version, or a verb.
// Gives the exit status.
int runCli(VerbContext& context, const QStringList& arguments);

} // namespace quorvix::cli
