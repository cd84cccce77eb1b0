/*
 * Checks module settings and converts them to and from JSON, display text and the protocol layer's
 * own types. Outgoing settings become ParameterValues in toParameterValues, and a reply comes in
 * through protocol::parseReadReply, so no frame offset appears here. validationError, fromJson and
 * nodeIdFromText hold the ranges, while toParameterValues and settingsFromReply add no range check
 * of their own. The four list parameters share one table, and -1 stands for a list value that the
 * parsed reply did not give.
 */
#include "core/ModuleSettings.h"

#include "protocol/WriteInputs.h"

#include <QJsonValue>
#include <QSet>

#include <cmath>

namespace quorvix::core {

namespace {

using protocol::kMaxFreqKHz;
using protocol::kMinFreqKHz;

struct ListField {
    const char* name;
    int ModuleSettings::*member;
    const QStringList& (*labels)();
};

const ListField kListFields[] = {
    {"air_rate", &ModuleSettings::airRate, airRateLabels},
    {"power", &ModuleSettings::power, powerLabels},
    {"uart_rate", &ModuleSettings::uartRate, uartRateLabels},
    {"parity", &ModuleSettings::parity, parityLabels},
};

// -1 lies outside a list, so a value the reply lacks is refused by validationError, gets no label
// in toJson and reads "index -1 (no such item)" in displayText.
int listIndex(std::optional<int> index) {
    return index ? *index : -1;
}

QString labelSuffix() {
    return QStringLiteral("_label");
}

} // namespace

// Returns the first fault in the order frequency, lists, NET ID, NODE ID; later ones are not
// looked at.
std::optional<QString> validationError(const ModuleSettings& s) {
    if (s.freqKHz < kMinFreqKHz || s.freqKHz > kMaxFreqKHz)
        return QStringLiteral("the frequency %1 kHz lies outside %2").arg(s.freqKHz).arg(QLatin1String(protocol::kFreqRangeText));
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

// subject opens the message, so each caller can name where the text came from. error may be null,
// and is left untouched on success.
std::optional<std::uint64_t> nodeIdFromText(const QString& text, const QString& subject, QString* error) {
    // The prefix is cut before the digits are counted, so "0x0000000000AB", 14 characters long,
    // still passes the limit of 12.
    const bool prefixed = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    const QString digits = prefixed ? text.mid(2) : text;
    const protocol::NodeIdCheck check = protocol::checkNodeId(digits);
    // Faults of form are tested before the range: 13 digits get this message whatever else
    // checkNodeId says of them.
    if (digits.isEmpty() || digits.size() > 12 || check.error == protocol::InputError::NodeIdBadCharacter) {
        if (error)
            *error = QStringLiteral("%1 \"%2\" is not a NODE ID: give 1 to 12 hexadecimal digits (0-9, A-F), "
                                    "with or without 0x, such as 0000000000AB")
                         .arg(subject, text);
        return std::nullopt;
    }
    // An error that remains is worded as one of range. The message gives the digits in capitals
    // after a lower-case 0x, so a refused "0Xffffffffffff" is quoted as 0xFFFFFFFFFFFF.
    if (check.error) {
        if (error)
            *error = QStringLiteral("%1 %2%3 lies outside 000000000001 to FFFFFFFFFFFE (a NODE ID is "
                                    "hexadecimal)")
                         .arg(subject, prefixed ? QStringLiteral("0x") : QString(), digits.toUpper());
        return std::nullopt;
    }
    return check.NodeIdValue;
}

protocol::ParameterValues toParameterValues(const ModuleSettings& s) {
    protocol::ParameterValues values;
    values.FreqKHz = s.freqKHz;
    values.rfRateIndex = s.airRate;
    values.powAmpIndex = s.power;
    values.seriesRateIndex = s.uartRate;
    values.seriesParityIndex = s.parity;
    // A NET ID within 0 to 65535 fits the signed type; a larger one is not caught here, so
    // validationError has to come first.
    values.NetIdValue = static_cast<std::int32_t>(s.netId);
    values.NodeIdValue = s.nodeId;
    return values;
}

std::optional<ModuleSettings> settingsFromReply(const std::uint8_t* rx) {
    const std::optional<protocol::ReadReply> reply = protocol::parseReadReply(rx, QLatin1Char('.'));
    if (!reply)
        return std::nullopt;
    ModuleSettings s;
    s.freqKHz = reply->FreqKHz;
    s.airRate = listIndex(reply->rfRateIndex);
    s.power = listIndex(reply->powAmpIndex);
    s.uartRate = listIndex(reply->seriesRateIndex);
    s.parity = listIndex(reply->seriesParityIndex);
    s.netId = static_cast<std::uint32_t>(reply->NetIdValue);
    bool ok = false;
    // The parsed reply carries the ID as hexadecimal text, hence base 16: "0000000000AB" gives
    // 171.
    s.nodeId = reply->nodeIdText.toULongLong(&ok, 16);
    return s;
}

QString displayText(const ModuleSettings& s, const QString& field) {
    // Whole MHz and the remaining kHz are printed apart, without floating point: 434100 splits
    // into 434 and 100, and 135007 reads 135.007 thanks to the padding.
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

std::vector<FieldDifference> differences(const ModuleSettings& wanted, const ModuleSettings& held) {
    std::vector<FieldDifference> result;
    for (const char* name : kFieldNames) {
        const QString field = QLatin1String(name);
        const QString a = displayText(wanted, field);
        const QString b = displayText(held, field);
        // The list fields fall to the last branch, the text comparison. Indices -1 and 7 yield
        // different texts, so two values that name no item can still count as different.
        const bool differ = field == QLatin1String("freq_khz")  ? wanted.freqKHz != held.freqKHz
                            : field == QLatin1String("net_id")  ? wanted.netId != held.netId
                            : field == QLatin1String("node_id") ? wanted.nodeId != held.nodeId
                                                                : a != b;
        if (differ)
            result.push_back({field, a, b});
    }
    return result;
}

QJsonObject toJson(const ModuleSettings& s) {
    QJsonObject json;
    json.insert(QStringLiteral("freq_khz"), s.freqKHz);
    for (const ListField& field : kListFields) {
        const int index = s.*field.member;
        json.insert(QLatin1String(field.name), index);
        // The label is an addition to the index, so an index outside the list goes out alone
        // instead of reading past the list's end.
        if (index >= 0 && index < field.labels().size())
            json.insert(QLatin1String(field.name) + labelSuffix(), field.labels().at(index));
    }
    json.insert(QStringLiteral("net_id"), static_cast<qint64>(s.netId));
    json.insert(QStringLiteral("node_id"), protocol::nodeIdText(s.nodeId));
    return json;
}

// The defaults of ModuleSettings do not reach the caller: each of the seven fields must be
// present, and settings are returned only once each was set from json.
std::optional<ModuleSettings> fromJson(const QJsonObject& json, QString* error) {
    const auto setError = [&](const QString& why) {
        if (error)
            *error = why;
    };
    const auto fail = [&](const QString& why) -> std::optional<ModuleSettings> {
        setError(why);
        return std::nullopt;
    };
    QSet<QString> known;
    for (const char* name : kFieldNames)
        known.insert(QLatin1String(name));
    for (const ListField& field : kListFields)
        known.insert(QLatin1String(field.name) + labelSuffix());
    // This runs before the values are read, so a misspelt key is named as unknown rather than
    // reported as a missing parameter.
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (!known.contains(it.key()))
            return fail(QStringLiteral("unknown parameter \"%1\"").arg(it.key()));
    }
    // A whole number that a double holds exactly, within [min, max].
    const auto integer = [&](const char* name, double min, double max) -> std::optional<double> {
        const QJsonValue value = json.value(QLatin1String(name));
        // An absent key is told apart from a wrong value; a JSON null counts as the latter.
        if (value.isUndefined()) {
            setError(QStringLiteral("the parameter \"%1\" is missing").arg(QLatin1String(name)));
            return std::nullopt;
        }
        const double d = value.toDouble(std::nan(""));
        // Wholeness and range are tested on the double, so the casts to integer types further down
        // cannot overflow: 4.0 passes as 4, while 4.5 and the string "4" do not.
        if (!value.isDouble() || std::isnan(d) || std::floor(d) != d || d < min || d > max) {
            setError(QStringLiteral("the parameter \"%1\" must be a whole number from %2 to %3")
                         .arg(QLatin1String(name))
                         .arg(min, 0, 'f', 0)
                         .arg(max, 0, 'f', 0));
            return std::nullopt;
        }
        return d;
    };

    ModuleSettings s;
    const auto freq = integer("freq_khz", kMinFreqKHz, kMaxFreqKHz);
    if (!freq)
        return std::nullopt;
    s.freqKHz = static_cast<std::int32_t>(*freq);
    for (const ListField& field : kListFields) {
        const QStringList& labels = field.labels();
        // The upper bound follows the list, so parity takes 0 to 2, and the index is valid for
        // labels.at below.
        const auto index = integer(field.name, 0, static_cast<double>(labels.size() - 1));
        if (!index)
            return std::nullopt;
        s.*field.member = static_cast<int>(*index);
        const QString labelKey = QLatin1String(field.name) + labelSuffix();
        if (json.contains(labelKey)) {
            const QJsonValue label = json.value(labelKey);
            // The message goes through toVariant because toString gives an empty text for a label
            // that is a number, while the variant shows the number.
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
    // An absent node_id is not a string either, so it ends here and not with the "is missing"
    // message.
    if (!node.isString())
        return fail(QStringLiteral("the parameter \"node_id\" must be a string of hexadecimal digits"));
    QString why;
    const std::optional<std::uint64_t> nodeId =
        nodeIdFromText(node.toString(), QStringLiteral("the parameter \"node_id\""), &why);
    // why already names the field, since the subject passed in opens its text, so it goes on
    // unchanged.
    if (!nodeId)
        return fail(why);
    s.nodeId = *nodeId;
    return s;
}

} // namespace quorvix::core
