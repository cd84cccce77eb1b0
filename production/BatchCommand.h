#pragma once

#include "core/ModuleSettings.h"
#include "serial/PortDevice.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The command-line verbs of production batches, for quorvix-cli: `batch` programs modules on several
// ports into a production log, `log` reads such a log back. Each takes the arguments after its verb,
// prints data on stdout and words for people on stderr, and returns the exit code (see BatchEngine.h).
// A QCoreApplication must exist.
namespace quorvix::production {

// A profile as the batch records it: its parameters and the SHA-256 of the file's bytes.
struct BatchProfile {
    core::ModuleSettings params;
    QString name;
    QString sha256;
};
// Reads a profile file; nothing, with why in *error, when it cannot be read or is invalid. The command
// line hands in its own reader (JSON profiles and netsetup.ini); without one, JSON profiles are read.
using ProfileReader = std::function<std::optional<BatchProfile>(const QString& path, QString* error)>;
std::optional<BatchProfile> readJsonProfile(const QString& path, QString* error);

// What the batch verb runs with. A program that watches SIGINT and SIGTERM itself (quorvix-cli blocks
// them and reads them from a signalfd) hands in its descriptor and the call that takes the signal;
// otherwise the verb watches them on its own.
struct BatchVerbSetup {
    ProfileReader readProfile = readJsonProfile;
    serial::PortBackend* backend = nullptr; // null: the system's serial ports
    int signalHandle = -1;                  // turns readable when a signal is pending
    std::function<int()> caughtSignal;      // the signal that came (SIGINT or SIGTERM), or 0
};

int runBatchVerb(const QStringList& arguments, const BatchVerbSetup& setup = {});
int runLogVerb(const QStringList& arguments);

QString batchVerbHelp();
QString logVerbHelp();

} // namespace quorvix::production
