#pragma once

#include <QString>

#include <cstdint>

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

} // namespace quorvix::protocol
