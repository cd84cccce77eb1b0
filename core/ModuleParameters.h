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

struct ModuleParameters {
    std::int32_t freqKHz = 433920;
    int airRate = 3;  // index into airRateLabels(); -1 when a read gave no digit
    int power = 9;    // index into powerLabels()
    int uartRate = 3; // index into uartRateLabels()
    int parity = 0;   // index into parityLabels()
    std::uint32_t netId = 1;
    std::uint64_t nodeId = 1;

    friend bool operator==(const ModuleParameters&, const ModuleParameters&) = default;
};

// The field names, as JSON keys and in messages, in the frame's order.
inline constexpr const char* kFieldNames[] = {"freq_khz", "air_rate", "power",  "uart_rate",
                                              "parity",   "net_id",   "node_id"};

// Why the parameters cannot be written, or nothing when they can: the frequency lies in 135..650 MHz, each
// index names an item of its list, the NET ID is 0..65535 and the NODE ID 1..FFFFFFFFFFFE.
std::optional<QString> validationError(const ModuleParameters& parameters);

// Writes the 33-byte write frame of the parameters into tx (at least protocol::kWriteFrameSize bytes):
// bytes 0-10, 13-20 and 32. Bytes 11-12 and 21-31 are left as they are, so a buffer cleared once keeps
// them at zero. The frequency digits are written for freqKHz in 0..999999 (a valid frequency always has
// six); each list byte is the low 8 bits of index | 0x30, so an index of -1 (a list with nothing
// selected) gives 0xFF. The window, the command line and the batch engine all frame a write here.
void buildWriteFrame(std::uint8_t* tx, const ModuleParameters& parameters);

// The parameters a read reply holds (rx: at least protocol::kBlockSize bytes), or nothing when the reply
// is refused: byte 31 is not the end marker, or the frequency lies outside 135..650 MHz. A list byte is
// taken when it is a digit 0x30..0x39 (0x30..0x32 for the parity), even one past the end of its list;
// any other byte gives index -1. Bytes 10, 11 and 20..30 are not looked at, and the NODE ID is taken
// without a range check. The one reader of a reply, for the window, the command line and the batch engine.
std::optional<ModuleParameters> parametersFromReply(const std::uint8_t* rx);

// One field that differs between what was wanted and what a module holds, both as display texts.
struct FieldDifference {
    QString field;
    QString wanted;
    QString held;
};
std::vector<FieldDifference> differences(const ModuleParameters& wanted, const ModuleParameters& held);

// A field's value as people read it: "434.100 MHz", "9600bps", "000000000001".
QString displayText(const ModuleParameters& parameters, const QString& field);

// The JSON form of the parameters (a profile's "params", a log's parameters): the frequency in kHz, each
// list as its index with its label beside it ("air_rate": 3, "air_rate_label": "9600bps"), the NET ID
// as a number and the NODE ID as 12 hex digits.
QJsonObject toJson(const ModuleParameters& parameters);
// Reads that form back. The index is authoritative; a label, when present, must match it. Unknown keys,
// missing keys, wrong types and invalid values are errors, reported in *error.
std::optional<ModuleParameters> fromJson(const QJsonObject& json, QString* error);

} // namespace quorvix::core
