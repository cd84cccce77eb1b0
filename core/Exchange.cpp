#include "core/Exchange.h"

#include <cstring>

namespace quorvix::core {

namespace {

using serial::PurgeScope;

constexpr auto kWholeBlock = static_cast<std::uint32_t>(protocol::kBlockSize);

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

// Sends bytes on an open port after clearing the part of rx the answer will be read into, then waits.
// Gives the reception with sent false on a closed port and stopped when the wait said stop.
std::optional<Reception> sendAndWait(const PortSlot& slot, std::span<const std::uint8_t> bytes,
                                     std::uint8_t* rx, Waits& waits, std::chrono::milliseconds limit,
                                     ExchangeObserver* observer) {
    Reception reception;
    if (!slot)
        return reception;
    std::memset(rx, 0, kClearedReceiveBytes);
    slot->writeBytes(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    reception.sent = true;
    if (observer)
        observer->sent(bytes);
    if (!waits.wait(limit, slot, kWholeBlock)) {
        reception.stopped = true;
        return reception;
    }
    return std::nullopt;
}

} // namespace

bool settleAndPurge(const PortSlot& slot, Waits& waits, std::chrono::milliseconds before) {
    if (!waits.wait(before, slot, 0))
        return false;
    if (slot)
        slot->purge(PurgeScope::All);
    return true;
}

EchoResult exchangeWriteFrame(const PortSlot& slot, const std::uint8_t* tx, std::uint8_t* rx, Waits& waits,
                              ExchangeObserver* observer) {
    EchoResult result;
    if (auto early = sendAndWait(slot, {tx, protocol::kWriteFrameSize}, rx, waits, kEchoWait, observer)) {
        result.reception = *early;
        return result;
    }
    result.reception = receive(slot, rx, observer);
    result.good = protocol::echoIsGood(tx, rx);
    return result;
}

Reception exchangeReadRequest(const PortSlot& slot, std::uint8_t* tx, std::uint8_t* rx, Waits& waits,
                              ExchangeObserver* observer) {
    if (!slot)
        return {};
    tx[0] = protocol::kReadCommand;
    if (auto early = sendAndWait(slot, {tx, 1}, rx, waits, kReplyWait, observer))
        return *early;
    return receive(slot, rx, observer);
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
