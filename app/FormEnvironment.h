#pragma once

#include "app/UserFeedback.h"
#include "serial/PortDescription.h"
#include "serial/PortDevice.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace quorvix::app {

// What the main window needs from outside: the serial back end, the system's port list, the ports named
// on the command line, the folders of the settings file, the sounds and boxes, and what the system says
// about a port. The program hands in the real ones; tests hand in fakes.
struct FormEnvironment {
    serial::PortBackend* ports = nullptr;
    // The system's serial ports with what it knows of each, from one walk of its tty devices. Called once,
    // while the port list is built: the list's names and every entry's tooltip come from that one answer.
    std::function<QList<serial::PortFacts>()> systemPorts;
    QStringList extraPorts;
    QString productionLog; // --log FILE: each good write is recorded there; empty: no record
    // The program's folder, where the settings file lives when a save can replace it there.
    std::function<QString()> settingsDirectory;
    // The user's configuration folder, for the settings file when the program's folder is not writable.
    // Unset or empty: the file stays beside the program whatever happens.
    std::function<QString()> userSettingsDirectory;
    UserFeedback* feedback = nullptr;
    // Why the port of that name did not open, for the operator's terminal (one or more lines); not set, or
    // empty, when nothing more is known. The program hands in the system's diagnosis.
    std::function<QString(const QString& portName)> openFailureReason;
    // What the system knows of the port of that name (maker, serial number, its /dev/serial/by-id name),
    // one fact a line, for the port list's tooltips, taken from ports (the answer of systemPorts) without
    // walking the devices again; empty when it knows nothing.
    std::function<QString(const QString& portName, const QList<serial::PortFacts>& ports)> portDescription;
};

} // namespace quorvix::app
