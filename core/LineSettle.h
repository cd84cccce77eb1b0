#pragma once

#include "core/Exchange.h"

#include <chrono>
#include <cstdint>

// The settle before a purge for callers whose waits end early: the command line and the production
// batches. The window sits out fixed waits before its purges (kWritePurgeWait, kReadPurgeWait), so that an
// answer still on its way is not taken for the next exchange's answer; these callers watch the line
// instead, so that a slow module costs its own time and a quick one little more than its answer.
namespace quorvix::core {

// Presence probes sent on a line and probe answers read from it. A module answers every probe it hears
// with one kProbeAnswer byte, late when it is slow to answer or when a USB serial adapter holds the bytes
// back (its latency timer, up to 16 ms), so once probing stops the answers still due are the probes sent
// less the answers read. Probes that went out while no module listened are never answered: the count
// then stays above what is really due, which costs time but never lets an answer through.
struct ProbeTally {
    std::uint32_t sent = 0;
    std::uint32_t answered = 0;

    std::uint32_t due() const { return sent > answered ? sent - answered : 0; }
    // Counts the probe answers among count bytes read from the line.
    void count(const std::uint8_t* bytes, std::uint32_t count);
};

// A probe answer follows the one before it within a tick's spacing plus the 16 ms for which a USB serial
// adapter may hold received bytes back. A line quiet for this long while answers are still due has no more
// to give: those probes went out before the module listened.
inline constexpr std::chrono::milliseconds kAnswerGapTime{30};
// With nothing due, a short quiet only lets trailing bytes show: after the last probe answer, and after
// an exchange whose answer came whole.
inline constexpr std::chrono::milliseconds kQuietLineTime{5};
inline constexpr std::chrono::milliseconds kProbeQuietTime = kQuietLineTime;
// The settle lasts at most as long as a module is given to echo a frame: a module slower than that could
// not have its echo counted either, and a line that keeps talking is purged then.
inline constexpr std::chrono::milliseconds kSettleLimit = kEchoWait;

// The settle's decisions, with no clock, no port and no timer: the caller tells it what it read and
// when, and asks what to do next. It ends
//  - once every answer due has come and the line has then been quiet for kQuietLineTime,
//  - with answers still due, once the line has been quiet for kAnswerGapTime,
//  - at limit after it began, however busy the line,
//  - once the device has gone.
// The command line's blocking wait (settleLineAndPurge) and the batch engine's timers both run it.
class LineSettle {
public:
    using Clock = std::chrono::steady_clock;

    LineSettle(std::uint32_t answersDue, Clock::time_point start,
               std::chrono::milliseconds limit = kSettleLimit);

    // count bytes were read from the line at now.
    void read(const std::uint8_t* bytes, std::uint32_t count, Clock::time_point now);
    // More bytes came at now than a read takes in one go; they were purged unread. They count as a busy
    // line, not as answers.
    void flooded(Clock::time_point now);
    // Reads what the port in slot holds into the settle (purging a flood); notes a closed or gone port.
    void take(const PortSlot& slot, Clock::time_point now);

    struct Step {
        bool done = false;
        // When not done: look again after this long, or as soon as a byte comes.
        std::chrono::milliseconds wait{0};
    };
    Step next(Clock::time_point now) const;

    std::uint32_t answersDue() const { return answersDue_; }

private:
    std::uint32_t answersDue_;
    Clock::time_point start_;
    std::chrono::milliseconds limit_;
    Clock::time_point lastByte_;
    bool gone_ = false;
};

// The settle with the caller's waits, ending as above, then a purge of both directions. The settle starts
// at waits.now(). False when the wait said stop: nothing is purged then.
bool settleLineAndPurge(const PortSlot& slot, Waits& waits, std::uint32_t answersDue,
                        std::chrono::milliseconds limit = kSettleLimit);

} // namespace quorvix::core
