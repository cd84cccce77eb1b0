#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <string_view>

namespace quorvix::settings {

inline constexpr std::string_view kSettingsFileName = "netsetup.ini";

// The section name is 基本参数 in the GB2312 code page. The file is plain 8-bit text, so the name is kept as
// those exact bytes and never passes through a text codec.
inline constexpr std::string_view kSectionNameBytes = "\xBB\xF9\xB1\xBE\xB2\xCE\xCA\xFD";

inline QByteArray sectionName() {
    return QByteArray(kSectionNameBytes.data(), static_cast<qsizetype>(kSectionNameBytes.size()));
}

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
