#pragma once

#include "app/UserFeedback.h"
#include "serial/PortDevice.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace quorvix::app {

// What the main window needs from outside: the serial back end, the system's port list, the ports named
// on the command line, the folders of the settings file, and the sounds and boxes. The program hands in
// the real ones; tests hand in fakes.
struct FormEnvironment {
    serial::PortBackend* ports = nullptr;
    std::function<QStringList()> systemPortNames;
    QStringList extraPorts;
    // The program's folder, where the settings file lives when a save can replace it there.
    std::function<QString()> settingsDirectory;
    // The user's configuration folder, for the settings file when the program's folder is not writable.
    // Unset or empty: the file stays beside the program whatever happens.
    std::function<QString()> userSettingsDirectory;
    UserFeedback* feedback = nullptr;
};

} // namespace quorvix::app
