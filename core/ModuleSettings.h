#pragma once

#include "protocol/ParameterBlock.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// The seven parameters of a module as one value, for the command line, profiles and production logs:
// what a write sends and what a read gives back, with the window's units and lists.
namespace quorvix::core {

// The items of the window's lists, in index order.
inline const QStringList& airRateLabels() {
    static const QStringList labels{"1200bps", "2400bps", "4800bps", "9600bps", "19200bps"};
    return labels;
}
inline const QStringList& powerLabels() {
    static const QStringList labels{"0 (MIN)", "1", "2", "3", "4", "5", "6", "7", "8", "9 (MAX)"};
    return labels;
}
inline const QStringList& uartRateLabels() {
    static const QStringList labels{"1200bps",  "2400bps",  "4800bps",  "9600bps",
                                    "19200bps", "38400bps", "57600bps", "115200bps"};
    return labels;
}
inline const QStringList& parityLabels() {
    static const QStringList labels{"Disable", "Odd Parity", "Even Parity"};
    return labels;
}

struct ModuleSettings {
    std::int32_t freqKHz = 433920;
    int airRate = 3;  // index into airRateLabels(); -1 when a read gave no digit
    int power = 9;    // index into powerLabels()
    int uartRate = 3; // index into uartRateLabels()
    int parity = 0;   // index into parityLabels()
    std::uint32_t netId = 1;
    std::uint64_t nodeId = 1;

    friend bool operator==(const ModuleSettings&, const ModuleSettings&) = default;
};

// The field names, as JSON keys and in messages, in the frame's order.
inline constexpr const char* kFieldNames[] = {"freq_khz", "air_rate", "power",  "uart_rate",
                                              "parity",   "net_id",   "node_id"};

// Why the settings cannot be written, or nothing when they can: the frequency lies in 135..650 MHz, each
// index names an item of its list, the NET ID is 0..65535 and the NODE ID 1..FFFFFFFFFFFE.
std::optional<QString> validationError(const ModuleSettings& settings);

// A NODE ID as people type it on a command line or in a profile: 1 to 12 hexadecimal digits of either
// case, with or without a 0x prefix, from 000000000001 to FFFFFFFFFFFE. It is always hexadecimal, as in
// the window and the settings file: "12345" is 0x12345. Nothing, with *error naming subject (such as
// "--node-id"), what was given and that a NODE ID is hexadecimal, when the text is no NODE ID.
std::optional<std::uint64_t> nodeIdFromText(const QString& text, const QString& subject, QString* error);

// The values a write frame is built from.
protocol::ParameterValues toParameterValues(const ModuleSettings& settings);

// The settings a read reply holds (rx: at least kBlockSize bytes), or nothing when the reply is refused
// (no end marker, frequency out of range). A list byte that is not an accepted digit gives index -1.
std::optional<ModuleSettings> settingsFromReply(const std::uint8_t* rx);

// One field that differs between what was wanted and what a module holds, both as display texts.
struct FieldDifference {
    QString field;
    QString wanted;
    QString held;
};
std::vector<FieldDifference> differences(const ModuleSettings& wanted, const ModuleSettings& held);

// A field's value as people read it: "434.100 MHz", "9600bps", "000000000001".
QString displayText(const ModuleSettings& settings, const QString& field);

// The JSON form of the settings (a profile's "params", a log's parameters): the frequency in kHz, each
// list as its index with its label beside it ("air_rate": 3, "air_rate_label": "9600bps"), the NET ID
// as a number and the NODE ID as 12 hex digits.
QJsonObject toJson(const ModuleSettings& settings);
// Reads that form back. The index is authoritative; a label, when present, must match it. Unknown keys,
// missing keys, wrong types and invalid values are errors, reported in *error.
std::optional<ModuleSettings> fromJson(const QJsonObject& json, QString* error);

} // namespace quorvix::core
