#pragma once

#include "core/ModuleParameters.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Profiles: a module's seven parameters kept in a file, to write to modules and to verify them against.
// Both front ends read them here: the command line's verbs and batches, and the window's production view.
//
// The JSON form is {"format": "quorvix-profile", "version": 1, "name": "...", "params": {...}}, with
// "params" in the form of core::toJson. Unknown keys are errors, a newer version is refused, and in
// "params" the index of a list is authoritative while its label, when present, must match it.
//
// A netsetup.ini as the window saves it is accepted wherever a profile is: the texts of the frequency,
// NET ID and NODE ID boxes and the indexes of the four lists. Keys missing from it take the values the
// window would show for them.
namespace quorvix::production {

inline constexpr int kProfileVersion = 1;
inline constexpr const char* kProfileFormat = "quorvix-profile";
// Anything larger is no profile; it is refused before it is parsed.
inline constexpr qint64 kMaxProfileBytes = 1 << 20;

struct Profile {
    QString name;
    core::ModuleParameters parameters;

    friend bool operator==(const Profile&, const Profile&) = default;
};

enum class ProfileForm { Json, Ini };

// The form of a file's bytes: JSON when the first byte that is not white space is '{', else INI.
ProfileForm profileForm(const QByteArray& bytes);

// Reads a profile from its bytes, in either form; iniName is the name an INI profile gets. On failure
// the reason is in *error.
std::optional<Profile> parseProfile(const QByteArray& bytes, const QString& iniName, QString* error);

// Reads the file at path in either form. On failure *error names the file and the reason.
std::optional<Profile> readProfile(const QString& path, QString* error);

// A profile as a batch records it: its parameters, its name and the SHA-256 of the file's bytes.
struct BatchProfile {
    core::ModuleParameters params;
    QString name;
    QString sha256;
};

// Reads the file at path in either form for a batch, hashing the very bytes it parsed. On failure
// *error names the file and the reason.
std::optional<BatchProfile> readBatchProfile(const QString& path, QString* error);

} // namespace quorvix::production
