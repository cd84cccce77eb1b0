#pragma once

#include "cli/LineWaits.h"
#include "cli/Verb.h"
#include "core/Exchange.h"
#include "core/LineSettle.h"
#include "core/ModuleParameters.h"

#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvix::serial {
class PortBackend;
}

// One port and the module behind it, for the verbs that talk to a module: open, find the module with
// the presence probe, write with the echo check, read. Every step says what it came to as an Outcome
// whose status is the exit status to give when it failed.
namespace quorvix::cli {

class SignalWatch;

class ModuleLink {
public:
    ModuleLink(serial::PortBackend& backend, SignalWatch* signalWatch, QString portName);

    const QString& portName() const { return portName_; }

    // Opens the port at 115200 8N1 and raises RTS. A port that cannot be opened is looked into:
    // missing or busy gives 4 (port), permission denied 5, each with what to do about it.
    Outcome open();

    // Runs presence ticks every kPresenceTickInterval until a module answers, or limit has passed
    // (6, no module). RTS is pulsed the way the window does while nothing answers. The next write or read
    // first waits for the answers to the probes still on their way.
    Outcome awaitModule(std::chrono::milliseconds limit);
    // Presence ticks (probes) run so far, and how long the probing took.
    int ticks() const { return ticks_; }
    std::chrono::microseconds probeTime() const { return probeTime_; }

    // Writes the parameters (7 when the echo is missing, short, late or different) after the line has
    // settled. The parameters must be valid. An echo that comes whole but too late is told apart: the write
    // was not confirmed in time, and the module may well hold the values.
    Outcome write(const core::ModuleParameters& parameters);

    // Reads the module's parameters into *held (9 when the reply is missing or malformed).
    Outcome read(core::ModuleParameters* held);

    // The write frame of the parameters, 33 bytes.
    static std::array<std::uint8_t, protocol::kWriteFrameSize>
    writeFrame(const core::ModuleParameters& parameters);

private:
    // 4 when the device went away, the stop of a signal, or nothing.
    std::optional<Outcome> lostOrStopped();
    // The settle before a purge (core::settleLineAndPurge): nothing, or why it ended the command.
    std::optional<Outcome> settle();
    // After an echo that was missing or short when its wait ended: looks as long again for the rest, to
    // tell a late module from a silent or short one. rx_ then holds what came in all.
    std::optional<Outcome> lateEcho(std::uint32_t count);

    serial::PortBackend& backend_;
    QString portName_;
    LineWaits waits_;
    core::PortSlot slot_;
    std::array<std::uint8_t, core::kTxBufferSize> tx_{};
    std::array<std::uint8_t, core::kRxBufferSize> rx_{};
    int ticks_ = 0;
    core::ProbeTally probes_; // probes sent and answers read since the last settle
    std::chrono::microseconds probeTime_{0};
};

// "1 probe", "2 probes".
QString probesText(int count);

// Prints the fields that differ, one a line: field, wanted, held.
QString differencesText(const std::vector<core::FieldDifference>& differences);

} // namespace quorvix::cli
