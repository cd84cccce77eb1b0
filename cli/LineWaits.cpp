#include "cli/LineWaits.h"

#include "cli/SignalWatch.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

namespace quorvix::cli {

bool LineWaits::wait(std::chrono::milliseconds limit, const core::PortSlot& slot, std::uint32_t enough) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    const bool watchPort = enough > 0;
    for (;;) {
        if (signalWatch_ && signalWatch_->caught() != 0) {
            stoppedBy_ = signalWatch_->caught();
            return false;
        }
        // queuedBytes() also takes what the kernel holds, so the port's descriptor only turns readable
        // again for bytes that come after this look.
        if (watchPort && slot && slot->queuedBytes() >= enough)
            return true;
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return true;

        pollfd fds[2];
        nfds_t count = 0;
        if (signalWatch_ && signalWatch_->handle() >= 0)
            fds[count++] = {signalWatch_->handle(), POLLIN, 0};
        const int portHandle = watchPort && slot ? slot->readableHandle() : -1;
        const nfds_t portIndex = count;
        if (portHandle >= 0)
            fds[count++] = {portHandle, POLLIN, 0};
        const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        timespec timeout{static_cast<time_t>(remaining.count() / 1'000'000'000),
                         static_cast<long>(remaining.count() % 1'000'000'000)};
        // A device without a descriptor is looked at again every millisecond.
        if (watchPort && portHandle < 0 && remaining > std::chrono::milliseconds(1))
            timeout = {0, 1'000'000};
        const int ready = ::ppoll(fds, count, &timeout, nullptr);
        if (ready < 0 && errno != EINTR)
            return true;
        // A hung-up line stays readable for ever and nothing more will come: the wait ends, and the
        // caller finds the device gone.
        if (portHandle >= 0 && (fds[portIndex].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            return true;
    }
}

} // namespace quorvix::cli
