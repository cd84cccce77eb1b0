/*
 * Formats NODE IDs, steps to the next one and parses typed ones, keeping to the range 1 to
 * kMaxNodeId when stepping.
 */
#include "protocol/NodeIdText.h"

#include "protocol/WriteInputs.h"

namespace quorvix::protocol {

QString nodeIdText(std::uint64_t nodeId) {
    // Pads with zeros to 12 digits: 0xAB becomes 0000000000AB.
    return QStringLiteral("%1").arg(static_cast<qulonglong>(nodeId), 12, 16, QLatin1Char('0')).toUpper();
}

std::uint64_t nextNodeId(std::uint64_t nodeId) {
    // Wrapping at kMaxNodeId skips both FFFFFFFFFFFF and 0.
    return nodeId >= kMaxNodeId ? 1 : nodeId + 1;
}

std::optional<std::uint64_t> nodeIdFromTypedText(const QString& text, const QString& subject,
                                                 QString* error) {
    const bool prefixed = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    const QString digits = prefixed ? text.mid(2) : text;
    const NodeIdCheck check = checkNodeId(digits);
    // Length counts leading zeros, so 13 digits are refused even when the value is 1. A bare "0x"
    // leaves no digits and is refused here too.
    if (digits.isEmpty() || digits.size() > 12 || check.error == InputError::NodeIdBadCharacter) {
        if (error)
            *error = QStringLiteral("%1 \"%2\" is not a NODE ID: give 1 to 12 hexadecimal digits (0-9, A-F), "
                                    "with or without 0x, such as 0000000000AB")
                         .arg(subject, text);
        return std::nullopt;
    }
    if (check.error) {
        if (error)
            *error = QStringLiteral("%1 %2%3 lies outside 000000000001 to FFFFFFFFFFFE (a NODE ID is "
                                    "hexadecimal)")
                         .arg(subject, prefixed ? QStringLiteral("0x") : QString(), digits.toUpper());
        return std::nullopt;
    }
    return check.NodeIdValue;
}

} // namespace quorvix::protocol
