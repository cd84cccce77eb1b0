#pragma once

#include "protocol/NodeIdText.h"
#include "protocol/ParameterBlock.h"

#include <QChar>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvix::protocol {

inline constexpr std::uint32_t kMaxNetId = 0xFFFF;

// Why a write's input was refused; each kind has its own message and box in the window.
enum class InputError {
    NetIdNotInteger,    // the text is no 32-bit integer
    NetIdOutOfRange,    // an integer, but negative or above 65535
    NodeIdBadCharacter, // a character other than 0-9, A-F (either case)
    NodeIdOutOfRange,   // only hex digits, but the value is 0 or above 0xFFFFFFFFFFFE
    FreqNotANumber,     // the text is no floating-point number
    FreqOutOfRange,     // a number, but above 650 or not at least 135
};

// NetIdValue is what the conversion stores into the window's member: present whenever the text was an
// integer, also when that integer is out of range; absent when the member keeps its old value.
struct NetIdCheck {
    std::optional<std::int32_t> NetIdValue;
    std::optional<InputError> error;
};

// NodeIdValue is what the parse leaves in the window's member, also on failure: the hex digits taken
// before a bad character, or the whole value when out of range. A value that overflows 64 bits is held
// at the 64-bit maximum, so it can never wrap back into range.
struct NodeIdCheck {
    std::uint64_t NodeIdValue = 0;
    std::optional<InputError> error;
};

// FreqKHz is present only for an accepted frequency.
struct FreqCheck {
    std::optional<std::int32_t> FreqKHz;
    std::optional<InputError> error;
};

// The NET ID text, converted with textToInt, must lie in 0..65535 taken as an unsigned 32-bit number.
NetIdCheck checkNetId(const QString& text);

// The NODE ID text, hex digits of either case, leading zeros allowed and no prefix, blank or sign.
// Its length is not limited here: the window's 12-character limit binds typing only.
NodeIdCheck checkNodeId(const QString& text);

// The frequency text in MHz, with decimalSeparator as the only separator; 135 and 650 are accepted.
// FreqKHz = f * 1000 in binary64, truncated toward zero: "256.001" gives 256000, not 256001.
FreqCheck checkFrequency(const QString& text, QChar decimalSeparator);

// Runs the three checks in the write's order (NET ID, NODE ID, frequency) and stops at the first
// error. NetIdValue, NodeIdValue and FreqKHz (the window's members) are updated as each conversion
// stores them, including the partial results left by a failing check.
std::optional<InputError> checkWriteInputs(const QString& netIdText, const QString& nodeIdText,
                                           const QString& freqText, QChar decimalSeparator,
                                           std::int32_t& NetIdValue, std::uint64_t& NodeIdValue,
                                           std::int32_t& FreqKHz);

} // namespace quorvix::protocol
