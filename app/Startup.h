#pragma once

#include "app/FormEnvironment.h"

#include <QStringList>

namespace quorvix::app {

class QuorvixApplication;

// What the command line asks of the program. It is read before the application object exists, so that
// --help and --version answer without a display, as every program's help should. The toolkit's own options
// (-platform, -style, -display, ...) are no concern here: they are left to the application object, and
// anything else unknown is ignored, as it always was.
struct StartupArguments {
    enum class Action { Run, Help, Version };
    Action action = Action::Run;
    QStringList extraPorts; // --extra-port PATH, repeatable
    QString productionLog;  // --log FILE, or empty
};

// arguments as main() gets them, the program's name first.
StartupArguments parseStartupArguments(const QStringList& arguments);
// The text --help prints on stdout.
QString startupHelpText();
// The text --version prints on stdout: "quorvix <version>".
QString startupVersionText();
// The project's version ("1.0.0").
QString programVersion();

// Creates the main window into Form1 and runs the event loop until it closes. A window whose construction
// fails is never shown: the error goes to the application's error display and Form1 stays empty.
// Returns the exit code, which is 0 on every path.
int runMainWindow(QuorvixApplication& application, const FormEnvironment& environment);

} // namespace quorvix::app
