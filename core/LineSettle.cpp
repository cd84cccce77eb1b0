/*
 * Reads a serial line until it has gone quiet, so that late probe answers are used up before a
 * purge. settleLineAndPurge repeats three steps, with one time stamp for the first two: take
 * empties the port into the settle, next derives the end or a wait from the last byte's time and
 * the answers still due, and the caller's wait sleeps.
 */
#include "core/LineSettle.h"

#include <algorithm>
#include <array>

namespace quorvix::core {

void ProbeTally::count(const std::uint8_t* bytes, std::uint32_t count) {
    answered += static_cast<std::uint32_t>(std::count(bytes, bytes + count, protocol::kProbeAnswer));
}

LineSettle::LineSettle(std::uint32_t answersDue, Clock::time_point start, std::chrono::milliseconds limit)
    : answersDue_(answersDue), start_(start), limit_(limit), lastByte_(start) {}

void LineSettle::read(const std::uint8_t* bytes, std::uint32_t count, Clock::time_point now) {
    if (count == 0)
        return;
    ProbeTally answers;
    answers.count(bytes, count);
    // The min keeps the unsigned count from wrapping: 3 answers with 2 due leave 0.
    answersDue_ -= std::min(answersDue_, answers.answered);
    lastByte_ = now;
}

void LineSettle::flooded(Clock::time_point now) {
    lastByte_ = now;
}

void LineSettle::take(const PortSlot& slot, Clock::time_point now) {
    if (!slot || slot->isGone()) {
        gone_ = true;
        return;
    }
    const std::uint32_t count = slot->queuedBytes();
    // The array below holds kReceiveBound bytes, so a longer queue has to be dropped before the
    // read.
    if (count > protocol::kReceiveBound) {
        slot->purge(serial::PurgeScope::Receive);
        flooded(now);
        return;
    }
    std::array<std::uint8_t, protocol::kReceiveBound> bytes{};
    slot->readQueued(bytes.data(), count);
    read(bytes.data(), count, now);
}

LineSettle::Step LineSettle::next(Clock::time_point now) const {
    const Clock::time_point end = start_ + limit_;
    // With the last byte at 12 ms, the quiet ends at 42 ms while an answer is due, at 17 ms
    // otherwise.
    const Clock::time_point quietEnd = lastByte_ + (answersDue_ > 0 ? kAnswerGapTime : kQuietLineTime);
    const Clock::time_point until = std::min(end, quietEnd);
    if (gone_ || now >= until)
        return {true, {}};
    // Rounding up turns 0.4 ms left into a wait of 1 ms, neither zero nor short of until.
    return {false, std::max(std::chrono::milliseconds{1},
                            std::chrono::ceil<std::chrono::milliseconds>(until - now))};
}

bool settleLineAndPurge(const PortSlot& slot, Waits& waits, std::uint32_t answersDue,
                        std::chrono::milliseconds limit) {
    LineSettle settle(answersDue, waits.now(), limit);
    for (;;) {
        const LineSettle::Clock::time_point now = waits.now();
        settle.take(slot, now);
        const LineSettle::Step step = settle.next(now);
        if (step.done)
            break;
        // Everything queued has just been read: the wait ends with the next byte.
        if (!waits.wait(step.wait, slot, (slot ? slot->queuedBytes() : 0) + 1))
            return false;
    }
    if (slot)
        slot->purge(serial::PurgeScope::All);
    return true;
}

} // namespace quorvix::core
