#pragma once

#include <QIcon>

namespace quorvix::app {

// The program's icon at every size it comes in, from the same pictures the installed menu entry uses.
QIcon applicationIcon();

// Tells the desktop which menu entry the program's windows belong to (its task bar and window list then
// show that entry's name and icon) and gives every window the program's icon.
void presentAsDesktopApplication();

} // namespace quorvix::app
