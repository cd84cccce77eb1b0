// The window's exchanges at their edges: the waits they keep before purging and before reading an
// answer, a module that answers late within those waits, the flood guard at exactly its bound, a probe
// answer that comes too far into a tick, a tick on a closed port, a read reply whose list byte is no
// digit, a number format with a decimal comma, the two accelerators, and how long a transient status
// stays up.
#include "WindowTestHelpers.h"
#include "app/PortHandle.h"

#include <QLocale>
#include <QScopeGuard>
#include <QTest>

using namespace quorvix::testsupport;
using namespace std::chrono_literals;
using quorvix::serial::PurgeScope;
using quorvix::tools::ExchangeKind;
using quorvix::tools::ModuleFaults;
using quorvix::tools::ModuleParameters;
using Kind = PortOperation::Kind;

namespace {

enum class Command { Write, Read };

const QString kPort = QStringLiteral("COM3");

// A write frame is the lead byte 0xC3 and a 32-byte block, so block byte n sits at index n + 1 of
// the frame. The size is tested first, which keeps at(0) from being reached on an empty array.
bool isWriteFrame(const QByteArray& bytes) {
    return bytes.size() == 33 && bytes.at(0) == '\xC3';
}

// Only a lone 0xCC counts. A longer write that begins with that byte does not match.
bool isReadRequest(const QByteArray& bytes) {
    return bytes == QByteArray(1, '\xCC');
}

// A window on a port with a module that is found before the test goes on.
struct FoundWindow {
    VirtualModuleBackend backend;
    // The member order matters: module refers to a port inside backend, and fixture is handed a
    // pointer to backend. Backend must therefore be built first, and it is destroyed last.
    quorvix::tools::VirtualModule& module;
    WindowFixture fixture{&backend, {kPort}};
    TForm1* form = nullptr;

    // The port is added in the initializer list, before create() builds the window, so the module
    // is already there when the window opens the port.
    explicit FoundWindow(const ModuleParameters& parameters = {})
        : module(backend.addPort(kPort, parameters)) {
        form = &fixture.create();
    }
    // The wait runs the event loop, which lets the window's own timer probe the module. It gives
    // false on a timeout, so callers wrap it in QVERIFY.
    bool found() {
        return QTest::qWaitFor([this] { return form->Presence.found(); });
    }
    // Earlier feedback is dropped first, so sequence() afterwards holds only what this command
    // caused. The click handler is called directly, and the tests read its results as soon as it
    // returns.
    void run(Command command) {
        fixture.feedback.clear();
        if (command == Command::Write)
            form->Button1Click();
        else
            form->Button2Click();
    }
    const PortRecord& record() const { return backend.record(kPort); }
};

// The index of the first operation at or after from that matches, or operations.size().
template <typename Match> std::size_t findOperation(const PortRecord& record, std::size_t from, Match match) {
    for (std::size_t i = from; i < record.operations.size(); ++i) {
        if (match(record.operations[i]))
            return i;
    }
    // The size serves as "not found", so a caller must compare the result with size() before using
    // it as an index.
    return record.operations.size();
}

// The fraction of a millisecond is kept, so a measured 19.6 ms is not cut to 19.
double msBetween(quorvix::tools::TimePoint from, quorvix::tools::TimePoint to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

} // namespace

// Needed for Command to serve as a test data column. It stands outside the unnamed namespace
// because the macro specialises a Qt template.
Q_DECLARE_METATYPE(Command)

class TestExchangeEdges : public QObject {
    Q_OBJECT

private slots:
    void waitsAreKept_data();
    void waitsAreKept();
    void lateAnswerWithinTheWaitIsTaken_data();
    void lateAnswerWithinTheWaitIsTaken();
    void floodGuardAtItsBound_data();
    void floodGuardAtItsBound();
    void probeAnswerCountsInTheFirstTwoBytesOnly_data();
    void probeAnswerCountsInTheFirstTwoBytesOnly();
    void tickOnAClosedPortDoesNothing();
    void listByteThatIsNoDigitKeepsTheSelection_data();
    void listByteThatIsNoDigitKeepsTheSelection();
    void decimalCommaRoundTrip();
    void acceleratorsRunDifferentCommands();
    void transientStatusLastsItsTime_data();
    void transientStatusLastsItsTime();
};

// The waits are measured on the fake port's record: from the click to the purge, and from the request to
// the first look at the receive queue. They count whole milliseconds of the tick count, so a wait may end
// up to 1 ms short of its length.
void TestExchangeEdges::waitsAreKept_data() {
    QTest::addColumn<Command>("command");
    QTest::addColumn<bool>("fromRequest"); // else from the click to the purge
    QTest::addColumn<int>("waitMs");

    QTest::newRow("write: purge 20 ms after the click") << Command::Write << false << 20;
    QTest::newRow("write: echo read 300 ms after the frame") << Command::Write << true << 300;
    QTest::newRow("read: purge 100 ms after the click") << Command::Read << false << 100;
    QTest::newRow("read: reply read 60 ms after 0xCC") << Command::Read << true << 60;
}

void TestExchangeEdges::waitsAreKept() {
    QFETCH(Command, command);
    QFETCH(bool, fromRequest);
    QFETCH(int, waitMs);

    FoundWindow w;
    QVERIFY(w.found());
    // Taken once the module is found, so the operations of opening and probing are left out of the
    // searches below. The click time is read just before the command for the same reason.
    const std::size_t from = w.record().operations.size();
    const auto click = w.backend.now();
    w.run(command);
    QCOMPARE(w.fixture.feedback.sequence(), QStringList{"beep warning"});

    const PortRecord& record = w.record();
    double measured = 0;
    if (fromRequest) {
        // The search looks for the command's own request, since other writes on the port, such as
        // probes, are recorded as well.
        const std::size_t request = findOperation(record, from, [&](const PortOperation& operation) {
            return operation.kind == Kind::Write &&
                   (command == Command::Write ? isWriteFrame(operation.bytes)
                                              : isReadRequest(operation.bytes));
        });
        QVERIFY(request < record.operations.size());
        // Asking for the queue length or reading, whichever comes first, ends the wait. Starting
        // at the request's own index is harmless because that entry is a write and cannot match.
        const std::size_t look = findOperation(record, request, [](const PortOperation& operation) {
            return operation.kind == Kind::QueuedBytes || operation.kind == Kind::Read;
        });
        QVERIFY(look < record.operations.size());
        measured = msBetween(record.operations[request].time, record.operations[look].time);
    } else {
        // The scope is part of the match, so a purge of the receive side alone is not mistaken for
        // the one before sending.
        const std::size_t purge = findOperation(record, from, [](const PortOperation& operation) {
            return operation.kind == Kind::Purge && operation.scope == PurgeScope::All;
        });
        QVERIFY(purge < record.operations.size());
        measured = msBetween(click, record.operations[purge].time);
    }
    // For the 20 ms row, 19.0 ms passes and 18.9 ms fails. There is no upper limit, so a slow
    // machine cannot fail the test by making the wait longer.
    QVERIFY2(measured >= waitMs - 1, qPrintable(QStringLiteral("%1 ms").arg(measured)));
}

void TestExchangeEdges::lateAnswerWithinTheWaitIsTaken_data() {
    QTest::addColumn<Command>("command");
    QTest::addColumn<int>("answerMs");

    // Each command has one answer near the middle of its wait and one close to the end: 150 and
    // 280 of 300 ms for the echo, 30 and 55 of 60 ms for the reply.
    QTest::newRow("echo 150 ms after the frame") << Command::Write << 150;
    QTest::newRow("echo 280 ms after the frame") << Command::Write << 280;
    QTest::newRow("reply 30 ms after 0xCC") << Command::Read << 30;
    QTest::newRow("reply 55 ms after 0xCC") << Command::Read << 55;
}

void TestExchangeEdges::lateAnswerWithinTheWaitIsTaken() {
    QFETCH(Command, command);
    QFETCH(int, answerMs);

    FoundWindow w;
    QVERIFY(w.found());
    // The echo of a write is delayed through a fault, the reply to a read through the module's
    // latency. Both are set after the module was found, so the search for it runs at normal speed.
    if (command == Command::Write) {
        ModuleFaults faults;
        faults.lateEcho = std::chrono::milliseconds(answerMs);
        w.module.setFaults(faults);
    } else {
        w.module.setLatency(std::chrono::milliseconds(answerMs));
    }
    w.run(command);

    QCOMPARE(w.fixture.feedback.sequence(), QStringList{"beep warning"});
    QCOMPARE(w.form->PanelText(1), command == Command::Write ? QStringLiteral(" write succeed!!")
                                                             : QStringLiteral(" read succeed!!"));
    const auto* exchange =
        lastExchange(w.module, command == Command::Write ? ExchangeKind::Write : ExchangeKind::Read);
    QVERIFY(exchange);
    // This proves the module really held its answer back for the time asked. Without it, a delay
    // that was never applied would let the test pass on a prompt answer.
    QVERIFY(exchange->replyDue - exchange->time == std::chrono::milliseconds(answerMs));
    QCOMPARE(control<QPlainTextEdit>(*w.form, "Memo2")->toPlainText(), trafficText(exchange->bytesOut));
}

void TestExchangeEdges::floodGuardAtItsBound_data() {
    QTest::addColumn<Command>("command");
    QTest::addColumn<int>("waiting");
    QTest::addColumn<bool>("purged");

    // The bound is inclusive: 256 waiting bytes are still read, and one more makes the command
    // fail.
    QTest::newRow("write: 256 bytes after the wait are read") << Command::Write << 256 << false;
    QTest::newRow("write: 257 bytes after the wait are purged") << Command::Write << 257 << true;
    QTest::newRow("read: 256 bytes after the wait are read") << Command::Read << 256 << false;
    QTest::newRow("read: 257 bytes after the wait are purged") << Command::Read << 257 << true;
}

void TestExchangeEdges::floodGuardAtItsBound() {
    QFETCH(Command, command);
    QFETCH(int, waiting);
    QFETCH(bool, purged);

    FoundWindow w;
    QVERIFY(w.found());
    auto* rx = control<QPlainTextEdit>(*w.form, "Memo2");
    // The old line is a marker. It must survive a purged flood and must be replaced when the bytes
    // are read.
    rx->setPlainText(QStringLiteral("the line of an earlier exchange"));
    ModuleFaults faults;
    // The answer leads and filler follows, so a host that reads the flood sees a good answer.
    faults.floodLength = waiting;
    w.module.setFaults(faults);
    const std::size_t from = w.record().operations.size();

    w.run(command);

    const QString name = command == Command::Write ? QStringLiteral("write") : QStringLiteral("read");
    const PortRecord since = operationsSince(w.record(), from);
    const auto reads = since.ofKind(Kind::Read);
    const auto purges = since.ofKind(Kind::Purge);
    // Two purges are expected here: the one before sending, which good exchanges make too, and
    // then one of the receive side that throws the flood away. No read may happen in between.
    if (purged) {
        QCOMPARE(w.fixture.feedback.sequence(),
                 QStringList({"beep error", QStringLiteral("application box [Error] %1 Error!!").arg(name)}));
        QVERIFY(reads.empty());
        QCOMPARE(purges.size(), std::size_t(2));
        QCOMPARE(purges.back().scope, PurgeScope::Receive);
        QCOMPARE(rx->toPlainText(), QStringLiteral("the line of an earlier exchange"));
    } else {
        // All 256 bytes are taken in a single read, filler included, and the box shows all of
        // them.
        QCOMPARE(w.fixture.feedback.sequence(), QStringList{"beep warning"});
        QCOMPARE(reads.size(), std::size_t(1));
        QCOMPARE(reads.front().bytes.size(), waiting);
        QCOMPARE(purges.size(), std::size_t(1));
        QCOMPARE(rx->toPlainText(), trafficText(reads.front().bytes));
    }
}

// Ticked by hand on a clock that moves only when told, with a module that answers at once: each tick
// reads the answer to its own probe.
void TestExchangeEdges::probeAnswerCountsInTheFirstTwoBytesOnly_data() {
    QTest::addColumn<int>("lead");
    QTest::addColumn<bool>("found");

    QTest::newRow("0xA7 as the first byte") << 0 << true;
    QTest::newRow("0xA7 as the second byte") << 1 << true;
    QTest::newRow("0xA7 as the third byte") << 2 << false;
    QTest::newRow("0xA7 as the fourth byte") << 3 << false;
}

void TestExchangeEdges::probeAnswerCountsInTheFirstTwoBytesOnly() {
    QFETCH(int, lead);
    QFETCH(bool, found);

    // The clock is declared before the backend that uses its function, so it outlives it.
    ManualClock clock;
    VirtualModuleBackend backend(clock.function());
    auto& module = backend.addPort(kPort);
    module.setLatency(0ms);
    ModuleFaults faults;
    faults.probeAnswerLead = lead;
    module.setFaults(faults);
    WindowFixture fixture(&backend, {kPort});
    TForm1& form = fixture.create();
    // With the timer stopped, the ten calls below are the only ticks. If it kept running, extra
    // ticks could disturb the counts.
    form.Timer2->stop();

    for (int i = 0; i < 10; ++i) {
        clock.advance(10ms);
        form.Timer2Timer();
    }
    // Every tick read the whole answer.
    const auto reads = backend.record(kPort).ofKind(Kind::Read);
    // Must hold before back() is used below, since back() on an empty list is undefined.
    QVERIFY(!reads.empty());
    // The 0xA7 is the last byte of the answer. With a lead of 2 the read is three bytes long and
    // 0xA7 is the third, so the refusal comes from its position and not from a short read.
    QCOMPARE(reads.back().bytes.size(), lead + 1);
    QCOMPARE(static_cast<std::uint8_t>(reads.back().bytes.back()), std::uint8_t(0xA7));

    QCOMPARE(form.Presence.found(), found);
    QCOMPARE(form.PanelText(2), found ? QStringLiteral("Found device!") : QString());
    // After ten ticks the count stands at 6 for a module that was found. An answer that comes too
    // far in leaves it at 0, so it does not count as a partial hit.
    QCOMPARE(form.Presence.HitCount, std::uint8_t(found ? 6 : 0));
}

void TestExchangeEdges::tickOnAClosedPortDoesNothing() {
    ManualClock clock;
    VirtualModuleBackend backend(clock.function());
    auto& module = backend.addPort(kPort);
    module.setLatency(0ms);
    WindowFixture fixture(&backend, {kPort});
    TForm1& form = fixture.create();
    form.Timer2->stop();
    // Seven ticks are enough to find a module that answers at once, as the check below confirms.
    // The port is then closed from a known found state.
    for (int i = 0; i < 7; ++i) {
        clock.advance(10ms);
        form.Timer2Timer();
    }
    QVERIFY(form.Presence.found());

    ClosePort();
    const std::size_t operations = backend.record(kPort).operations.size();
    // A copy, not a reference, so the later ticks cannot change the values compared against.
    const auto before = form.Presence;
    const bool rts = backend.record(kPort).rts;
    // More than enough unanswered ticks to lose the module, had they counted.
    for (int i = 0; i < 40; ++i) {
        clock.advance(10ms);
        form.Timer2Timer();
    }

    // An unchanged operation count means the ticks made no recorded call on the port. The RTS line
    // is compared separately, and so is each presence counter, so a tick that only counted would
    // also be noticed.
    QCOMPARE(backend.record(kPort).operations.size(), operations);
    QCOMPARE(backend.record(kPort).rts, rts);
    QCOMPARE(form.Presence.DeviceFound, before.DeviceFound);
    QCOMPARE(form.Presence.RtsTicks, before.RtsTicks);
    QCOMPARE(form.Presence.WrittenSinceFound, before.WrittenSinceFound);
    QCOMPARE(form.Presence.MissCount, before.MissCount);
    QCOMPARE(form.Presence.HitCount, before.HitCount);
    // The panels keep what they showed while the port was open: closing it and ticking on do not
    // clear them.
    QCOMPARE(form.PanelText(2), QStringLiteral("Found device!"));
    QCOMPARE(form.PanelText(3), QStringLiteral("Model: QZ480/490 series"));
}

// The module holds a list byte that is no digit the list takes (0x30 | the index given here); the read is
// accepted all the same, that list keeps the selection it had, and the next write sends it.
void TestExchangeEdges::listByteThatIsNoDigitKeepsTheSelection_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<int>("blockByte");
    QTest::addColumn<int>("index");

    // The last column is joined to 0x30 by a bitwise or, not added: 0x30 | 0x41 is 0x71, and 0x30
    // | 10 is 0x3A. In the last row, 0x30 | 3 gives the proper digit 0x33, but the list has no
    // item 3.
    QTest::newRow("RF rate byte 0x71, a letter") << "Rf_Rate_Box" << 6 << 0x41;
    QTest::newRow("power byte 0x3A, one past 9") << "Pow_Amp" << 7 << 10;
    QTest::newRow("serial rate byte 0xFF") << "Series_Rate_Box" << 8 << 0xFF;
    QTest::newRow("parity byte 0x3F") << "Series_Parity" << 9 << 0x0F;
    QTest::newRow("parity digit 3, past the list's three items") << "Series_Parity" << 9 << 3;
}

void TestExchangeEdges::listByteThatIsNoDigitKeepsTheSelection() {
    QFETCH(QString, list);
    QFETCH(int, blockByte);
    QFETCH(int, index);

    ModuleParameters parameters;
    parameters.freqKHz = 433920;
    parameters.rfRate = 1;
    parameters.power = 4;
    parameters.serialRate = 6;
    parameters.parity = 2;
    // Block bytes 6 to 9 select the four fields in this order, so blockByte 8 gives field[2], the
    // serial rate. A row outside that range would index past the array. The fields not chosen keep
    // their valid values.
    int* field[] = {&parameters.rfRate, &parameters.power, &parameters.serialRate, &parameters.parity};
    *field[blockByte - 6] = index;
    FoundWindow w(parameters);
    QVERIFY(w.found());
    auto* box = w.form->findChild<QComboBox*>(list);
    QVERIFY(box);
    // A list with no selection would give -1, and the byte expected at the end could not be worked
    // out from that.
    const int before = box->currentIndex();
    QVERIFY(before >= 0);
    // Checks the setup: the module must really hold the odd byte, or the read would prove nothing
    // about it.
    QCOMPARE(static_cast<std::uint8_t>(w.module.block()[blockByte]), std::uint8_t(0x30 | index));

    w.run(Command::Read);
    QCOMPARE(w.fixture.feedback.sequence(), QStringList{"beep warning"});
    // The frequency shows that the rest of the reply was taken over: 433920 kHz appears as 433.92,
    // although one list byte was unusable.
    QCOMPARE(control<QLineEdit>(*w.form, "Freq_Box")->text(), QStringLiteral("433.92"));
    QCOMPARE(box->currentIndex(), before);

    w.run(Command::Write);
    QCOMPARE(w.fixture.feedback.sequence(), QStringList{"beep warning"});
    const auto* write = lastExchange(w.module, ExchangeKind::Write);
    QVERIFY(write);
    // The 1 skips the lead byte 0xC3, so the parity in block byte 9 is read at index 10 of the
    // frame. The module gets the digit of the kept selection, not its own odd byte back.
    QCOMPARE(static_cast<std::uint8_t>(write->bytesIn.at(1 + blockByte)), std::uint8_t(0x30 | before));
}

void TestExchangeEdges::decimalCommaRoundTrip() {
    // A default-constructed QLocale holds the current default. The guard puts it back even when a
    // failed check leaves the function early, because other tests in this program expect a decimal
    // point.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const auto restore = qScopeGuard([&] { QLocale::setDefault(previous); });
    QCOMPARE(QLocale().decimalPoint(), QStringLiteral(","));

    ModuleParameters parameters;
    parameters.freqKHz = 433920;
    FoundWindow w(parameters);
    QVERIFY(w.found());
    auto* freq = control<QLineEdit>(*w.form, "Freq_Box");
    // A different frequency is entered first, so the box can show 433,92 only if the read filled
    // it in.
    freq->setText(QStringLiteral("470"));

    w.run(Command::Read);
    QCOMPARE(w.fixture.feedback.sequence(), QStringList{"beep warning"});
    QCOMPARE(freq->text(), QStringLiteral("433,92"));

    // The module is moved to another frequency, so finding 433920 in it at the end proves that the
    // write carried it. The box still holds "433,92", which has to be parsed with the comma to
    // give those six digits.
    w.module.setParameters(ModuleParameters{.freqKHz = 150000});
    w.run(Command::Write);
    QCOMPARE(w.fixture.feedback.sequence(), QStringList{"beep warning"});
    const auto* write = lastExchange(w.module, ExchangeKind::Write);
    QVERIFY(write);
    QCOMPARE(write->bytesIn.mid(1, 6), QByteArray("433920"));
    QCOMPARE(w.module.parameters().freqKHz, 433920u);
}

void TestExchangeEdges::acceleratorsRunDifferentCommands() {
    FoundWindow w;
    TForm1& form = *w.form;
    // Key shortcuts need a window that is really on screen, so the form is shown and its exposure
    // awaited before any key is sent.
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY(w.found());
    auto* button1 = control<QPushButton>(form, "Button1");
    // Counts both kinds of request sent since the given index. Probes go out on the same port but
    // match neither test, so they do not disturb the pair.
    const auto requests = [&](std::size_t from) {
        const PortRecord since = operationsSince(w.record(), from);
        int frames = 0, reads = 0;
        for (const PortOperation& write : since.ofKind(Kind::Write)) {
            frames += isWriteFrame(write.bytes);
            reads += isReadRequest(write.bytes);
        }
        return std::pair(frames, reads);
    };

    w.fixture.feedback.clear();
    std::size_t from = w.record().operations.size();
    QTest::keyClick(&form, Qt::Key_W, Qt::AltModifier);
    // The checks retry while the event loop runs. Waiting for the button to be enabled again makes
    // sure the command is over before its requests are counted and the next key is sent.
    QTRY_COMPARE(w.fixture.feedback.sequence(), QStringList{"beep warning"});
    QTRY_VERIFY(button1->isEnabled());
    // The pair is write frames first, read requests second, so (1, 0) means one write and no read.
    // The other key must give exactly the reverse.
    QCOMPARE(requests(from), std::pair(1, 0));
    QCOMPARE(form.PanelText(1), QStringLiteral(" write succeed!!"));

    w.fixture.feedback.clear();
    from = w.record().operations.size();
    QTest::keyClick(&form, Qt::Key_R, Qt::AltModifier);
    QTRY_COMPARE(w.fixture.feedback.sequence(), QStringList{"beep warning"});
    QTRY_VERIFY(button1->isEnabled());
    QCOMPARE(requests(from), std::pair(0, 1));
    QCOMPARE(form.PanelText(1), QStringLiteral(" read succeed!!"));
}

// The text must still be up when a timer started with it at 1.0 s fires, and gone when one at 1.8 s fires.
// Timers that are due are handled in the order of their due times, so a loaded machine that delays them
// all cannot turn the order round.
void TestExchangeEdges::transientStatusLastsItsTime_data() {
    QTest::addColumn<bool>("byWrite"); // else ShowTransientStatus itself
    QTest::newRow("ShowTransientStatus") << false;
    QTest::newRow("after a good write") << true;
}

void TestExchangeEdges::transientStatusLastsItsTime() {
    QFETCH(bool, byWrite);

    FoundWindow w;
    QVERIFY(w.found());
    const QString text = QStringLiteral(" write succeed!!");
    if (byWrite)
        w.run(Command::Write);
    else
        w.form->ShowTransientStatus(text);
    QString atOne, atOnePointEight;
    bool done = false;
    // The form is the context object of both timers, so neither can fire after it is gone. They
    // start right after the text is shown, which makes their delays count from that moment.
    QTimer::singleShot(1000ms, Qt::PreciseTimer, w.form, [&] { atOne = w.form->PanelText(1); });
    QTimer::singleShot(1800ms, Qt::PreciseTimer, w.form, [&] {
        atOnePointEight = w.form->PanelText(1);
        done = true;
    });
    // Without this check, a text that never appeared would be noticed only after the timers had
    // run.
    QCOMPARE(w.form->PanelText(1), text);

    // Only the later timer sets done, so by then both samples have been taken. The long limit
    // allows for a slow machine and does not affect the times measured.
    QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
    QCOMPARE(atOne, text);
    QCOMPARE(atOnePointEight, QString());
}

QTEST_MAIN(TestExchangeEdges)
#include "tst_exchangeedges.moc"
