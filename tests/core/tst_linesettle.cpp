// The line's settle as a decision on its own, with made-up times: when it ends with answers due, with
// none due, on a line that keeps talking, on a gone port; what counts as a probe answer; and how long
// the caller is told to wait before it looks again.
#include "core/LineSettle.h"

#include <QByteArray>
#include <QTest>

#include <chrono>
#include <vector>

using namespace quorvix;
using namespace std::chrono_literals;
using Clock = core::LineSettle::Clock;

namespace {

// Something that comes at a time after the settle began: bytes, or a flood that was purged unread.
struct Arrival {
    // Offset from the settle's start. The loop in endOf steps in whole milliseconds and matches by
    // equality, so an offset of 10 s or more would never be delivered.
    std::chrono::milliseconds at;
    QByteArray bytes; // empty: a flood
};

// Exactly one byte long, which the direct read calls further down rely on when they pass a length
// of 1.
const QByteArray kAnswer(1, char(protocol::kProbeAnswer));

// Runs the settle one millisecond at a time; the time at which it is first done.
std::chrono::milliseconds endOf(core::LineSettle& settle, Clock::time_point start,
                                const std::vector<Arrival>& arrivals) {
    // The 10 s bound keeps a settle that never finishes from hanging the test: the fallback value
    // comes back and fails the comparison with the expected end.
    for (std::chrono::milliseconds t{0}; t < 10s; ++t) {
        const Clock::time_point now = start + t;
        // Arrivals are handed over before next() is asked, so a byte that lands in the very
        // millisecond of a deadline still counts. Several arrivals with the same time go in as the
        // list orders them.
        for (const Arrival& arrival : arrivals) {
            if (arrival.at != t)
                continue;
            if (arrival.bytes.isEmpty())
                settle.flooded(now);
            else
                settle.read(reinterpret_cast<const std::uint8_t*>(arrival.bytes.constData()),
                            std::uint32_t(arrival.bytes.size()), now);
        }
        if (settle.next(now).done)
            return t;
    }
    return 10s;
}

} // namespace

// Lets the arrival list travel through a QVariant in the test table. It has to stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(std::vector<Arrival>)

class TestLineSettle : public QObject {
    Q_OBJECT

private slots:
    void endsWhenItShould_data();
    void endsWhenItShould();
    void waitTellsWhenToLookAgain();
    void endsAtOnceOnAGonePort();
    void tallyCountsProbeAnswersOnly();
};

// The expected ends follow one pattern: the time of the last arrival plus the quiet time once no
// answer is due, or plus the answer gap while some still are, unless the limit comes first. With
// two answers due and one at 10 ms, the end is 10 + gap; with the second at 20 ms, it is 20 +
// quiet.
void TestLineSettle::endsWhenItShould_data() {
    QTest::addColumn<int>("due");
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<std::vector<Arrival>>("arrivals");
    QTest::addColumn<int>("endMs");

    const int limit = int(core::kSettleLimit.count());
    const int quiet = int(core::kQuietLineTime.count());
    const int gap = int(core::kAnswerGapTime.count());
    QTest::newRow("nothing due on a quiet line") << 0 << limit << std::vector<Arrival>{} << quiet;
    QTest::newRow("nothing due, a trailing byte")
        << 0 << limit << std::vector<Arrival>{{3ms, "x"}} << 3 + quiet;
    QTest::newRow("every answer due comes")
        << 2 << limit << std::vector<Arrival>{{10ms, kAnswer}, {20ms, kAnswer}} << 20 + quiet;
    QTest::newRow("two answers in one read")
        << 2 << limit << std::vector<Arrival>{{10ms, kAnswer + kAnswer}} << 10 + quiet;
    QTest::newRow("more answers than were due")
        << 1 << limit << std::vector<Arrival>{{10ms, kAnswer + kAnswer}} << 10 + quiet;
    QTest::newRow("an answer due never comes")
        << 2 << limit << std::vector<Arrival>{{10ms, kAnswer}} << 10 + gap;
    QTest::newRow("answers due, a quiet line") << 3 << limit << std::vector<Arrival>{} << gap;
    QTest::newRow("a byte that is no answer") << 1 << limit << std::vector<Arrival>{{10ms, "U"}} << 10 + gap;
    QTest::newRow("an answer behind filler")
        << 1 << limit << std::vector<Arrival>{{10ms, "UU" + kAnswer}} << 10 + quiet;
    QTest::newRow("a flood with nothing due") << 0 << limit << std::vector<Arrival>{{3ms, {}}} << 3 + quiet;
    QTest::newRow("a flood is no answer") << 1 << limit << std::vector<Arrival>{{3ms, {}}} << 3 + gap;
    // One byte at every odd millisecond up to 999. The line is never silent for more than 2 ms in
    // that stretch, so the quiet time keeps starting over and only the limit can end the settle.
    std::vector<Arrival> talking;
    for (int t = 1; t < 1000; t += 2)
        talking.push_back({std::chrono::milliseconds(t), "x"});
    QTest::newRow("a line that keeps talking ends at the limit") << 0 << limit << talking << limit;
    // An answer every 10 ms against 200 due. By 50 ms only five have come, so neither the count
    // nor a gap can end the settle, and the row's own limit of 50 ms must.
    std::vector<Arrival> answering;
    for (int t = 10; t < 1000; t += 10)
        answering.push_back({std::chrono::milliseconds(t), kAnswer});
    QTest::newRow("answers that keep coming end at a shorter limit") << 200 << 50 << answering << 50;
}

void TestLineSettle::endsWhenItShould() {
    QFETCH(int, due);
    QFETCH(int, limitMs);
    QFETCH(std::vector<Arrival>, arrivals);
    QFETCH(int, endMs);
    // A start far from the clock's zero shows up a settle that measures from the clock's origin
    // instead of from the start it was given.
    const Clock::time_point start{std::chrono::hours(5)};
    core::LineSettle settle(std::uint32_t(due), start, std::chrono::milliseconds(limitMs));
    QCOMPARE(endOf(settle, start, arrivals).count(), endMs);
}

void TestLineSettle::waitTellsWhenToLookAgain() {
    const Clock::time_point start{std::chrono::hours(5)};
    core::LineSettle idle(0, start);
    QCOMPARE(idle.next(start).wait, core::kQuietLineTime);
    // The wait is what remains, not a fixed interval: 2 ms of silence have already been used up.
    QCOMPARE(idle.next(start + 2ms).wait, core::kQuietLineTime - 2ms);

    core::LineSettle waiting(2, start);
    QCOMPARE(waiting.next(start).wait, core::kAnswerGapTime);
    waiting.read(reinterpret_cast<const std::uint8_t*>(kAnswer.constData()), 1, start + 10ms);
    QCOMPARE(waiting.answersDue(), 1u);
    // The answer at 10 ms starts the gap afresh, so the full gap is left again although 10 ms have
    // passed since the start.
    QCOMPARE(waiting.next(start + 10ms).wait, core::kAnswerGapTime);
    waiting.read(reinterpret_cast<const std::uint8_t*>(kAnswer.constData()), 1, start + 12ms);
    QCOMPARE(waiting.answersDue(), 0u);
    // With the last answer in, the rule changes from the answer gap to the shorter question of
    // whether the line is quiet, counted from that last byte.
    QCOMPARE(waiting.next(start + 12ms).wait, core::kQuietLineTime);

    // The limit cuts a wait short.
    core::LineSettle short_(1, start, 20ms);
    QCOMPARE(short_.next(start + 15ms).wait, 5ms);
    // The limit is inclusive: the settle is done at exactly 20 ms, not one step later.
    QVERIFY(short_.next(start + 20ms).done);
}

void TestLineSettle::endsAtOnceOnAGonePort() {
    const Clock::time_point start{std::chrono::hours(5)};
    core::LineSettle settle(4, start);
    // Four answers are due and no time has passed, so the settle must still be open here;
    // otherwise the check after take() would prove nothing.
    QVERIFY(!settle.next(start).done);
    // A default-constructed slot plays the gone port. The time stays at the start, so only the
    // slot can have ended the settle.
    settle.take(core::PortSlot{}, start);
    QVERIFY(settle.next(start).done);
}

void TestLineSettle::tallyCountsProbeAnswersOnly() {
    core::ProbeTally tally;
    tally.sent = 5;
    // Five bytes, three of them answers. The zero byte is built with an explicit length because
    // appending it as a string literal would add nothing.
    const QByteArray bytes = kAnswer + "U" + kAnswer + QByteArray(1, '\0') + kAnswer;
    tally.count(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::uint32_t(bytes.size()));
    QCOMPARE(tally.answered, 3u);
    QCOMPARE(tally.due(), 2u);
    // The same bytes again make six answers against five sent. The difference is unsigned, so
    // without a floor it would wrap to a huge number and leave the caller waiting.
    tally.count(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::uint32_t(bytes.size()));
    QCOMPARE(tally.due(), 0u); // never below nothing, however many answers came
}

QTEST_GUILESS_MAIN(TestLineSettle)
#include "tst_linesettle.moc"
