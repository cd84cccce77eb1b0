/*
 * Checks the simulated serial back end: which opens it grants, what it records about each port,
 * and when a module's answer reaches the receive queue. Three of the five tests give it a
 * ManualClock, so time moves only through advance() and latency can be checked to the millisecond.
 * The record belongs to the back end, not to the port object, so it can be read after the port has
 * gone out of scope and closed.
 */
#include "tests/support/FakePort.h"
#include "tests/support/PortBytes.h"

#include <QTest>

using namespace std::chrono_literals;
using namespace quorvix::testsupport;
using quorvix::serial::PortDevice;
using quorvix::serial::PurgeScope;
using Kind = PortOperation::Kind;

using quorvix::testsupport::probeBytes;
using quorvix::testsupport::writePort;

namespace {

const QString kPort = QStringLiteral("COM3");

// Bytes that readQueued does not fill stay zero, so callers ask for no more than queuedBytes() has
// just reported.
QByteArray read(PortDevice& port, std::uint32_t count) {
    QByteArray bytes(count, '\0');
    port.readQueued(reinterpret_cast<std::uint8_t*>(bytes.data()), count);
    return bytes;
}

// Cuts a record down to the kinds of its operations, so that one comparison covers both their
// order and their number.
QList<Kind> kinds(const PortRecord& record) {
    QList<Kind> list;
    for (const PortOperation& operation : record.operations)
        list << operation.kind;
    return list;
}

} // namespace

class TestFakePort : public QObject {
    Q_OBJECT

private slots:
    void openRules();
    void operationsAreRecordedInOrder();
    void answersArriveAfterTheModulesLatency();
    void realClockByDefault();
    void answersSentWhileClosedAreLost();
};

void TestFakePort::openRules() {
    VirtualModuleBackend backend;
    backend.addPort(kPort);
    backend.addPort(QStringLiteral("COM4"));
    backend.addEmptyPort(QStringLiteral("COM5"));
    backend.setHeldByAnotherProgram(QStringLiteral("COM4"), true);
    backend.setRefusesLineSettings(QStringLiteral("COM5"), true);

    QVERIFY(!backend.open(QStringLiteral("COM9")));
    QVERIFY(!backend.open(QString()));
    QVERIFY(!backend.open(QStringLiteral("COM4")));
    {
        // The port closes when this block ends. Until then a second open of the same name must
        // fail.
        const auto port = backend.open(kPort);
        QVERIFY(port);
        QVERIFY(port->applyLineSettings());
        QVERIFY(!backend.open(kPort)); // exclusive
        QVERIFY(backend.record(kPort).open);
    }
    QVERIFY(!backend.record(kPort).open);
    // The returned port is a temporary and closes again at the end of this statement.
    QVERIFY(backend.open(kPort));
    // Only granted opens count: the one in the block and the one above, not the refused attempt
    // between them.
    QCOMPARE(backend.record(kPort).opens, 2);

    const auto refusing = backend.open(QStringLiteral("COM5"));
    QVERIFY(refusing);
    // Refusing the settings is separate from refusing the open: the port is there, but this step
    // fails and is recorded with ok false.
    QVERIFY(!refusing->applyLineSettings());
    QCOMPARE(backend.record(QStringLiteral("COM5")).ofKind(Kind::ApplyLineSettings).front().ok, false);

    // Refused attempts are listed too. COM3 appears three times: granted, refused while open,
    // granted again.
    QCOMPARE(backend.openAttempts(), (QStringList{"COM9", "", "COM4", "COM3", "COM3", "COM3", "COM5"}));
}

void TestFakePort::operationsAreRecordedInOrder() {
    ManualClock clock;
    VirtualModuleBackend backend(clock.function());
    backend.addPort(kPort);
    {
        // The block makes the port close before the record is read, which puts Kind::Close at its
        // end.
        const auto port = backend.open(kPort);
        port->setRts();
        port->purge(PurgeScope::All);
        writePort(*port, probeBytes());
        clock.advance(10ms);
        QCOMPARE(port->queuedBytes(), 1u);
        QCOMPARE(read(*port, 1).toHex(), QByteArray("a7"));
        port->clearRts();
        port->purge(PurgeScope::Receive);
    }
    const PortRecord& record = backend.record(kPort);
    QCOMPARE(kinds(record),
             (QList<Kind>{Kind::Open, Kind::SetRts, Kind::Purge, Kind::Write, Kind::QueuedBytes, Kind::Read,
                          Kind::ClearRts, Kind::Purge, Kind::Close}));
    QCOMPARE(record.ofKind(Kind::Purge).front().scope, PurgeScope::All);
    QCOMPARE(record.ofKind(Kind::Purge).back().scope, PurgeScope::Receive);
    QCOMPARE(record.written(), probeBytes());
    // The clock moved only between the write and the read, so their times differ by exactly those
    // 10 ms.
    QCOMPARE(record.ofKind(Kind::Write).front().time + 10ms, record.ofKind(Kind::Read).front().time);
    QCOMPARE(record.rts, false);
}

void TestFakePort::answersArriveAfterTheModulesLatency() {
    ManualClock clock;
    VirtualModuleBackend backend(clock.function());
    backend.addPort(kPort).setLatency(5ms);
    const auto port = backend.open(kPort);

    writePort(*port, QByteArray(1, char(0xCC)));
    // One millisecond short of the latency nothing may be queued; the next step completes the 5 ms
    // and the whole answer is there.
    clock.advance(4ms);
    QCOMPARE(port->queuedBytes(), 0u);
    clock.advance(1ms);
    QCOMPARE(port->queuedBytes(), 32u);

    // A short read takes the front of the queue and leaves the rest.
    QCOMPARE(read(*port, 6), QByteArray("433920"));
    // 32 bytes less the 6 just read.
    QCOMPARE(port->queuedBytes(), 26u);
    port->purge(PurgeScope::Receive);
    QCOMPARE(port->queuedBytes(), 0u);
}

void TestFakePort::realClockByDefault() {
    VirtualModuleBackend backend;
    backend.addPort(kPort);
    const auto port = backend.open(kPort);
    writePort(*port, QByteArray(1, char(0xCC)));
    // No clock can be advanced here, so this polls until the answer has arrived or the macro's
    // timeout runs out.
    QTRY_COMPARE(port->queuedBytes(), 32u);
}

void TestFakePort::answersSentWhileClosedAreLost() {
    ManualClock clock;
    VirtualModuleBackend backend(clock.function());
    backend.addPort(kPort);
    auto port = backend.open(kPort);
    writePort(*port, QByteArray(1, char(0xCC)));
    // Closes the port before the clock moves, so the answer falls due while nobody has the port
    // open.
    port.reset();
    clock.advance(100ms);
    port = backend.open(kPort);
    QCOMPARE(port->queuedBytes(), 0u);
}

QTEST_GUILESS_MAIN(TestFakePort)
#include "tst_fakeport.moc"
