// The presence monitor through the window: the found and lost texts, a flood on the line, the RTS
// pulsing as it reaches the port, the auto-write trigger, and auto-write against a module on the line.
//
// The tick-by-tick tests stop Timer2 and call its handler themselves on a clock that moves only when
// told, with a module that answers at once: each tick then reads the answer to its own probe.
#include "WindowTestHelpers.h"

#include <QTest>

using namespace quorvix::testsupport;
using quorvix::tools::ExchangeKind;
using quorvix::tools::ModuleFaults;

namespace {

const QString kPort = QStringLiteral("COM3");
constexpr std::chrono::milliseconds kTick{10};

// A window on a port with a module, driven tick by tick.
struct TickedWindow {
    ManualClock clock;
    VirtualModuleBackend backend{clock.function()};
    quorvix::tools::VirtualModule& module = backend.addPort(kPort);
    WindowFixture fixture{&backend, {kPort}};
    TForm1* form = nullptr;

    TickedWindow() {
        module.setLatency(std::chrono::milliseconds(0));
        form = &fixture.create();
        form->Timer2->stop();
    }
    void tick(int times = 1) {
        for (int i = 0; i < times; ++i) {
            clock.advance(kTick);
            form->Timer2Timer();
        }
    }
    const PortRecord& record() const { return backend.record(kPort); }
};

struct Counters {
    std::int32_t deviceFound;
    std::uint8_t rtsTicks, writtenSinceFound, missCount, hitCount;

    static Counters of(const TForm1& form) {
        const auto& p = form.Presence;
        return {p.DeviceFound, p.RtsTicks, p.WrittenSinceFound, p.MissCount, p.HitCount};
    }
    QString describe() const {
        return QStringLiteral("found %1 rts %2 written %3 miss %4 hit %5")
            .arg(deviceFound)
            .arg(rtsTicks)
            .arg(writtenSinceFound)
            .arg(missCount)
            .arg(hitCount);
    }
};

int rtsChanges(const PortRecord& record, std::size_t from) {
    const PortRecord since = operationsSince(record, from);
    return static_cast<int>(since.ofKind(PortOperation::Kind::SetRts).size() +
                            since.ofKind(PortOperation::Kind::ClearRts).size());
}

int probesSent(const PortRecord& record) {
    const auto writes = record.ofKind(PortOperation::Kind::Write);
    return static_cast<int>(std::count_if(
        writes.begin(), writes.end(), [](const PortOperation& write) { return write.bytes.size() == 160; }));
}

} // namespace

class TestPresenceWindow : public QObject {
    Q_OBJECT

private slots:
    void foundAndLost();
    void floodOnTheLine_data();
    void floodOnTheLine();
    void rtsPulsesWhileSearching();
    void timer3ArmedOnlyInAutoWriteMode_data();
    void timer3ArmedOnlyInAutoWriteMode();
    void autoWriteWritesEachModuleOnce();
    void autoWriteRetriesABadEcho_data();
    void autoWriteRetriesABadEcho();
};

void TestPresenceWindow::foundAndLost() {
    TickedWindow w;
    TForm1& form = *w.form;
    QCOMPARE(form.PanelText(2), QString());
    QCOMPARE(form.PanelText(3), QString());

    w.tick();
    QByteArray probe;
    for (int i = 0; i < 80; ++i)
        probe.append('\xAA').append('\xFF');
    QCOMPARE(w.record().ofKind(PortOperation::Kind::Write).back().bytes, probe);
    QCOMPARE(form.Presence.DeviceFound, 210);
    QCOMPARE(form.PanelText(2), QStringLiteral("Found device!"));
    QCOMPARE(form.PanelText(3), QStringLiteral("Model: QZ480/490 series"));

    // Later answered ticks leave the texts alone.
    form.SetPanelText(2, QStringLiteral("kept"));
    w.tick(3);
    QCOMPARE(form.PanelText(2), QStringLiteral("kept"));
    form.SetPanelText(2, QStringLiteral("Found device!"));

    w.module.setAttached(false);
    w.tick(6);
    QVERIFY(form.Presence.found());
    QCOMPARE(form.PanelText(2), QStringLiteral("Found device!"));
    w.tick();
    QVERIFY(!form.Presence.found());
    QCOMPARE(form.PanelText(2), QString());
    QCOMPARE(form.PanelText(3), QString());

    // Found again as soon as it answers.
    w.module.setAttached(true);
    w.tick();
    QCOMPARE(form.PanelText(2), QStringLiteral("Found device!"));
}

void TestPresenceWindow::floodOnTheLine_data() {
    QTest::addColumn<int>("waiting");
    QTest::addColumn<bool>("purged");
    QTest::newRow("257 bytes waiting are purged") << 257 << true;
    QTest::newRow("256 bytes waiting are read") << 256 << false;
}

void TestPresenceWindow::floodOnTheLine() {
    QFETCH(int, waiting);
    QFETCH(bool, purged);
    TickedWindow w;
    TForm1& form = *w.form;
    w.module.setAttached(false);
    w.tick(9); // the next tick that gets through lowers RTS
    QCOMPARE(form.Presence.RtsTicks, std::uint8_t(9));
    ModuleFaults faults;
    faults.floodLength = waiting;
    w.module.setFaults(faults);
    w.module.setAttached(true);
    const Counters before = Counters::of(form);
    const std::size_t from = w.record().operations.size();

    w.tick(3);

    const PortRecord since = operationsSince(w.record(), from);
    if (purged) {
        QCOMPARE(Counters::of(form).describe(), before.describe());
        QCOMPARE(rtsChanges(w.record(), from), 0);
        QVERIFY(since.ofKind(PortOperation::Kind::Read).empty());
        const auto purges = since.ofKind(PortOperation::Kind::Purge);
        QCOMPARE(purges.size(), std::size_t(3));
        QCOMPARE(purges.front().scope, quorvix::serial::PurgeScope::Receive);
        QCOMPARE(form.PanelText(2), QString());
    } else {
        QVERIFY(since.ofKind(PortOperation::Kind::Purge).empty());
        QCOMPARE(since.ofKind(PortOperation::Kind::Read).front().bytes.size(), 256);
        QVERIFY(form.Presence.found());
        QCOMPARE(form.PanelText(2), QStringLiteral("Found device!"));
    }
}

void TestPresenceWindow::rtsPulsesWhileSearching() {
    TickedWindow w;
    TForm1& form = *w.form;
    w.module.setAttached(false);
    // The open raised RTS: that is tick 0 of the first cycle.
    QVERIFY(w.record().rts);
    QString levels, expected;
    for (int tick = 1; tick <= 3 * 31; ++tick) {
        w.tick();
        levels += w.record().rts ? QLatin1Char('H') : QLatin1Char('L');
        expected += tick % 31 < 10 ? QLatin1Char('H') : QLatin1Char('L');
    }
    QCOMPARE(levels, expected);
    QCOMPARE(w.record().ofKind(PortOperation::Kind::SetRts).size(), std::size_t(1 + 3));
    QCOMPARE(w.record().ofKind(PortOperation::Kind::ClearRts).size(), std::size_t(3));

    // Found on a low stretch: RTS stays low for as long as the module answers.
    w.tick(15);
    QVERIFY(!w.record().rts);
    w.module.setAttached(true);
    const std::size_t from = w.record().operations.size();
    w.tick(300);
    QVERIFY(form.Presence.found());
    QCOMPARE(rtsChanges(w.record(), from), 0);

    // Lost: the pulsing resumes on that very tick, long past the raise point.
    w.module.setAttached(false);
    w.tick(7);
    QVERIFY(!form.Presence.found());
    QVERIFY(w.record().rts);
    QCOMPARE(rtsChanges(w.record(), from), 1);
}

void TestPresenceWindow::timer3ArmedOnlyInAutoWriteMode_data() {
    QTest::addColumn<bool>("autoWrite");
    QTest::newRow("AutoWrite ticked") << true;
    QTest::newRow("AutoWrite not ticked") << false;
}

void TestPresenceWindow::timer3ArmedOnlyInAutoWriteMode() {
    QFETCH(bool, autoWrite);
    TickedWindow w;
    TForm1& form = *w.form;
    control<QCheckBox>(form, "AutoWrite")->setChecked(autoWrite);
    w.tick(6);
    QVERIFY(!form.Timer3->isActive());
    w.tick();
    QCOMPARE(form.Timer3->isActive(), autoWrite);
    w.tick(50);
    QCOMPARE(form.Timer3->isActive(), autoWrite);
    QCOMPARE(form.Timer3->interval(), 50);
    form.Timer3->stop();
    // A written module is not armed again.
    form.Presence.WrittenSinceFound = 1;
    w.tick(10);
    QVERIFY(!form.Timer3->isActive());
}

void TestPresenceWindow::autoWriteWritesEachModuleOnce() {
    VirtualModuleBackend backend;
    auto& module = backend.addPort(kPort);
    WindowFixture fixture(&backend, {kPort});
    TForm1& form = fixture.create();
    auto* nodeId = control<QLineEdit>(form, "NodeID_BOX");
    control<QCheckBox>(form, "AddOne_Box")->setChecked(true);
    control<QCheckBox>(form, "AutoWrite")->setChecked(true);

    QTRY_COMPARE(exchangeCount(module, ExchangeKind::Write), 1);
    QTRY_COMPARE(nodeId->text(), QStringLiteral("123456789013"));
    QCOMPARE(module.parameters().nodeId, std::uint64_t(0x123456789012));
    // Many answered ticks later there is still just the one write.
    const int probes = exchangeCount(module, ExchangeKind::Probe);
    QTRY_VERIFY(exchangeCount(module, ExchangeKind::Probe) > probes + 30);
    QCOMPARE(exchangeCount(module, ExchangeKind::Write), 1);
    QCOMPARE(fixture.feedback.sequence(), QStringList{"beep warning"});

    // The next module of the run: the first one is taken off, the next one put on.
    module.setAttached(false);
    QTRY_VERIFY(!form.Presence.found());
    module.setAttached(true);
    QTRY_COMPARE(exchangeCount(module, ExchangeKind::Write), 2);
    QTRY_COMPARE(nodeId->text(), QStringLiteral("123456789014"));
    QCOMPARE(module.parameters().nodeId, std::uint64_t(0x123456789013));
    QCOMPARE(fixture.feedback.sequence(), QStringList({"beep warning", "beep warning"}));
}

void TestPresenceWindow::autoWriteRetriesABadEcho_data() {
    QTest::addColumn<bool>("endsInSuccess");
    QTest::newRow("retried until it succeeds") << true;
    QTest::newRow("retried until the module is lost") << false;
}

void TestPresenceWindow::autoWriteRetriesABadEcho() {
    QFETCH(bool, endsInSuccess);
    VirtualModuleBackend backend;
    auto& module = backend.addPort(kPort);
    ModuleFaults faults;
    faults.wrongEchoByte = 12;
    module.setFaults(faults);
    WindowFixture fixture(&backend, {kPort});
    TForm1& form = fixture.create();
    auto* nodeId = control<QLineEdit>(form, "NodeID_BOX");
    control<QCheckBox>(form, "AddOne_Box")->setChecked(true);
    control<QCheckBox>(form, "AutoWrite")->setChecked(true);

    QTRY_VERIFY(exchangeCount(module, ExchangeKind::Write) >= 3);
    // Every attempt carried the same NODE ID, and none showed a box.
    QCOMPARE(nodeId->text(), QStringLiteral("123456789012"));
    QVERIFY(fixture.feedback.boxes().empty());

    if (endsInSuccess) {
        module.setFaults({});
        QTRY_COMPARE(nodeId->text(), QStringLiteral("123456789013"));
    } else {
        module.setAttached(false);
        QTRY_VERIFY(!form.Presence.found());
    }
    // Many probes later no further write has gone out.
    const qsizetype frames = writeFramesSent(backend.record(kPort)).size();
    const int probes = probesSent(backend.record(kPort));
    QTRY_VERIFY(probesSent(backend.record(kPort)) > probes + 30);
    QCOMPARE(writeFramesSent(backend.record(kPort)).size(), frames);
    QCOMPARE(nodeId->text(), endsInSuccess ? QStringLiteral("123456789013") : QStringLiteral("123456789012"));
    QCOMPARE(fixture.feedback.sequence().last(),
             endsInSuccess ? QStringLiteral("beep warning") : QStringLiteral("beep error"));
    QVERIFY(fixture.feedback.boxes().empty());
}

QTEST_MAIN(TestPresenceWindow)
#include "tst_presencewindow.moc"
