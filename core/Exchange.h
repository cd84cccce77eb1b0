#pragma once

#include "protocol/ParameterBlock.h"
#include "protocol/PresenceMonitor.h"
#include "serial/PortDevice.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

// The module exchanges, shared by the window, the command line and the benchmark: the presence probe
// tick, the write frame with its echo and the read request with its reply. They hold no widgets and no
// timers; the caller hands in the port and decides how to wait.
namespace quorvix::core {

struct ProbeTally;

// The protocol's waits.
inline constexpr std::chrono::milliseconds kOpenWaitBefore{20}; // before a port is opened
inline constexpr std::chrono::milliseconds kOpenWaitAfter{50};  // after the open, before probing
inline constexpr std::chrono::milliseconds kWritePurgeWait{20}; // before a write purges the port
inline constexpr std::chrono::milliseconds kEchoWait{300};      // frame sent to echo read
inline constexpr std::chrono::milliseconds kReadPurgeWait{100}; // before a read purges the port
inline constexpr std::chrono::milliseconds kReplyWait{60};      // read request to reply read
// Callers whose waits end on the answer (the command line, the batches) give a read reply as long as an
// echo: waiting longer costs them nothing with a quick module, and a slow one, or one behind a USB adapter
// that holds bytes back, can need more than the window's fixed 60 ms.
inline constexpr std::chrono::milliseconds kReplyLimit = kEchoWait;
inline constexpr std::chrono::milliseconds kPresenceTickInterval{10};
inline constexpr std::chrono::milliseconds kAutoWriteDelay{50}; // armed auto-write to the write
inline constexpr std::chrono::milliseconds kTransientStatusTime{1200};

// Sizes of the exchange buffers. An exchange clears the first kClearedReceiveBytes of the receive buffer
// before it reads, so a missing or short answer shows as zeros.
inline constexpr std::size_t kTxBufferSize = 128;
inline constexpr std::size_t kRxBufferSize = protocol::kReceiveBound + 1;
inline constexpr std::size_t kClearedReceiveBytes = 72;

// The port an exchange works on: its owner's slot, looked at anew after every wait, because a wait may
// let the owner close the port or open another one in its place. An empty slot is a closed port, on
// which every operation does nothing.
using PortSlot = std::unique_ptr<serial::PortDevice>;

// How an exchange waits.
class Waits {
public:
    virtual ~Waits() = default;

    // Waits for up to limit. A caller that can end a wait early ends it once the port in slot holds at
    // least `enough` received bytes (0: the whole time); the window always waits the whole time.
    // Returns false when the exchange is to stop at once (the window closed, the command was
    // interrupted); the exchange then touches neither the port nor the buffers again.
    virtual bool wait(std::chrono::milliseconds limit, const PortSlot& slot, std::uint32_t enough) = 0;

    // The clock the waits run on, for exchanges that measure time between waits (the line's settle).
    virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
};

// Told what goes on the line, for traffic panes and logs. Both calls are optional.
class ExchangeObserver {
public:
    virtual ~ExchangeObserver() = default;
    // bytes have been handed to the line.
    virtual void sent(std::span<const std::uint8_t> bytes) { (void)bytes; }
    // count bytes were read into rx (rx[count] is 0). Not called when nothing was read because the port
    // held more than kReceiveBound bytes and was purged instead.
    virtual void received(const std::uint8_t* rx, std::uint32_t count) {
        (void)rx;
        (void)count;
    }
};

// What was read after a wait.
struct Reception {
    bool sent = false;    // the port was open and the bytes went to it
    bool stopped = false; // the wait said stop: nothing was read
    bool flooded = false; // more than kReceiveBound bytes were waiting; they were purged unread
    std::uint32_t count = 0;
};

// Waits `before`, then purges both directions of the port. False when the wait said stop.
bool settleAndPurge(const PortSlot& slot, Waits& waits, std::chrono::milliseconds before);

// The echo half of a write: on an open port, clears the first kClearedReceiveBytes of rx (which holds
// kRxBufferSize bytes), sends the kWriteFrameSize bytes of tx, waits up to kEchoWait (enough: a whole
// block), then reads what is queued into rx, or purges it when more than kReceiveBound bytes wait.
// good tells whether rx now holds a good echo of tx. On a closed port nothing is sent or cleared.
struct EchoResult {
    Reception reception;
    bool good = false;
};
EchoResult exchangeWriteFrame(const PortSlot& slot, const std::uint8_t* tx, std::uint8_t* rx, Waits& waits,
                              ExchangeObserver* observer = nullptr);

// The request half of a read: on an open port, clears the first kClearedReceiveBytes of rx, puts the
// read command into tx[0] and sends it, waits up to limit (enough: a whole block), then reads what is
// queued into rx as above. The reply is judged by the caller (core::parametersFromReply).
Reception exchangeReadRequest(const PortSlot& slot, std::uint8_t* tx, std::uint8_t* rx, Waits& waits,
                              ExchangeObserver* observer = nullptr,
                              std::chrono::milliseconds limit = kReplyWait);

// The same exchanges in halves, for callers that wait on their own (several ports on one event loop):
// start sends (false, with nothing done, on a closed port); after waiting up to kEchoWait or kReplyWait,
// or until kAnswerBytes are queued, finish reads and judges as above.
inline constexpr std::uint32_t kAnswerBytes = static_cast<std::uint32_t>(protocol::kBlockSize);
bool startWriteFrame(const PortSlot& slot, const std::uint8_t* tx, std::uint8_t* rx,
                     ExchangeObserver* observer = nullptr);
EchoResult finishWriteFrame(const PortSlot& slot, const std::uint8_t* tx, std::uint8_t* rx,
                            ExchangeObserver* observer = nullptr);
bool startReadRequest(const PortSlot& slot, std::uint8_t* tx, std::uint8_t* rx,
                      ExchangeObserver* observer = nullptr);
Reception finishReadRequest(const PortSlot& slot, std::uint8_t* rx, ExchangeObserver* observer = nullptr);

// One presence tick: sends the first kProbeLength bytes of probePattern, reads what is queued (up to
// kReceiveBound bytes) and feeds the monitor. Gives nothing, and leaves the monitor alone, on a closed
// port or when more than kReceiveBound bytes were waiting (those are purged). With a tally, the probe and
// the answers read are counted there (core/LineSettle.h), so that a settle can wait for the rest.
std::optional<protocol::TickActions> presenceTick(const PortSlot& slot, const std::uint8_t* probePattern,
                                                  protocol::PresenceMonitor& monitor, bool autoWrite,
                                                  ProbeTally* tally = nullptr);

} // namespace quorvix::core
