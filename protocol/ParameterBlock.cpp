#include "protocol/ParameterBlock.h"

#include "protocol/NumberText.h"

#include <QLatin1Char>

namespace quorvix::protocol {

namespace {

constexpr std::size_t kFreqDigits = 6;

std::uint8_t listByte(int index) {
    return static_cast<std::uint8_t>(index | 0x30);
}

// The three lists of rates and powers take the digits 0x30..0x39, the parity list 0x30..0x32.
std::optional<int> digitIndex(std::uint8_t byte, std::uint8_t highest) {
    if (byte < 0x30 || byte > highest)
        return std::nullopt;
    return byte & 0x0F;
}

} // namespace

void buildWriteFrame(std::uint8_t* tx, const ParameterValues& values) {
    tx[0] = kWriteCommand;
    std::int32_t freq = values.FreqKHz;
    for (std::size_t i = kFreqDigits; i >= 1; --i) {
        tx[i] = static_cast<std::uint8_t>((freq % 10) | 0x30);
        freq /= 10;
    }
    tx[7] = listByte(values.rfRateIndex);
    tx[8] = listByte(values.powAmpIndex);
    tx[9] = listByte(values.seriesRateIndex);
    tx[10] = listByte(values.seriesParityIndex);
    tx[13] = static_cast<std::uint8_t>(values.NetIdValue >> 8);
    tx[14] = static_cast<std::uint8_t>(values.NetIdValue);
    for (std::size_t i = 0; i < 6; ++i)
        tx[15 + i] = static_cast<std::uint8_t>(values.NodeIdValue >> (40 - 8 * i));
    tx[32] = kEndMarker;
}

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
    for (std::size_t i = 0; i < kFreqDigits; ++i)
        value = value * 10 + (block[i] & 0x0F);
    return value;
}

std::optional<ReadReply> parseReadReply(const std::uint8_t* rx, QChar decimalSeparator) {
    if (rx[kEndMarkerOffset] != kEndMarker)
        return std::nullopt;

    ReadReply reply;
    reply.FreqKHz = blockFreqKHz(rx);
    const double f = reply.FreqKHz * 0.001;
    if (f > kMaxFreqMHz || !(f >= kMinFreqMHz))
        return std::nullopt;
    reply.freqText = floatToText(f, decimalSeparator);

    reply.rfRateIndex = digitIndex(rx[kAirRateOffset], 0x39);
    reply.powAmpIndex = digitIndex(rx[kPowerOffset], 0x39);
    reply.seriesRateIndex = digitIndex(rx[kUartRateOffset], 0x39);
    reply.seriesParityIndex = digitIndex(rx[kParityOffset], 0x32);

    reply.NetIdValue = rx[12] * 256 + rx[13];
    reply.netIdText = QString::number(reply.NetIdValue);

    static constexpr char kHex[] = "0123456789ABCDEF";
    reply.nodeIdText.reserve(12);
    for (std::size_t i = 14; i <= 19; ++i) {
        reply.nodeIdText += QLatin1Char(kHex[rx[i] >> 4]);
        reply.nodeIdText += QLatin1Char(kHex[rx[i] & 0x0F]);
    }
    return reply;
}

} // namespace quorvix::protocol
