// The command line's settle before a purge (core::settleLineAndPurge with the command line's waits): it
// lets every probe answer still due come in before the purge, however late, goes on while bytes keep
// coming, and ends once the line is quiet instead of sitting out its limit.
#include "cli/LineWaits.h"
#include "core/LineSettle.h"
#include "serial/PortDevice.h"

#include <QTest>

#include <algorithm>
#include <chrono>
#include <vector>

using namespace quorvix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A line on which probe answers arrive at set times after its creation. It has no descriptor, so the
// waits look at it every millisecond.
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
    void readQueued(std::uint8_t* buffer, std::uint32_t count) override {
        count = std::min(count, queued_);
        std::fill(buffer, buffer + count, protocol::kProbeAnswer);
        queued_ -= count;
        taken += count;
    }
    void writeBytes(const std::uint8_t*, std::uint32_t) override {}
    void setRts() override {}
    void clearRts() override {}
    bool isGone() override { return gone; }

    // Bytes gone from the line before the next exchange: read by the settle, or purged.
    std::uint32_t cleared() const { return taken + purged; }

    int purges = 0;
    std::uint32_t purged = 0;
    std::uint32_t taken = 0;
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

Q_DECLARE_METATYPE(std::vector<std::chrono::milliseconds>)

class TestCliSettle : public QObject {
    Q_OBJECT

private slots:
    void waitsForTheAnswerInFlight();
    void waitsForEveryAnswerDue_data();
    void waitsForEveryAnswerDue();
    void endsOnAQuietLineWhenAnswersNeverCome();
    void endsAtTheEchoWaitOnALineThatKeepsTalking();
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
    QVERIFY(core::settleLineAndPurge(slot, waits, 1, 10s));
    QCOMPARE(line->purges, 1);
    QCOMPARE(line->cleared(), 1u);
    QVERIFY(line->purgeAt >= 12ms + core::kQuietLineTime);
}

void TestCliSettle::waitsForEveryAnswerDue_data() {
    QTest::addColumn<std::vector<std::chrono::milliseconds>>("arrivals"); // one answer each
    // A module 100 ms behind the probes: the answers to the ten probes after the first come on at the
    // ticks' spacing for as long again.
    std::vector<std::chrono::milliseconds> lagging;
    for (int i = 0; i < 10; ++i)
        lagging.emplace_back(15 + 10 * i);
    QTest::newRow("ten answers of a module 100 ms behind") << lagging;
    QTest::newRow("bursts of a USB adapter holding bytes for 16 ms")
        << std::vector<std::chrono::milliseconds>{16ms, 16ms, 32ms, 32ms, 48ms, 48ms};
    QTest::newRow("an answer 25 ms after the one before")
        << std::vector<std::chrono::milliseconds>{3ms, 28ms};
}

void TestCliSettle::waitsForEveryAnswerDue() {
    QFETCH(std::vector<std::chrono::milliseconds>, arrivals);
    auto* line = new ScriptedLine(arrivals);
    const core::PortSlot slot(line);
    cli::LineWaits waits(nullptr);
    QVERIFY(core::settleLineAndPurge(slot, waits, static_cast<std::uint32_t>(arrivals.size())));
    QCOMPARE(line->purges, 1);
    QCOMPARE(line->cleared(), static_cast<std::uint32_t>(arrivals.size()));
    QVERIFY(line->purgeAt >= arrivals.back() + core::kQuietLineTime);
}

void TestCliSettle::endsOnAQuietLineWhenAnswersNeverCome() {
    // Three answers are counted as due, but the module heard only one of those probes.
    auto* line = new ScriptedLine({5ms});
    const core::PortSlot slot(line);
    cli::LineWaits waits(nullptr);
    QVERIFY(core::settleLineAndPurge(slot, waits, 3, 120s));
    QCOMPARE(line->cleared(), 1u);
    QVERIFY(line->purgeAt >= 5ms + core::kAnswerGapTime);
    // Not a speed check: a settle that sat out its limit would take two minutes.
    QVERIFY(line->purgeAt < 60s);
}

void TestCliSettle::endsAtTheEchoWaitOnALineThatKeepsTalking() {
    std::vector<std::chrono::milliseconds> arrivals;
    for (int i = 0; i < 2000; ++i)
        arrivals.emplace_back(i);
    auto* line = new ScriptedLine(arrivals);
    const core::PortSlot slot(line);
    cli::LineWaits waits(nullptr);
    QVERIFY(core::settleLineAndPurge(slot, waits, 0));
    QCOMPARE(line->purges, 1);
    QVERIFY(line->purgeAt >= core::kSettleLimit);
    QVERIFY(line->purgeAt < arrivals.back());
}

void TestCliSettle::goesOnWhileBytesKeepComing() {
    std::vector<std::chrono::milliseconds> arrivals;
    for (int i = 0; i < 15; ++i)
        arrivals.emplace_back(2 * i);
    auto* line = new ScriptedLine(arrivals);
    const core::PortSlot slot(line);
    cli::LineWaits waits(nullptr);
    QVERIFY(core::settleLineAndPurge(slot, waits, 0, 10s));
    QCOMPARE(line->cleared(), 15u);
    QVERIFY(line->purgeAt >= arrivals.back() + core::kQuietLineTime);
}

void TestCliSettle::endsOnAQuietLineLongBeforeItsLimit() {
    auto* line = new ScriptedLine({});
    const core::PortSlot slot(line);
    cli::LineWaits waits(nullptr);
    const Clock::time_point start = Clock::now();
    QVERIFY(core::settleLineAndPurge(slot, waits, 0, 120s));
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
    QVERIFY(core::settleLineAndPurge(slot, waits, 0, core::kWritePurgeWait));
    QCOMPARE(line->purges, 1);
    QVERIFY(line->purgeAt >= core::kWritePurgeWait);
}

void TestCliSettle::stopsWithoutPurging() {
    auto* line = new ScriptedLine({1ms});
    const core::PortSlot slot(line);
    StoppingWaits waits;
    QVERIFY(!core::settleLineAndPurge(slot, waits, 1, 10s));
    QVERIFY(!core::settleLineAndPurge(slot, waits, 0, 10s));
    QCOMPARE(line->purges, 0);
}

void TestCliSettle::endsOnAGoneDevice() {
    auto* line = new ScriptedLine({});
    line->gone = true;
    const core::PortSlot slot(line);
    cli::LineWaits waits(nullptr);
    const Clock::time_point start = Clock::now();
    QVERIFY(core::settleLineAndPurge(slot, waits, 0, 120s));
    QVERIFY(Clock::now() - start < 60s);
}

QTEST_GUILESS_MAIN(TestCliSettle)
#include "tst_clisettle.moc"
