#pragma once

#include <cstdint>

namespace quorvix::protocol {

inline constexpr char kFoundText[] = "Found device!";
inline constexpr char kModelText[] = "Model: QZ480/490 series";

enum class RtsAction : std::uint8_t { None, Raise, Lower };

// What one presence tick asks of the window, in the order it is to be done: the status texts first,
// then the auto-write (the window arms its Timer3), then the RTS line.
struct TickActions {
    bool showFoundTexts = false;  // panel 2 "Found device!", panel 3 "Model: QZ480/490 series"
    bool clearFoundTexts = false; // panels 2 and 3 emptied
    bool armAutoWrite = false;    // the module is found and unwritten: the auto-write may go (arming a
                                  // timer that runs already changes nothing)
    RtsAction rts = RtsAction::None;
};

// The presence state of the window, with the members' own names. The window keeps one of these for the
// whole run, writes WrittenSinceFound (1 after a good write) and RtsTicks (0 after a good open) itself,
// and calls tick() for every presence tick that reached the read: not for a closed port, and not for a
// tick that found more than kReceiveBound bytes waiting and purged them, which changes nothing here.
struct PresenceMonitor {
    std::int32_t DeviceFound = 0; // 0 or kFoundMarker
    std::uint8_t RtsTicks = 0;    // ticks since RTS was raised, up to 250
    std::uint8_t WrittenSinceFound = 0;
    std::uint8_t MissCount = 0; // unanswered ticks in a row
    std::uint8_t HitCount = 0;  // answered ticks since the last loss, up to 6

    bool found() const { return DeviceFound != 0; }

    // One tick: answered when the probe was answered on it (isProbeAnswer), autoWrite when the AutoWrite
    // box is ticked. A module is lost on the seventh unanswered tick in a row; the auto-write is armed
    // from the seventh answered tick on; while nothing is found RTS is high for 10 ticks and low for 21.
    TickActions tick(bool answered, bool autoWrite);
};

// Whether the first two bytes read on a tick answer the probe. Bytes not received read as 0.
bool isProbeAnswer(std::uint8_t byte0, std::uint8_t byte1);

// Fills the kProbePatternSize bytes of pattern with 0xAA at even and 0xFF at odd offsets; a tick sends
// the first kProbeLength of them.
void fillProbePattern(std::uint8_t* pattern);

} // namespace quorvix::protocol
