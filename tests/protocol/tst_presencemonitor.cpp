/*
 * Drives PresenceMonitor with simulated ticks and checks the actions it returns together with its
 * public counters. A call to tick stands for one tick and says whether the module answered and
 * whether auto-write is on, so no port or timer is needed. The monitor carries its counts from
 * call to call, which makes the exact number and order of ticks in a test matter. Some tests also
 * set its fields directly, in place of what the program would do between ticks. The last two tests
 * cover the probe's byte pattern and the recognition of its answer.
 */
#include "protocol/ParameterBlock.h"
#include "protocol/PresenceMonitor.h"

#include <QTest>

#include <array>
#include <map>

using namespace quorvix::protocol;

namespace {

// A monitor with a module found and settled (HitCount 6), RTS count as after the open.
PresenceMonitor foundAndSettled(bool autoWrite = false) {
    // Six answers bring HitCount to its cap but stop one short of the seventh, which could arm the
    // auto-write. No arm action is therefore lost in the results dropped here.
    PresenceMonitor monitor;
    for (int i = 0; i < 6; ++i)
        monitor.tick(true, autoWrite);
    return monitor;
}

} // namespace

class TestPresenceMonitor : public QObject {
    Q_OBJECT

private slots:
    void foundOnTheFirstAnsweredTick();
    void lostOnTheSeventhMissInARow();
    void autoWriteArmsFromTheSeventhAnsweredTick_data();
    void autoWriteArmsFromTheSeventhAnsweredTick();
    void autoWriteOncePerAttachedModule();
    void rtsPulsesWhileSearching();
    void rtsHeldWhileFoundAndCountStopsAt250();
    void rtsPulsingResumesOnLoss();
    void probeAnswer_data();
    void probeAnswer();
    void probePattern();
};

void TestPresenceMonitor::foundOnTheFirstAnsweredTick() {
    PresenceMonitor monitor;
    // A miss before the first answer must not report a find, so the test starts from the searching
    // state.
    QVERIFY(!monitor.tick(false, false).showFoundTexts);
    QVERIFY(!monitor.found());

    const TickActions first = monitor.tick(true, false);
    QVERIFY(first.showFoundTexts);
    QVERIFY(!first.clearFoundTexts);
    QCOMPARE(monitor.DeviceFound, kFoundMarker);
    QCOMPARE(monitor.HitCount, 1);
    QCOMPARE(monitor.MissCount, 0);

    // The found texts are announced once, on the change of state. Further answers only raise
    // HitCount, which stops at 6 although eleven have come in.
    for (int i = 0; i < 10; ++i)
        QVERIFY(!monitor.tick(true, false).showFoundTexts);
    QCOMPARE(monitor.HitCount, 6);
}

void TestPresenceMonitor::lostOnTheSeventhMissInARow() {
    PresenceMonitor monitor = foundAndSettled();
    // Set by hand as if a write had succeeded, so that the reset to 0 on loss can be seen below.
    monitor.WrittenSinceFound = 1;

    // Six misses then an answer: still found, and the miss run starts over.
    for (int i = 0; i < 6; ++i)
        QVERIFY(!monitor.tick(false, false).clearFoundTexts);
    QVERIFY(monitor.found());
    const TickActions answered = monitor.tick(true, false);
    QVERIFY(!answered.showFoundTexts);
    QCOMPARE(monitor.MissCount, 0);

    // If the answer had not cleared the miss run, the first of these six would already count as
    // the seventh miss and lose the module.
    for (int i = 0; i < 6; ++i)
        QVERIFY(!monitor.tick(false, false).clearFoundTexts);
    QCOMPARE(monitor.DeviceFound, kFoundMarker);
    QCOMPARE(monitor.WrittenSinceFound, 1);

    QVERIFY(monitor.tick(false, false).clearFoundTexts);
    QCOMPARE(monitor.DeviceFound, 0);
    QCOMPARE(monitor.WrittenSinceFound, 0);
    // The hits start over as well, so the next module again needs seven answers before an
    // auto-write is armed.
    QCOMPARE(monitor.HitCount, 0);

    // Further misses while searching have no texts to clear.
    for (int i = 0; i < 300; ++i)
        QVERIFY(!monitor.tick(false, false).clearFoundTexts);
    QCOMPARE(monitor.DeviceFound, 0);
}

void TestPresenceMonitor::autoWriteArmsFromTheSeventhAnsweredTick_data() {
    QTest::addColumn<bool>("autoWrite");
    QTest::addColumn<bool>("written");
    QTest::addColumn<bool>("missesBetween");
    QTest::addColumn<bool>("arms");

    QTest::newRow("auto-write on, not written") << true << false << false << true;
    QTest::newRow("misses between answers do not reset the hits") << true << false << true << true;
    QTest::newRow("auto-write off never arms") << false << false << false << false;
    QTest::newRow("already written never arms") << true << true << false << false;
}

void TestPresenceMonitor::autoWriteArmsFromTheSeventhAnsweredTick() {
    QFETCH(bool, autoWrite);
    QFETCH(bool, written);
    QFETCH(bool, missesBetween);
    QFETCH(bool, arms);

    PresenceMonitor monitor;
    // The flag is set before the first answer, so the row marked as written also shows that
    // finding a module does not clear it.
    monitor.WrittenSinceFound = written ? 1 : 0;
    for (int answer = 1; answer <= 10; ++answer) {
        // A single miss goes before each answer, so the seventh answer falls on tick 14. The miss
        // run stays at one, far from a loss.
        if (missesBetween)
            QVERIFY(!monitor.tick(false, autoWrite).armAutoWrite);
        // Arming is not a one-time event: with the flag left at 0, it is repeated on answers 7 to
        // 10.
        QCOMPARE(monitor.tick(true, autoWrite).armAutoWrite, arms && answer >= 7);
    }
}

void TestPresenceMonitor::autoWriteOncePerAttachedModule() {
    PresenceMonitor monitor;
    int armed = 0;
    for (int module = 0; module < 2; ++module) {
        for (int i = 0; i < 20; ++i) {
            if (monitor.tick(true, true).armAutoWrite) {
                ++armed;
                // Setting the flag is what stops the arming. Without it, ticks 7 to 20 would arm
                // fourteen times per module instead of once.
                monitor.WrittenSinceFound = 1; // the write succeeded
            }
        }
        // Seven misses are just enough for a loss, which clears the flag and the hits and lets the
        // second round arm again.
        for (int i = 0; i < 7; ++i)
            QVERIFY(!monitor.tick(false, true).armAutoWrite);
    }
    QCOMPARE(armed, 2);
}

void TestPresenceMonitor::rtsPulsesWhileSearching() {
    PresenceMonitor monitor; // RtsTicks 0: RTS was just raised by the open
    std::map<int, RtsAction> changes;
    // The cycle is 31 ticks long, with RTS lowered on the 10th and raised on the 31st, so 93 ticks
    // cover three full cycles.
    for (int tick = 1; tick <= 93; ++tick) {
        const RtsAction rts = monitor.tick(false, false).rts;
        if (rts != RtsAction::None)
            changes[tick] = rts;
        // The count is back at 0 after the tick that raises RTS, so 31 is not seen here.
        QVERIFY(monitor.RtsTicks <= 30);
    }
    const std::map<int, RtsAction> expected = {
        {10, RtsAction::Lower}, {31, RtsAction::Raise}, {41, RtsAction::Lower},
        {62, RtsAction::Raise}, {72, RtsAction::Lower}, {93, RtsAction::Raise},
    };
    // The map holds just the ticks with a change, so a missing, extra or shifted pulse makes the
    // comparison fail.
    QVERIFY(changes == expected);
}

void TestPresenceMonitor::rtsHeldWhileFoundAndCountStopsAt250() {
    PresenceMonitor monitor;
    for (int tick = 1; tick <= 400; ++tick) {
        // A miss now and then keeps the module found.
        QCOMPARE(monitor.tick(tick % 4 != 0, false).rts, RtsAction::None);
        QVERIFY(monitor.RtsTicks <= 250);
    }
    // 400 ticks go well past the limit, so the count must have stopped at 250 and neither wrapped
    // nor begun a new cycle.
    QVERIFY(monitor.found());
    QCOMPARE(monitor.RtsTicks, 250);
}

void TestPresenceMonitor::rtsPulsingResumesOnLoss() {
    // Lost long after the last raise: RTS is raised on the very tick of the loss.
    PresenceMonitor monitor = foundAndSettled();
    // Puts the count at its cap, as after a long time with a module present. While it is still
    // found, the six misses below must not touch RTS, although the count is far beyond 31.
    monitor.RtsTicks = 250;
    for (int i = 0; i < 6; ++i)
        QCOMPARE(monitor.tick(false, false).rts, RtsAction::None);
    const TickActions loss = monitor.tick(false, false);
    QVERIFY(loss.clearFoundTexts);
    // The loss takes effect before RTS is decided within the same tick, and the count is already
    // past the raise point.
    QCOMPARE(loss.rts, RtsAction::Raise);
    QCOMPARE(monitor.RtsTicks, 0);

    // Found on tick 1 after a raise and lost on tick 8: the cycle goes on and lowers at tick 10.
    PresenceMonitor early;
    early.tick(true, false);
    for (int tick = 2; tick <= 8; ++tick)
        QCOMPARE(early.tick(false, false).rts, RtsAction::None);
    QVERIFY(!early.found());
    // This is tick 9. The count kept running while the module was found, so the lowering comes on
    // the next tick and not ten ticks after the loss.
    QCOMPARE(early.tick(false, false).rts, RtsAction::None);
    QCOMPARE(early.tick(false, false).rts, RtsAction::Lower);
}

void TestPresenceMonitor::probeAnswer_data() {
    QTest::addColumn<int>("byte0");
    QTest::addColumn<int>("byte1");
    QTest::addColumn<bool>("answer");

    QTest::newRow("answer in byte 0") << 0xA7 << 0x00 << true;
    // The answer byte may come second, after a stray byte, so both positions have to be checked.
    QTest::newRow("answer in byte 1") << 0x12 << 0xA7 << true;
    QTest::newRow("nothing received") << 0x00 << 0x00 << false;
    // These are the first two bytes of the probe pattern itself. A line that merely echoes what
    // was sent must not pass for a module.
    QTest::newRow("probe bytes echoed") << 0xAA << 0xFF << false;
}

void TestPresenceMonitor::probeAnswer() {
    QFETCH(int, byte0);
    QFETCH(int, byte1);
    QFETCH(bool, answer);

    QCOMPARE(isProbeAnswer(std::uint8_t(byte0), std::uint8_t(byte1)), answer);
}

void TestPresenceMonitor::probePattern() {
    // The array starts as zeros, which match neither expected value, so a byte left unfilled is
    // caught. fillProbePattern gets no length, so the buffer must hold kProbePatternSize bytes.
    std::array<std::uint8_t, kProbePatternSize> pattern{};
    fillProbePattern(pattern.data());
    for (std::size_t i = 0; i < pattern.size(); ++i)
        QCOMPARE(pattern[i], i % 2 == 0 ? 0xAA : 0xFF);
}

QTEST_APPLESS_MAIN(TestPresenceMonitor)
#include "tst_presencemonitor.moc"
