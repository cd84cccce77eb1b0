/*
 * Converts one set of module parameters between four forms: the bytes of a write frame, the bytes
 * of a read reply, JSON and display text. The kListFields table ties the four list parameters to
 * their key, member and labels, so checks, JSON and texts run through the same loops.
 * buildWriteFrame checks nothing, so validationError has to come first where values may be
 * invalid. A reply may yield list indices that name no item; toJson and displayText cope with
 * these, while validationError and fromJson refuse them.
 */
#include "core/ModuleParameters.h"

#include "protocol/NodeIdText.h"

#include "protocol/WriteInputs.h"

#include <QJsonValue>
#include <QSet>

#include <cmath>

namespace quorvix::core {

namespace {

using protocol::kMaxFreqKHz;
using protocol::kMinFreqKHz;

// member is a pointer to member, so one loop can read or set the field through s.*field.member. A
// name added to the table must stand in kFieldNames too, or fromJson refuses its key as unknown
// and differences passes it over.
struct ListField {
    const char* name;
    int ModuleParameters::*member;
    const QStringList& (*labels)();
};

const ListField kListFields[] = {
    {"air_rate", &ModuleParameters::airRate, airRateLabels},
    {"power", &ModuleParameters::power, powerLabels},
    {"uart_rate", &ModuleParameters::uartRate, uartRateLabels},
    {"parity", &ModuleParameters::parity, parityLabels},
};

// An index of 0 to 9 shares no bits with 0x30, so 3 becomes 0x33, the digit "3"; digitIndex turns
// it back.
std::uint8_t listByte(int index) {
    return static_cast<std::uint8_t>(index | 0x30);
}

// The three lists of rates and powers take the digits 0x30..0x39, the parity list 0x30..0x32; any other
// byte gives -1.
int digitIndex(std::uint8_t byte, std::uint8_t highest) {
    if (byte < 0x30 || byte > highest)
        return -1;
    return byte & 0x0F;
}

QString labelSuffix() {
    return QStringLiteral("_label");
}

} // namespace

std::optional<QString> validationError(const ModuleParameters& s) {
    if (s.freqKHz < kMinFreqKHz || s.freqKHz > kMaxFreqKHz)
        return QStringLiteral("the frequency %1 kHz lies outside %2")
            .arg(s.freqKHz)
            .arg(QLatin1String(protocol::kFreqRangeText));
    for (const ListField& field : kListFields) {
        const int index = s.*field.member;
        const int count = static_cast<int>(field.labels().size());
        if (index < 0 || index >= count)
            return QStringLiteral("%1 index %2 names no item (0 to %3)")
                .arg(QLatin1String(field.name))
                .arg(index)
                .arg(count - 1);
    }
    if (s.netId > protocol::kMaxNetId)
        return QStringLiteral("the NET ID %1 lies outside 0 to 65535").arg(s.netId);
    if (s.nodeId == 0 || s.nodeId > protocol::kMaxNodeId)
        return QStringLiteral("the NODE ID %1 lies outside 000000000001 to FFFFFFFFFFFE (hexadecimal)")
            .arg(protocol::nodeIdText(s.nodeId));
    return std::nullopt;
}

void buildWriteFrame(std::uint8_t* tx, const ModuleParameters& p) {
    tx[0] = protocol::kWriteCommand;
    std::int32_t freq = p.freqKHz;
    // Filled from the last digit back: 433920 puts 0x30 in the last place, then 0x32, and ends
    // with 0x34 at tx[1]. A shorter number would get leading zeros. The loop stops at 1, which
    // keeps the command in tx[0] intact.
    for (std::size_t i = protocol::kFreqDigits; i >= 1; --i) {
        tx[i] = static_cast<std::uint8_t>((freq % 10) | 0x30);
        freq /= 10;
    }
    // Frame byte k + 1 carries block byte k.
    tx[1 + protocol::kAirRateOffset] = listByte(p.airRate);
    tx[1 + protocol::kPowerOffset] = listByte(p.power);
    tx[1 + protocol::kUartRateOffset] = listByte(p.uartRate);
    tx[1 + protocol::kParityOffset] = listByte(p.parity);
    // High byte first: NET ID 258 goes out as 1, 2, and parametersFromReply rebuilds it as 1 * 256
    // + 2.
    tx[1 + protocol::kNetIdOffset] = static_cast<std::uint8_t>(p.netId >> 8);
    tx[2 + protocol::kNetIdOffset] = static_cast<std::uint8_t>(p.netId);
    // The shifts run from 40 down to 0, so the top byte of the 48-bit ID goes first. Higher bits
    // would be lost without notice; the range check in validationError rules them out.
    for (std::size_t i = 0; i < 6; ++i)
        tx[1 + protocol::kNodeIdOffset + i] = static_cast<std::uint8_t>(p.nodeId >> (40 - 8 * i));
    tx[protocol::kWriteFrameSize - 1] = protocol::kEndMarker;
}

std::optional<ModuleParameters> parametersFromReply(const std::uint8_t* rx) {
    if (rx[protocol::kEndMarkerOffset] != protocol::kEndMarker)
        return std::nullopt;
    ModuleParameters p;
    p.freqKHz = protocol::blockFreqKHz(rx);
    // The limits are compared in MHz here but in whole kHz in validationError and fromJson, so
    // both pairs of constants have to describe the same range.
    const double mhz = p.freqKHz * 0.001;
    if (mhz > protocol::kMaxFreqMHz || !(mhz >= protocol::kMinFreqMHz))
        return std::nullopt;
    // The digits reach further than some lists: 0x37 gives air rate 7, though that list ends at 4.
    // The 7 is kept, so displayText can report "index 7 (no such item)" and differences can show
    // it.
    p.airRate = digitIndex(rx[protocol::kAirRateOffset], 0x39);
    p.power = digitIndex(rx[protocol::kPowerOffset], 0x39);
    p.uartRate = digitIndex(rx[protocol::kUartRateOffset], 0x39);
    p.parity = digitIndex(rx[protocol::kParityOffset], 0x32);
    p.netId = std::uint32_t{rx[protocol::kNetIdOffset]} * 256 + rx[protocol::kNetIdOffset + 1];
    p.nodeId = 0;
    for (std::size_t i = 0; i < 6; ++i)
        p.nodeId = p.nodeId << 8 | rx[protocol::kNodeIdOffset + i];
    return p;
}

QString displayText(const ModuleParameters& s, const QString& field) {
    // The remainder is padded to three digits: 433005 kHz reads 433.005 MHz, not 433.5 MHz.
    if (field == QLatin1String("freq_khz"))
        return QStringLiteral("%1.%2 MHz")
            .arg(s.freqKHz / 1000)
            .arg(s.freqKHz % 1000, 3, 10, QLatin1Char('0'));
    for (const ListField& list : kListFields) {
        if (field == QLatin1String(list.name)) {
            const int index = s.*list.member;
            if (index < 0 || index >= list.labels().size())
                return QStringLiteral("index %1 (no such item)").arg(index);
            return list.labels().at(index);
        }
    }
    if (field == QLatin1String("net_id"))
        return QString::number(s.netId);
    if (field == QLatin1String("node_id"))
        return protocol::nodeIdText(s.nodeId);
    return {};
}

std::vector<FieldDifference> differences(const ModuleParameters& wanted, const ModuleParameters& held) {
    std::vector<FieldDifference> result;
    for (const char* name : kFieldNames) {
        const QString field = QLatin1String(name);
        const QString a = displayText(wanted, field);
        const QString b = displayText(held, field);
        // The three numbers are compared as such, whatever their texts look like. For a list the
        // texts decide, which comes to the same as comparing indices: the labels within a list are
        // distinct, and an index outside it appears in its own text.
        const bool differ = field == QLatin1String("freq_khz")  ? wanted.freqKHz != held.freqKHz
                            : field == QLatin1String("net_id")  ? wanted.netId != held.netId
                            : field == QLatin1String("node_id") ? wanted.nodeId != held.nodeId
                                                                : a != b;
        if (differ)
            result.push_back({field, a, b});
    }
    return result;
}

QJsonObject toJson(const ModuleParameters& s) {
    QJsonObject json;
    json.insert(QStringLiteral("freq_khz"), s.freqKHz);
    for (const ListField& field : kListFields) {
        const int index = s.*field.member;
        json.insert(QLatin1String(field.name), index);
        // An index outside the list is written without a label, so the JSON keeps what a module
        // sent; fromJson would refuse it.
        if (index >= 0 && index < field.labels().size())
            json.insert(QLatin1String(field.name) + labelSuffix(), field.labels().at(index));
    }
    json.insert(QStringLiteral("net_id"), static_cast<qint64>(s.netId));
    json.insert(QStringLiteral("node_id"), protocol::nodeIdText(s.nodeId));
    return json;
}

// Unknown keys are looked for first, then the fields are read in the frame's order. The first
// fault ends the reading, so *error holds one reason; error may be null.
std::optional<ModuleParameters> fromJson(const QJsonObject& json, QString* error) {
    const auto setError = [&](const QString& why) {
        if (error)
            *error = why;
    };
    const auto fail = [&](const QString& why) -> std::optional<ModuleParameters> {
        setError(why);
        return std::nullopt;
    };
    QSet<QString> known;
    for (const char* name : kFieldNames)
        known.insert(QLatin1String(name));
    for (const ListField& field : kListFields)
        known.insert(QLatin1String(field.name) + labelSuffix());
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (!known.contains(it.key()))
            return fail(QStringLiteral("unknown parameter \"%1\"").arg(it.key()));
    }
    // A whole number that a double holds exactly, within [min, max].
    const auto integer = [&](const char* name, double min, double max) -> std::optional<double> {
        const QJsonValue value = json.value(QLatin1String(name));
        if (value.isUndefined()) {
            setError(QStringLiteral("the parameter \"%1\" is missing").arg(QLatin1String(name)));
            return std::nullopt;
        }
        // Only JSON numbers pass: the string "3" becomes NaN, 3.5 fails the floor test, and 3.0
        // counts as 3.
        const double d = value.toDouble(std::nan(""));
        if (!value.isDouble() || std::isnan(d) || std::floor(d) != d || d < min || d > max) {
            setError(QStringLiteral("the parameter \"%1\" must be a whole number from %2 to %3")
                         .arg(QLatin1String(name))
                         .arg(min, 0, 'f', 0)
                         .arg(max, 0, 'f', 0));
            return std::nullopt;
        }
        return d;
    };

    ModuleParameters s;
    const auto freq = integer("freq_khz", kMinFreqKHz, kMaxFreqKHz);
    if (!freq)
        return std::nullopt;
    s.freqKHz = static_cast<std::int32_t>(*freq);
    for (const ListField& field : kListFields) {
        const QStringList& labels = field.labels();
        const auto index = integer(field.name, 0, static_cast<double>(labels.size() - 1));
        if (!index)
            return std::nullopt;
        s.*field.member = static_cast<int>(*index);
        const QString labelKey = QLatin1String(field.name) + labelSuffix();
        if (json.contains(labelKey)) {
            const QJsonValue label = json.value(labelKey);
            // An index changed without its label is caught here: air_rate 3 beside "19200bps"
            // fails, as item 3 is "9600bps".
            if (!label.isString() || label.toString() != labels.at(s.*field.member))
                return fail(QStringLiteral("\"%1\" is \"%2\", but %3 index %4 is \"%5\"")
                                .arg(labelKey, label.toVariant().toString(), QLatin1String(field.name))
                                .arg(s.*field.member)
                                .arg(labels.at(s.*field.member)));
        }
    }
    const auto netId = integer("net_id", 0, protocol::kMaxNetId);
    if (!netId)
        return std::nullopt;
    s.netId = static_cast<std::uint32_t>(*netId);
    const QJsonValue node = json.value(QStringLiteral("node_id"));
    // A JSON number is refused, since 10 could be read as ten or as hexadecimal 10; an absent key
    // gets this same message.
    if (!node.isString())
        return fail(QStringLiteral("the parameter \"node_id\" must be a string of hexadecimal digits"));
    QString why;
    const std::optional<std::uint64_t> nodeId =
        protocol::nodeIdFromTypedText(node.toString(), QStringLiteral("the parameter \"node_id\""), &why);
    if (!nodeId)
        return fail(why);
    s.nodeId = *nodeId;
    return s;
}

} // namespace quorvix::core
