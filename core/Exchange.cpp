#include "core/Exchange.h"

#include <algorithm>
#include <cstring>

namespace quorvix::core {

namespace {

using serial::PurgeScope;

// Reads what is queued into rx after a wait, or purges a flood. rx holds kRxBufferSize bytes.
Reception receive(const PortSlot& slot, std::uint8_t* rx, ExchangeObserver* observer) {
    Reception reception;
    reception.sent = true;
    // The port may have been closed during the wait: it then reads as nothing received.
    const std::uint32_t count = slot ? slot->queuedBytes() : 0;
    if (count > protocol::kReceiveBound) {
        slot->purge(PurgeScope::Receive);
        reception.flooded = true;
        return reception;
    }
    if (slot)
        slot->readQueued(rx, count);
    rx[count] = 0;
    reception.count = count;
    if (observer)
        observer->received(rx, count);
    return reception;
}

// Clears the part of rx an answer is read into, then sends bytes. False on a closed port.
bool send(const PortSlot& slot, std::span<const std::uint8_t> bytes, std::uint8_t* rx,
          ExchangeObserver* observer) {
    if (!slot)
        return false;
    std::memset(rx, 0, kClearedReceiveBytes);
    slot->writeBytes(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    if (observer)
        observer->sent(bytes);
    return true;
}

} // namespace

bool settleAndPurge(const PortSlot& slot, Waits& waits, std::chrono::milliseconds before) {
    if (!waits.wait(before, slot, 0))
        return false;
    if (slot)
        slot->purge(PurgeScope::All);
    return true;
}

bool settleQuietAndPurge(const PortSlot& slot, Waits& waits, std::chrono::milliseconds limit,
                         bool answerInFlight, std::chrono::milliseconds quiet) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    if (answerInFlight && slot && !waits.wait(limit, slot, slot->queuedBytes() + 1))
        return false;
    for (;;) {
        const Clock::time_point start = Clock::now();
        if (start >= deadline)
            break;
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - start);
        const std::uint32_t before = slot ? slot->queuedBytes() : 0;
        if (!waits.wait(std::min(quiet, remaining), slot, before + 1))
            return false;
        if (slot && slot->isGone())
            break;
        const std::uint32_t after = slot ? slot->queuedBytes() : 0;
        if (after == before && Clock::now() - start >= std::min(quiet, remaining))
            break;
        // Keep a long stream from growing past what a purge is asked to throw away in one go.
        if (after > protocol::kReceiveBound && slot)
            slot->purge(PurgeScope::Receive);
    }
    if (slot)
        slot->purge(PurgeScope::All);
    return true;
}

bool startWriteFrame(const PortSlot& slot, const std::uint8_t* tx, std::uint8_t* rx,
                     ExchangeObserver* observer) {
    return send(slot, {tx, protocol::kWriteFrameSize}, rx, observer);
}

EchoResult finishWriteFrame(const PortSlot& slot, const std::uint8_t* tx, std::uint8_t* rx,
                            ExchangeObserver* observer) {
    EchoResult result;
    result.reception = receive(slot, rx, observer);
    result.good = protocol::echoIsGood(tx, rx);
    return result;
}

bool startReadRequest(const PortSlot& slot, std::uint8_t* tx, std::uint8_t* rx, ExchangeObserver* observer) {
    if (!slot)
        return false;
    tx[0] = protocol::kReadCommand;
    return send(slot, {tx, 1}, rx, observer);
}

Reception finishReadRequest(const PortSlot& slot, std::uint8_t* rx, ExchangeObserver* observer) {
    return receive(slot, rx, observer);
}

EchoResult exchangeWriteFrame(const PortSlot& slot, const std::uint8_t* tx, std::uint8_t* rx, Waits& waits,
                              ExchangeObserver* observer) {
    EchoResult result;
    if (!startWriteFrame(slot, tx, rx, observer))
        return result;
    if (!waits.wait(kEchoWait, slot, kAnswerBytes)) {
        result.reception.sent = true;
        result.reception.stopped = true;
        return result;
    }
    return finishWriteFrame(slot, tx, rx, observer);
}

Reception exchangeReadRequest(const PortSlot& slot, std::uint8_t* tx, std::uint8_t* rx, Waits& waits,
                              ExchangeObserver* observer) {
    Reception reception;
    if (!startReadRequest(slot, tx, rx, observer))
        return reception;
    if (!waits.wait(kReplyWait, slot, kAnswerBytes)) {
        reception.sent = true;
        reception.stopped = true;
        return reception;
    }
    return finishReadRequest(slot, rx, observer);
}

std::optional<protocol::TickActions> presenceTick(const PortSlot& slot, const std::uint8_t* probePattern,
                                                  protocol::PresenceMonitor& monitor, bool autoWrite) {
    if (!slot)
        return std::nullopt;
    std::uint8_t received[protocol::kReceiveBound];
    received[0] = 0;
    received[1] = 0;
    slot->writeBytes(probePattern, static_cast<std::uint32_t>(protocol::kProbeLength));
    const std::uint32_t count = slot->queuedBytes();
    if (count > protocol::kReceiveBound) {
        slot->purge(PurgeScope::Receive);
        return std::nullopt;
    }
    slot->readQueued(received, count);
    return monitor.tick(protocol::isProbeAnswer(received[0], received[1]), autoWrite);
}

} // namespace quorvix::core
