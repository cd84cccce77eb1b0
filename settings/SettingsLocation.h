#pragma once

#include "settings/ProfileFile.h"

#include <QString>

namespace quorvix::settings {

// Where the settings file lives, decided once at start and used for the load and the save alike.
//
// The file beside the program comes first, as long as a save can replace it: the folder that would hold
// it is writable (for a symbolic link, the folder of the file it leads to). That is a portable copy, the
// build tree or a folder the operator owns. Otherwise (an installed copy in a folder the user cannot
// write) the file is netsetup.ini in the user's configuration folder, in the same format; while that file
// does not exist yet, a netsetup.ini beside the program, if there is one, stands in for it at the load
// and is the text the first save starts from. The file beside the program is then only ever read.
struct SettingsLocation {
    // The file loaded and saved.
    QString filePath;
    // The file read in place of filePath while filePath does not exist; empty when there is none.
    QString seedPath;
    // Whether filePath lies in the user's configuration folder; a save creates that folder if needed.
    bool perUser = false;
};

// The user's configuration folder of the program: $XDG_CONFIG_HOME/quorvix (~/.config/quorvix).
QString userSettingsDirectory();

// Whether a save of the file at path could replace it: the folder of the file it leads to (through any
// symbolic links) exists and lets this process create and rename files in it.
bool canReplaceFile(const QString& path);

// The choice described above, for the program's folder and the user's configuration folder. An empty
// userDirectory (no configuration folder known) keeps the file beside the program.
SettingsLocation chooseSettingsLocation(const QString& programDirectory, const QString& userDirectory);

// Loads file (made on location.filePath) from the location: the file itself, or the seed while the file
// does not exist. Returns what ProfileFile::load() returns.
bool loadSettingsFile(const SettingsLocation& location, ProfileFile& file);

// Writes the values into section of the location's file in one save (see ProfileFile::writeValues), the
// text starting from the seed while the file does not exist; creates the user's configuration folder when
// it is missing. On failure the file is left as it was and error tells what failed and why.
bool saveSettingsFile(const SettingsLocation& location, QByteArrayView section,
                      const ProfileFile::KeyValues& values, QString* error);
// Like saveSettingsFile, into the section that holds the window's settings in the file as it is on disk
// (windowSection): a section re-saved under the UTF-8 name keeps its line, any other file gets the GB2312
// name.
bool saveWindowSettings(const SettingsLocation& location, const ProfileFile::KeyValues& values,
                        QString* error);

} // namespace quorvix::settings
