#include "settings/SettingsKeys.h"

#include <QDir>

namespace quorvix::settings {

QString settingsFilePath(const QString& directory) {
    return QDir(directory).filePath(
        QString::fromLatin1(kSettingsFileName.data(), static_cast<qsizetype>(kSettingsFileName.size())));
}

} // namespace quorvix::settings
