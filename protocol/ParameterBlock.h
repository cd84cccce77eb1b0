#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvix::protocol {

inline constexpr std::uint8_t kWriteCommand = 0xC3;
inline constexpr std::uint8_t kReadCommand = 0xCC;
inline constexpr std::uint8_t kEndMarker = 0xD2;
inline constexpr std::uint8_t kProbeAnswer = 0xA7;

// The parameter block, the same 32-byte layout in both directions; a write frame is the write command
// followed by the block.
inline constexpr std::size_t kBlockSize = 32;
inline constexpr std::size_t kWriteFrameSize = 33;
inline constexpr std::size_t kEndMarkerOffset = 31;
// The frequency's six decimal digits lead the block.
inline constexpr std::size_t kFreqDigits = 6;
// The list bytes of a block: each the digit of its list's index.
inline constexpr std::size_t kAirRateOffset = 6;
inline constexpr std::size_t kPowerOffset = 7;
inline constexpr std::size_t kUartRateOffset = 8;
inline constexpr std::size_t kParityOffset = 9;
// The NET ID (2 bytes) and the NODE ID (6 bytes), most significant byte first.
inline constexpr std::size_t kNetIdOffset = 12;
inline constexpr std::size_t kNodeIdOffset = 14;
// The one block byte the echo comparison skips.
inline constexpr std::size_t kUncheckedEchoOffset = 30;

// The frequency range the module takes, in MHz; both ends are valid.
inline constexpr double kMinFreqMHz = 135.0;
inline constexpr double kMaxFreqMHz = 650.0;
// The same range in kHz, the unit of the frame and of the module's values.
inline constexpr std::int32_t kMinFreqKHz = 135000;
inline constexpr std::int32_t kMaxFreqKHz = 650000;
// The range as people read it in messages.
inline constexpr char kFreqRangeText[] = "135 to 650 MHz";

inline constexpr std::int32_t kFoundMarker = 210;
inline constexpr std::size_t kProbeLength = 160;
inline constexpr std::size_t kProbePatternSize = 1024;
// More bytes than this waiting on the port are purged unread.
inline constexpr std::size_t kReceiveBound = 256;

// The echo of a write is good when every block byte but byte 30 matches the sent frame: rx[k] against
// txFrame[k + 1] for k = 0..31. rxBlock must hold at least kBlockSize bytes.
bool echoIsGood(const std::uint8_t* txFrame, const std::uint8_t* rxBlock);
// The same for an echo of any length; bytes past its end count as 0x00, so a short echo fails at byte
// 31 and bytes after the first 32 are ignored.
bool echoIsGood(const std::uint8_t* txFrame, std::span<const std::uint8_t> received);

// The hex dump of one traffic pane line: 32 items "0x%02x, ", 192 characters, ending in ", ".
QString trafficLine(const std::uint8_t* bytes32);

// FreqKHz as the read takes it from block bytes 0..5: the low four bits of each byte as one decimal
// digit, most significant first. The bytes are not checked for being digits.
std::int32_t blockFreqKHz(const std::uint8_t* block);

} // namespace quorvix::protocol
