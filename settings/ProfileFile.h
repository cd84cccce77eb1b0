#pragma once

#include "settings/ProfileText.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace quorvix::settings {

// A profile (INI) file on disk, read and written with the rules of ProfileText.
//
// Reading: load() reads the whole file once; value() then answers from memory, so a run of reads costs one
// file read. A missing file, or a directory in its place, reads as an empty file.
//
// Writing: setValue() changes the text in memory, save() puts it on disk. A save that would not change the
// file's bytes does not touch the file. Otherwise the new text goes to a temporary file beside it: every
// byte is written and checked, the temporary is synced to disk, renamed over the file, and the folder is
// synced, so a crash, a power cut or a full disk never leaves a truncated file: the file holds either its
// old or its new text, and a failed save removes its temporary. (Only a failed sync of the folder comes
// after the rename: the file then holds the new text, and the save still reports the failure.) The file keeps
// its permission bits (and, for root, its owner). A file without the owner's write permission is read-only
// and is not written, whoever runs the program.
//
// A symbolic link stays a link: reads go through it, and a save replaces the file at the end of the chain
// of links (creating it when the link points at nothing yet), in that file's own folder.
//
// When a save or a write fails, the caller reports filePath(); errorString() (also handed out through the
// optional error argument) tells what failed and why, e.g. "cannot write ...: No space left on device".
class ProfileFile {
public:
    using KeyValues = QList<QPair<QByteArray, QByteArray>>;

    explicit ProfileFile(const QString& path);

    // The file's absolute path.
    QString filePath() const { return m_path; }
    QString errorString() const { return m_error; }

    // Reads the file into memory, dropping unsaved changes. Returns false when the file exists but cannot
    // be read; it then reads as empty and save() refuses to write, so that a file that could not be read is
    // never replaced.
    bool load();
    // Like load(), but the text comes from another file (a template such as a seed file shipped beside the
    // program), and this file counts as not yet written: the next save writes it whole even when the
    // values did not change. The other file is only read.
    bool loadFrom(const QString& sourcePath);

    // The text as loaded and changed since.
    const ProfileText& text() const { return m_text; }
    QByteArray value(QByteArrayView section, QByteArrayView key, const QByteArray& valueWhenMissing) const {
        return m_text.value(section, key, valueWhenMissing);
    }
    // See ProfileText::setValue. Returns false, changing nothing, for a name or value a profile line cannot
    // hold.
    bool setValue(QByteArrayView section, QByteArrayView key, QByteArrayView value);

    // Whether the text in memory differs from the file as loaded (a missing file counts as empty).
    bool isModified() const;
    // Puts the text on disk when it differs from the file's. Fails, leaving the file as it was, when the
    // object was never loaded, when the load failed, when the file is read-only or not a regular file,
    // and when the temporary file cannot be created, written or renamed (missing or unwritable directory,
    // full disk, a file size limit).
    bool save(QString* error = nullptr);

    // One read, one change, one save: load(), setValue() for each pair in order, save(). Either every pair
    // is written or the file stays as it was; a pair a profile line cannot hold fails the whole call before
    // anything is read.
    bool writeValue(QByteArrayView section, QByteArrayView key, QByteArrayView value,
                    QString* error = nullptr);
    bool writeValues(QByteArrayView section, const KeyValues& values, QString* error = nullptr);

private:
    bool fail(const QString& reason, QString* error = nullptr);
    bool readText(const QString& sourcePath);
    bool replaceFile(const QByteArray& bytes);

    QString m_path;
    ProfileText m_text;
    QByteArray m_loadedBytes;
    bool m_loaded = false;
    bool m_loadFailed = false;
    bool m_mustWrite = false;
    QString m_error;
};

// The file that a save of path replaces: path itself, or for a symbolic link the path at the end of its
// chain of links (relative links taken from their own folder), whether or not that file exists yet.
// Empty, with the reason in error, when the chain is too long or a link cannot be read.
QString replacedFilePath(const QString& path, QString* error = nullptr);

// Replaces the file at path (for a symbolic link, the file at the end of its chain) with bytes, all or
// nothing and durably: a temporary beside it, every write checked, synced, renamed over the file, the
// folder synced. A file that is read-only or no regular file is refused. The replaced file keeps its mode
// (and, when root writes it, its owner). False with why in *error; the old file is then as it was (unless
// only the folder's sync failed, after the rename).
bool replaceFileDurably(const QString& path, const QByteArray& bytes, QString* error);

} // namespace quorvix::settings
