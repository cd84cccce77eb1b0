#pragma once

#include "app/FormEnvironment.h"

#include <QStringList>

namespace quorvix::app {

class QuorvixApplication;

// `quorvix --production …`: reads the production view's options from arguments, shows the view and runs
// the event loop until it closes. SIGTERM, SIGINT, SIGHUP and the end of the desktop session stop the
// batch (the units in progress finish and are recorded) and then close the view. Returns 2 after a bad
// option (the reason on stderr), else 0.
int runProductionView(QuorvixApplication& application, const FormEnvironment& environment,
                      const QStringList& arguments);

} // namespace quorvix::app
