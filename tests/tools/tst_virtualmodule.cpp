/*
 * Drives VirtualModule directly, without a process, a terminal or a real clock. A test hands bytes
 * to receive() together with a made-up time, asks takeOutput() what is due by a later one, and
 * compares the result with a block built by encodeBlock. Delays of seconds therefore cost nothing,
 * and limits can be hit to the millisecond. What the module holds is checked through parameters()
 * and block(), what it noted about an exchange through log().
 */
#include "tools/VirtualModule.h"

#include <QTest>

using namespace std::chrono_literals;
using namespace quorvix::tools;

// Makes the type known to Qt's meta-type system, so that it can be a column of test data.
Q_DECLARE_METATYPE(quorvix::tools::ModuleFaults)
Q_DECLARE_METATYPE(std::chrono::milliseconds)

namespace {

// The times in these tests are this instant plus an offset.
const TimePoint kStart{1h};

// Repeats the pair AA FF. The halving means that kProbeLength has to be even; an odd length would
// come out one byte short.
QByteArray probe() {
    QByteArray bytes;
    for (int i = 0; i < kProbeLength / 2; ++i)
        bytes.append(char(0xAA)).append(char(0xFF));
    return bytes;
}

QByteArray bytesOf(const ParameterBlock& block) {
    return QByteArray(reinterpret_cast<const char*>(block.data()), 32);
}

// 470 MHz, 9600bps, 9 (MAX), 9600bps, Disable, NET ID 12345, NODE ID 0x123456789012.
ModuleParameters sampleParameters() {
    return {470000, 3, 9, 3, 0, 12345, 0x123456789012};
}

QByteArray writeFrame(const ParameterBlock& block) {
    return QByteArray(1, char(kWriteCommand)) + bytesOf(block);
}

QByteArray readRequest() {
    return QByteArray(1, char(kReadCommand));
}

QByteArray filler(qsizetype count) {
    return QByteArray(count, char(0x55));
}

} // namespace

class TestVirtualModule : public QObject {
    Q_OBJECT

private slots:
    void blockLayout();
    void probeAnswers_data();
    void probeAnswers();
    void hostReadingRightAfterEachProbeSeesTheAnswer();
    void writeIsEchoedAndHeld();
    void readReplyCarriesTheHeldBlock();
    void faults_data();
    void faults();
    void keptFieldShowsOnlyInTheReadBack_data();
    void keptFieldShowsOnlyInTheReadBack();
    void detachedModuleIsSilent();
    void parserResyncs();
};

void TestVirtualModule::blockLayout() {
    const ParameterBlock block = encodeBlock(sampleParameters());
    // Bytes 0 to 5 are the frequency as ASCII digits and 6 to 9 the four settings, one digit each.
    // After two zero bytes come the NET ID at 12 (12345 is 0x3039) and the NODE ID at 14, both
    // with the high byte first. Bytes 20 to 30 are zero and byte 31 is the end marker.
    const QByteArray expected = QByteArray::fromHex("343730303030"
                                                    "33393330"
                                                    "0000"
                                                    "3039"
                                                    "123456789012"
                                                    "0000000000000000000000"
                                                    "d2");
    QCOMPARE(bytesOf(block).toHex(), expected.toHex());
    QCOMPARE(decodeBlock(block), sampleParameters());
}

void TestVirtualModule::probeAnswers_data() {
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<int>("answers");

    const QByteArray p = probe();
    QTest::newRow("one probe") << QList<QByteArray>{p} << 1;
    QTest::newRow("three probes back to back") << QList<QByteArray>{p + p + p} << 3;
    // A probe may arrive in any number of reads, so the parser has to keep its progress between
    // calls. mid() shortens the last piece if the length is no multiple of 7.
    QTest::newRow("one probe in 7-byte pieces") << [&] {
        QList<QByteArray> pieces;
        for (qsizetype i = 0; i < p.size(); i += 7)
            pieces << p.mid(i, 7);
        return pieces;
    }() << 1;
    QTest::newRow("159 pattern bytes") << QList<QByteArray>{p.left(159)} << 0;
    // The stray byte resets the count, and neither half is long enough to be a probe by itself.
    QTest::newRow("probe broken by a stray byte") << QList<QByteArray>{p.left(80) + '\x00' + p.mid(80)} << 0;
    QTest::newRow("probe after noise and a lone 0xFF")
        << QList<QByteArray>{QByteArray("\x01\x02\xff") + p} << 1;
    // The second 0xAA has to count as a new first byte. A parser that dropped it along with the
    // first would miss the start of the probe.
    QTest::newRow("probe after a doubled 0xAA") << QList<QByteArray>{QByteArray(1, char(0xAA)) + p} << 1;
}

void TestVirtualModule::probeAnswers() {
    QFETCH(const QList<QByteArray>, chunks);
    QFETCH(const int, answers);

    VirtualModule module;
    TimePoint now = kStart;
    for (const QByteArray& chunk : chunks) {
        module.receive(chunk, now);
        now += 1ms;
    }
    QVERIFY(module.takeOutput(kStart).isEmpty()); // the answer takes its latency
    // One second later everything is due, so this compares the complete output: one answer byte
    // per whole probe, or nothing.
    QCOMPARE(module.takeOutput(now + 1s), QByteArray(answers, char(kProbeAnswer)));
    QCOMPARE(qsizetype(module.log().size()), qsizetype(answers));
    for (const Exchange& exchange : module.log()) {
        QCOMPARE(exchange.kind, ExchangeKind::Probe);
        // The logged input is exactly the probe; noise in front of it is left out.
        QCOMPARE(exchange.bytesIn, probe());
    }
}

// The host writes a probe every 10 ms and reads once, right after each write, without waiting. The
// answer to a probe therefore shows up in the next tick's read, and must be its first byte.
void TestVirtualModule::hostReadingRightAfterEachProbeSeesTheAnswer() {
    VirtualModule module;
    TimePoint now = kStart;
    for (int tick = 0; tick < 20; ++tick) {
        module.receive(probe(), now);
        // Asked at the same instant as the probe, so the answer to it is not due yet. Exactly one
        // byte is expected, the answer from the tick before; the latency must be above zero and at
        // most 10 ms.
        const QByteArray read = module.takeOutput(now);
        if (tick == 0)
            QVERIFY(read.isEmpty());
        else
            QCOMPARE(read.toHex(), QByteArray(1, char(kProbeAnswer)).toHex());
        now += 10ms;
    }
}

void TestVirtualModule::writeIsEchoedAndHeld() {
    VirtualModule module;
    ParameterBlock sent = encodeBlock(sampleParameters());
    sent[30] = 0x5A; // the module puts its own status into byte 30 of the echo
    module.receive(writeFrame(sent), kStart);

    ParameterBlock expectedEcho = sent;
    expectedEcho[30] = 0x00;
    // Output is due at exactly its latency, not only after it.
    QCOMPARE(module.takeOutput(kStart + VirtualModule::kDefaultLatency).toHex(),
             bytesOf(expectedEcho).toHex());
    QCOMPARE(module.parameters(), sampleParameters());

    QCOMPARE(module.log().size(), std::size_t{1});
    const Exchange& exchange = module.log().front();
    QCOMPARE(exchange.kind, ExchangeKind::Write);
    QCOMPARE(exchange.bytesIn, writeFrame(sent));
    QCOMPARE(exchange.bytesOut, bytesOf(expectedEcho));
    // The exchange carries the time the request came in, not the time of the answer.
    QCOMPARE(exchange.time, kStart);
    QVERIFY(exchange.blockAfter.has_value());
    QCOMPARE(decodeBlock(*exchange.blockAfter), sampleParameters());
}

void TestVirtualModule::readReplyCarriesTheHeldBlock() {
    VirtualModule module;
    module.receive(readRequest(), kStart);
    QByteArray reply = module.takeOutput(kStart + 1s);
    QCOMPARE(reply.toHex(), bytesOf(encodeBlock(ModuleParameters{})).toHex());
    // A module that was never written to starts at 433920 kHz.
    QCOMPARE(reply.left(6), QByteArray("433920"));

    module.receive(writeFrame(encodeBlock(sampleParameters())), kStart + 2s);
    // Takes the echo out of the way; otherwise it would stand in front of the read reply.
    module.takeOutput(kStart + 3s);
    module.receive(readRequest(), kStart + 4s);
    reply = module.takeOutput(kStart + 5s);
    QCOMPARE(reply.size(), qsizetype(32));
    // The cast keeps a marker above 0x7F, here 0xD2, from turning negative where char is signed.
    QCOMPARE(quint8(reply.at(31)), kEndMarker);
    QCOMPARE(reply.toHex(), bytesOf(encodeBlock(sampleParameters())).toHex());
    QCOMPARE(module.log().back().kind, ExchangeKind::Read);
}

void TestVirtualModule::faults_data() {
    QTest::addColumn<ModuleFaults>("faults");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<std::chrono::milliseconds>("after");
    QTest::addColumn<QByteArray>("expected");

    const ParameterBlock block = encodeBlock(sampleParameters());
    const QByteArray frame = writeFrame(block);
    const QByteArray echo = bytesOf(block);
    const QByteArray defaultReply = bytesOf(encodeBlock(ModuleParameters{}));

    // f is cleared before each new fault, so a row carries one fault at a time and its result has
    // one cause.
    ModuleFaults f;
    f.noEcho = true;
    QTest::newRow("no echo") << f << frame << std::chrono::milliseconds(10s) << QByteArray();

    f = {};
    f.wrongEchoByte = 10;
    QByteArray wrong = echo;
    // Byte 10 is zero in this block, so inverted it is 0xFF.
    wrong[10] = char(0xFF);
    QTest::newRow("echo with byte 10 inverted") << f << frame << 10ms << wrong;

    f = {};
    f.shortEchoLength = 31;
    QTest::newRow("echo of 31 bytes") << f << frame << 10ms << echo.left(31);

    f = {};
    // The two rows enclose the delay: nothing yet at 300 ms, the whole echo by 400 ms.
    f.lateEcho = ModuleFaults::kDefaultLateEcho;
    QTest::newRow("late echo not there after 300 ms") << f << frame << 300ms << QByteArray();
    QTest::newRow("late echo there after 400 ms") << f << frame << 400ms << echo;

    f = {};
    // The flood tops the reply up to 300 bytes whatever its own length: 1 + 299 after a probe, 32
    // + 268 after a block.
    f.floodLength = ModuleFaults::kDefaultFloodLength;
    QTest::newRow("flood after a probe")
        << f << probe() << 10ms << QByteArray(1, char(kProbeAnswer)) + filler(299);
    QTest::newRow("flood after a write frame") << f << frame << 10ms << echo + filler(268);
    QTest::newRow("flood after a read request") << f << readRequest() << 10ms << defaultReply + filler(268);

    f = {};
    f.badEndMarker = true;
    QByteArray badMarker = defaultReply;
    badMarker[31] = 0;
    QTest::newRow("read reply without end marker") << f << readRequest() << 10ms << badMarker;

    f = {};
    f.readFreqKHz = 134999;
    QTest::newRow("read reply below the frequency range")
        << f << readRequest() << 10ms << QByteArray("134999") + defaultReply.mid(6);

    f = {};
    f.keptField = ModuleField::NodeId;
    QTest::newRow("write keeping its NODE ID echoes the whole frame") << f << frame << 10ms << echo;

    f = {};
    // Parity is the digit at byte 9, and 0x3A is the first value above '9' (0x39).
    f.replyListByte = ModuleFaults::ListByte{ModuleField::Parity, 0x3A};
    QByteArray noDigit = defaultReply;
    noDigit[9] = char(0x3A);
    QTest::newRow("read reply with a parity byte that is no digit") << f << readRequest() << 10ms << noDigit;
}

void TestVirtualModule::faults() {
    QFETCH(const ModuleFaults, faults);
    QFETCH(const QByteArray, request);
    QFETCH(const std::chrono::milliseconds, after);
    QFETCH(const QByteArray, expected);

    VirtualModule module;
    module.setFaults(faults);
    module.receive(request, kStart);
    QCOMPARE(module.takeOutput(kStart + after).toHex(), expected.toHex());
    // The request is logged once under each fault, even when nothing is sent back.
    QCOMPARE(module.log().size(), std::size_t{1});
}

// Offset and length say where the field lies in the block, as laid out in blockLayout().
void TestVirtualModule::keptFieldShowsOnlyInTheReadBack_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("length");
    QTest::newRow("NODE ID") << "node_id" << 14 << 6;
    QTest::newRow("NET ID") << "net_id" << 12 << 2;
    QTest::newRow("frequency") << "freq_khz" << 0 << 6;
    QTest::newRow("parity") << "parity" << 9 << 1;
}

void TestVirtualModule::keptFieldShowsOnlyInTheReadBack() {
    QFETCH(QString, field);
    QFETCH(int, offset);
    QFETCH(int, length);
    const std::optional<ModuleField> kept = moduleFieldNamed(field);
    QVERIFY(kept);
    // Name and field must translate into each other, since the command line and the log use the
    // names.
    QCOMPARE(moduleFieldName(*kept), field);
    ModuleFaults faults;
    faults.keptField = kept;
    VirtualModule module;
    module.setFaults(faults);
    // Copied before the write, because the kept field is later compared with what the module held
    // at this point.
    const QByteArray before = bytesOf(module.block());
    const QByteArray wanted = bytesOf(encodeBlock(sampleParameters()));
    module.receive(writeFrame(encodeBlock(sampleParameters())), kStart);
    QCOMPARE(module.takeOutput(kStart + 10ms).toHex(), wanted.toHex());

    module.receive(readRequest(), kStart + 20ms);
    const QByteArray reply = module.takeOutput(kStart + 30ms);
    // The reply is checked in three slices: the kept field has its old bytes, and what lies before
    // and after it has the written ones. For the NET ID, bytes 12 and 13 are old while 0 to 11 and
    // 14 to 31 are new.
    QCOMPARE(reply.mid(offset, length).toHex(), before.mid(offset, length).toHex());
    QCOMPARE(reply.left(offset).toHex(), wanted.left(offset).toHex());
    QCOMPARE(reply.mid(offset + length).toHex(), wanted.mid(offset + length).toHex());
    // The first log entry is the write, and it already shows the block with the kept field, unlike
    // the echo.
    QCOMPARE(module.log().front().blockAfter.value(), module.block());
}

void TestVirtualModule::detachedModuleIsSilent() {
    VirtualModule module;
    module.receive(readRequest(), kStart);
    // The command byte and 12 of the 32 block bytes, so the frame stays open.
    module.receive(QByteArray(1, char(kWriteCommand)) + "half a frame", kStart);
    module.setAttached(false); // pulled while its answer was on its way and a frame half in
    // Detaching discards the read reply that was waiting, so nothing is due any more.
    QVERIFY(!module.nextDue());
    module.receive(probe() + readRequest(), kStart + 1ms);
    QVERIFY(module.takeOutput(kStart + 1s).isEmpty());

    module.setAttached(true);
    module.receive(readRequest(), kStart + 2s);
    // Exactly one block: neither the reply dropped at the detach nor one to the request sent while
    // detached turns up later.
    QCOMPARE(module.takeOutput(kStart + 3s).size(), qsizetype(32));
    QCOMPARE(module.parameters(), ModuleParameters{});
}

void TestVirtualModule::parserResyncs() {
    VirtualModule module;
    // Block bytes that look like commands or probe bytes belong to the frame.
    ParameterBlock block = encodeBlock(sampleParameters());
    // Bytes 20 to 22 are unused by the parameters, so they can hold these values without changing
    // any of them.
    block[20] = kReadCommand;
    block[21] = kProbeFirstByte;
    block[22] = kWriteCommand;
    // The three bytes in front start neither a command nor a probe and have to be skipped.
    module.receive(QByteArray::fromHex("001311") + writeFrame(block), kStart);
    // encodeBlock leaves byte 30 at zero, so the echo equals the block that was sent without any
    // adjustment.
    QCOMPARE(module.takeOutput(kStart + 1s), bytesOf(block));

    // A frame that stops coming is given up once the line has been quiet for a while.
    module.receive(writeFrame(block).left(10), kStart + 2s);
    // One millisecond past the allowed gap, the request has to be read as a command and not as the
    // eleventh byte of the unfinished frame.
    module.receive(readRequest(), kStart + 2s + VirtualModule::kFrameGap + 1ms);
    const QByteArray reply = module.takeOutput(kStart + 3s);
    QCOMPARE(reply.size(), qsizetype(32));
    QCOMPARE(module.log().back().kind, ExchangeKind::Read);
    // The abandoned frame leaves the block from the first write as it was.
    QCOMPARE(module.block(), block);
}

// Needs only a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestVirtualModule)
#include "tst_virtualmodule.moc"
