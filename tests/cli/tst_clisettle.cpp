// The command line's settle before a purge (core::settleQuietAndPurge with the command line's waits):
// it lets the last probe's answer come in before the purge, goes on while bytes keep coming, and ends
// once the line is quiet instead of sitting out its limit.
#include "cli/LineWaits.h"
#include "core/Exchange.h"
#include "serial/PortDevice.h"

#include <QTest>

#include <chrono>
#include <vector>

using namespace quorvix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A line on which bytes arrive at set times after its creation. It has no descriptor, so the waits look
// at it every millisecond.
class ScriptedLine final : public serial::PortDevice {
public:
    explicit ScriptedLine(std::vector<std::chrono::milliseconds> arrivals) : arrivals_(std::move(arrivals)) {}

    bool applyLineSettings() override { return true; }
    void purge(serial::PurgeScope) override {
        arrive();
        purged += queued_;
        queued_ = 0;
        purgeAt = Clock::now() - start_;
        ++purges;
    }
    std::uint32_t queuedBytes() override {
        arrive();
        return queued_;
    }
    void readQueued(std::uint8_t*, std::uint32_t count) override { queued_ -= std::min(count, queued_); }
    void writeBytes(const std::uint8_t*, std::uint32_t) override {}
    void setRts() override {}
    void clearRts() override {}
    bool isGone() override { return gone; }

    int purges = 0;
    std::uint32_t purged = 0;
    Clock::duration purgeAt{};
    bool gone = false;

private:
    void arrive() {
        const auto now = Clock::now() - start_;
        while (next_ < arrivals_.size() && arrivals_[next_] <= now) {
            ++queued_;
            ++next_;
        }
    }

    const Clock::time_point start_ = Clock::now();
    std::vector<std::chrono::milliseconds> arrivals_;
    std::size_t next_ = 0;
    std::uint32_t queued_ = 0;
};

class StoppingWaits final : public core::Waits {
public:
    bool wait(std::chrono::milliseconds, const core::PortSlot&, std::uint32_t) override { return false; }
};

} // namespace

class TestCliSettle : public QObject {
    Q_OBJECT

private slots:
    void waitsForTheAnswerInFlight();
    void goesOnWhileBytesKeepComing();
    void endsOnAQuietLineLongBeforeItsLimit();
    void endsAtItsLimitOnABusyLine();
    void stopsWithoutPurging();
    void endsOnAGoneDevice();
};

void TestCliSettle::waitsForTheAnswerInFlight() {
    // The answer to the last probe comes 12 ms after the probe, later than the quiet time: it must still
    // be waited for and purged, not left to be taken for the echo.
    auto* line = new ScriptedLine({12ms});
    const core::PortSlot slot(line);
    cli::LineWaits waits(nullptr);
    QVERIFY(core::settleQuietAndPurge(slot, waits, 10s, true));
    QCOMPARE(line->purges, 1);
    QCOMPARE(line->purged, 1u);
    QVERIFY(line->purgeAt >= 12ms + core::kQuietLineTime);
}

void TestCliSettle::goesOnWhileBytesKeepComing() {
    std::vector<std::chrono::milliseconds> arrivals;
    for (int i = 0; i < 15; ++i)
        arrivals.emplace_back(2 * i);
    auto* line = new ScriptedLine(arrivals);
    const core::PortSlot slot(line);
    cli::LineWaits waits(nullptr);
    QVERIFY(core::settleQuietAndPurge(slot, waits, 10s, false));
    QCOMPARE(line->purged, 15u);
    QVERIFY(line->purgeAt >= arrivals.back() + core::kQuietLineTime);
}

void TestCliSettle::endsOnAQuietLineLongBeforeItsLimit() {
    auto* line = new ScriptedLine({});
    const core::PortSlot slot(line);
    cli::LineWaits waits(nullptr);
    const Clock::time_point start = Clock::now();
    QVERIFY(core::settleQuietAndPurge(slot, waits, 120s, false));
    // Not a speed check: a settle that sat out its limit would take two minutes.
    QVERIFY(Clock::now() - start < 60s);
    QVERIFY(line->purgeAt >= core::kQuietLineTime);
    QCOMPARE(line->purges, 1);
}

void TestCliSettle::endsAtItsLimitOnABusyLine() {
    std::vector<std::chrono::milliseconds> arrivals;
    for (int i = 0; i < 200; ++i)
        arrivals.emplace_back(i);
    auto* line = new ScriptedLine(arrivals);
    const core::PortSlot slot(line);
    cli::LineWaits waits(nullptr);
    QVERIFY(core::settleQuietAndPurge(slot, waits, core::kWritePurgeWait, false));
    QCOMPARE(line->purges, 1);
    QVERIFY(line->purgeAt >= core::kWritePurgeWait);
}

void TestCliSettle::stopsWithoutPurging() {
    auto* line = new ScriptedLine({1ms});
    const core::PortSlot slot(line);
    StoppingWaits waits;
    QVERIFY(!core::settleQuietAndPurge(slot, waits, 10s, true));
    QVERIFY(!core::settleQuietAndPurge(slot, waits, 10s, false));
    QCOMPARE(line->purges, 0);
}

void TestCliSettle::endsOnAGoneDevice() {
    auto* line = new ScriptedLine({});
    line->gone = true;
    const core::PortSlot slot(line);
    cli::LineWaits waits(nullptr);
    const Clock::time_point start = Clock::now();
    QVERIFY(core::settleQuietAndPurge(slot, waits, 120s, false));
    QVERIFY(Clock::now() - start < 60s);
}

QTEST_GUILESS_MAIN(TestCliSettle)
#include "tst_clisettle.moc"
