#pragma once

#include "core/Exchange.h"

namespace quorvix::cli {

class SignalWatch;

// The command line's waits: they sleep in poll() on the port and on the signals, end as soon as the
// awaited bytes are queued (the protocol's waits are only the limits), and end the exchange at once
// when SIGINT or SIGTERM came. No event loop runs: the command line has nothing else to do meanwhile.
class LineWaits final : public core::Waits {
public:
    explicit LineWaits(SignalWatch* signalWatch) : signalWatch_(signalWatch) {}

    bool wait(std::chrono::milliseconds limit, const core::PortSlot& slot, std::uint32_t enough) override;

    // The signal that stopped a wait, or 0.
    int stoppedBy() const { return stoppedBy_; }

private:
    SignalWatch* signalWatch_;
    int stoppedBy_ = 0;
};

} // namespace quorvix::cli
