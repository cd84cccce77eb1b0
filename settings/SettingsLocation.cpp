/*
 * Picks the settings file beside the program or the one in the user's configuration folder, then
 * loads and saves through that choice. A save checks every key and value first, creates the
 * per-user folder if needed, loads the file or its seed, picks the section from the loaded text,
 * sets the values in memory and saves once. Both public saves take this path and differ only in
 * how they pick the section.
 */
#include "settings/SettingsLocation.h"

#include "settings/SettingsKeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvix::settings {

namespace {

// lstat does not follow links, so a dangling symbolic link counts as existing and no seed is read
// in its place.
bool pathExists(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

// Creates folder and any missing parents, each new entry synced into its parent, so that a file saved in
// it is not lost with its folder in a power cut.
bool makeFolder(const QString& folder, QString* error) {
    const QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
    if (QFileInfo(absolute).isDir())
        return true;
    const QString parent = QFileInfo(absolute).path();
    // The recursion ends at the first folder that exists, or at the root, whose parent is itself.
    if (parent != absolute && !makeFolder(parent, error))
        return false;
    // Something else by that name (EEXIST after the check above) is as much a failure as any other.
    if (::mkdir(QFile::encodeName(absolute).constData(), 0777) != 0) {
        *error = QStringLiteral("cannot create the folder %1: %2").arg(absolute, qt_error_string(errno));
        return false;
    }
    const int fd = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // EINVAL from fsync means the file system cannot sync a directory, which is accepted; a failed
    // open is not.
    const bool synced = fd >= 0 && (::fsync(fd) == 0 || errno == EINVAL);
    // Kept before close(), which may change errno.
    const int code = errno;
    if (fd >= 0)
        ::close(fd);
    if (!synced) {
        *error = QStringLiteral("cannot flush the folder %1 to disk: %2").arg(parent, qt_error_string(code));
        return false;
    }
    return true;
}

} // namespace

QString userSettingsDirectory() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // An empty base stays empty, which makes chooseSettingsLocation keep the file beside the
    // program.
    return base.isEmpty() ? QString() : QDir(base).filePath(QStringLiteral("quorvix"));
}

bool canReplaceFile(const QString& path) {
    const QString target = replacedFilePath(QFileInfo(path).absoluteFilePath());
    if (target.isEmpty())
        return false;
    const QString folder = QFileInfo(target).path();
    return ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0;
}

SettingsLocation chooseSettingsLocation(const QString& programDirectory, const QString& userDirectory) {
    const QString beside = settingsFilePath(programDirectory);
    if (userDirectory.isEmpty() || canReplaceFile(beside))
        return {beside, {}, false};
    const QString own = settingsFilePath(userDirectory);
    const bool seeded = !pathExists(own) && QFileInfo(beside).isFile();
    return {own, seeded ? beside : QString(), true};
}

bool loadSettingsFile(const SettingsLocation& location, ProfileFile& file) {
    // Tested again at each load: once a save has created the file, the seed must no longer be
    // read.
    if (!location.seedPath.isEmpty() && !pathExists(location.filePath))
        return file.loadFrom(location.seedPath);
    return file.load();
}

namespace {

// Loads the location's file, sets the values in the section that section() picks from its text, and saves.
template <typename SectionOf>
bool saveValues(const SettingsLocation& location, SectionOf section, const ProfileFile::KeyValues& values,
                QString* error) {
    for (const auto& [key, value] : values) {
        // Nothing is loaded yet, so the section is picked from an empty text, for which
        // windowSection gives the GB2312 name. Checking before makeFolder means a refused value
        // creates no folder.
        if (!ProfileText::isWritable(section(ProfileText()), key, value)) {
            *error = QStringLiteral("a profile line cannot hold this key or value");
            return false;
        }
    }
    if (location.perUser && !makeFolder(QFileInfo(location.filePath).path(), error))
        return false;
    ProfileFile file(location.filePath);
    if (!loadSettingsFile(location, file)) {
        *error = file.errorString();
        return false;
    }
    // Picked once, before any value is set, so that all values go into one section.
    const QByteArray name = section(file.text());
    for (const auto& [key, value] : values)
        file.setValue(name, key, value);
    return file.save(error);
}

} // namespace

bool saveSettingsFile(const SettingsLocation& location, QByteArrayView section,
                      const ProfileFile::KeyValues& values, QString* error) {
    return saveValues(
        location, [section](const ProfileText&) { return section.toByteArray(); }, values, error);
}

bool saveWindowSettings(const SettingsLocation& location, const ProfileFile::KeyValues& values,
                        QString* error) {
    return saveValues(location, windowSection, values, error);
}

} // namespace quorvix::settings
