#include "production/BatchEngine.h"

#include "production/NameText.h"
#include "production/RecordKinds.h"

#include "core/ExchangeDiagnosis.h"

#include "core/LineSettle.h"

#include "protocol/ParameterBlock.h"
#include "protocol/WriteInputs.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QPointer>

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorvix::production {

namespace {

using serial::PurgeScope;

// "freq_khz 434.100 MHz instead of 433.920 MHz, …"
QString differenceText(const std::vector<core::FieldDifference>& diffs) {
    QStringList parts;
    for (const core::FieldDifference& d : diffs)
        parts << QStringLiteral("%1 %2 instead of %3").arg(d.field, d.held, d.wanted);
    return parts.join(QStringLiteral(", "));
}

} // namespace

QString stateName(PortState state) {
    switch (state) {
    case PortState::Waiting:
        return QStringLiteral("waiting");
    case PortState::Checking:
        return QStringLiteral("checking");
    case PortState::Writing:
        return QStringLiteral("writing");
    case PortState::Reading:
        return QStringLiteral("reading");
    case PortState::Done:
        return QStringLiteral("remove module");
    case PortState::NoId:
        return QStringLiteral("no NODE ID left");
    case PortState::PoolWait:
        return QStringLiteral("pool unreachable");
    case PortState::Lost:
        return QStringLiteral("port lost");
    case PortState::Stopped:
        return QStringLiteral("stopped");
    }
    return {};
}

// One port's cycle.
struct BatchEngine::Run {
    int index = 0;
    core::PortSlot slot;
    protocol::PresenceMonitor monitor;
    PortState state = PortState::Waiting;
    bool ticking = false;   // probing: between units
    bool reserving = false; // a NODE ID was asked for and has not come yet
    bool lookingUp = false; // the ledger was asked about the module's NODE ID and has not answered yet
    QTimer step;            // single shot: a settle wait, or the poll of an answer
    QElapsedTimer waited;
    std::chrono::milliseconds limit{0};
    std::chrono::milliseconds minimum{0};
    std::uint32_t enough = 0;
    void (BatchEngine::*then)(Run&) = nullptr;
    core::ProbeTally probes;                // since the last purge
    std::optional<core::LineSettle> settle; // before the first request to a module the probes found
    QElapsedTimer resumed;                  // probing again after a unit, until the module answers
    QElapsedTimer sinceProbe;               // since the last presence tick's probe went out
    bool probeLate = false;                 // the last probe went out on a late tick
    // The NODE ID the module of the port's last unit was left holding, when the log records it (the unit
    // passed, found it already programmed, or failed after the module took it): a module found holding it is
    // that module (see moduleRecognised).
    std::optional<std::uint64_t> settledId;
    // What the module held when it was read while its presence was being confirmed: that read goes out
    // on the first answered tick, and its whole reply answers for the ticks it kept the probes off the
    // line. Once the write is armed it is the read the ledger judges, if every tick since was answered; a
    // silent tick (bouncing contacts, a module pulled) drops it, and the module is read again when armed.
    std::optional<core::ModuleParameters> foundRead;
    // That read got no good reply, and every tick since was answered: it was the first request of the
    // read before the write, and the read once armed is the one asked again.
    bool foundReadFailed = false;
    bool foundReadTried = false;  // the module found was read while confirmed (good reply or not)
    bool readingEarly = false;    // that read's exchange is under way
    int ticksCovered = 0;         // presence ticks that went by during it
    bool replyCoversTick = false; // the next tick's probe goes out after the reply: the reply answers for it
    bool checkAskedAgain = false; // the read before the write was asked a second time
    bool readBackAskedAgain = false;                        // the read-back was asked a second time
    bool frameSent = false;                                 // the unit's frame went out
    std::chrono::milliseconds answerTime = core::kEchoWait; // the module's time to answer the read
    // The unit in progress. Its NODE ID: reserved here for the frame, or (adopted) the one the module was
    // found holding, with its unit-start when it has one.
    std::optional<Reservation> reservation;
    bool adopted = false;
    // What the module held when it was read before the write, while the ledger is asked about its NODE ID
    // (and while it waits in PoolWait for the pool's server to answer for it).
    std::optional<core::ModuleParameters> checked;
    QElapsedTimer unitTime;
    bool echoGood = false;
    // Bytes came back for the frame: the module that took it was on the line after it. Only then does a
    // read-back with another NODE ID, soon after, prove that this module does not hold the frame's ID;
    // without an answer, or after a pause (the PC stalled), the module read may be another one.
    bool frameAnswered = false;
    QElapsedTimer sinceFrame;
    QString detail;
    std::array<std::uint8_t, core::kTxBufferSize> tx{};
    std::array<std::uint8_t, core::kRxBufferSize> rx{};
    bool inUnit() const {
        return reserving || lookingUp || state == PortState::Checking || state == PortState::Writing ||
               state == PortState::Reading;
    }
};

BatchEngine::BatchEngine(Ledger& ledger, serial::PortBackend& backend, Options options, QObject* parent)
    : QObject(parent), ledger_(ledger), backend_(backend), options_(std::move(options)) {
    protocol::fillProbePattern(probe_.data());
    ticks_.setInterval(core::kPresenceTickInterval);
    ticks_.setTimerType(Qt::PreciseTimer);
    connect(&ticks_, &QTimer::timeout, this, &BatchEngine::tickAll);
    reopen_.setInterval(kLostPortRetry);
    connect(&reopen_, &QTimer::timeout, this, &BatchEngine::reopenLostPorts);
}

BatchEngine::~BatchEngine() = default;

bool BatchEngine::openPorts(const std::vector<BatchPort>& ports, QString* error) {
    runs_.clear();
    ports_ = ports;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        auto run = std::make_unique<Run>();
        run->index = static_cast<int>(i);
        run->slot = backend_.open(ports[i].name);
        if (!run->slot) {
            *error = QStringLiteral("cannot open the port %1 (missing, held by another program, or no "
                                    "permission; `quorvix-cli doctor -p %1` tells which)")
                         .arg(ports[i].name);
            runs_.clear();
            return false;
        }
        run->slot->applyLineSettings();
        run->ticking = true;
        run->step.setSingleShot(true);
        run->step.setTimerType(Qt::PreciseTimer);
        Run* raw = run.get();
        connect(&run->step, &QTimer::timeout, this, [this, raw] {
            if (!raw->slot || raw->slot->isGone()) {
                losePort(*raw);
                return;
            }
            // An answer wait polls until the answer is whole or its time is up.
            if (raw->limit.count() > 0) {
                const qint64 elapsed = raw->waited.elapsed();
                const bool whole =
                    elapsed >= raw->minimum.count() && raw->slot && raw->slot->queuedBytes() >= raw->enough;
                if (!whole && elapsed < raw->limit.count()) {
                    raw->step.start(kAnswerPoll);
                    return;
                }
                raw->limit = std::chrono::milliseconds{0};
            }
            (this->*(raw->then))(*raw);
        });
        runs_.push_back(std::move(run));
    }
    return true;
}

void BatchEngine::start() {
    // The first probe follows the open after the wait a module needs to see a settled line.
    QTimer::singleShot(core::kOpenWaitAfter, &ticks_, qOverload<>(&QTimer::start));
    if (runs_.empty())
        finish();
}

PortState BatchEngine::state(int port) const {
    return runs_.at(static_cast<std::size_t>(port))->state;
}

void BatchEngine::setState(Run& run, PortState state) {
    if (run.state == state)
        return;
    run.state = state;
    emit portStateChanged(run.index, state);
}

void BatchEngine::tickAll() {
    for (auto& run : runs_) {
        if (finished_)
            return;
        if (run->ticking)
            tick(*run);
        else if (run->readingEarly)
            ++run->ticksCovered;
    }
}

void BatchEngine::tick(Run& run) {
    if (!run.slot || run.slot->isGone()) {
        losePort(run);
        return;
    }
    const protocol::PresenceMonitor before = run.monitor;
    const std::uint32_t answered = run.probes.answered;
    // The answer read on this tick is to the probe of the tick before. When either tick came late, this
    // program was held up (a busy PC): that probe went out late, or its answer may have been read on the
    // late tick; a silent tick then tells nothing about the module.
    const bool late = !run.sinceProbe.isValid() || run.sinceProbe.elapsed() > kLateTick.count();
    const bool judged = !late && !run.probeLate;
    run.probeLate = late;
    run.sinceProbe.start();
    std::optional<protocol::TickActions> actions =
        core::presenceTick(run.slot, probe_.data(), run.monitor, true, &run.probes);
    if (!actions)
        return;
    bool answeredNow = run.probes.answered != answered;
    if (std::exchange(run.replyCoversTick, false) && !answeredNow) {
        // This tick's probe went out after the read's reply and cannot be answered yet: that reply, a
        // whole exchange just before, is the module's answer on this tick.
        run.monitor = before;
        actions = run.monitor.tick(true, true);
        answeredNow = true;
    }
    if (!answeredNow || !run.monitor.found()) {
        run.foundRead.reset();
        run.foundReadFailed = false;
    }
    if (!run.monitor.found())
        run.foundReadTried = false;
    if (!judged && !answeredNow && before.found()) {
        run.monitor = before;
        return;
    }
    // After a unit, a module slow to answer is silent for its answer time while its answers to the new
    // probes are on their way; counted as misses, those ticks would lose it, and find it again as a module
    // to write. Until it answers again, or for as long as it took to answer the read (and the longest gap
    // between two answers) has passed, a silent tick is not counted.
    if (run.resumed.isValid()) {
        const auto grace = std::min(core::kEchoWait, run.answerTime + core::kAnswerGapTime);
        if (!answeredNow && run.resumed.elapsed() < grace.count()) {
            run.monitor = before;
            return;
        }
        run.resumed.invalidate();
    }
    if (actions->rts == protocol::RtsAction::Raise)
        run.slot->setRts();
    else if (actions->rts == protocol::RtsAction::Lower)
        run.slot->clearRts();
    if (!run.monitor.found() && (run.state == PortState::Done || run.state == PortState::NoId ||
                                 run.state == PortState::PoolWait || run.state == PortState::Checking)) {
        run.checked.reset();
        setState(run, PortState::Waiting);
    }
    if (stopping_ && run.state == PortState::Checking) {
        // Read while its presence was being confirmed, not yet armed: the batch ends without its unit.
        run.foundRead.reset();
        setState(run, PortState::Waiting);
        checkEnd();
        return;
    }
    if (stopping_ || run.reserving || run.lookingUp)
        return;
    // A module that waits for the pool asks again on every tick: for its NODE ID's standing when only the
    // pool's server can tell it, else (it holds no recorded NODE ID) for a NODE ID. The ledger answers at
    // once while its server is still away.
    if (run.state == PortState::PoolWait && run.monitor.found()) {
        if (run.checked)
            lookUpChecked(run);
        else
            beginUnit(run);
    } else if (actions->armAutoWrite) {
        checkModule(run);
    } else if (answeredNow && run.state == PortState::Waiting && run.monitor.found() &&
               run.monitor.WrittenSinceFound == 0 && !run.foundReadTried) {
        readWhileConfirming(run);
    }
}

void BatchEngine::readWhileConfirming(Run& run) {
    run.ticking = false;
    run.foundReadTried = true;
    run.foundRead.reset();
    run.foundReadFailed = false;
    run.readingEarly = true;
    run.ticksCovered = 0;
    setState(run, PortState::Checking);
    // A written unit's time runs from the read of what the module holds.
    run.unitTime.start();
    // As before any read: the answers to the last probes settle first.
    run.settle.emplace(run.probes.due(), std::chrono::steady_clock::now());
    run.then = &BatchEngine::sendCheckRequest;
    run.limit = std::chrono::milliseconds{0};
    sendCheckRequest(run);
}

// The reply of the read while the module's presence was confirmed: kept when good, with the ticks it
// covered counted as answered; else dropped, and the module is read again once the write is armed.
void BatchEngine::earlyCheckArrived(Run& run, const std::optional<core::ModuleParameters>& held) {
    run.readingEarly = false;
    run.ticking = true;
    const int covered = std::exchange(run.ticksCovered, 0);
    if (!held) {
        run.foundReadFailed = true;
        return;
    }
    if (stopping_)
        return;
    run.foundRead = held;
    run.replyCoversTick = true;
    bool armed = false;
    for (int i = 0; i < covered; ++i)
        armed = run.monitor.tick(true, true).armAutoWrite || armed;
    if (armed)
        checkModule(run);
}

void BatchEngine::checkModule(Run& run) {
    run.ticking = false;
    run.replyCoversTick = false;
    run.checked.reset();
    run.checkAskedAgain = std::exchange(run.foundReadFailed, false);
    run.frameSent = false;
    run.echoGood = false;
    run.detail.clear();
    setState(run, PortState::Checking);
    if (run.foundRead) {
        // Read while its presence was confirmed, and every tick since answered: that read is what the
        // module holds. The answers to the probes since settle before the frame (reservationAnswered).
        const core::ModuleParameters held = *std::exchange(run.foundRead, std::nullopt);
        checkRead(run, held);
        return;
    }
    run.unitTime.start();
    // The answers to the last probes are still on their way: the read request goes out once the line has
    // settled (and is purged), so none can mix with the reply however slow the module is to answer.
    run.settle.emplace(run.probes.due(), std::chrono::steady_clock::now());
    run.then = &BatchEngine::sendCheckRequest;
    run.limit = std::chrono::milliseconds{0};
    sendCheckRequest(run);
}

void BatchEngine::clearLine(Run& run) {
    if (run.slot)
        run.slot->purge(PurgeScope::All);
    run.probes = {};
}

bool BatchEngine::lineSettled(Run& run) {
    if (!run.settle)
        return true;
    const auto now = std::chrono::steady_clock::now();
    run.settle->take(run.slot, now);
    if (!run.settle->next(now).done) {
        run.step.start(kAnswerPoll);
        return false;
    }
    run.settle.reset();
    return true;
}

void BatchEngine::sendCheckRequest(Run& run) {
    if (!lineSettled(run))
        return;
    clearLine(run);
    if (!core::startReadRequest(run.slot, run.tx.data(), run.rx.data())) {
        if (run.readingEarly) {
            earlyCheckArrived(run, std::nullopt);
            return;
        }
        run.detail = QStringLiteral("the port is closed");
        endUnit(run, UnitResult::Port, false, std::nullopt);
        return;
    }
    awaitAnswer(run, core::kReplyLimit, &BatchEngine::checkArrived);
}

void BatchEngine::checkArrived(Run& run) {
    const core::Reception reception = core::finishReadRequest(run.slot, run.rx.data());
    const core::ReplyReading reading = core::readReply(reception, run.rx.data());
    const std::optional<core::ModuleParameters>& held = reading.parameters;
    if (run.readingEarly) {
        earlyCheckArrived(run, held);
        return;
    }
    if (!held && !run.checkAskedAgain) {
        // After an exchange cut short (a probe's answer, a module plugged in mid-request, a PC that held
        // this program up) the first reply can come garbled. The line is settled and purged, and the module
        // asked once more.
        run.checkAskedAgain = true;
        run.then = &BatchEngine::sendCheckRequest;
        run.step.start(kBatchSettleWait);
        return;
    }
    if (!held) {
        // A module that answers the probe but not the read could hold any NODE ID, a recorded one too:
        // it is not written. The operator takes it out and looks at it.
        run.detail = reading.problem +
                     QStringLiteral(
                         " before the write, also when asked again, so what the module holds is unknown: it "
                         "was not written. Take it out and read it on a port of its own with `quorvix-cli "
                         "read -p PORT`; a module that reads well there goes back into production when it "
                         "is plugged in again (it is read first and written only if its NODE ID is not "
                         "recorded)");
        endUnit(run, UnitResult::ReadFailed, false, std::nullopt);
        return;
    }
    checkRead(run, *held);
}

void BatchEngine::checkRead(Run& run, const core::ModuleParameters& held) {
    if (run.settledId && held.nodeId == *run.settledId) {
        // The module of this port's last unit: it has its record, and gets no second unit.
        run.monitor.WrittenSinceFound = 1;
        run.ticking = true;
        run.resumed.start();
        setState(run, PortState::Done);
        emit moduleRecognised(run.index, held.nodeId);
        checkEnd();
        return;
    }
    run.checked = held;
    lookUpChecked(run);
}

void BatchEngine::lookUpChecked(Run& run) {
    // No probe goes out while the answer is on its way: the frame may follow it.
    run.ticking = false;
    run.lookingUp = true;
    const QPointer<BatchEngine> alive(this);
    const int index = run.index;
    ledger_.requestLookUp(run.checked->nodeId, [this, alive, index](const LookUpAnswer& answer) {
        if (alive && static_cast<std::size_t>(index) < runs_.size())
            lookUpAnswered(*runs_[static_cast<std::size_t>(index)], answer);
    });
}

void BatchEngine::lookUpAnswered(Run& run, const LookUpAnswer& answer) {
    run.lookingUp = false;
    // The batch ended meanwhile, or the module is no longer the one that was read.
    if (finished_ || !run.checked)
        return;
    switch (answer.kind) {
    case LookUpAnswer::Kind::Answered:
        break;
    case LookUpAnswer::Kind::LogFailed:
        run.checked.reset();
        run.ticking = true;
        setState(run, PortState::Waiting);
        emit logFailed(answer.error);
        fail(kExitLogFailed, answer.error);
        return;
    case LookUpAnswer::Kind::PoolUnreachable:
        run.checked.reset();
        run.ticking = true;
        setState(run, PortState::Waiting);
        emit poolUnreachable(answer.error);
        fail(
            kExitPoolUnreachable,
            QStringLiteral("%1; the module on %2 was not written").arg(answer.error, ports_[run.index].name));
        return;
    case LookUpAnswer::Kind::PoolWait:
        // Not written: only the pool's server can tell whether another station gave this NODE ID.
        run.ticking = true;
        if (run.state != PortState::PoolWait)
            emit poolUnreachable(answer.error);
        setState(run, PortState::PoolWait);
        checkEnd();
        return;
    }
    const std::optional<core::ModuleParameters> held = std::exchange(run.checked, std::nullopt);
    const IdStanding* standing = &answer.standing;
    const QString id = protocol::nodeIdText(held->nodeId);
    core::ModuleParameters wanted = options_.params;
    wanted.nodeId = held->nodeId;
    const std::vector<core::FieldDifference> diffs = core::differences(wanted, *held);
    switch (standing->kind) {
    case IdStanding::Kind::Unknown:
        if (stopping_) {
            // The batch ends: no new unit. Nothing was written.
            run.ticking = true;
            setState(run, PortState::Waiting);
            checkEnd();
            return;
        }
        beginUnit(run);
        return;
    case IdStanding::Kind::Recorded:
        run.reservation = Reservation{held->nodeId, 0, 1};
        run.adopted = true;
        if (standing->station.isEmpty())
            run.detail =
                QStringLiteral("already programmed as %1 (the log records it as %2); not written again")
                    .arg(id, standing->passed ? QStringLiteral("passed")
                                              : QStringLiteral("given out and not passed"));
        else if (standing->poolState == QLatin1String("leased"))
            run.detail = QStringLiteral("holds %1, which the pool gave to station \"%2\" and records as %3 "
                                        "(held by no module); not written: take it out and check it")
                             .arg(id, nameText(standing->station), standing->poolState);
        else
            run.detail = QStringLiteral("already programmed as %1 (the pool gave it to station \"%2\" and "
                                        "records it as %3); not written again")
                             .arg(id, nameText(standing->station), standing->poolState);
        if (!diffs.empty())
            run.detail += QStringLiteral("; unlike the profile it holds %1 (a new module that came with "
                                         "this NODE ID? keep the range clear of new modules' NODE ID)")
                              .arg(differenceText(diffs));
        endUnit(run, UnitResult::AlreadyProgrammed, false, held);
        return;
    case IdStanding::Kind::Open:
        // Its unit was started (the frame may have gone out) and got no result: what the module holds is
        // that unit's result.
        run.reservation = Reservation{held->nodeId, standing->startSeq, standing->attempt};
        run.adopted = true;
        if (diffs.empty()) {
            run.detail = QStringLiteral("holds %1 from the unit started at record %2, which had no result; "
                                        "recorded from the read, not written again")
                             .arg(id)
                             .arg(standing->startSeq);
            endUnit(run, UnitResult::Ok, false, held);
        } else {
            run.detail = QStringLiteral("holds %1 from the unit started at record %2, which had no result, "
                                        "and %3; not written again")
                             .arg(id)
                             .arg(standing->startSeq)
                             .arg(differenceText(diffs));
            endUnit(run, UnitResult::VerifyMismatch, false, held);
        }
        return;
    }
}

void BatchEngine::beginUnit(Run& run) {
    UnitStartFacts start;
    start.time = recordTime();
    start.batch = options_.batchId;
    start.port = ports_[run.index];
    run.adopted = false;
    run.checked.reset();
    // No probe goes out while the ID is on its way: the frame follows the answer.
    run.ticking = false;
    run.reserving = true;
    const QPointer<BatchEngine> alive(this);
    const int index = run.index;
    ledger_.requestReservation(start, [this, alive, index](const ReservationAnswer& answer) {
        if (alive && static_cast<std::size_t>(index) < runs_.size())
            reservationAnswered(*runs_[static_cast<std::size_t>(index)], answer);
    });
}

void BatchEngine::reservationAnswered(Run& run, const ReservationAnswer& answer) {
    run.reserving = false;
    if (finished_)
        return;
    switch (answer.kind) {
    case ReservationAnswer::Kind::Reserved:
        break;
    case ReservationAnswer::Kind::UsedUp:
        // The module was only read: back to probing.
        run.ticking = true;
        setState(run, PortState::NoId);
        checkEnd();
        return;
    case ReservationAnswer::Kind::LogFailed:
        run.ticking = true;
        setState(run, PortState::Waiting);
        emit logFailed(answer.error);
        fail(kExitLogFailed, QStringLiteral("%1; the module on %2 was not written: no frame goes out "
                                            "before its unit-start record is stored")
                                 .arg(answer.error, ports_[run.index].name));
        return;
    case ReservationAnswer::Kind::PoolUnreachable:
        run.ticking = true;
        setState(run, PortState::Waiting);
        emit poolUnreachable(answer.error);
        fail(kExitPoolUnreachable, answer.error);
        return;
    case ReservationAnswer::Kind::PoolWait:
        run.ticking = true;
        if (run.state != PortState::PoolWait)
            emit poolUnreachable(answer.error);
        setState(run, PortState::PoolWait);
        checkEnd();
        return;
    }
    run.reservation = answer.reservation;
    run.ticking = false;
    run.echoGood = false;
    run.frameAnswered = false;
    run.readBackAskedAgain = false;
    run.detail.clear();
    setState(run, PortState::Writing);
    emit unitStarted(run.index, run.reservation->nodeId);
    run.answerTime = core::kEchoWait;
    run.then = &BatchEngine::sendFrame;
    if (run.probes.sent > 0) {
        // Probes went out since the line was last purged (the module was read while its presence was
        // confirmed, or it waited for the pool): the frame goes once their answers have settled.
        run.settle.emplace(run.probes.due(), std::chrono::steady_clock::now());
        run.limit = std::chrono::milliseconds{0};
        sendFrame(run);
        return;
    }
    // The probes' answers were settled before the read in checkModule, and the read reply came whole:
    // the settle before the frame is the plain one, as after the echo.
    run.step.start(kBatchSettleWait);
}

void BatchEngine::awaitAnswer(Run& run, std::chrono::milliseconds limit, void (BatchEngine::*then)(Run&)) {
    awaitBytes(run, std::chrono::milliseconds{0}, core::kAnswerBytes, limit, then);
}

void BatchEngine::awaitBytes(Run& run, std::chrono::milliseconds minimum, std::uint32_t enough,
                             std::chrono::milliseconds limit, void (BatchEngine::*then)(Run&)) {
    run.then = then;
    run.minimum = minimum;
    run.enough = enough;
    run.limit = limit;
    run.waited.start();
    run.step.start(kAnswerPoll);
}

void BatchEngine::sendFrame(Run& run) {
    if (!lineSettled(run))
        return;
    clearLine(run);
    core::ModuleParameters wanted = options_.params;
    wanted.nodeId = run.reservation->nodeId;
    run.tx.fill(0);
    core::buildWriteFrame(run.tx.data(), wanted);
    if (!core::startWriteFrame(run.slot, run.tx.data(), run.rx.data())) {
        run.detail = QStringLiteral("the port is closed");
        endUnit(run, UnitResult::Port, false, std::nullopt);
        return;
    }
    run.sinceFrame.start();
    run.frameSent = true;
    awaitAnswer(run, core::kEchoWait, &BatchEngine::echoArrived);
}

void BatchEngine::echoArrived(Run& run) {
    const core::EchoResult echo = core::finishWriteFrame(run.slot, run.tx.data(), run.rx.data());
    run.echoGood = echo.good;
    run.frameAnswered = echo.reception.count > 0 && !echo.reception.flooded;
    if (const std::optional<QString> problem = core::echoProblem(echo, run.tx.data(), run.rx.data()))
        run.detail = *problem;
    // Even after a bad echo the module is read: a reply with another NODE ID proves it does not hold ours.
    setState(run, PortState::Reading);
    run.then = &BatchEngine::sendReadRequest;
    run.step.start(kBatchSettleWait);
}

void BatchEngine::sendReadRequest(Run& run) {
    if (run.slot)
        run.slot->purge(PurgeScope::All);
    if (!core::startReadRequest(run.slot, run.tx.data(), run.rx.data())) {
        endUnit(run, run.echoGood ? UnitResult::ReadFailed : UnitResult::WriteFailed, true, std::nullopt);
        return;
    }
    awaitAnswer(run, core::kReplyLimit, &BatchEngine::replyArrived);
}

void BatchEngine::replyArrived(Run& run) {
    const core::Reception reception = core::finishReadRequest(run.slot, run.rx.data());
    const core::ReplyReading reading = core::readReply(reception, run.rx.data());
    const std::optional<core::ModuleParameters>& held = reading.parameters;
    run.answerTime = core::kEchoWait;
    if (!reception.flooded && reception.count >= protocol::kBlockSize)
        run.answerTime = std::chrono::milliseconds(run.waited.elapsed());
    if (!held && !run.readBackAskedAgain) {
        // As before the write: a reply that is missing or garbled (a PC that held the module's adapter up)
        // is asked for once more, after the line settles and is purged, before the unit is called failed.
        run.readBackAskedAgain = true;
        run.then = &BatchEngine::sendReadRequest;
        run.step.start(kBatchSettleWait);
        return;
    }
    if (!run.echoGood) {
        endUnit(run, UnitResult::WriteFailed, true, held);
        return;
    }
    if (!held) {
        run.detail = reading.problem + QStringLiteral(" (the read-back, also when asked again)");
        endUnit(run, UnitResult::ReadFailed, true, held);
        return;
    }
    core::ModuleParameters wanted = options_.params;
    wanted.nodeId = run.reservation->nodeId;
    const std::vector<core::FieldDifference> diffs = core::differences(wanted, *held);
    if (!diffs.empty()) {
        run.detail = QStringLiteral("the module holds ") + differenceText(diffs);
        endUnit(run, UnitResult::VerifyMismatch, true, held);
        return;
    }
    endUnit(run, UnitResult::Ok, true, held);
}

void BatchEngine::endUnit(Run& run, UnitResult result, bool frameSent,
                          const std::optional<core::ModuleParameters>& held) {
    // No reservation: the module could not be read before the write, and no ID was given.
    const std::optional<Reservation> reservation = std::exchange(run.reservation, std::nullopt);
    const std::uint64_t nodeId = reservation ? reservation->nodeId : 0;
    // An ID goes to the next unit only when it was reserved here and this module surely does not hold it.
    const bool sameModule = run.frameAnswered && run.sinceFrame.isValid() &&
                            run.sinceFrame.elapsed() <= kSameModuleWindow.count();
    const bool released = reservation && !run.adopted && result != UnitResult::Ok &&
                          options_.reuseFailedIds &&
                          (!frameSent || (held && held->nodeId != nodeId && sameModule));
    core::ModuleParameters written = options_.params;
    written.nodeId = nodeId;

    UnitReport report;
    report.port = run.index;
    report.unit = ++units_;
    report.nodeId = nodeId;
    report.result = result;
    report.attempt = reservation ? reservation->attempt : 1;
    report.durationMs = run.unitTime.elapsed();
    report.released = released;
    report.detail = run.detail;
    UnitFacts facts;
    facts.batch = options_.batchId;
    facts.unit = report.unit;
    if (reservation && reservation->startSeq != 0)
        facts.startSeq = reservation->startSeq;
    facts.port = ports_[run.index];
    facts.written = written;
    facts.held = held;
    facts.frameSent = frameSent;
    facts.result = result;
    facts.attempt = report.attempt;
    facts.durationMs = report.durationMs;
    facts.released = released;
    facts.detail = run.detail;
    const QJsonObject record = unitRecord(facts);

    // The module counts as written whatever the result: it is not written again until it is removed.
    run.monitor.WrittenSinceFound = 1;
    run.settledId.reset();
    // A module left holding a NODE ID the log records (this unit's, or the one it was found with) is that
    // module for as long as it is the port's last: it is not looked at again.
    if (held &&
        (result == UnitResult::Ok || result == UnitResult::AlreadyProgrammed || held->nodeId == nodeId))
        run.settledId = held->nodeId;
    run.frameSent = false;
    setState(run, PortState::Done);
    run.ticking = true;
    run.resumed.start();

    QString error;
    // The report carries the record as stored, "seq" and "prev" included, so that whoever hears of the unit
    // (--json, a hook, an MES) can point at its line in the log.
    if (!ledger_.append(record, &error, &report.record)) {
        emit logFailed(error);
        const QString& port = ports_[run.index].name;
        fail(kExitLogFailed,
             frameSent
                 ? QStringLiteral("%1; unit %2 (NODE ID %3 on %4) has no unit record: check the module "
                                  "on %4, which may hold NODE ID %3 (its unit-start record names it)")
                       .arg(error)
                       .arg(report.unit)
                       .arg(protocol::nodeIdText(nodeId), port)
                 : QStringLiteral("%1; unit %2 (NODE ID %3 on %4) has no unit record, but its frame never "
                                  "went out: the module on %4 was not written")
                       .arg(error)
                       .arg(report.unit)
                       .arg(protocol::nodeIdText(nodeId), port));
        return;
    }
    if (released)
        ledger_.release(nodeId);
    if (result == UnitResult::Ok) {
        ++counts_.passed;
    } else if (result == UnitResult::AlreadyProgrammed) {
        ++counts_.alreadyProgrammed;
    } else {
        ++counts_.failed;
        if (!firstFailure_)
            firstFailure_ = exitCodeOf(result);
    }
    if (released)
        ++counts_.released;
    emit unitDone(report);
    checkEnd();
}

void BatchEngine::losePort(Run& run) {
    if (run.state == PortState::Lost || finished_)
        return;
    run.step.stop();
    run.limit = std::chrono::milliseconds{0};
    const BatchPort& port = ports_[run.index];
    const QString reason = QStringLiteral("its device went away (a hang-up, an I/O error or the end of the "
                                          "line: a pulled USB adapter or cable, or the far end closed)");
    int cutUnit = 0;
    if (run.reservation && (run.state == PortState::Writing || run.state == PortState::Reading)) {
        const QString id = protocol::nodeIdText(run.reservation->nodeId);
        run.detail =
            run.frameSent
                ? QStringLiteral("cut off by the lost port %1 after its frame went out: the module may "
                                 "hold NODE ID %2; read it with `quorvix-cli read -p PORT` on a port "
                                 "that works")
                      .arg(port.name, id)
                : QStringLiteral("cut off by the lost port %1 before its frame went out: the module "
                                 "was not written")
                      .arg(port.name);
        endUnit(run, UnitResult::Port, run.frameSent, std::nullopt);
        cutUnit = units_;
        if (finished_)
            return;
    }
    run.ticking = false;
    run.checked.reset();
    run.reservation.reset();
    run.settle.reset();
    run.settledId.reset();
    run.resumed.invalidate();
    run.sinceProbe.invalidate();
    run.monitor = {};
    run.probes = {};
    // Closing releases the device and its lock file, so that it can be opened again when it comes back.
    run.slot.reset();
    setState(run, PortState::Lost);
    QString error;
    if (!ledger_.append(portLostRecord(options_.batchId, port, reason, cutUnit), &error)) {
        emit logFailed(error);
        fail(kExitLogFailed,
             QStringLiteral("%1; the port-lost record of %2 is missing").arg(error, port.name));
    }
    emit portLost(run.index, reason);
    const bool allLost =
        std::all_of(runs_.begin(), runs_.end(), [](const auto& r) { return r->state == PortState::Lost; });
    if (allLost)
        fail(kExitPort, runs_.size() == 1
                            ? QStringLiteral("the port %1 was lost: %2").arg(port.name, reason)
                            : QStringLiteral("every port was lost; the last, %1: %2").arg(port.name, reason));
    else if (!port.byId.isEmpty() || !port.byPath.isEmpty())
        reopen_.start();
    checkEnd();
}

void BatchEngine::reopenLostPorts() {
    bool waiting = false;
    for (auto& run : runs_) {
        if (run->state != PortState::Lost || stopping_)
            continue;
        const BatchPort& port = ports_[run->index];
        // Only a lasting name leads back to the same device: a bare device name (ttyUSB0, a pseudo-terminal)
        // may come back as another adapter or another program's terminal.
        const QString lasting = !port.byPath.isEmpty() ? port.byPath : port.byId;
        if (lasting.isEmpty())
            continue;
        run->slot = backend_.open(lasting);
        if (!run->slot) {
            waiting = true;
            continue;
        }
        run->slot->applyLineSettings();
        setState(*run, PortState::Waiting);
        emit portBack(run->index);
        // The first probe follows the wait a module needs to see a settled line.
        const int index = run->index;
        QTimer::singleShot(core::kOpenWaitAfter, this, [this, index] {
            Run& back = *runs_[static_cast<std::size_t>(index)];
            if (back.state == PortState::Waiting && !finished_)
                back.ticking = true;
        });
    }
    if (!waiting)
        reopen_.stop();
}

void BatchEngine::stop(int exitCode) {
    if (stopping_)
        return;
    stopping_ = true;
    stopCode_ = exitCode;
    checkEnd();
}

void BatchEngine::fail(int exitCode, const QString& reason) {
    if (!stopping_ || stopCode_ != kExitLogFailed) {
        stopping_ = true;
        stopCode_ = exitCode;
        stopReason_ = reason;
    }
    checkEnd();
}

void BatchEngine::checkEnd() {
    if (finished_)
        return;
    for (const auto& run : runs_)
        if (run->inUnit())
            return;
    if (stopping_ || ledger_.usedUp())
        finish();
}

void BatchEngine::finish() {
    finished_ = true;
    ticks_.stop();
    reopen_.stop();
    QStringList waiting;
    for (auto& run : runs_) {
        if (run->state == PortState::NoId)
            waiting << ports_[run->index].name;
        run->ticking = false;
        run->step.stop();
        setState(*run, PortState::Stopped);
    }
    int code = kExitOk;
    QString reason;
    if (stopCode_) {
        code = *stopCode_;
        reason = stopReason_;
    } else if (!waiting.isEmpty()) {
        code = kExitIdExhausted;
        reason = waiting.size() == 1
                     ? QStringLiteral("the NODE ID range is used up and the module on %1 waits for an ID: "
                                      "remove it, or give it one with a batch on a new range")
                           .arg(waiting.front())
                     : QStringLiteral("the NODE ID range is used up and the modules on %1 wait for an ID: "
                                      "remove them, or give them one with a batch on a new range")
                           .arg(waiting.join(QStringLiteral(", ")));
    } else if (firstFailure_) {
        code = *firstFailure_;
        reason = QStringLiteral("the NODE ID range is used up; %1 failed")
                     .arg(counted(counts_.failed, "unit", "units"));
    } else {
        reason = QStringLiteral("the NODE ID range is used up");
    }
    BatchEndFacts end;
    end.batch = options_.batchId;
    end.passed = counts_.passed;
    end.failed = counts_.failed;
    end.alreadyProgrammed = counts_.alreadyProgrammed;
    end.released = counts_.released;
    end.exitCode = code;
    end.reason = reason;
    QString error;
    if (code != kExitLogFailed && !ledger_.append(batchEndRecord(end), &error)) {
        emit logFailed(error);
        code = kExitLogFailed;
        reason =
            QStringLiteral("%1; only the batch-end record is missing: every unit has its record").arg(error);
    }
    // Every port and its lock file are released: the same ports can be opened again at once, by a new
    // batch of this program or by another.
    for (auto& run : runs_)
        run->slot.reset();
    emit finished(code, reason);
}

} // namespace quorvix::production
