/*
 * Table-driven tests for reading a NET ID, a NODE ID and a frequency from text, and for stepping a
 * NODE ID on to the next one. Each slot whose name ends in _data fills a table, and the slot of
 * the same name runs once for each row. Expected outcomes travel as plain ints, with -1 for
 * accepted input. One test stands apart: it runs the three checks as a chain on the same
 * variables, so each of its calls starts from what the call before it left.
 */
#include "protocol/WriteInputs.h"

#include <QTest>

#include <limits>

using namespace quorvix::protocol;

namespace {

// Table column for an expected outcome: -1 when the input is accepted, else the InputError.
int outcome(const std::optional<InputError>& error) {
    // Folding the optional into one int lets accepted and rejected rows share a column and a
    // single QCOMPARE. This holds as long as no InputError has the value -1.
    return error ? static_cast<int>(*error) : -1;
}

constexpr int kOk = -1;
// Cast in the same way as in outcome(), so both sides of the comparison have the same form.
constexpr int kNetIdNotInteger = static_cast<int>(InputError::NetIdNotInteger);
constexpr int kNetIdOutOfRange = static_cast<int>(InputError::NetIdOutOfRange);
constexpr int kNodeIdBadCharacter = static_cast<int>(InputError::NodeIdBadCharacter);
constexpr int kNodeIdOutOfRange = static_cast<int>(InputError::NodeIdOutOfRange);
constexpr int kFreqNotANumber = static_cast<int>(InputError::FreqNotANumber);
constexpr int kFreqOutOfRange = static_cast<int>(InputError::FreqOutOfRange);

} // namespace

class TestWriteInputs : public QObject {
    Q_OBJECT

private slots:
    void netId_data();
    void netId();
    void nodeId_data();
    void nodeId();
    void frequency_data();
    void frequency();
    void checksRunInOrderAndLeaveWhatTheyStored();
    void autoIncrement_data();
    void autoIncrement();
};

// The stored column is separate from expected because an out-of-range NET ID still comes back with
// its value. The value column counts only where stored is true.
void TestWriteInputs::netId_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<int>("value");

    QTest::newRow("NET ID 0 is accepted") << "0" << kOk << true << 0;
    QTest::newRow("NET ID 65535 is accepted") << "65535" << kOk << true << 65535;
    // A leading $ marks hex: FFFF is 15*4096 + 15*256 + 15*16 + 15 = 65535, the upper limit.
    QTest::newRow("hex NET ID is accepted") << "$FFFF" << kOk << true << 65535;
    // The first value past the limit is an integer, so it must be returned together with the
    // error.
    QTest::newRow("NET ID 65536 is out of range") << "65536" << kNetIdOutOfRange << true << 65536;
    QTest::newRow("NET ID -1 is out of range") << "-1" << kNetIdOutOfRange << true << -1;
    // 4294967296 is 2^32. It does not fit 32 bits, so there is no value to return and the error is
    // "not an integer", not "out of range".
    QTest::newRow("NET ID above 32 bits is no integer") << "4294967296" << kNetIdNotInteger << false << 0;
    QTest::newRow("letters are no integer") << "abc" << kNetIdNotInteger << false << 0;
    QTest::newRow("empty text is no integer") << "" << kNetIdNotInteger << false << 0;
    // The text is not trimmed: the digits 12 do not save it.
    QTest::newRow("trailing blank is no integer") << "12 " << kNetIdNotInteger << false << 0;
}

void TestWriteInputs::netId() {
    QFETCH(QString, text);
    QFETCH(int, expected);
    QFETCH(bool, stored);
    QFETCH(int, value);

    const NetIdCheck check = checkNetId(text);
    QCOMPARE(outcome(check.error), expected);
    // QCOMPARE leaves the function when it fails, so the dereference below is reached only when a
    // value is there.
    QCOMPARE(check.NetIdValue.has_value(), stored);
    if (stored)
        QCOMPARE(*check.NetIdValue, value);
}

// The value column is compared in rejected rows too: the check reports what it had read up to the
// point where it stopped.
void TestWriteInputs::nodeId_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");
    QTest::addColumn<qulonglong>("value");

    QTest::newRow("lower case is taken as upper case") << "abc" << kOk << 0xABCULL;
    QTest::newRow("NODE ID 1") << "000000000001" << kOk << 1ULL;
    QTest::newRow("NODE ID FFFFFFFFFFFE is accepted") << "FFFFFFFFFFFE" << kOk << 0xFFFFFFFFFFFEULL;
    // The value decides, not the length: 32 characters are accepted because they amount to 0x12.
    QTest::newRow("leading zeros beyond twelve characters are accepted")
        << "00000000000000000000000000000012" << kOk << 0x12ULL;
    QTest::newRow("NODE ID all ones is rejected") << "FFFFFFFFFFFF" << kNodeIdOutOfRange << 0xFFFFFFFFFFFFULL;
    QTest::newRow("NODE ID 0 is rejected") << "0" << kNodeIdOutOfRange << 0ULL;
    QTest::newRow("twelve zeros are rejected") << "000000000000" << kNodeIdOutOfRange << 0ULL;
    // No digits leave the value at 0, so empty text fails as out of range and has no error of its
    // own.
    QTest::newRow("empty NODE ID is rejected") << "" << kNodeIdOutOfRange << 0ULL;
    // This is 2^48, one more than twelve digits can hold, and it is still returned whole.
    QTest::newRow("thirteen digits are out of range")
        << "1000000000000" << kNodeIdOutOfRange << 0x1000000000000ULL;
    // Twenty digits are 80 bits. The value stays at the 64-bit maximum once it no longer fits.
    QTest::newRow("twenty digits overflow to out of range")
        << "FFFFFFFFFFFFFFFFFFFF" << kNodeIdOutOfRange << std::numeric_limits<qulonglong>::max();
    // The text stands for 2^64 + 1. Plain 64-bit arithmetic would wrap it to 1, a valid NODE ID;
    // holding it at the maximum keeps it out of range.
    QTest::newRow("overflow does not wrap back into range")
        << "10000000000000001" << kNodeIdOutOfRange << std::numeric_limits<qulonglong>::max();
    QTest::newRow("blank inside keeps the digits before it") << "1 2" << kNodeIdBadCharacter << 1ULL;
    // The 0 is read as a digit and the x stops the scan, which leaves 0.
    QTest::newRow("0x prefix is a bad character") << "0x12" << kNodeIdBadCharacter << 0ULL;
    QTest::newRow("letter past F") << "12G" << kNodeIdBadCharacter << 0x12ULL;
    QTest::newRow("leading blank") << " 1" << kNodeIdBadCharacter << 0ULL;
    QTest::newRow("sign") << "-1" << kNodeIdBadCharacter << 0ULL;
    QTest::newRow("non-ASCII letter") << QStringLiteral(u"1\u00E9") << kNodeIdBadCharacter << 1ULL;
    // U+FF21 looks like an A but is not the ASCII letter, so it must not count as a hex digit.
    QTest::newRow("full-width hex letter") << QStringLiteral(u"\uFF21") << kNodeIdBadCharacter << 0ULL;
    // The scan goes on after an overflow, so the bad character is still found and wins over the
    // range error.
    QTest::newRow("bad character after an overflow")
        << "FFFFFFFFFFFFFFFFFFFFX" << kNodeIdBadCharacter << std::numeric_limits<qulonglong>::max();
}

void TestWriteInputs::nodeId() {
    QFETCH(QString, text);
    QFETCH(int, expected);
    QFETCH(qulonglong, value);

    const NodeIdCheck check = checkNodeId(text);
    QCOMPARE(outcome(check.error), expected);
    // The cast gives QCOMPARE the same type on both sides.
    QCOMPARE(qulonglong(check.NodeIdValue), value);
}

// The text is in MHz and the result in kHz: 135 becomes 135000. The freqKHz column is compared
// only in accepted rows; the 0 in the others is a filler.
void TestWriteInputs::frequency_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("freqKHz");

    QTest::newRow("135 is accepted") << "135" << QChar('.') << kOk << 135000;
    QTest::newRow("650 is accepted") << "650" << QChar('.') << kOk << 650000;
    QTest::newRow("434.1 gives 434100") << "434.1" << QChar('.') << kOk << 434100;
    QTest::newRow("433.92 gives 433920") << "433.92" << QChar('.') << kOk << 433920;
    // Rounding to the nearest kHz would give 256001 and fail this row.
    QTest::newRow("256.001 is truncated to 256000") << "256.001" << QChar('.') << kOk << 256000;
    QTest::newRow("comma separator") << "433,92" << QChar(',') << kOk << 433920;
    // 4.3392e2 is 433.92, so it must give the same result as the plain form.
    QTest::newRow("exponent form") << "4.3392e2" << QChar('.') << kOk << 433920;
    QTest::newRow("650.001 is out of range") << "650.001" << QChar('.') << kFreqOutOfRange << 0;
    QTest::newRow("134.9 is out of range") << "134.9" << QChar('.') << kFreqOutOfRange << 0;
    // Rounding to whole kHz before the range check would turn this into 135000 and accept it.
    QTest::newRow("just below 135 is out of range") << "134.9999999" << QChar('.') << kFreqOutOfRange << 0;
    // A sign is allowed in a number, so the range check is what rejects this one.
    QTest::newRow("negative is out of range") << "-434" << QChar('.') << kFreqOutOfRange << 0;
    QTest::newRow("letters are not a number") << "abc" << QChar('.') << kFreqNotANumber << 0;
    QTest::newRow("empty text is not a number") << "" << QChar('.') << kFreqNotANumber << 0;
    QTest::newRow("other locale's separator is not a number")
        << "433.92" << QChar(',') << kFreqNotANumber << 0;
}

void TestWriteInputs::frequency() {
    QFETCH(QString, text);
    QFETCH(QChar, separator);
    QFETCH(int, expected);
    QFETCH(int, freqKHz);

    const FreqCheck check = checkFrequency(text, separator);
    QCOMPARE(outcome(check.error), expected);
    // Unlike a NET ID, a frequency that is out of range comes back without a value.
    QCOMPARE(check.FreqKHz.has_value(), expected == kOk);
    if (check.FreqKHz)
        QCOMPARE(*check.FreqKHz, freqKHz);
}

void TestWriteInputs::checksRunInOrderAndLeaveWhatTheyStored() {
    // The window's members, as the checks store into them.
    struct {
        // Three different starting values show which variable a call left alone. FreqKHz and
        // NetIdValue have the same type, so the compiler would not notice if the two were swapped
        // in a call.
        std::int32_t FreqKHz = 1;
        std::int32_t NetIdValue = 2;
        std::uint64_t NodeIdValue = 3;
    } values;

    // A NET ID that is no integer stops before anything is stored.
    QCOMPARE(outcome(checkWriteInputs("x", "zz", "zz", u'.', values.NetIdValue, values.NodeIdValue,
                                      values.FreqKHz)),
             kNetIdNotInteger);
    QCOMPARE(values.NetIdValue, 2);
    QCOMPARE(values.NodeIdValue, 3u);

    // An out-of-range NET ID is stored; the NODE ID is not looked at.
    QCOMPARE(outcome(checkWriteInputs("70000", "zz", "zz", u'.', values.NetIdValue, values.NodeIdValue,
                                      values.FreqKHz)),
             kNetIdOutOfRange);
    // 70000 is above 65535, yet it replaces the 2.
    QCOMPARE(values.NetIdValue, 70000);
    QCOMPARE(values.NodeIdValue, 3u);

    // A bad NODE ID character leaves the digits before it; the frequency is not looked at.
    QCOMPARE(outcome(checkWriteInputs("7", "12X", "zz", u'.', values.NetIdValue, values.NodeIdValue,
                                      values.FreqKHz)),
             kNodeIdBadCharacter);
    // The 7 passed its check and replaced the 70000 before the NODE ID was read.
    QCOMPARE(values.NetIdValue, 7);
    QCOMPARE(values.NodeIdValue, 0x12u);
    QCOMPARE(values.FreqKHz, 1);

    // Both IDs pass and are stored; 700 lies above the limit of 650, so the chain fails at its
    // last step.
    QCOMPARE(outcome(checkWriteInputs("8", "ABC", "700", u'.', values.NetIdValue, values.NodeIdValue,
                                      values.FreqKHz)),
             kFreqOutOfRange);
    QCOMPARE(values.NodeIdValue, 0xABCu);
    QCOMPARE(values.FreqKHz, 1);

    // The separator is a comma here, as in the text. With all three accepted, every variable gets
    // a new value.
    QCOMPARE(outcome(checkWriteInputs("9", "DEF", "433,92", u',', values.NetIdValue, values.NodeIdValue,
                                      values.FreqKHz)),
             kOk);
    QCOMPARE(values.NetIdValue, 9);
    QCOMPARE(values.NodeIdValue, 0xDEFu);
    QCOMPARE(values.FreqKHz, 433920);
}

void TestWriteInputs::autoIncrement_data() {
    QTest::addColumn<qulonglong>("nodeId");
    QTest::addColumn<qulonglong>("next");
    QTest::addColumn<QString>("text");

    // Adding 1 would give FFFFFFFFFFFF, which checkNodeId rejects, as it does 0. The step passes
    // over both and lands on 1.
    QTest::newRow("FFFFFFFFFFFE wraps to 1") << 0xFFFFFFFFFFFEULL << 1ULL << "000000000001";
    QTest::newRow("F carries into the next digit") << 0xFULL << 0x10ULL << "000000000010";
    QTest::newRow("upper-case digits") << 0xABCULL << 0xABDULL << "000000000ABD";
    QTest::newRow("all twelve digits used") << 0x123456789012ULL << 0x123456789013ULL << "123456789013";
}

void TestWriteInputs::autoIncrement() {
    QFETCH(qulonglong, nodeId);
    QFETCH(qulonglong, next);
    QFETCH(QString, text);

    QCOMPARE(qulonglong(nextNodeId(nodeId)), next);
    // The text is padded with zeros to twelve digits, whatever the size of the number.
    QCOMPARE(nodeIdText(nextNodeId(nodeId)), text);
}

QTEST_APPLESS_MAIN(TestWriteInputs)
#include "tst_writeinputs.moc"
