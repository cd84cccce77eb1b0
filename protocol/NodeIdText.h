#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace quorvix::protocol {

// The NODE ID's text rules. A NODE ID is 48 bits, shown and typed in hexadecimal; 0 and FFFFFFFFFFFF are
// no module's. The window's NODE ID box has a reader of its own, part of the write's checks
// (checkNodeId in WriteInputs.h); text typed on a command line, in a profile or on the production view's
// set-up page is read by nodeIdFromTypedText.

inline constexpr std::uint64_t kMaxNodeId = 0xFFFF'FFFF'FFFEULL;

// The NODE ID as the window shows it: upper-case hex with leading zeros to 12 digits, which every
// 48-bit value fills exactly; a wider value keeps all of its digits.
QString nodeIdText(std::uint64_t nodeId);

// The NODE ID after a good write with auto-increment: one more, and 1 after 0xFFFFFFFFFFFE.
std::uint64_t nextNodeId(std::uint64_t nodeId);

// A NODE ID as people type it on a command line or in a profile: 1 to 12 hexadecimal digits of either
// case, with or without a 0x prefix, from 000000000001 to FFFFFFFFFFFE. It is always hexadecimal, as in
// the window and the settings file: "12345" is 0x12345. Nothing, with *error naming subject (such as
// "--node-id"), what was given and that a NODE ID is hexadecimal, when the text is no NODE ID.
std::optional<std::uint64_t> nodeIdFromTypedText(const QString& text, const QString& subject, QString* error);

} // namespace quorvix::protocol
