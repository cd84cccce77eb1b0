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
// file's bytes does not touch the file. Otherwise the new text goes to a temporary file beside it that is
// then renamed over it, so a crash or a full disk never leaves a truncated file: the file holds either its
// old or its new text. The file keeps its permission bits. A file without the owner's write permission is
// read-only and is not written, whoever runs the program.
//
// When a save or a write fails, the caller reports filePath(); errorString() tells the reason.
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
    // full disk).
    bool save();

    // One read, one change, one save: load(), setValue() for each pair in order, save(). Either every pair
    // is written or the file stays as it was; a pair a profile line cannot hold fails the whole call before
    // anything is read.
    bool writeValue(QByteArrayView section, QByteArrayView key, QByteArrayView value);
    bool writeValues(QByteArrayView section, const KeyValues& values);

private:
    bool fail(const QString& reason);

    QString m_path;
    ProfileText m_text;
    QByteArray m_loadedBytes;
    bool m_loaded = false;
    bool m_loadFailed = false;
    QString m_error;
};

} // namespace quorvix::settings
