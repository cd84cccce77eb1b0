#pragma once

#include "cli/Verb.h"
#include "production/BatchSession.h"

namespace quorvix::cli {

// What the log the batch opened says before anything is written, one message each on stderr: lines that
// are no whole record (one message per run of them), and units started without a result.
void sayFindings(VerbContext& context, const production::Findings& findings);

} // namespace quorvix::cli
