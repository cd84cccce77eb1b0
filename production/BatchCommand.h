#pragma once

#include "core/ModuleSettings.h"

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

int runBatchVerb(const QStringList& arguments, const ProfileReader& readProfile = readJsonProfile);
int runLogVerb(const QStringList& arguments);

QString batchVerbHelp();
QString logVerbHelp();

} // namespace quorvix::production
