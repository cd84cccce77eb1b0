/*
 * Runs the exchanges with the module over a serial port: clear the receive buffer, send, wait,
 * read what is queued. The start and finish halves do the port work, and the exchange functions
 * join them with a wait, so callers that wait on their own go through the same steps. Whatever did
 * not arrive stays zero in the cleared part of rx, which the later checks build on. presenceTick
 * stands apart: it does not wait, and reads in the same call that sends the probe.
 */
#include "core/Exchange.h"

#include "core/LineSettle.h"

#include <algorithm>
#include <cstring>

namespace quorvix::core {

namespace {

using serial::PurgeScope;

// Reads what is queued into rx after a wait, or purges a flood. rx holds kRxBufferSize bytes.
Reception receive(const PortSlot& slot, std::uint8_t* rx, ExchangeObserver* observer) {
    // sent is set without a test, so a finish half must follow a start half that returned true.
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
    // A full reception of kReceiveBound bytes puts this zero at index kReceiveBound, the last byte
    // of rx; that is why kRxBufferSize is one larger.
    rx[count] = 0;
    reception.count = count;
    // The observer is also told of silence, with a count of 0.
    if (observer)
        observer->received(rx, count);
    return reception;
}

// Clears the part of rx an answer is read into, then sends bytes. False on a closed port.
bool send(const PortSlot& slot, std::span<const std::uint8_t> bytes, std::uint8_t* rx,
          ExchangeObserver* observer) {
    if (!slot)
        return false;
    // Cleared before the send, so that an earlier answer left in rx cannot pass for the new one.
    // The slot is tested first, which leaves rx untouched on a closed port.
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
    // The owner may have closed the port during the wait. That still counts as success, because
    // only a stop from the wait ends the caller's work.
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
    // Judged even after a flood, when rx was not filled and its cleared part still holds zeros.
    result.good = protocol::echoIsGood(tx, rx);
    return result;
}

bool startReadRequest(const PortSlot& slot, std::uint8_t* tx, std::uint8_t* rx, ExchangeObserver* observer) {
    // send tests the slot too, but by then tx[0] would have been overwritten.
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
    // A stop leaves sent set, because the frame is already on its way and the module may act on
    // it. A closed port, in contrast, gives a result with sent false.
    if (!waits.wait(kEchoWait, slot, kAnswerBytes)) {
        result.reception.sent = true;
        result.reception.stopped = true;
        return result;
    }
    return finishWriteFrame(slot, tx, rx, observer);
}

Reception exchangeReadRequest(const PortSlot& slot, std::uint8_t* tx, std::uint8_t* rx, Waits& waits,
                              ExchangeObserver* observer, std::chrono::milliseconds limit) {
    Reception reception;
    if (!startReadRequest(slot, tx, rx, observer))
        return reception;
    // The wait ends at limit at the latest, and a caller able to end it early does so once
    // kAnswerBytes are queued.
    if (!waits.wait(limit, slot, kAnswerBytes)) {
        reception.sent = true;
        reception.stopped = true;
        return reception;
    }
    return finishReadRequest(slot, rx, observer);
}

std::optional<protocol::TickActions> presenceTick(const PortSlot& slot, const std::uint8_t* probePattern,
                                                  protocol::PresenceMonitor& monitor, bool autoWrite,
                                                  ProbeTally* tally) {
    if (!slot)
        return std::nullopt;
    // Bytes not received read as 0.
    std::uint8_t received[protocol::kReceiveBound]{};
    // The probe goes out just before the queue is read, so what is read may well answer an earlier
    // tick's probe.
    slot->writeBytes(probePattern, static_cast<std::uint32_t>(protocol::kProbeLength));
    if (tally)
        ++tally->sent;
    const std::uint32_t count = slot->queuedBytes();
    // After a flood the tally has counted the probe but none of the bytes, and the monitor does
    // not see this tick at all.
    if (count > protocol::kReceiveBound) {
        slot->purge(PurgeScope::Receive);
        return std::nullopt;
    }
    slot->readQueued(received, count);
    if (tally)
        tally->count(received, count);
    // Silence reaches the monitor too: with nothing read, the two bytes tested are zeros.
    return monitor.tick(protocol::isProbeAnswer(received[0], received[1]), autoWrite);
}

} // namespace quorvix::core
