/*
 * Puts the outcome of an exchange into words, or into parameters when a read reply is sound. Both
 * judges go from coarse to fine, from flood through silence and short answer to the content, and
 * the first test that applies gives the text. The flood has to come first: its count is 0, so it
 * would otherwise be told as silence. Both need rx just as the exchange left it.
 */
#include "core/ExchangeDiagnosis.h"

namespace quorvix::core {

QString hexByte(std::uint8_t byte) {
    return QStringLiteral("0x%1").arg(byte, 2, 16, QLatin1Char('0'));
}

std::optional<QString> echoProblem(const EchoResult& echo, const std::uint8_t* tx, const std::uint8_t* rx) {
    // good alone decides whether there is a problem; the tests below only look for the words.
    if (echo.good)
        return std::nullopt;
    const Reception& r = echo.reception;
    if (r.flooded)
        return QStringLiteral("more than %1 bytes came back after the frame; they were thrown away")
            .arg(protocol::kReceiveBound);
    if (r.count == 0)
        return QStringLiteral("no echo came within %1 ms of the frame").arg(kEchoWait.count());
    if (r.count < protocol::kBlockSize)
        return QStringLiteral("the echo is short: %1 of %2 bytes came within %3 ms")
            .arg(r.count)
            .arg(protocol::kBlockSize)
            .arg(kEchoWait.count());
    // The frame has one byte ahead of the block, so block byte 0 is compared with tx[1] and block
    // byte 5 with tx[6]. The byte at kUncheckedEchoOffset may differ without being named. Only the
    // first difference is told.
    for (std::size_t k = 0; k < protocol::kBlockSize; ++k) {
        if (k != protocol::kUncheckedEchoOffset && rx[k] != tx[k + 1])
            return QStringLiteral("the echo differs from the frame at block byte %1: sent %2, got %3")
                .arg(k)
                .arg(hexByte(tx[k + 1]), hexByte(rx[k]));
    }
    // Reached when good is false although the loop found no difference to name.
    return QStringLiteral("the echo does not match the frame");
}

ReplyReading readReply(const Reception& reception, const std::uint8_t* rx) {
    ReplyReading reading;
    if (reception.flooded) {
        reading.problem = QStringLiteral("more than %1 bytes came back after the read request; they were "
                                         "thrown away")
                              .arg(protocol::kReceiveBound);
        return reading;
    }
    if (reception.count == 0) {
        reading.problem =
            QStringLiteral("no reply came within %1 ms of the read request").arg(kReplyLimit.count());
        return reading;
    }
    if (reception.count < protocol::kBlockSize) {
        reading.problem = QStringLiteral("the reply is short: %1 of %2 bytes came within %3 ms")
                              .arg(reception.count)
                              .arg(protocol::kBlockSize)
                              .arg(kReplyLimit.count());
        return reading;
    }
    // Tested before anything is decoded, so that a shifted or garbled block is not taken for
    // parameter values.
    if (rx[protocol::kEndMarkerOffset] != protocol::kEndMarker) {
        reading.problem = QStringLiteral("the reply does not end in the end marker %1 (byte 31 is %2)")
                              .arg(hexByte(protocol::kEndMarker), hexByte(rx[protocol::kEndMarkerOffset]));
        return reading;
    }
    // No value here is reported as a frequency out of range. Bad list bytes do not show this way;
    // they come back as negative indexes, which the loop below looks for.
    const std::optional<ModuleParameters> held = parametersFromReply(rx);
    if (!held) {
        reading.problem = QStringLiteral("the reply's frequency %1 kHz lies outside %2")
                              .arg(protocol::blockFreqKHz(rx))
                              .arg(QLatin1String(protocol::kFreqRangeText));
        return reading;
    }
    const struct {
        std::size_t offset;
        const char* field;
        int index;
    } lists[] = {{protocol::kAirRateOffset, "air_rate", held->airRate},
                 {protocol::kPowerOffset, "power", held->power},
                 {protocol::kUartRateOffset, "uart_rate", held->uartRate},
                 {protocol::kParityOffset, "parity", held->parity}};
    // The order of lists decides which field is named when several are bad: air_rate comes before
    // parity.
    for (const auto& list : lists) {
        if (list.index >= 0)
            continue;
        const std::uint8_t byte = rx[list.offset];
        // 0x30 to 0x39 are the ASCII digits. A parity byte of 0x37 is a digit its list does not
        // take, while 0x41 is told as no digit at all.
        reading.problem = byte >= 0x30 && byte <= 0x39
                              ? QStringLiteral("the reply's %1 byte is %2, not a digit its list takes")
                                    .arg(QLatin1String(list.field), hexByte(byte))
                              : QStringLiteral("the reply's %1 byte is %2, not a digit")
                                    .arg(QLatin1String(list.field), hexByte(byte));
        return reading;
    }
    // Set only after all tests have passed, so a reading has either parameters or a problem, not
    // both.
    reading.parameters = held;
    return reading;
}

} // namespace quorvix::core
