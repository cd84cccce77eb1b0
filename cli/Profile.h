#pragma once

#include "production/Profile.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Profiles are read by the production library (production/Profile.h), the one reader both front ends
// share; the command line saves them.
namespace quorvix::cli {

using production::kMaxProfileBytes;
using production::kProfileFormat;
using production::kProfileVersion;
using production::parseProfile;
using production::Profile;
using production::ProfileForm;
using production::profileForm;
using production::readProfile;

// The JSON form, indented, ending in a newline.
QByteArray profileJson(const Profile& profile);

// Saves the JSON form to path all or nothing and durably (settings::replaceFileDurably). On failure
// *error says what failed and why.
bool saveProfile(const QString& path, const Profile& profile, QString* error);

} // namespace quorvix::cli
