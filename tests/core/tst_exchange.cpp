// The exchange core on its own, against a virtual module on the in-process fake port and a clock that
// moves only when a wait moves it: a wait that ends once the answer is there (as a command line waits),
// one that runs its whole time (as the window waits), a wait that says stop, a closed port, a port that
// goes away during the wait, a flood, and a slow module found by probing and then written.
#include "core/Exchange.h"
#include "core/LineSettle.h"
#include "core/ModuleParameters.h"
#include "protocol/ParameterBlock.h"
#include "tests/support/FakePort.h"
#include "tests/support/SampleParameters.h"

#include <QStringList>
#include <QTest>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <vector>

using namespace quorvix;
using namespace std::chrono_literals;
using core::PortSlot;
using testsupport::ManualClock;
using testsupport::PortOperation;
using testsupport::VirtualModuleBackend;
using Kind = PortOperation::Kind;

namespace {

enum class Command { Write, Read };

const QString kPort = QStringLiteral("COM7");
constexpr std::uint8_t kUntouched = 0xEE;

// Moves the clock 1 ms at a time up to the limit. With endEarly it stops as soon as the port holds
// `enough` bytes, as a command line does; without, it always takes the whole limit, as the window does.
// duringWait runs once, after the first step of the first wait; stopAt makes that wait say stop.
class ClockWaits final : public core::Waits {
public:
    ClockWaits(ManualClock& clock, bool endEarly) : clock_(clock), endEarly_(endEarly) {}

    bool wait(std::chrono::milliseconds limit, const PortSlot& slot, std::uint32_t enough) override {
        const int call = calls_++;
        std::chrono::milliseconds waited{0};
        while (waited < limit) {
            clock_.advance(1ms);
            ++waited;
            if (call == 0 && duringWait) {
                duringWait();
                duringWait = nullptr;
            }
            if (endEarly_ && enough > 0 && slot && slot->queuedBytes() >= enough)
                break;
        }
        lengths.push_back(waited);
        return !(stopAt && *stopAt == call);
    }
    std::chrono::steady_clock::time_point now() override { return clock_.now(); }

    std::function<void()> duringWait;
    std::optional<int> stopAt;
    std::vector<std::chrono::milliseconds> lengths;

private:
    ManualClock& clock_;
    bool endEarly_;
    int calls_ = 0;
};

class RecordingObserver final : public core::ExchangeObserver {
public:
    void sent(std::span<const std::uint8_t> bytes) override {
        sentBytes.append(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
    }
    void received(const std::uint8_t* rx, std::uint32_t count) override {
        receivedBytes.append(QByteArray(reinterpret_cast<const char*>(rx), count));
    }
    QList<QByteArray> sentBytes;
    QList<QByteArray> receivedBytes;
};

// A port with a module on the fake back end, opened into a slot, with buffers as the window keeps them.
struct Line {
    ManualClock clock;
    VirtualModuleBackend backend{clock.function()};
    tools::VirtualModule& module = backend.addPort(kPort);
    PortSlot slot = backend.open(kPort);
    std::array<std::uint8_t, core::kTxBufferSize> tx{};
    std::array<std::uint8_t, core::kRxBufferSize> rx{};
    RecordingObserver observer;

    Line() {
        rx.fill(kUntouched);
        core::buildWriteFrame(tx.data(), testsupport::workedExampleParameters());
    }

    // Runs the command; good tells whether the echo was good or the reply accepted.
    core::Reception run(Command command, core::Waits& waits, bool* good = nullptr) {
        if (command == Command::Write) {
            const core::EchoResult echo =
                core::exchangeWriteFrame(slot, tx.data(), rx.data(), waits, &observer);
            if (good)
                *good = echo.good;
            return echo.reception;
        }
        const core::Reception reception =
            core::exchangeReadRequest(slot, tx.data(), rx.data(), waits, &observer);
        if (good)
            *good = core::parametersFromReply(rx.data()).has_value();
        return reception;
    }
    QByteArray rxBytes(int from, int count) const {
        return QByteArray(reinterpret_cast<const char*>(rx.data()) + from, count);
    }
    QByteArray block() const { return QByteArray(reinterpret_cast<const char*>(module.block().data()), 32); }
    const testsupport::PortRecord& record() const { return backend.record(kPort); }
};

// A USB serial adapter's latency timer: what the line received is handed on only every kHold.
class HoldingAdapter final : public serial::PortDevice {
public:
    static constexpr std::chrono::milliseconds kHold{16};

    HoldingAdapter(PortSlot inner, ManualClock& clock)
        : inner_(std::move(inner)), clock_(clock), release_(clock.now() + kHold) {}

    bool applyLineSettings() override { return inner_->applyLineSettings(); }
    void purge(serial::PurgeScope scope) override {
        inner_->purge(scope);
        held_.clear();
    }
    std::uint32_t queuedBytes() override {
        release();
        return std::uint32_t(held_.size());
    }
    void readQueued(std::uint8_t* buffer, std::uint32_t count) override {
        release();
        count = std::min(count, std::uint32_t(held_.size()));
        std::copy(held_.begin(), held_.begin() + count, buffer);
        held_.erase(held_.begin(), held_.begin() + count);
    }
    void writeBytes(const std::uint8_t* buffer, std::uint32_t count) override {
        inner_->writeBytes(buffer, count);
    }
    void setRts() override { inner_->setRts(); }
    void clearRts() override { inner_->clearRts(); }

private:
    void release() {
        if (clock_.now() < release_)
            return;
        while (release_ <= clock_.now())
            release_ += kHold;
        const std::uint32_t count = inner_->queuedBytes();
        std::vector<std::uint8_t> bytes(count);
        inner_->readQueued(bytes.data(), count);
        held_.insert(held_.end(), bytes.begin(), bytes.end());
    }

    PortSlot inner_;
    ManualClock& clock_;
    tools::TimePoint release_;
    std::vector<std::uint8_t> held_;
};

// The lengths of the waits an exchange asked for, in ms.
QString lengthsText(const std::vector<std::chrono::milliseconds>& lengths) {
    QStringList parts;
    for (const auto length : lengths)
        parts << QString::number(length.count());
    return parts.join(QLatin1Char(','));
}

std::chrono::milliseconds limitOf(Command command) {
    return command == Command::Write ? core::kEchoWait : core::kReplyWait;
}

} // namespace

Q_DECLARE_METATYPE(Command)

class TestExchange : public QObject {
    Q_OBJECT

private slots:
    void answerEndsAnEarlyWait_data();
    void answerEndsAnEarlyWait();
    void stopMidWaitReadsNothing_data();
    void stopMidWaitReadsNothing();
    void settleAndPurge();
    void closedSlotDoesNothing();
    void slotEmptiedDuringTheWait_data();
    void slotEmptiedDuringTheWait();
    void floodAtTheBound_data();
    void floodAtTheBound();
    void slowModuleFoundAndWritten_data();
    void slowModuleFoundAndWritten();
};

void TestExchange::answerEndsAnEarlyWait_data() {
    QTest::addColumn<Command>("command");
    QTest::addColumn<bool>("endEarly");
    QTest::addColumn<bool>("attached");
    QTest::addColumn<int>("waitedMs");

    QTest::newRow("write: the echo ends the wait") << Command::Write << true << true << 2;
    QTest::newRow("write: the window waits the whole time") << Command::Write << false << true << 300;
    QTest::newRow("write: no echo waits the whole time") << Command::Write << true << false << 300;
    QTest::newRow("read: the reply ends the wait") << Command::Read << true << true << 2;
    QTest::newRow("read: the window waits the whole time") << Command::Read << false << true << 60;
    QTest::newRow("read: no reply waits the whole time") << Command::Read << true << false << 60;
}

void TestExchange::answerEndsAnEarlyWait() {
    QFETCH(Command, command);
    QFETCH(bool, endEarly);
    QFETCH(bool, attached);
    QFETCH(int, waitedMs);

    Line line;
    line.module.setAttached(attached);
    ClockWaits waits(line.clock, endEarly);
    bool good = false;
    const core::Reception reception = line.run(command, waits, &good);

    QCOMPARE(lengthsText(waits.lengths), QString::number(waitedMs));
    QVERIFY(reception.sent);
    QVERIFY(!reception.stopped);
    QVERIFY(!reception.flooded);
    const QByteArray sent = command == Command::Write
                                ? QByteArray(reinterpret_cast<const char*>(line.tx.data()), 33)
                                : QByteArray(1, '\xCC');
    QCOMPARE(line.observer.sentBytes, QList<QByteArray>{sent});
    QCOMPARE(line.record().written(), sent);
    if (attached) {
        QCOMPARE(reception.count, 32u);
        QCOMPARE(line.rxBytes(0, 31), line.block().left(31));
        QCOMPARE(line.rx[31], protocol::kEndMarker);
        QVERIFY(good);
    } else {
        QCOMPARE(reception.count, 0u);
        QVERIFY(!good);
        // A missing answer reads as the cleared bytes.
        QCOMPARE(line.rxBytes(0, int(core::kClearedReceiveBytes)),
                 QByteArray(int(core::kClearedReceiveBytes), '\0'));
        QCOMPARE(line.rx[core::kClearedReceiveBytes], kUntouched);
    }
    QCOMPARE(line.observer.receivedBytes, QList<QByteArray>{line.rxBytes(0, int(reception.count))});
    QCOMPARE(line.rx[reception.count], std::uint8_t(0));
}

void TestExchange::stopMidWaitReadsNothing_data() {
    QTest::addColumn<Command>("command");
    QTest::newRow("write") << Command::Write;
    QTest::newRow("read") << Command::Read;
}

void TestExchange::stopMidWaitReadsNothing() {
    QFETCH(Command, command);

    Line line;
    ClockWaits waits(line.clock, false);
    waits.stopAt = 0;
    bool good = true;
    const core::Reception reception = line.run(command, waits, &good);

    QVERIFY(reception.sent);
    QVERIFY(reception.stopped);
    QCOMPARE(reception.count, 0u);
    QVERIFY(!good);
    // The answer came during the wait and is still queued: nothing looked at the port after the send.
    const auto& operations = line.record().operations;
    QCOMPARE(operations.back().kind, Kind::Write);
    QVERIFY(line.observer.receivedBytes.isEmpty());
    QCOMPARE(line.rxBytes(0, int(core::kClearedReceiveBytes)),
             QByteArray(int(core::kClearedReceiveBytes), '\0'));
    QVERIFY(std::all_of(line.rx.begin() + core::kClearedReceiveBytes, line.rx.end(),
                        [](std::uint8_t byte) { return byte == kUntouched; }));
    QCOMPARE(line.slot->queuedBytes(), 32u);
}

void TestExchange::settleAndPurge() {
    Line line;
    line.slot->writeBytes(line.tx.data(), 33); // an echo is on its way
    ClockWaits waits(line.clock, true);
    QVERIFY(core::settleAndPurge(line.slot, waits, core::kWritePurgeWait));
    // The early-ending wait does not end a settling wait: it asks for no bytes.
    QCOMPARE(lengthsText(waits.lengths), QString::number(core::kWritePurgeWait.count()));
    const auto purges = line.record().ofKind(Kind::Purge);
    QCOMPARE(purges.size(), std::size_t(1));
    QCOMPARE(purges.front().scope, serial::PurgeScope::All);
    QCOMPARE(line.slot->queuedBytes(), 0u);

    ClockWaits stopping(line.clock, false);
    stopping.stopAt = 0;
    QVERIFY(!core::settleAndPurge(line.slot, stopping, core::kReadPurgeWait));
    QCOMPARE(line.record().ofKind(Kind::Purge).size(), std::size_t(1));
}

void TestExchange::closedSlotDoesNothing() {
    Line line;
    line.slot.reset();
    const std::size_t operations = line.record().operations.size();
    const auto tx = line.tx;
    ClockWaits waits(line.clock, true);

    for (Command command : {Command::Write, Command::Read}) {
        bool good = true;
        const core::Reception reception = line.run(command, waits, &good);
        QVERIFY(!reception.sent);
        QVERIFY(!good);
    }
    QVERIFY(!core::startWriteFrame(line.slot, line.tx.data(), line.rx.data(), &line.observer));
    QVERIFY(!core::startReadRequest(line.slot, line.tx.data(), line.rx.data(), &line.observer));
    protocol::PresenceMonitor monitor;
    monitor.DeviceFound = protocol::kFoundMarker;
    std::array<std::uint8_t, protocol::kProbePatternSize> probe{};
    protocol::fillProbePattern(probe.data());
    QVERIFY(!core::presenceTick(line.slot, probe.data(), monitor, false));
    QCOMPARE(monitor.DeviceFound, protocol::kFoundMarker);
    QCOMPARE(monitor.MissCount, std::uint8_t(0));

    QVERIFY(waits.lengths.empty());
    QVERIFY(line.tx == tx);
    QVERIFY(
        std::all_of(line.rx.begin(), line.rx.end(), [](std::uint8_t byte) { return byte == kUntouched; }));
    QVERIFY(line.observer.sentBytes.isEmpty());
    QVERIFY(line.observer.receivedBytes.isEmpty());
    QCOMPARE(line.record().operations.size(), operations);
}

// The owner closes the port inside the wait (a port pick, a closing window): the exchange reads it as
// nothing received and fails.
void TestExchange::slotEmptiedDuringTheWait_data() {
    QTest::addColumn<Command>("command");
    QTest::newRow("write") << Command::Write;
    QTest::newRow("read") << Command::Read;
}

void TestExchange::slotEmptiedDuringTheWait() {
    QFETCH(Command, command);

    Line line;
    ClockWaits waits(line.clock, true);
    waits.duringWait = [&] { line.slot.reset(); };
    bool good = true;
    const core::Reception reception = line.run(command, waits, &good);

    QVERIFY(!line.slot);
    QCOMPARE(lengthsText(waits.lengths), QString::number(limitOf(command).count()));
    QVERIFY(reception.sent);
    QVERIFY(!reception.stopped);
    QCOMPARE(reception.count, 0u);
    QVERIFY(!good);
    QCOMPARE(line.observer.receivedBytes, QList<QByteArray>{QByteArray()});
    QCOMPARE(line.rxBytes(0, int(core::kClearedReceiveBytes)),
             QByteArray(int(core::kClearedReceiveBytes), '\0'));
    QCOMPARE(line.record().operations.back().kind, Kind::Close);
}

void TestExchange::floodAtTheBound_data() {
    QTest::addColumn<Command>("command");
    QTest::addColumn<int>("waiting");
    QTest::addColumn<bool>("flooded");

    QTest::newRow("write: 256 bytes are read") << Command::Write << 256 << false;
    QTest::newRow("write: 257 bytes are purged") << Command::Write << 257 << true;
    QTest::newRow("read: 256 bytes are read") << Command::Read << 256 << false;
    QTest::newRow("read: 257 bytes are purged") << Command::Read << 257 << true;
}

void TestExchange::floodAtTheBound() {
    QFETCH(Command, command);
    QFETCH(int, waiting);
    QFETCH(bool, flooded);

    Line line;
    tools::ModuleFaults faults;
    faults.floodLength = waiting;
    line.module.setFaults(faults);
    ClockWaits waits(line.clock, true);
    bool good = false;
    const core::Reception reception = line.run(command, waits, &good);

    QCOMPARE(reception.flooded, flooded);
    const auto reads = line.record().ofKind(Kind::Read);
    if (flooded) {
        QCOMPARE(reception.count, 0u);
        QVERIFY(!good);
        QVERIFY(reads.empty());
        QCOMPARE(line.record().operations.back().kind, Kind::Purge);
        QCOMPARE(line.record().operations.back().scope, serial::PurgeScope::Receive);
        QVERIFY(line.observer.receivedBytes.isEmpty());
        QCOMPARE(line.rxBytes(0, int(core::kClearedReceiveBytes)),
                 QByteArray(int(core::kClearedReceiveBytes), '\0'));
    } else {
        QCOMPARE(reception.count, std::uint32_t(waiting));
        QCOMPARE(reads.size(), std::size_t(1));
        QCOMPARE(line.rx[std::size_t(waiting)], std::uint8_t(0));
        QCOMPARE(line.observer.receivedBytes.size(), 1);
        QCOMPARE(line.observer.receivedBytes.front().size(), waiting);
        QVERIFY(good);
    }
}

void TestExchange::slowModuleFoundAndWritten_data() {
    QTest::addColumn<int>("latencyMs");
    QTest::addColumn<bool>("adapter");
    for (const int latency : {2, 15, 25, 35, 45, 100}) {
        QTest::addRow("answers %d ms after a request", latency) << latency << false;
        QTest::addRow("answers %d ms after a request, behind a USB adapter", latency) << latency << true;
    }
}

// Probing until the module answers leaves the answers to the later probes on their way; the settle
// lets every one of them in before the purge, so the echo that follows is the frame's alone.
void TestExchange::slowModuleFoundAndWritten() {
    QFETCH(int, latencyMs);
    QFETCH(bool, adapter);

    Line line;
    line.module.setLatency(std::chrono::milliseconds(latencyMs));
    PortSlot slot =
        adapter ? std::make_unique<HoldingAdapter>(std::move(line.slot), line.clock) : std::move(line.slot);
    ClockWaits waits(line.clock, true);
    std::array<std::uint8_t, protocol::kProbePatternSize> probe{};
    protocol::fillProbePattern(probe.data());
    protocol::PresenceMonitor monitor;
    core::ProbeTally tally;
    while (!monitor.found()) {
        QVERIFY(tally.sent < 100);
        line.clock.advance(core::kPresenceTickInterval);
        QVERIFY(core::presenceTick(slot, probe.data(), monitor, false, &tally));
    }
    QVERIFY(tally.due() > 0);

    QVERIFY(core::settleLineAndPurge(slot, waits, tally.due()));
    // Every probe was answered before the purge: nothing more is on its way.
    QVERIFY(!line.module.nextDue());
    const core::EchoResult echo = core::exchangeWriteFrame(slot, line.tx.data(), line.rx.data(), waits);
    QCOMPARE(echo.reception.count, 32u);
    QVERIFY(echo.good);
    QCOMPARE(line.block().left(31), QByteArray(reinterpret_cast<const char*>(line.tx.data()) + 1, 31));
}

QTEST_MAIN(TestExchange)
#include "tst_exchange.moc"
