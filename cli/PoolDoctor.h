#pragma once

#include "cli/Verb.h"

namespace quorvix::cli {

// `doctor --pool URL`: whether the pool's server answers, its version, this role's rights, the pool's
// version and the clock difference; the exit status of the first thing that stands in the way.
int runPoolDoctor(VerbContext& context, const QString& url, bool json);

} // namespace quorvix::cli
