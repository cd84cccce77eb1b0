#pragma once

#include "app/UserFeedback.h"
#include "serial/PortDevice.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace quorvix::app {

// What the main window needs from outside: the serial back end, the system's port list, the ports named
// on the command line, the folder of the settings file, and the sounds and boxes. The program hands in
// the real ones; tests hand in fakes.
struct FormEnvironment {
    serial::PortBackend* ports = nullptr;
    std::function<QStringList()> systemPortNames;
    QStringList extraPorts;
    QString productionLog; // --log FILE: each good write is recorded there; empty: no record
    std::function<QString()> settingsDirectory;
    UserFeedback* feedback = nullptr;
};

} // namespace quorvix::app
