/*
 * Carries a conversation with one module over one port: open, probe until something answers, then
 * write a frame and check its echo, or read the parameters back. open() comes first, since the
 * other steps use the slot it fills. Probing leaves a tally in probes_, from which the next write
 * or read learns how many answer bytes to let arrive before it purges the line. tx_ holds what was
 * sent and rx_ what came back, which a late echo is appended to. A signal caught in a wait ends
 * the step as interrupted.
 */
#include "cli/ModuleLink.h"

#include "core/ExchangeDiagnosis.h"

#include "cli/SignalWatch.h"
#include "protocol/PresenceMonitor.h"
#include "serial/PortDevice.h"
#include "serial/PortDiagnosis.h"

#include <algorithm>
#include <utility>

namespace quorvix::cli {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// The backend is kept by reference and the signal watch by pointer, so both must outlive the link.
// The watch may be null; waits then end only by time, bytes or a lost line.
ModuleLink::ModuleLink(serial::PortBackend& backend, SignalWatch* signalWatch, QString portName)
    : backend_(backend), portName_(std::move(portName)), waits_(signalWatch) {}

Outcome ModuleLink::open() {
    slot_ = backend_.open(portName_);
    if (slot_) {
        if (!slot_->applyLineSettings()) {
            // Dropping the slot makes later steps report the port as lost instead of using it with
            // wrong settings.
            slot_.reset();
            return Outcome::failure(ExitCode::Port,
                                    QStringLiteral("%1 refuses the line settings 115200 baud, 8 data bits, "
                                                   "no parity, one stop bit")
                                        .arg(portName_));
        }
        slot_->setRts();
        return Outcome::success();
    }
    // The diagnosis is made after the failed open, so the cause may already have gone; a finding
    // of no problem therefore gets a general message.
    const serial::PortDiagnosis diagnosis = serial::diagnosePort(portName_);
    // The diagnosis names the port itself: "/dev/ttyUSB0 is in use by minicom (pid 4711): ..."
    const QString why = diagnosis.explanation().trimmed();
    const QString message =
        why.isEmpty() || diagnosis.problem == serial::PortProblem::None
            ? QStringLiteral("cannot open %1 (it may have been taken in the meantime)").arg(portName_)
            : why;
    return Outcome::failure(diagnosis.problem == serial::PortProblem::PermissionDenied ? ExitCode::Permission
                                                                                       : ExitCode::Port,
                            message);
}

// The signal is looked at first, so an interrupted command is reported as such even when the
// device went too. LineWaits does not clear its signal: once stopped, later steps end here as
// well.
std::optional<Outcome> ModuleLink::lostOrStopped() {
    if (waits_.stoppedBy() != 0)
        return Outcome::interrupted(waits_.stoppedBy());
    if (!slot_ || slot_->isGone())
        return Outcome::failure(
            ExitCode::Port, QStringLiteral("lost %1: the device went away (unplugged, or the other end of "
                                           "the line closed)")
                                .arg(portName_));
    return std::nullopt;
}

Outcome ModuleLink::awaitModule(std::chrono::milliseconds limit) {
    std::array<std::uint8_t, protocol::kProbePatternSize> pattern{};
    protocol::fillProbePattern(pattern.data());
    protocol::PresenceMonitor monitor;
    int floods = 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + limit;
    for (;;) {
        if (const auto stop = lostOrStopped())
            return *stop;
        // No actions means that too much input was waiting and was thrown away. Such a tick leaves
        // RTS alone and is counted for the final message.
        const std::optional<protocol::TickActions> actions =
            core::presenceTick(slot_, pattern.data(), monitor, false, &probes_);
        ++ticks_;
        if (!actions) {
            ++floods;
        } else if (actions->rts == protocol::RtsAction::Raise) {
            slot_->setRts();
        } else if (actions->rts == protocol::RtsAction::Lower) {
            slot_->clearRts();
        }
        if (monitor.found()) {
            probeTime_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
            return Outcome::success();
        }
        // Tested after the tick, so even a limit of 0 sends one round of probing.
        if (Clock::now() >= deadline)
            break;
        // With 0 bytes asked for, the wait ignores incoming data and sleeps the whole interval,
        // which keeps the ticks evenly spaced.
        if (!waits_.wait(core::kPresenceTickInterval, slot_, 0))
            return Outcome::interrupted(waits_.stoppedBy());
    }
    // The device may have gone during the last tick; that is a port failure and not a missing
    // module.
    if (const auto stop = lostOrStopped())
        return *stop;
    QString message = QStringLiteral("no module answered on %1 within %2 ms (%3)")
                          .arg(portName_)
                          .arg(limit.count())
                          .arg(probesText(ticks_));
    if (floods > 0)
        message += QStringLiteral("; %1 more than %2 bytes were waiting and were thrown away: something "
                                  "floods the line")
                       .arg(floods == 1 ? QStringLiteral("once") : QStringLiteral("%1 times").arg(floods))
                       .arg(protocol::kReceiveBound);
    else
        message += QStringLiteral(": check that the module is attached and powered");
    return Outcome::failure(ExitCode::NoModule, message);
}

// Taking the tally also resets it. A write straight after probing waits for the outstanding
// answers, while a read following that write finds nothing due from probes.
std::optional<Outcome> ModuleLink::settle() {
    // Right after probing, the answers to the probes still on their way are due; after a whole answer,
    // nothing is.
    const std::uint32_t due = std::exchange(probes_, {}).due();
    if (!core::settleLineAndPurge(slot_, waits_, due))
        return Outcome::interrupted(waits_.stoppedBy());
    return lostOrStopped();
}

std::array<std::uint8_t, protocol::kWriteFrameSize>
ModuleLink::writeFrame(const core::ModuleParameters& parameters) {
    std::array<std::uint8_t, protocol::kWriteFrameSize> frame{};
    core::buildWriteFrame(frame.data(), parameters);
    return frame;
}

// A good echo is accepted before the port is checked, so a device unplugged just after confirming
// still counts as written.
Outcome ModuleLink::write(const core::ModuleParameters& parameters) {
    if (const auto stop = settle())
        return *stop;
    // Clears what an earlier exchange left in the buffer beyond the new frame.
    tx_.fill(0);
    core::buildWriteFrame(tx_.data(), parameters);
    const core::EchoResult echo = core::exchangeWriteFrame(slot_, tx_.data(), rx_.data(), waits_);
    if (echo.reception.stopped)
        return Outcome::interrupted(waits_.stoppedBy());
    if (echo.good)
        return Outcome::success();
    if (const auto stop = lostOrStopped())
        return *stop;
    const auto failed = [](const QString& why) {
        return Outcome::failure(ExitCode::WriteFailed, QStringLiteral("write failed: %1").arg(why));
    };
    const std::uint32_t count = echo.reception.count;
    // Only a short echo can still be completed. The bound also keeps the subtraction from
    // kBlockSize in lateEcho() from wrapping around.
    if (!echo.reception.flooded && count < protocol::kBlockSize) {
        if (const auto late = lateEcho(count))
            return *late;
    }
    // The dereference relies on echoProblem() having an answer for every echo that is not good.
    return failed(*core::echoProblem(echo, tx_.data(), rx_.data()));
}

std::optional<Outcome> ModuleLink::lateEcho(std::uint32_t count) {
    // Nothing is sent any more; look as long again only to tell a late module from a silent or short one.
    const Clock::time_point late = Clock::now();
    // Ends as soon as the missing part of the block is queued, or after a second kEchoWait.
    if (!waits_.wait(core::kEchoWait, slot_, static_cast<std::uint32_t>(protocol::kBlockSize) - count))
        return Outcome::interrupted(waits_.stoppedBy());
    // Capped at the rest of the block, so that the bytes appended to rx_ end at kBlockSize at the
    // latest.
    const std::uint32_t more =
        slot_ ? std::min<std::uint32_t>(slot_->queuedBytes(), protocol::kBlockSize - count) : 0;
    // Nothing more came: write() then reports the echo as it first stood.
    if (more == 0)
        return std::nullopt;
    slot_->readQueued(rx_.data() + count, more);
    // The first wait is taken to have lasted its full kEchoWait, hence "about": bytes found 12 ms
    // into this second look give kEchoWait + 12.
    const auto after =
        core::kEchoWait + std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - late);
    const bool whole = count + more == protocol::kBlockSize;
    const QString what =
        whole && protocol::echoIsGood(tx_.data(), rx_.data())
            ? QStringLiteral("an echo that matches the frame came whole about %1 ms after it")
                  .arg(after.count())
        : count == 0 ? QStringLiteral("an echo began about %1 ms after the frame").arg(after.count())
                     : QStringLiteral("%1 of %2 bytes came within it, the rest about %3 ms after the frame")
                           .arg(count)
                           .arg(protocol::kBlockSize)
                           .arg(after.count());
    // Even a matching echo is a failure here, because it missed its time; the message sends the
    // user to verify instead.
    return Outcome::failure(
        ExitCode::WriteFailed,
        QStringLiteral("the write was not confirmed in time: a module is given %1 ms to echo the frame, and "
                       "%2. The module may well hold the new values: run quorvix-cli verify -p %3 with the "
                       "same profile or flags to see what it holds")
            .arg(core::kEchoWait.count())
            .arg(what, portName_));
}

Outcome ModuleLink::read(core::ModuleParameters* held) {
    // A reply that is missing or fails its checks is asked for once more, after the line settles and is
    // purged: an answer to a probe that came late (a busy PC held the module's side up) can run into the
    // first reply, and the second reads well.
    QString problem;
    // Only a bad reply leads to the second attempt. A signal or a lost device returns at once, and
    // *held is written only on success.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (const auto stop = settle())
            return *stop;
        const core::Reception reply =
            core::exchangeReadRequest(slot_, tx_.data(), rx_.data(), waits_, nullptr, core::kReplyLimit);
        if (reply.stopped)
            return Outcome::interrupted(waits_.stoppedBy());
        if (const auto stop = lostOrStopped())
            return *stop;
        const core::ReplyReading reading = core::readReply(reply, rx_.data());
        if (reading.parameters) {
            *held = *reading.parameters;
            return Outcome::success();
        }
        // The second attempt overwrites this, so the message gives the latest problem.
        problem = reading.problem;
    }
    return Outcome::failure(ExitCode::ReadFailed,
                            QStringLiteral("read failed: %1 (also when asked again)").arg(problem));
}

QString probesText(int count) {
    return count == 1 ? QStringLiteral("1 probe") : QStringLiteral("%1 probes").arg(count);
}

QString differencesText(const std::vector<core::FieldDifference>& differences) {
    QString text;
    // Names shorter than nine characters are padded to align the columns; longer ones are not cut.
    // No differences give an empty text.
    for (const core::FieldDifference& d : differences)
        text += QStringLiteral("%1  wanted %2  held %3\n").arg(d.field.leftJustified(9), d.wanted, d.held);
    return text;
}

} // namespace quorvix::cli
