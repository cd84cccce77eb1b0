#include "protocol/PresenceMonitor.h"

#include "protocol/ParameterBlock.h"

namespace quorvix::protocol {

namespace {

constexpr std::uint8_t kHitThreshold = 6;
// A module is lost when the miss count noted before the increment is above this.
constexpr std::uint8_t kMissThreshold = 5;
constexpr std::uint8_t kRtsTicksCeiling = 250;
constexpr std::uint8_t kRtsLowerTick = 10;
// RTS is raised again once the count is above this.
constexpr std::uint8_t kRtsRaiseAfter = 30;

} // namespace

TickActions PresenceMonitor::tick(bool answered, bool autoWrite) {
    TickActions actions;
    if (answered) {
        if (DeviceFound != kFoundMarker)
            actions.showFoundTexts = true;
        DeviceFound = kFoundMarker;
        MissCount = 0;
        if (HitCount < kHitThreshold)
            ++HitCount;
        else if (autoWrite && WrittenSinceFound == 0)
            actions.armAutoWrite = true;
    } else {
        // An 8-bit count: after 255 misses in a row it wraps, and the six ticks after the wrap skip the
        // loss actions again; the module was lost long before.
        const std::uint8_t noted = MissCount++;
        if (noted > kMissThreshold) {
            if (DeviceFound != 0)
                actions.clearFoundTexts = true;
            DeviceFound = 0;
            WrittenSinceFound = 0;
            HitCount = 0;
        }
    }

    if (RtsTicks < kRtsTicksCeiling)
        ++RtsTicks;
    if (DeviceFound != 0)
        return actions;
    if (RtsTicks > kRtsRaiseAfter) {
        actions.rts = RtsAction::Raise;
        RtsTicks = 0;
    } else if (RtsTicks == kRtsLowerTick) {
        actions.rts = RtsAction::Lower;
    }
    return actions;
}

bool isProbeAnswer(std::uint8_t byte0, std::uint8_t byte1) {
    return byte0 == kProbeAnswer || byte1 == kProbeAnswer;
}

void fillProbePattern(std::uint8_t* pattern) {
    for (std::size_t i = 0; i < kProbePatternSize; ++i)
        pattern[i] = i % 2 == 0 ? 0xAA : 0xFF;
}

} // namespace quorvix::protocol
