/*
 * Checks the conversions between text and numbers: textToInt, textToFloat and floatToText. The
 * table tests come in pairs, where Qt Test runs the function ending in _data first and then calls
 * its partner once per row, which fetches the columns by name. Two further tests go beyond
 * hand-picked rows: a seeded random round trip through textToFloat, and a sweep of floatToText
 * over the whole kilohertz range from 135000 to 650000. The functions under test are called
 * directly, so the cases share no state and can run in any order.
 */
#include "protocol/NumberText.h"

#include <QRandomGenerator>
#include <QTest>

#include <bit>
#include <cmath>

using namespace quorvix::protocol;

// Qt Test finds the private slots through the meta-object, so a new test must be declared here as
// a slot. A table function must keep its partner's name plus _data, or its rows are not used.
class TestNumberText : public QObject {
    Q_OBJECT

private slots:
    void textToIntTable_data();
    void textToIntTable();
    void textToFloatTable_data();
    void textToFloatTable();
    void textToFloatGivesTheNearestDouble();
    void floatToTextTable_data();
    void floatToTextTable();
    void everyReadableFrequencyShowsAsKilohertzOverThousand();
};

// The value column is compared only in rows marked valid, so the 0 in the failing rows has no
// meaning.
void TestNumberText::textToIntTable_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("value");

    QTest::newRow("leading blanks are skipped") << " 12" << true << 12;
    QTest::newRow("dollar hex") << "$1F" << true << 31;
    QTest::newRow("0x hex in lower case") << "0x1f" << true << 31;
    QTest::newRow("0X hex") << "0X1F" << true << 31;
    QTest::newRow("x hex") << "x1F" << true << 31;
    QTest::newRow("sign before dollar hex") << "-$1F" << true << -31;
    // Hex is read as a 32-bit pattern, so $FFFFFFFF gives -1, while decimal text is held to the
    // signed range and 2147483648 fails.
    QTest::newRow("hex all ones is -1") << "$FFFFFFFF" << true << -1;
    // The limit is on the value and not on the digit count: ten digits pass here because they
    // amount to 0x1F, while the nine digits of the next row need 33 bits.
    QTest::newRow("hex leading zeros beyond 8 digits") << "$000000001F" << true << 31;
    QTest::newRow("hex above 32 bits") << "$100000000" << false << 0;
    QTest::newRow("hex prefix without digits") << "0x" << false << 0;
    QTest::newRow("dollar without digits") << "$" << false << 0;
    QTest::newRow("hex with a non-hex digit") << "$1G" << false << 0;
    QTest::newRow("plus sign") << "+7" << true << 7;
    QTest::newRow("minus zero is zero") << "-0" << true << 0;
    QTest::newRow("a lone zero") << "0" << true << 0;
    QTest::newRow("largest int32") << "2147483647" << true << 2147483647;
    QTest::newRow("one past the largest int32") << "2147483648" << false << 0;
    // Written as a subtraction because 2147483648 does not fit an int, so the plain negated
    // literal would have a wider type.
    QTest::newRow("smallest int32") << "-2147483648" << true << int(-2147483647 - 1);
    QTest::newRow("one below the smallest int32") << "-2147483649" << false << 0;
    // This is 2^64 + 1. An accumulator that wrapped at 64 bits would end at 1 and pass it off as a
    // valid number.
    QTest::newRow("twenty digits do not wrap") << "18446744073709551617" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("blanks only") << "   " << false << 0;
    QTest::newRow("sign only") << "-" << false << 0;
    // Blanks are accepted in front but not behind, unlike in textToFloat, which takes them on both
    // sides.
    QTest::newRow("trailing blank") << "12 " << false << 0;
    QTest::newRow("blank inside") << "1 2" << false << 0;
    QTest::newRow("blank between sign and digits") << "- 1" << false << 0;
    QTest::newRow("tab is not a blank") << "\t12" << false << 0;
    QTest::newRow("decimal point") << "1.0" << false << 0;
    QTest::newRow("letters") << "abc" << false << 0;
    // Unicode classes these characters as decimal digits, so a parser built on QChar::isDigit
    // would let them through. Just ASCII digits count.
    QTest::newRow("non-ASCII digits") << QStringLiteral(u"\u0661\u0662") << false << 0;
    QTest::newRow("full-width digits") << QStringLiteral(u"\uFF11\uFF12") << false << 0;
}

void TestNumberText::textToIntTable() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, value);

    const std::optional<std::int32_t> result = textToInt(text);
    // QCOMPARE leaves the function on a mismatch, so the dereference below is reached only when
    // the result holds a value.
    QCOMPARE(result.has_value(), valid);
    if (valid)
        QCOMPARE(*result, value);
}

void TestNumberText::textToFloatTable_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("value");

    QTest::newRow("point with point separator") << "433.92" << QChar('.') << true << 433.92;
    QTest::newRow("comma with comma separator") << "433,92" << QChar(',') << true << 433.92;
    QTest::newRow("comma with point separator") << "433,92" << QChar('.') << false << 0.0;
    QTest::newRow("point with comma separator") << "433.92" << QChar(',') << false << 0.0;
    QTest::newRow("blanks around") << "  434  " << QChar('.') << true << 434.0;
    QTest::newRow("exponent") << "1e3" << QChar('.') << true << 1000.0;
    QTest::newRow("upper-case exponent with sign") << "-1.5E-2" << QChar('.') << true << -0.015;
    QTest::newRow("plus sign") << "+2" << QChar('.') << true << 2.0;
    QTest::newRow("trailing separator") << "1." << QChar('.') << true << 1.0;
    QTest::newRow("leading separator") << ",5" << QChar(',') << true << 0.5;
    QTest::newRow("256.001 is the nearest double") << "256.001" << QChar('.') << true << 256.001;
    // The two ends of the range differ: a magnitude too small for a double becomes a valid zero,
    // but one too large is a failure and not infinity.
    QTest::newRow("underflow gives zero") << "1e-400" << QChar('.') << true << 0.0;
    QTest::newRow("overflow fails") << "1e400" << QChar('.') << false << 0.0;
    QTest::newRow("empty") << "" << QChar('.') << false << 0.0;
    QTest::newRow("blanks only") << "  " << QChar('.') << false << 0.0;
    QTest::newRow("separator only") << "." << QChar('.') << false << 0.0;
    QTest::newRow("letters") << "abc" << QChar('.') << false << 0.0;
    QTest::newRow("trailing letter") << "434a" << QChar('.') << false << 0.0;
    QTest::newRow("exponent without digits") << "1e" << QChar('.') << false << 0.0;
    QTest::newRow("exponent without mantissa") << "e3" << QChar('.') << false << 0.0;
    QTest::newRow("two separators") << "1.2.3" << QChar('.') << false << 0.0;
    QTest::newRow("blank inside") << "43 4" << QChar('.') << false << 0.0;
    // The C function strtod accepts 0x1A, inf and nan, so these rows would break if the parsing
    // were handed to it unchecked.
    QTest::newRow("hex") << "0x1A" << QChar('.') << false << 0.0;
    QTest::newRow("dollar hex") << "$1A" << QChar('.') << false << 0.0;
    QTest::newRow("inf") << "inf" << QChar('.') << false << 0.0;
    QTest::newRow("nan") << "nan" << QChar('.') << false << 0.0;
}

void TestNumberText::textToFloatTable() {
    QFETCH(QString, text);
    QFETCH(QChar, separator);
    QFETCH(bool, valid);
    QFETCH(double, value);

    const std::optional<double> result = textToFloat(text, separator);
    QCOMPARE(result.has_value(), valid);
    // Compares bit patterns because QCOMPARE on doubles allows a small relative tolerance, which
    // would hide a result one step away from the nearest double. It also tells 0.0 from -0.0.
    if (valid)
        QCOMPARE(std::bit_cast<std::uint64_t>(*result), std::bit_cast<std::uint64_t>(value));
}

// Any 17-significant-digit text of a double must read back as that very double, which only a correctly
// rounding conversion achieves over a wide spread of values.
void TestNumberText::textToFloatGivesTheNearestDouble() {
    // The fixed seed makes each run test the same 20000 values, so a failure can be repeated.
    QRandomGenerator random(20240611);
    for (int i = 0; i < 20000; ++i) {
        double value = 0;
        do {
            // Random bits spread the values over all exponents and both signs, subnormals
            // included. The loop draws again on infinities and NaNs, which have no numeric text to
            // read back.
            value = std::bit_cast<double>(random.generate64());
        } while (!std::isfinite(value));
        const QString text = QString::number(value, 'g', 17).replace(u'.', u',');
        const std::optional<double> result = textToFloat(text, u',');
        QVERIFY2(result.has_value(), qPrintable(text));
        QCOMPARE(std::bit_cast<std::uint64_t>(*result), std::bit_cast<std::uint64_t>(value));
    }
}

void TestNumberText::floatToTextTable_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<QString>("text");

    QTest::newRow("whole number") << 434.0 << QChar('.') << "434";
    QTest::newRow("trailing zero of a whole number kept") << 470.0 << QChar('.') << "470";
    QTest::newRow("two decimals") << 433.92 << QChar('.') << "433.92";
    QTest::newRow("comma separator") << 433.92 << QChar(',') << "433,92";
    QTest::newRow("256.001") << 256.001 << QChar('.') << "256.001";
    QTest::newRow("product just above 650") << 650000 * 0.001 << QChar('.') << "650";
    QTest::newRow("negative") << -2.5 << QChar('.') << "-2.5";
    QTest::newRow("zero") << 0.0 << QChar('.') << "0";
    // The sign of a negative zero is dropped, so the text is the same as for plain zero.
    QTest::newRow("negative zero") << -0.0 << QChar('.') << "0";
    QTest::newRow("fifteen significant digits") << 1.0 / 3.0 << QChar('.') << "0.333333333333333";
    // Fixed notation reaches up to fifteen integer digits. 1e15 would need sixteen and switches to
    // the exponent form, which has a capital E and no plus sign.
    QTest::newRow("largest fixed magnitude") << 1e14 << QChar('.') << "100000000000000";
    QTest::newRow("large value in exponent form") << 1e15 << QChar('.') << "1E15";
    // The value has eighteen digits. Keeping fifteen cuts after ...345 with 678 left over, which
    // rounds the last digit up to 6.
    QTest::newRow("rounded to fifteen digits in exponent form")
        << 123456789012345678.0 << QChar(',') << "1,23456789012346E17";
    // The lower switch to exponent form lies between this row and the next. The exponent is not
    // padded, so the text ends in E-5 and not E-05.
    QTest::newRow("smallest fixed magnitude") << 0.0001 << QChar('.') << "0.0001";
    QTest::newRow("small value in exponent form") << 0.000015 << QChar('.') << "1.5E-5";
}

void TestNumberText::floatToTextTable() {
    QFETCH(double, value);
    QFETCH(QChar, separator);
    QFETCH(QString, text);

    QCOMPARE(floatToText(value, separator), text);
}

// The expected text is built with integer arithmetic alone, so rounding in the floating-point
// product cannot affect both sides of the comparison.
void TestNumberText::everyReadableFrequencyShowsAsKilohertzOverThousand() {
    for (int kHz = 135000; kHz <= 650000; ++kHz) {
        QString expected = QString::number(kHz / 1000);
        if (kHz % 1000 != 0) {
            // Padding to three digits keeps the place value: 256001 leaves a remainder of 1, which
            // must become 001, or the text would read 256,1.
            QString fraction = QStringLiteral("%1").arg(kHz % 1000, 3, 10, QLatin1Char('0'));
            // Strips trailing zeros, so 433920 goes from 920 to 92 and gives 433,92. The remainder
            // is not zero here, so the loop stops at a nonzero digit.
            while (fraction.endsWith(u'0'))
                fraction.chop(1);
            expected += u',' + fraction;
        }
        const QString text = floatToText(kHz * 0.001, u',');
        // The message is built only on a mismatch, which spares the other half million steps the
        // work. QFAIL returns, so the sweep ends at the first wrong value.
        if (text != expected)
            QFAIL(qPrintable(QStringLiteral("%1 kHz shows as %2").arg(kHz).arg(text)));
    }
}

QTEST_APPLESS_MAIN(TestNumberText)
#include "tst_numbertext.moc"
