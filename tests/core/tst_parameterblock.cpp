/*
 * Checks the byte layout of the parameter block in both directions against one worked example
 * written out in hex. Parameters are built into a write frame, the module's echo of that frame is
 * judged, and a reply block is read back into parameters. A frame is a command byte followed by
 * the 32-byte block, so an offset in the block is one less than in the frame, and the tests step
 * over that first byte wherever a function wants the block alone. Replies are made by patching
 * single bytes of the example.
 */
#include "core/ModuleParameters.h"
#include "protocol/NumberText.h"
#include "protocol/ParameterBlock.h"
#include "protocol/WriteInputs.h"
#include "tests/support/SampleParameters.h"

#include <QByteArray>
#include <QTest>

#include <array>
#include <cstring>

using namespace quorvix::protocol;
using quorvix::core::buildWriteFrame;
using quorvix::core::ModuleParameters;
using quorvix::core::parametersFromReply;

Q_DECLARE_METATYPE(quorvix::core::ModuleParameters)

namespace {

// The spaces in the hex strings only set the fields apart for the reader; they are removed before
// decoding.
QByteArray fromHex(const char* spacedHex) {
    return QByteArray::fromHex(QByteArray(spacedHex).replace(' ', ""));
}

// The write frame of the worked example: 470 MHz, "9600bps", "9 (MAX)", "9600bps", "Disable", NET ID
// 12345, NODE ID 123456789012.
ModuleParameters workedExample() {
    return quorvix::testsupport::workedExampleParameters();
}

// By field: command byte, frequency in kHz as six ASCII digits, the four list digits (air rate,
// power, serial rate, parity), two reserved bytes, NET ID with the high byte first (0x3039 is
// 12345), six bytes of NODE ID, eleven reserved bytes and the end marker. Together that is 33
// bytes.
const char* const kWorkedExampleFrame =
    "C3 343730303030 33393330 0000 3039 123456789012 0000000000000000000000 D2";

QByteArray frameOf(const ModuleParameters& values) {
    // The array starts as zeros, and that is where the zeros in the reserved places come from:
    // buildWriteFrame does not write them.
    std::array<std::uint8_t, kWriteFrameSize> tx{};
    buildWriteFrame(tx.data(), values);
    return QByteArray(reinterpret_cast<const char*>(tx.data()), static_cast<qsizetype>(tx.size()));
}

// A 32-byte reply block: the worked example's block with the given bytes replaced.
QByteArray replyWith(std::initializer_list<std::pair<int, std::uint8_t>> changes) {
    // Dropping the command byte makes the offsets in the change list block offsets: 0 to 5
    // frequency, 6 to 9 lists, 12 and 13 NET ID, 14 to 19 NODE ID, 31 end marker.
    QByteArray block = fromHex(kWorkedExampleFrame).mid(1);
    for (const auto& [offset, byte] : changes)
        block[offset] = static_cast<char>(byte);
    return block;
}

// The pointer is valid only while the array lives and is not modified, so callers keep the array
// in a named variable or a parameter.
const auto* bytes(const QByteArray& array) {
    return reinterpret_cast<const std::uint8_t*>(array.constData());
}

} // namespace

class TestParameterBlock : public QObject {
    Q_OBJECT

private slots:
    void writeFrame_data();
    void writeFrame();
    void writeFrameLeavesReservedBytesAlone();
    void echo_data();
    void echo();
    void trafficLineOfTheWorkedExample();
    void readReply_data();
    void readReply();
    void readReplyWithCommaSeparator();
};

void TestParameterBlock::writeFrame_data() {
    QTest::addColumn<ModuleParameters>("values");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("worked example") << workedExample() << fromHex(kWorkedExampleFrame);

    ModuleParameters values = workedExample();
    values.freqKHz = 135000;
    QTest::newRow("135 MHz")
        << values << fromHex("C3 313335303030 33393330 0000 3039 123456789012 0000000000000000000000 D2");
    values.freqKHz = 650000;
    QTest::newRow("650 MHz")
        << values << fromHex("C3 363530303030 33393330 0000 3039 123456789012 0000000000000000000000 D2");

    // Starts again from the example, so that the 650 MHz of the row before does not carry over
    // into this one.
    values = workedExample();
    values.netId = 0;
    values.nodeId = 1;
    QTest::newRow("NET ID 0 and NODE ID 1")
        << values << fromHex("C3 343730303030 33393330 0000 0000 000000000001 0000000000000000000000 D2");
    values.netId = 65535;
    values.nodeId = 0xFFFFFFFFFFFEULL;
    QTest::newRow("NET ID 65535 and NODE ID FFFFFFFFFFFE")
        << values << fromHex("C3 343730303030 33393330 0000 FFFF FFFFFFFFFFFE 0000000000000000000000 D2");

    values = workedExample();
    // Only the first and last of the four list bytes become FF; power and serial rate keep 39 and
    // 33, which shows that each list is encoded on its own.
    values.airRate = -1;
    values.parity = -1;
    QTest::newRow("unselected lists send 0xFF")
        << values << fromHex("C3 343730303030 FF3933FF 0000 3039 123456789012 0000000000000000000000 D2");
}

void TestParameterBlock::writeFrame() {
    QFETCH(ModuleParameters, values);
    QFETCH(QByteArray, frame);

    QCOMPARE(frameOf(values).toHex(' '), frame.toHex(' '));
}

// The fill value makes every byte that buildWriteFrame leaves alone visible, and the buffer is far
// longer than a frame so that a write past the end is noticed too.
void TestParameterBlock::writeFrameLeavesReservedBytesAlone() {
    std::array<std::uint8_t, 128> tx{};
    tx.fill(0x5A);
    buildWriteFrame(tx.data(), workedExample());

    const QByteArray expected = fromHex(kWorkedExampleFrame);
    for (std::size_t i = 0; i < tx.size(); ++i) {
        // Indexes 11, 12 and 21 to 31 are the reserved bytes of the frame, and 32 is the end
        // marker. Beyond that the expected array has no more bytes, so the test for untouched must
        // come before the lookup.
        const bool untouched = i == 11 || i == 12 || (i >= 21 && i <= 31) || i > 32;
        const auto want = untouched ? std::uint8_t{0x5A} : static_cast<std::uint8_t>(expected[qsizetype(i)]);
        QVERIFY2(tx[i] == want, qPrintable(QStringLiteral("byte %1").arg(i)));
    }
}

void TestParameterBlock::echo_data() {
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<bool>("good");

    const QByteArray block = fromHex(kWorkedExampleFrame).mid(1);
    QTest::newRow("exact echo is good") << block << true;
    // Bytes 10 and 30 are both reserved, yet they count differently: a difference at 30 is
    // tolerated, one at 10 spoils the echo.
    QTest::newRow("byte 30 differs: good") << replyWith({{30, 0x77}}) << true;
    QTest::newRow("byte 10 differs: bad") << replyWith({{10, 0x01}}) << false;
    QTest::newRow("byte 0 differs: bad") << replyWith({{0, 0x35}}) << false;
    QTest::newRow("end marker differs: bad") << replyWith({{31, 0x00}}) << false;
    // One byte short means that the end marker is missing, although everything received so far
    // matches.
    QTest::newRow("31 bytes: bad") << block.left(31) << false;
    QTest::newRow("nothing received: bad") << QByteArray() << false;
    QTest::newRow("40 bytes whose first 32 match: good") << block + QByteArray(8, '\x55') << true;
    // The echo is the block without the command byte. Here C3 stands where 34 is expected, and
    // everything after it is one place off.
    QTest::newRow("echo shifted by the command byte: bad") << fromHex(kWorkedExampleFrame) << false;
}

void TestParameterBlock::echo() {
    QFETCH(QByteArray, received);
    QFETCH(bool, good);

    const QByteArray frame = fromHex(kWorkedExampleFrame);
    // This form knows how many bytes came; the one below gets only a pointer. Both must reach the
    // same verdict for every row.
    QCOMPARE(echoIsGood(bytes(frame),
                        std::span<const std::uint8_t>(bytes(received), std::size_t(received.size()))),
             good);

    // The window's receive buffer is cleared before the read, so a short answer reads as zeros there.
    std::array<std::uint8_t, 257> rxBuffer{};
    // The buffer has to hold the longest row, 40 bytes. For the 31-byte row, byte 31 stays zero,
    // which is not the end marker, so the verdict is bad without any length being known.
    std::memcpy(rxBuffer.data(), received.constData(), std::size_t(received.size()));
    QCOMPARE(echoIsGood(bytes(frame), rxBuffer.data()), good);
}

void TestParameterBlock::trafficLineOfTheWorkedExample() {
    const QByteArray frame = fromHex(kWorkedExampleFrame);
    const QString line = trafficLine(bytes(frame) + 1);

    // 32 bytes at six characters each, such as "0x34, ", make 192. The separator therefore follows
    // the last byte as well.
    QCOMPARE(line.size(), 192);
    QCOMPARE(line, QStringLiteral("0x34, 0x37, 0x30, 0x30, 0x30, 0x30, 0x33, 0x39, 0x33, 0x30, 0x00, 0x00, "
                                  "0x30, 0x39, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x00, 0x00, 0x00, 0x00, "
                                  "0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xd2, "));

    // Checks lower-case letters and the padding of 0x0C to two digits. The bytes not listed are
    // zero by aggregate initialisation.
    const std::array<std::uint8_t, kBlockSize> highBytes = {0xAB, 0xFF, 0x0C};
    QVERIFY(trafficLine(highBytes.data()).startsWith(QStringLiteral("0xab, 0xff, 0x0c, 0x00, ")));
}

void TestParameterBlock::readReply_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("freqKHz");
    QTest::addColumn<QString>("freqText");
    // -1 for a list the reply leaves alone.
    QTest::addColumn<QList<int>>("indexes");
    QTest::addColumn<int>("netId");
    QTest::addColumn<QString>("nodeIdText");

    const QList<int> example = {3, 9, 3, 0};
    QTest::newRow("worked example block")
        << replyWith({}) << true << 470000 << "470" << example << 12345 << "123456789012";
    // In the rejected rows the columns after the flag are fillers, because readReply returns
    // before it compares them.
    QTest::newRow("wrong end marker is rejected")
        << replyWith({{31, 0xD3}}) << false << 0 << "" << example << 0 << "";
    QTest::newRow("cleared buffer is rejected")
        << QByteArray(32, '\0') << false << 0 << "" << example << 0 << "";
    // The digits spell 134999, one kHz below the lowest accepted frequency. A frequency out of
    // range rejects the whole reply, unlike a list byte that cannot be used.
    QTest::newRow("134999 kHz is rejected")
        << replyWith({{0, 0x31}, {1, 0x33}, {2, 0x34}, {3, 0x39}, {4, 0x39}, {5, 0x39}}) << false << 0 << ""
        << example << 0 << "";
    QTest::newRow("650001 kHz is rejected")
        << replyWith({{0, 0x36}, {1, 0x35}, {2, 0x30}, {3, 0x30}, {4, 0x30}, {5, 0x31}}) << false << 0 << ""
        << example << 0 << "";
    QTest::newRow("650000 kHz shows 650")
        << replyWith({{0, 0x36}, {1, 0x35}, {2, 0x30}, {3, 0x30}, {4, 0x30}, {5, 0x30}}) << true << 650000
        << "650" << example << 12345 << "123456789012";
    QTest::newRow("135000 kHz shows 135")
        << replyWith({{0, 0x31}, {1, 0x33}, {2, 0x35}, {3, 0x30}, {4, 0x30}, {5, 0x30}}) << true << 135000
        << "135" << example << 12345 << "123456789012";
    // 0x3A has 10 in its low four bits and stands in the hundreds place: 434000 + 10 x 100 gives
    // 435000. The digits are summed by place without a check that they are digits.
    QTest::newRow("only the low four bits of the digits count")
        << replyWith({{0, 0x34}, {1, 0x33}, {2, 0x34}, {3, 0x3A}, {4, 0x30}, {5, 0x30}}) << true << 435000
        << "435" << example << 12345 << "123456789012";
    QTest::newRow("433920 kHz shows two decimals")
        << replyWith({{0, 0x34}, {1, 0x33}, {2, 0x33}, {3, 0x39}, {4, 0x32}, {5, 0x30}}) << true << 433920
        << "433.92" << example << 12345 << "123456789012";
    // Reading does not hold the air rate against the length of its list; 7 comes through as it is,
    // and the range is left to validation.
    QTest::newRow("digit past the RF rate list is passed on")
        << replyWith({{6, 0x37}}) << true << 470000 << "470" << QList<int>{7, 9, 3, 0} << 12345
        << "123456789012";
    QTest::newRow("non-digit RF rate leaves the list alone")
        << replyWith({{6, 0x41}}) << true << 470000 << "470" << QList<int>{-1, 9, 3, 0} << 12345
        << "123456789012";
    QTest::newRow("power and serial rate digits")
        << replyWith({{7, 0x30}, {8, 0x39}}) << true << 470000 << "470" << QList<int>{3, 0, 9, 0} << 12345
        << "123456789012";
    // 0x2F is the code just below '0', 0x00 lies further down and 0xFF above '9'. All three give
    // -1, and the parity digit after them is still read.
    QTest::newRow("bytes below the digits leave the lists alone")
        << replyWith({{6, 0x2F}, {7, 0xFF}, {8, 0x00}}) << true << 470000 << "470"
        << QList<int>{-1, -1, -1, 0} << 12345 << "123456789012";
    QTest::newRow("parity 2 is taken") << replyWith({{9, 0x32}}) << true << 470000 << "470"
                                       << QList<int>{3, 9, 3, 2} << 12345 << "123456789012";
    // Parity is the exception among the list bytes: 3 is a digit, but it is past the last item and
    // gives -1 already at reading.
    QTest::newRow("parity 3 leaves the list alone") << replyWith({{9, 0x33}}) << true << 470000 << "470"
                                                    << QList<int>{3, 9, 3, -1} << 12345 << "123456789012";
    QTest::newRow("NET ID FF FF is 65535") << replyWith({{12, 0xFF}, {13, 0xFF}}) << true << 470000 << "470"
                                           << example << 65535 << "123456789012";
    QTest::newRow("NET ID 00 00 is 0")
        << replyWith({{12, 0x00}, {13, 0x00}}) << true << 470000 << "470" << example << 0 << "123456789012";
    // The value is 0xABC, padded with zeros on the left to the full 12 digits.
    QTest::newRow("NODE ID shows 12 upper-case digits")
        << replyWith({{14, 0}, {15, 0}, {16, 0}, {17, 0}, {18, 0x0A}, {19, 0xBC}}) << true << 470000 << "470"
        << example << 12345 << "000000000ABC";
    // This NODE ID fails validation, but a reader must be able to show what the module really
    // holds.
    QTest::newRow("NODE ID all ones is shown unchecked")
        << replyWith({{14, 0xFF}, {15, 0xFF}, {16, 0xFF}, {17, 0xFF}, {18, 0xFF}, {19, 0xFF}}) << true
        << 470000 << "470" << example << 12345 << "FFFFFFFFFFFF";
    QTest::newRow("reserved bytes are ignored")
        << replyWith({{10, 0x11}, {11, 0x22}, {20, 0x33}, {25, 0x44}, {30, 0x55}}) << true << 470000 << "470"
        << example << 12345 << "123456789012";
}

void TestParameterBlock::readReply() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, accepted);
    QFETCH(int, freqKHz);
    QFETCH(QString, freqText);
    QFETCH(QList<int>, indexes);
    QFETCH(int, netId);
    QFETCH(QString, nodeIdText);

    const std::optional<ModuleParameters> result = parametersFromReply(bytes(reply));
    QCOMPARE(result.has_value(), accepted);
    // A rejected reply has no value, so going on would dereference an empty optional.
    if (!accepted)
        return;
    QCOMPARE(result->freqKHz, freqKHz);
    // The frequency box shows the value in MHz with the locale's separator.
    QCOMPARE(floatToText(result->freqKHz * 0.001, u'.'), freqText);
    // Gathered into one list so that a failure in any of the four indexes is caught by a single
    // comparison. The order has to match the column.
    const QList<int> got = {result->airRate, result->power, result->uartRate, result->parity};
    QCOMPARE(got, indexes);
    QCOMPARE(result->netId, std::uint32_t(netId));
    QCOMPARE(quorvix::protocol::nodeIdText(result->nodeId), nodeIdText);
}

// The separator affects only the text. The same reply gives "256,001" for display and 256001 as a
// whole number of kHz, here with a last digit that would be lost if the text were cut to two
// decimals.
void TestParameterBlock::readReplyWithCommaSeparator() {
    const QByteArray reply = replyWith({{0, 0x32}, {1, 0x35}, {2, 0x36}, {3, 0x30}, {4, 0x30}, {5, 0x31}});
    const std::optional<ModuleParameters> result = parametersFromReply(bytes(reply));
    QVERIFY(result.has_value());
    QCOMPARE(floatToText(result->freqKHz * 0.001, u','), QStringLiteral("256,001"));
    QCOMPARE(blockFreqKHz(bytes(reply)), 256001);
}

// Runs without an application object, so a test added here cannot rely on an event loop.
QTEST_APPLESS_MAIN(TestParameterBlock)
#include "tst_parameterblock.moc"
