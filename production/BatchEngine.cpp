#include "production/BatchEngine.h"

#include "production/UnitRecord.h"

#include "protocol/ParameterBlock.h"
#include "protocol/WriteInputs.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QPointer>

#include <cstring>

namespace quorvix::production {

namespace {

using serial::PurgeScope;

} // namespace

QString stateName(PortState state) {
    switch (state) {
    case PortState::Waiting:
        return QStringLiteral("waiting");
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
    QTimer step;            // single shot: a settle wait, or the poll of an answer
    QElapsedTimer waited;
    std::chrono::milliseconds limit{0};
    std::chrono::milliseconds minimum{0};
    std::uint32_t enough = 0;
    void (BatchEngine::*then)(Run&) = nullptr;
    // The unit in progress.
    std::optional<Reservation> reservation;
    QElapsedTimer unitTime;
    bool echoGood = false;
    QString detail;
    std::array<std::uint8_t, core::kTxBufferSize> tx{};
    std::array<std::uint8_t, core::kRxBufferSize> rx{};
    bool inUnit() const { return reserving || state == PortState::Writing || state == PortState::Reading; }
};

BatchEngine::BatchEngine(Ledger& ledger, serial::PortBackend& backend, Options options, QObject* parent)
    : QObject(parent), ledger_(ledger), backend_(backend), options_(std::move(options)) {
    protocol::fillProbePattern(probe_.data());
    ticks_.setInterval(core::kPresenceTickInterval);
    ticks_.setTimerType(Qt::PreciseTimer);
    connect(&ticks_, &QTimer::timeout, this, &BatchEngine::tickAll);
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
    for (auto& run : runs_)
        if (run->ticking && !finished_)
            tick(*run);
}

void BatchEngine::tick(Run& run) {
    const std::optional<protocol::TickActions> actions =
        core::presenceTick(run.slot, probe_.data(), run.monitor, true);
    if (!actions)
        return;
    if (actions->rts == protocol::RtsAction::Raise)
        run.slot->setRts();
    else if (actions->rts == protocol::RtsAction::Lower)
        run.slot->clearRts();
    if (!run.monitor.found() &&
        (run.state == PortState::Done || run.state == PortState::NoId || run.state == PortState::PoolWait))
        setState(run, PortState::Waiting);
    // A module that waits for the pool asks again on every tick; the ledger answers at once while its
    // server is still away.
    const bool askAgain = run.state == PortState::PoolWait && run.monitor.found();
    if ((actions->startTimer3 || askAgain) && !stopping_ && !run.reserving)
        beginUnit(run);
}

void BatchEngine::beginUnit(Run& run) {
    QJsonObject start{
        {QStringLiteral("time"), recordTime()},
        {QStringLiteral("batch"), options_.batchId},
        {QStringLiteral("port"), ports_[run.index].name},
        {QStringLiteral("port_by_id"), ports_[run.index].byId},
        {QStringLiteral("port_by_path"), ports_[run.index].byPath},
    };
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
        run.ticking = true;
        setState(run, PortState::NoId);
        checkEnd();
        return;
    case ReservationAnswer::Kind::LogFailed:
        run.ticking = true;
        emit logFailed(answer.error);
        fail(kExitLogFailed, answer.error);
        return;
    case ReservationAnswer::Kind::PoolUnreachable:
        run.ticking = true;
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
    run.unitTime.start();
    run.echoGood = false;
    run.detail.clear();
    setState(run, PortState::Writing);
    emit unitStarted(run.index, run.reservation->nodeId);
    // The last probe's answer is still on its way: the frame goes out once it is in (and purged), so it
    // cannot mix with the echo however slow the module is to answer.
    awaitBytes(run, kBatchSettleWait, 1, kProbeAnswerLimit, &BatchEngine::sendFrame);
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
    if (run.slot)
        run.slot->purge(PurgeScope::All);
    core::ModuleSettings wanted = options_.params;
    wanted.nodeId = run.reservation->nodeId;
    run.tx.fill(0);
    protocol::buildWriteFrame(run.tx.data(), core::toParameterValues(wanted));
    if (!core::startWriteFrame(run.slot, run.tx.data(), run.rx.data())) {
        run.detail = QStringLiteral("the port is closed");
        endUnit(run, UnitResult::Port, false, std::nullopt);
        return;
    }
    awaitAnswer(run, core::kEchoWait, &BatchEngine::echoArrived);
}

void BatchEngine::echoArrived(Run& run) {
    const core::EchoResult echo = core::finishWriteFrame(run.slot, run.tx.data(), run.rx.data());
    run.echoGood = echo.good;
    if (!echo.good) {
        run.detail = echo.reception.flooded
                         ? QStringLiteral("more than 256 bytes came back instead of the echo")
                     : echo.reception.count == 0 ? QStringLiteral("no echo within 300 ms")
                     : echo.reception.count < protocol::kBlockSize
                         ? QStringLiteral("the echo was short (%1 of 32 bytes)").arg(echo.reception.count)
                         : QStringLiteral("the echo differs from the frame");
    }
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
    awaitAnswer(run, core::kReplyWait, &BatchEngine::replyArrived);
}

void BatchEngine::replyArrived(Run& run) {
    const core::Reception reception = core::finishReadRequest(run.slot, run.rx.data());
    std::optional<core::ModuleSettings> held;
    if (!reception.flooded && reception.count >= protocol::kBlockSize)
        held = core::settingsFromReply(run.rx.data());
    if (!run.echoGood) {
        endUnit(run, UnitResult::WriteFailed, true, held);
        return;
    }
    if (!held) {
        run.detail = reception.count == 0 ? QStringLiteral("no read reply within 60 ms")
                                          : QStringLiteral("the read reply was malformed");
        endUnit(run, UnitResult::ReadFailed, true, held);
        return;
    }
    core::ModuleSettings wanted = options_.params;
    wanted.nodeId = run.reservation->nodeId;
    const std::vector<core::FieldDifference> diffs = core::differences(wanted, *held);
    if (!diffs.empty()) {
        QStringList parts;
        for (const core::FieldDifference& d : diffs)
            parts << QStringLiteral("%1 %2 instead of %3").arg(d.field, d.held, d.wanted);
        run.detail = QStringLiteral("the module holds ") + parts.join(QStringLiteral(", "));
        endUnit(run, UnitResult::VerifyMismatch, true, held);
        return;
    }
    endUnit(run, UnitResult::Ok, true, held);
}

void BatchEngine::endUnit(Run& run, UnitResult result, bool frameSent,
                          const std::optional<core::ModuleSettings>& held) {
    const Reservation reservation = *run.reservation;
    run.reservation.reset();
    // An ID goes to the next unit only when this module surely does not hold it.
    const bool released = result != UnitResult::Ok && options_.reuseFailedIds &&
                          (!frameSent || (held && held->nodeId != reservation.nodeId));
    core::ModuleSettings written = options_.params;
    written.nodeId = reservation.nodeId;

    UnitReport report;
    report.port = run.index;
    report.unit = ++units_;
    report.nodeId = reservation.nodeId;
    report.result = result;
    report.attempt = reservation.attempt;
    report.durationMs = run.unitTime.elapsed();
    report.released = released;
    report.detail = run.detail;
    UnitFacts facts;
    facts.batch = options_.batchId;
    facts.unit = report.unit;
    facts.startSeq = reservation.startSeq;
    facts.port = ports_[run.index];
    facts.written = written;
    facts.held = held;
    facts.frameSent = frameSent;
    facts.result = result;
    facts.attempt = reservation.attempt;
    facts.durationMs = report.durationMs;
    facts.released = released;
    facts.detail = run.detail;
    const QJsonObject record = unitRecord(facts);
    report.record = record;

    // The module counts as written whatever the result: it is not written again until it is removed.
    run.monitor.WrittenSinceFound = 1;
    setState(run, PortState::Done);
    run.ticking = true;

    QString error;
    if (!ledger_.append(record, &error)) {
        emit logFailed(error);
        fail(kExitLogFailed, error);
        return;
    }
    if (released)
        ledger_.release(reservation.nodeId);
    if (result == UnitResult::Ok) {
        ++counts_.passed;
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
    bool idWaiting = false;
    for (auto& run : runs_) {
        idWaiting = idWaiting || run->state == PortState::NoId;
        run->ticking = false;
        run->step.stop();
        setState(*run, PortState::Stopped);
    }
    int code = kExitOk;
    QString reason;
    if (stopCode_) {
        code = *stopCode_;
        reason = stopReason_;
    } else if (idWaiting) {
        code = kExitIdExhausted;
        reason = QStringLiteral("the NODE ID range is used up and a module is still waiting");
    } else if (firstFailure_) {
        code = *firstFailure_;
        reason = QStringLiteral("the NODE ID range is used up; %1 unit(s) failed").arg(counts_.failed);
    } else {
        reason = QStringLiteral("the NODE ID range is used up");
    }
    const QJsonObject end{
        {QStringLiteral("type"), QLatin1String(kRecordBatchEnd)},
        {QStringLiteral("time"), recordTime()},
        {QStringLiteral("batch"), options_.batchId},
        {QStringLiteral("passed"), counts_.passed},
        {QStringLiteral("failed"), counts_.failed},
        {QStringLiteral("released"), counts_.released},
        {QStringLiteral("result"), exitName(code)},
        {QStringLiteral("exit_code"), code},
        {QStringLiteral("reason"), reason},
    };
    QString error;
    if (code != kExitLogFailed && !ledger_.append(end, &error)) {
        emit logFailed(error);
        code = kExitLogFailed;
        reason = error;
    }
    emit finished(code, reason);
}

} // namespace quorvix::production
