#include "settings/ProfileFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <utility>

namespace quorvix::settings {

ProfileFile::ProfileFile(const QString& path) : m_path(QFileInfo(path).absoluteFilePath()) {}

bool ProfileFile::fail(const QString& reason) {
    m_error = reason;
    return false;
}

bool ProfileFile::load() {
    m_error.clear();
    m_loaded = true;
    m_loadFailed = false;
    m_loadedBytes.clear();
    m_text = ProfileText();

    const QFileInfo info(m_path);
    if (!info.exists() || info.isDir())
        return true;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_loadFailed = true;
        return fail(file.errorString());
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        m_loadFailed = true;
        return fail(file.errorString());
    }
    m_text = ProfileText(bytes);
    m_loadedBytes = std::move(bytes);
    return true;
}

bool ProfileFile::setValue(QByteArrayView section, QByteArrayView key, QByteArrayView value) {
    if (!m_text.setValue(section, key, value))
        return fail(QStringLiteral("a profile line cannot hold this key or value"));
    return true;
}

bool ProfileFile::isModified() const {
    return m_text.toBytes() != m_loadedBytes;
}

bool ProfileFile::save() {
    if (!m_loaded)
        return fail(QStringLiteral("the file was not loaded before the save"));
    if (m_loadFailed)
        return fail(QStringLiteral("the file could not be read, so it is not replaced"));
    const QByteArray bytes = m_text.toBytes();
    if (bytes == m_loadedBytes)
        return true;

    // Replacing the file by a rename needs only the directory to be writable, so the file's own
    // read-only state is checked here. The owner's write bit is what counts, also for a user (root)
    // whom the system lets write anything.
    const QFileInfo info(m_path);
    if (info.exists()) {
        if (!info.isFile())
            return fail(QStringLiteral("the path is not a regular file"));
        if (!info.permissions().testFlag(QFileDevice::WriteOwner) || !info.isWritable())
            return fail(QStringLiteral("the file is read-only"));
    }

    QSaveFile out(m_path);
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly))
        return fail(out.errorString());
    if (out.write(bytes) != bytes.size()) {
        const QString reason = out.errorString();
        out.cancelWriting();
        return fail(reason);
    }
    if (!out.commit())
        return fail(out.errorString());
    m_loadedBytes = bytes;
    m_error.clear();
    return true;
}

bool ProfileFile::writeValue(QByteArrayView section, QByteArrayView key, QByteArrayView value) {
    return writeValues(section, {{key.toByteArray(), value.toByteArray()}});
}

bool ProfileFile::writeValues(QByteArrayView section, const KeyValues& values) {
    for (const auto& [key, value] : values) {
        if (!ProfileText::isWritable(section, key, value))
            return fail(QStringLiteral("a profile line cannot hold this key or value"));
    }
    if (!load())
        return false;
    for (const auto& [key, value] : values)
        m_text.setValue(section, key, value);
    return save();
}

} // namespace quorvix::settings
