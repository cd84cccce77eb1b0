#pragma once

#include "app/FormEnvironment.h"

#include <QStringList>

namespace quorvix::app {

class QuorvixApplication;

// The ports named by "--extra-port PATH" arguments (repeatable).
QStringList extraPortArguments(const QStringList& arguments);
// The production log named by "--log FILE", or empty.
QString productionLogArgument(const QStringList& arguments);

// Creates the main window into Form1 and runs the event loop until it closes. A window whose construction
// fails is never shown: the error goes to the application's error display and Form1 stays empty.
// Returns the exit code, which is 0 on every path.
int runMainWindow(QuorvixApplication& application, const FormEnvironment& environment);

} // namespace quorvix::app
