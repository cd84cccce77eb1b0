/*
 * Compares a write's echo with the sent frame, dumps a block as hex and decodes its frequency
 * digits. The functions keep no state, and a bare pointer is read without a length check, so the
 * caller must supply enough bytes.
 */
#include "protocol/ParameterBlock.h"

#include <QLatin1Char>

namespace quorvix::protocol {

bool echoIsGood(const std::uint8_t* txFrame, const std::uint8_t* rxBlock) {
    return echoIsGood(txFrame, std::span<const std::uint8_t>(rxBlock, kBlockSize));
}

bool echoIsGood(const std::uint8_t* txFrame, std::span<const std::uint8_t> received) {
    for (std::size_t k = 0; k < kBlockSize; ++k) {
        if (k == kUncheckedEchoOffset)
            continue;
        const std::uint8_t echoed = k < received.size() ? received[k] : 0x00;
        if (txFrame[k + 1] != echoed)
            return false;
    }
    return true;
}

QString trafficLine(const std::uint8_t* bytes32) {
    static constexpr char kHex[] = "0123456789abcdef";
    QString line;
    line.reserve(static_cast<qsizetype>(kBlockSize * 6));
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        line += QLatin1String("0x");
        line += QLatin1Char(kHex[bytes32[i] >> 4]);
        line += QLatin1Char(kHex[bytes32[i] & 0x0F]);
        line += QLatin1String(", ");
    }
    return line;
}

std::int32_t blockFreqKHz(const std::uint8_t* block) {
    std::int32_t value = 0;
    // The mask gives 4 for both 0x04 and ASCII '4' (0x34), so 4, 3, 3, 0, 0, 0 yields 433000.
    for (std::size_t i = 0; i < kFreqDigits; ++i)
        value = value * 10 + (block[i] & 0x0F);
    return value;
}

} // namespace quorvix::protocol
