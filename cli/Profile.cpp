/*
 * Turns a profile into indented JSON and writes it to disk: saveProfile hands the bytes from
 * profileJson to the durable replacement and words its failure.
 */
#include "cli/Profile.h"

#include "settings/ProfileFile.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace quorvix::cli {

QByteArray profileJson(const Profile& profile) {
    QJsonObject json;
    json.insert(QStringLiteral("format"), QLatin1String(kProfileFormat));
    json.insert(QStringLiteral("version"), kProfileVersion);
    json.insert(QStringLiteral("name"), profile.name);
    json.insert(QStringLiteral("params"), core::toJson(profile.parameters));
    return QJsonDocument(json).toJson(QJsonDocument::Indented);
}

bool saveProfile(const QString& path, const Profile& profile, QString* error) {
    QString reason;
    if (settings::replaceFileDurably(path, profileJson(profile), &reason))
        return true;
    // error may be null when the caller wants no reason; on success *error is left untouched.
    if (error)
        *error = QStringLiteral("cannot save %1: %2").arg(path, reason);
    return false;
}

} // namespace quorvix::cli
