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

// Saves the JSON form to path atomically and durably (see writeFileAtomically).
bool saveProfile(const QString& path, const Profile& profile, QString* error);

// Puts bytes into path so that the file holds either its old or its new bytes whatever happens: a
// temporary file beside it, every write checked, fsync, rename over path, fsync of the directory. A new
// file gets the permissions of the umask, an existing one keeps its own. On failure the temporary file
// is removed and *error says what failed and why.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error);

} // namespace quorvix::cli
