#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <string_view>

namespace quorvix::settings {

inline constexpr std::string_view kSettingsFileName = "netsetup.ini";

class ProfileText;

// The section name is 基本参数 in the GB2312 code page. The file is plain 8-bit text, so the name is kept as
// those exact bytes and never passes through a text codec. It is the name the window writes.
inline constexpr std::string_view kSectionNameBytes = "\xBB\xF9\xB1\xBE\xB2\xCE\xCA\xFD";
// The same name in UTF-8, as a text editor leaves it when it saves the file as UTF-8. A section of this
// name is read as the window's own as well.
inline constexpr std::string_view kSectionNameUtf8Bytes = "\xE5\x9F\xBA\xE6\x9C\xAC\xE5\x8F\x82\xE6\x95\xB0";

inline QByteArray sectionName() {
    return QByteArray(kSectionNameBytes.data(), static_cast<qsizetype>(kSectionNameBytes.size()));
}
inline QByteArray sectionNameUtf8() {
    return QByteArray(kSectionNameUtf8Bytes.data(), static_cast<qsizetype>(kSectionNameUtf8Bytes.size()));
}

// The section that holds the window's settings in text, for reading and for writing alike: the GB2312
// name when the text holds a section of that name, else the UTF-8 name when it holds that one, else the
// GB2312 name (the section a save then adds). So a file whose section line was re-saved in UTF-8 is read,
// and a save changes the keys in that section, leaving its line as it is; the window never adds a second
// section of the same name in the other encoding.
QByteArray windowSection(const ProfileText& text);

// The section line looked for, "[基本参数]", for messages.
QString sectionTitle();

struct SettingsKey {
    std::string_view name;
    std::string_view valueWhenMissing;

    QByteArray nameBytes() const { return QByteArray(name.data(), static_cast<qsizetype>(name.size())); }
    QByteArray valueWhenMissingBytes() const {
        return QByteArray(valueWhenMissing.data(), static_cast<qsizetype>(valueWhenMissing.size()));
    }
};

inline constexpr SettingsKey kKeySetupBox{"SetupBox", "COM1"};
inline constexpr SettingsKey kKeyFrqBox{"FrqBox", "470"};
inline constexpr SettingsKey kKeyRfRate{"RfRate", "3"};
inline constexpr SettingsKey kKeyPowAmp{"PowAmp", "9"};
inline constexpr SettingsKey kKeyNetID{"NetID", "12345"};
inline constexpr SettingsKey kKeyNodeID{"NodeID", "123456789012"};
inline constexpr SettingsKey kKeySeriesRate{"SeriesRate", "3"};
inline constexpr SettingsKey kKeySeriesParity{"SeriesParity", "0"};

// The order in which the keys are loaded and saved; a file written fresh holds them in this order.
inline constexpr std::array<SettingsKey, 8> kSettingsKeys{kKeySetupBox,   kKeyFrqBox,      kKeyRfRate,
                                                          kKeyPowAmp,     kKeyNetID,       kKeyNodeID,
                                                          kKeySeriesRate, kKeySeriesParity};

// The settings file's full path in `directory` (the executable's directory).
QString settingsFilePath(const QString& directory);

} // namespace quorvix::settings
