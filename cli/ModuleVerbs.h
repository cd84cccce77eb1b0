#pragma once

#include "cli/ModuleLink.h"
#include "cli/Profile.h"
#include "cli/Verb.h"

#include <QJsonArray>

// What the verbs that talk to a module share.
namespace quorvix::cli {

inline constexpr double kDefaultWaitSeconds = 3.0;

// The -p port, or a usage failure.
std::optional<int> requirePort(VerbParser& verb, QString* port);

// Opens the port and probes until a module answers; on failure reports it and gives the status.
std::optional<int> openAndFind(VerbContext& context, VerbParser& verb, ModuleLink& link);

// The parameters a command is to write or verify: the --profile (JSON or netsetup.ini) with the parameter
// flags over it, or the seven flags alone. On failure reports it (2 for flags, 3 for the profile) and
// gives the status.
std::optional<int> wantedSettings(VerbContext& context, VerbParser& verb, Profile* wanted);

// The parameters as lines for people: "freq_khz   433.920 MHz".
QString parametersText(const core::ModuleParameters& parameters);

QJsonArray differencesJson(const std::vector<core::FieldDifference>& differences);

} // namespace quorvix::cli
