/*
 * Turns the three texts of a write into numbers and refuses those the module cannot take. Each
 * check returns its value and error side by side, and checkWriteInputs copies values out as it
 * goes, so after a refusal the caller's variables can hold a mix of new and old values.
 */
#include "protocol/WriteInputs.h"

#include "protocol/NumberText.h"

#include <cmath>
#include <limits>

namespace quorvix::protocol {

NetIdCheck checkNetId(const QString& text) {
    NetIdCheck check;
    check.NetIdValue = textToInt(text);
    // The unsigned cast lets one comparison catch both ends: -1 becomes 0xFFFFFFFF, which is above
    // kMaxNetId.
    if (!check.NetIdValue)
        check.error = InputError::NetIdNotInteger;
    else if (static_cast<std::uint32_t>(*check.NetIdValue) > kMaxNetId)
        check.error = InputError::NetIdOutOfRange;
    return check;
}

NodeIdCheck checkNodeId(const QString& text) {
    constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
    NodeIdCheck check;
    // Only ASCII letters count as upper- or lower-case hex digits; no other character is folded onto them.
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        std::uint64_t digit = 0;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (c >= u'A' && c <= u'F') {
            digit = c - u'A' + 10;
        } else if (c >= u'a' && c <= u'f') {
            digit = c - u'a' + 10;
        } else {
            check.error = InputError::NodeIdBadCharacter;
            return check;
        }
        // Tests for overflow before multiplying, since a wrapped product could look valid. Once
        // saturated, the value stays so, because the maximum exceeds this limit for any further
        // digit.
        if (check.NodeIdValue > (kSaturated - digit) / 16)
            check.NodeIdValue = kSaturated;
        else
            check.NodeIdValue = check.NodeIdValue * 16 + digit;
    }
    // Empty text skips the loop and leaves 0, so it is reported as out of range, not as a bad
    // character.
    if (check.NodeIdValue < 1 || check.NodeIdValue > kMaxNodeId)
        check.error = InputError::NodeIdOutOfRange;
    return check;
}

FreqCheck checkFrequency(const QString& text, QChar decimalSeparator) {
    FreqCheck check;
    const std::optional<double> f = textToFloat(text, decimalSeparator);
    // The negated comparison also refuses NaN, which is neither above the maximum nor at least the
    // minimum. The range check comes before the cast, so the product always fits 32 bits.
    if (!f)
        check.error = InputError::FreqNotANumber;
    else if (*f > kMaxFreqMHz || !(*f >= kMinFreqMHz))
        check.error = InputError::FreqOutOfRange;
    else
        check.FreqKHz = static_cast<std::int32_t>(std::trunc(*f * 1000.0));
    return check;
}

std::optional<InputError> checkWriteInputs(const QString& netIdText, const QString& nodeIdText,
                                           const QString& freqText, QChar decimalSeparator,
                                           std::int32_t& NetIdValue, std::uint64_t& NodeIdValue,
                                           std::int32_t& FreqKHz) {
    const NetIdCheck netId = checkNetId(netIdText);
    if (netId.NetIdValue)
        NetIdValue = *netId.NetIdValue;
    if (netId.error)
        return netId.error;

    const NodeIdCheck nodeId = checkNodeId(nodeIdText);
    NodeIdValue = nodeId.NodeIdValue;
    if (nodeId.error)
        return nodeId.error;

    const FreqCheck freq = checkFrequency(freqText, decimalSeparator);
    if (freq.error)
        return freq.error;
    FreqKHz = *freq.FreqKHz;
    return std::nullopt;
}

} // namespace quorvix::protocol
