/*
 * Builds the settings path and the section names from string_view constants, passing their lengths
 * explicitly.
 */
#include "settings/SettingsKeys.h"

#include "settings/ProfileText.h"

#include <QDir>

namespace quorvix::settings {

QString settingsFilePath(const QString& directory) {
    return QDir(directory).filePath(
        QString::fromLatin1(kSettingsFileName.data(), static_cast<qsizetype>(kSettingsFileName.size())));
}

QByteArray windowSection(const ProfileText& text) {
    if (!text.hasSection(sectionName()) && text.hasSection(sectionNameUtf8()))
        return sectionNameUtf8();
    return sectionName();
}

QString sectionTitle() {
    // Decoded from the UTF-8 spelling, since the GB2312 bytes are not valid UTF-8.
    return QLatin1Char('[') + QString::fromUtf8(sectionNameUtf8()) + QLatin1Char(']');
}

} // namespace quorvix::settings
