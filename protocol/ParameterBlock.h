#pragma once

#include <QChar>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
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
// The list bytes of a block: each the digit of its list's index.
inline constexpr std::size_t kAirRateOffset = 6;
inline constexpr std::size_t kPowerOffset = 7;
inline constexpr std::size_t kUartRateOffset = 8;
inline constexpr std::size_t kParityOffset = 9;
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

// The values a write frame is built from. A list index of -1 stands for a list with nothing selected.
struct ParameterValues {
    std::int32_t FreqKHz = 0;
    int rfRateIndex = -1;
    int powAmpIndex = -1;
    int seriesRateIndex = -1;
    int seriesParityIndex = -1;
    std::int32_t NetIdValue = 0;
    std::uint64_t NodeIdValue = 0;
};

// Writes the 33-byte write frame into tx (at least kWriteFrameSize bytes): bytes 0-10, 13-20 and 32.
// Bytes 11-12 and 21-31 are left as they are, so a buffer cleared once keeps them at zero. The
// frequency digits are written for FreqKHz in 0..999999 (a valid frequency always has six); each list
// byte is the low 8 bits of index | 0x30, so -1 gives 0xFF.
void buildWriteFrame(std::uint8_t* tx, const ParameterValues& values);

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

// What an accepted read reply puts into the window, in the order the controls are set.
struct ReadReply {
    std::int32_t FreqKHz = 0;
    QString freqText;
    // An index is present when its byte is an accepted digit, even one past the end of its list;
    // absent means the list keeps its selection.
    std::optional<int> rfRateIndex;
    std::optional<int> powAmpIndex;
    std::optional<int> seriesRateIndex;
    std::optional<int> seriesParityIndex;
    std::int32_t NetIdValue = 0;
    QString netIdText;
    QString nodeIdText;
};

// Checks a read reply (rx holds at least kBlockSize bytes) and gives the values to show, or nothing
// when byte 31 is not the end marker or the frequency lies outside 135..650 MHz. Bytes 10, 11 and
// 20..30 are not looked at; the NODE ID is shown as its 12 hex digits without a range check.
// The window's FreqKHz takes blockFreqKHz(rx) as soon as the end marker is right, so a reply rejected
// for its frequency still changes that member (but no control).
std::optional<ReadReply> parseReadReply(const std::uint8_t* rx, QChar decimalSeparator);

} // namespace quorvix::protocol
