// The parameter flags of quorvix-cli: every value form the window's units and lists allow, every kind
// of bad value with its message, and how the flags combine with a profile.
#include "SampleParameters.h"
#include "cli/ParameterFlags.h"

#include <QTest>

using namespace quorvix;
using cli::ListFlag;

// Calls the flag parsers and the merge step in-process, with no port and no child process. Table
// rows feed one text at a time to parseFreqMHz, parseListFlag, parseNetId and parseNodeId, and
// hold either the wanted value or a piece of the wanted error message. The last three tests go one
// level up: they parse a command line with the helper below, then let applyParameterFlags merge it
// with a profile or with none. ListFlag is declared as a metatype because a table column stores
// its values in QVariant.
Q_DECLARE_METATYPE(cli::ListFlag)

namespace {

// Parses the arguments after "write" with the parameter options.
bool parse(QCommandLineParser& parser, const QStringList& arguments) {
    // The options have to be registered before parsing, since QCommandLineParser fails on an
    // option it does not know.
    cli::addParameterOptions(parser);
    // QCommandLineParser skips the first entry as the program's name; without it the first flag
    // would be swallowed.
    return parser.parse(QStringList{QStringLiteral("quorvix-cli")} + arguments);
}

} // namespace

// Qt Test runs the private slots in declaration order. A slot ending in _data fills the table for
// the test of the same name, which then runs once per row, so renaming one of a pair means
// renaming both.
class TestCliFlags : public QObject {
    Q_OBJECT

private slots:
    void frequency_data();
    void frequency();
    void listValues_data();
    void listValues();
    void netAndNodeId_data();
    void netAndNodeId();
    void allSevenWithoutProfile();
    void missingFlagsAreNamed();
    void flagsOverrideProfile();
};

void TestCliFlags::frequency_data() {
    QTest::addColumn<QString>("text");
    // Zero can stand for a refusal because the lowest accepted frequency is 135000 kHz.
    QTest::addColumn<int>("kHz"); // 0: refused
    QTest::addColumn<QString>("message");
    QTest::newRow("434.1") << "434.1" << 434100 << "";
    QTest::newRow("three decimals") << "433.925" << 433925 << "";
    // A binary floating-point number cannot hold 256.001 exactly, so a conversion through one that
    // cuts off the fraction could end at 256000.
    QTest::newRow("256.001 is 256001 kHz, read in decimal") << "256.001" << 256001 << "";
    QTest::newRow("135 is accepted") << "135" << 135000 << "";
    QTest::newRow("650.000 is accepted") << "650.000" << 650000 << "";
    QTest::newRow("trailing point") << "434." << 434000 << "";
    // 434.1001 MHz would be 434100.1 kHz, no whole number. It lies well inside the range, so the
    // message has to be the one about decimals.
    QTest::newRow("four decimals") << "434.1001" << 0
                                   << "--freq-mhz \"434.1001\" has more than three decimals";
    // One kHz past each end of the range. Together with the accepted 135 and 650.000 these two
    // rows fix both limits as inclusive.
    QTest::newRow("650.001") << "650.001" << 0 << "--freq-mhz 650.001 lies outside 135 to 650 MHz";
    QTest::newRow("134.999") << "134.999" << 0 << "--freq-mhz 134.999 lies outside 135 to 650 MHz";
    QTest::newRow("decimal comma") << "434,1" << 0 << "--freq-mhz \"434,1\" is not a frequency in MHz";
    QTest::newRow("letters") << "abc" << 0 << "is not a frequency in MHz";
    QTest::newRow("empty") << "" << 0 << "is not a frequency in MHz";
    QTest::newRow("negative") << "-434" << 0 << "is not a frequency in MHz";
    QTest::newRow("exponent") << "4.341e2" << 0 << "is not a frequency in MHz";
    // As MHz this number is far above 650, yet the wanted message is the one for malformed text,
    // not the one for the range.
    QTest::newRow("kHz given as MHz") << "434100" << 0 << "is not a frequency in MHz";
}

void TestCliFlags::frequency() {
    QFETCH(QString, text);
    QFETCH(int, kHz);
    QFETCH(QString, message);
    QString error;
    const auto result = cli::parseFreqMHz(text, &error);
    // The kHz column picks the branch. When an accepted row fails, the parser's own error text is
    // printed as the reason.
    if (kHz != 0) {
        QVERIFY2(result, qPrintable(error));
        QCOMPARE(*result, kHz);
    } else {
        QVERIFY(!result);
        // A partial match lets a row give just the end of a message. An empty text would match any
        // error, so a refused row has to supply one.
        QVERIFY2(error.contains(message), qPrintable(error));
    }
}

void TestCliFlags::listValues_data() {
    QTest::addColumn<ListFlag>("flag");
    QTest::addColumn<QString>("text");
    // The position in the flag's list, counted from 0. The same entry can be reached by its value,
    // its label or its index.
    QTest::addColumn<int>("index"); // -1: refused
    QTest::newRow("air rate by value") << ListFlag::AirRate << "19200" << 4;
    QTest::newRow("air rate by label") << ListFlag::AirRate << "1200bps" << 0;
    QTest::newRow("air rate by label, other case") << ListFlag::AirRate << "9600BPS" << 3;
    // No air rate has the value 2, so the text is taken as an index and gives the third entry,
    // 4800bps.
    QTest::newRow("air rate by index") << ListFlag::AirRate << "2" << 2;
    QTest::newRow("air rate 38400 is not in its list") << ListFlag::AirRate << "38400" << -1;
    QTest::newRow("air rate index 5 is past the list") << ListFlag::AirRate << "5" << -1;
    // For power the level and the index are the same number, 0 to 9; min and max are names for the
    // two ends.
    QTest::newRow("power by level") << ListFlag::Power << "0" << 0;
    QTest::newRow("power max") << ListFlag::Power << "max" << 9;
    QTest::newRow("power min") << ListFlag::Power << "MIN" << 0;
    QTest::newRow("power by label") << ListFlag::Power << "9 (MAX)" << 9;
    QTest::newRow("power 10") << ListFlag::Power << "10" << -1;
    QTest::newRow("power negative") << ListFlag::Power << "-1" << -1;
    QTest::newRow("uart rate by value") << ListFlag::UartRate << "115200" << 7;
    QTest::newRow("uart rate by label") << ListFlag::UartRate << "57600bps" << 6;
    QTest::newRow("uart rate by index") << ListFlag::UartRate << "7" << 7;
    QTest::newRow("uart rate 9601") << ListFlag::UartRate << "9601" << -1;
    // "none" is a further name for entry 0, whose label is Disable. The rows below reach the other
    // parities by label, short name and index.
    QTest::newRow("parity none") << ListFlag::Parity << "none" << 0;
    QTest::newRow("parity by label") << ListFlag::Parity << "Odd Parity" << 1;
    QTest::newRow("parity even") << ListFlag::Parity << "even" << 2;
    QTest::newRow("parity by index") << ListFlag::Parity << "2" << 2;
    QTest::newRow("parity mark") << ListFlag::Parity << "mark" << -1;
    QTest::newRow("parity index 3") << ListFlag::Parity << "3" << -1;
    QTest::newRow("empty") << ListFlag::Parity << "" << -1;
}

void TestCliFlags::listValues() {
    QFETCH(ListFlag, flag);
    QFETCH(QString, text);
    QFETCH(int, index);
    QString error;
    const auto result = cli::parseListFlag(flag, text, &error);
    // Index 0 is a valid answer here, so the refusal mark is -1 and the test is for zero or more,
    // unlike the frequency table.
    if (index >= 0) {
        QVERIFY2(result, qPrintable(error));
        QCOMPARE(*result, index);
    } else {
        QVERIFY(!result);
        // The message names the flag and the value and shows the list to choose from.
        QVERIFY2(error.contains(QStringLiteral("\"%1\" is not in the list").arg(text)), qPrintable(error));
        QVERIFY2(error.startsWith(QStringLiteral("--")), qPrintable(error));
    }
}

void TestCliFlags::netAndNodeId_data() {
    QTest::addColumn<QString>("flag");
    QTest::addColumn<QString>("text");
    // A NODE ID has up to 12 hexadecimal digits, 48 bits, which a 32-bit int could not hold. NET
    // IDs share the wide column.
    QTest::addColumn<qulonglong>("value");
    QTest::addColumn<QString>("message"); // empty: accepted
    QTest::newRow("NET ID 0") << "net-id"
                              << "0" << 0ULL << "";
    QTest::newRow("NET ID 65535") << "net-id"
                                  << "65535" << 65535ULL << "";
    QTest::newRow("NET ID 65536") << "net-id"
                                  << "65536" << 0ULL << "--net-id \"65536\" is not a NET ID";
    QTest::newRow("NET ID -1") << "net-id"
                               << "-1" << 0ULL << "--net-id \"-1\" is not a NET ID";
    // A NET ID is read in decimal, so the 0x form that a NODE ID accepts is refused here.
    QTest::newRow("NET ID in hex") << "net-id"
                                   << "0x10" << 0ULL << "is not a NET ID";
    QTest::newRow("NET ID empty") << "net-id"
                                  << "" << 0ULL << "is not a NET ID";
    QTest::newRow("NODE ID lower case") << "node-id"
                                        << "abc" << 0xABCULL << "";
    QTest::newRow("NODE ID 12 digits") << "node-id"
                                       << "FFFFFFFFFFFE" << 0xFFFFFFFFFFFEULL << "";
    QTest::newRow("NODE ID 1") << "node-id"
                               << "000000000001" << 1ULL << "";
    // Twelve good digits, but one above the highest NODE ID. The text is well formed, so the range
    // message is due.
    QTest::newRow("NODE ID all ones")
        << "node-id"
        << "FFFFFFFFFFFF" << 0ULL
        << "--node-id FFFFFFFFFFFF lies outside 000000000001 to FFFFFFFFFFFE (a NODE ID is hexadecimal)";
    QTest::newRow("NODE ID zero") << "node-id"
                                  << "000000000000" << 0ULL << "lies outside";
    QTest::newRow("NODE ID empty") << "node-id"
                                   << "" << 0ULL << "is not a NODE ID";
    // The value would be 1, which is in range. The number of digits is what gets it refused,
    // leading zeros included.
    QTest::newRow("NODE ID 13 digits") << "node-id"
                                       << "0000000000001" << 0ULL << "is not a NODE ID";
    QTest::newRow("NODE ID with 0x") << "node-id"
                                     << "0x12" << 0x12ULL << "";
    // The prefix does not count towards the 12 digits, and a capital X is accepted too.
    QTest::newRow("NODE ID with 0X and 12 digits") << "node-id"
                                                   << "0XFFFFFFFFFFFE" << 0xFFFFFFFFFFFEULL << "";
    // Digits that look decimal are still read as hexadecimal: 12345 gives 0x12345, which is 74565
    // in decimal.
    QTest::newRow("NODE ID of decimal digits is hexadecimal") << "node-id"
                                                              << "12345" << 0x12345ULL << "";
    QTest::newRow("NODE ID 0x alone") << "node-id"
                                      << "0x" << 0ULL
                                      << "--node-id \"0x\" is not a NODE ID: give 1 to 12 hexadecimal digits "
                                         "(0-9, A-F), with or without 0x";
    QTest::newRow("NODE ID 0x and 13 digits") << "node-id"
                                              << "0x0000000000001" << 0ULL << "is not a NODE ID";
    QTest::newRow("NODE ID 0x twice") << "node-id"
                                      << "0x0x12" << 0ULL << "is not a NODE ID";
    QTest::newRow("NODE ID with a sign") << "node-id"
                                         << "-12" << 0ULL << "hexadecimal";
    // The message repeats the value with its digits in capitals but leaves the prefix in lower
    // case.
    QTest::newRow("NODE ID 0x all ones")
        << "node-id"
        << "0xffffffffffff" << 0ULL
        << "--node-id 0xFFFFFFFFFFFF lies outside 000000000001 to FFFFFFFFFFFE (a NODE ID is hexadecimal)";
    QTest::newRow("NODE ID with a blank") << "node-id"
                                          << "12 34" << 0ULL << "is not a NODE ID";
    QTest::newRow("NODE ID letter past F") << "node-id"
                                           << "12G" << 0ULL
                                           << "--node-id \"12G\" is not a NODE ID: give 1 to 12 hexadecimal "
                                              "digits (0-9, A-F), with or without 0x, "
                                              "such as 0000000000AB";
}

void TestCliFlags::netAndNodeId() {
    QFETCH(QString, flag);
    QFETCH(QString, text);
    QFETCH(qulonglong, value);
    QFETCH(QString, message);
    QString error;
    // Stays empty until the chosen parser accepts the text, so one check below serves both flags.
    std::optional<qulonglong> result;
    if (flag == QLatin1String("net-id")) {
        if (const auto netId = cli::parseNetId(text, &error))
            result = *netId;
    } else if (const auto nodeId = cli::parseNodeId(text, &error)) {
        result = *nodeId;
    }
    // The message decides here, not the value: NET ID 0 is valid, so a zero cannot mark a refusal.
    if (message.isEmpty()) {
        QVERIFY2(result, qPrintable(error));
        QCOMPARE(*result, value);
    } else {
        QVERIFY(!result);
        QVERIFY2(error.contains(message), qPrintable(error));
    }
}

// Without a profile the seven flags have to supply the whole set. The sample flags and the sample
// parameters describe the same settings, so a change to one needs the same change to the other.
void TestCliFlags::allSevenWithoutProfile() {
    QCommandLineParser parser;
    QVERIFY(parse(parser, testsupport::sampleParameterFlags()));
    QString error;
    const auto settings = cli::applyParameterFlags(parser, std::nullopt, &error);
    QVERIFY2(settings, qPrintable(error));
    QVERIFY(*settings == testsupport::sampleParameters());
}

// Two flags are given, so the other five have to be named. The whole text is compared, which also
// fixes their order.
void TestCliFlags::missingFlagsAreNamed() {
    QCommandLineParser parser;
    QVERIFY(parse(parser, {"--freq-mhz", "434.1", "--parity", "odd"}));
    QString error;
    QVERIFY(!cli::applyParameterFlags(parser, std::nullopt, &error));
    QCOMPARE(error,
             QStringLiteral("without --profile all seven parameter flags are needed; missing: --air-rate, "
                            "--power, --uart-rate, --net-id, --node-id"));
}

void TestCliFlags::flagsOverrideProfile() {
    core::ModuleParameters profile;
    profile.freqKHz = 470000;
    profile.nodeId = 0x123;
    QCommandLineParser parser;
    QVERIFY(parse(parser, {"--node-id", "7", "--power", "min"}));
    QString error;
    const auto settings = cli::applyParameterFlags(parser, profile, &error);
    QVERIFY2(settings, qPrintable(error));
    // Starting from a copy of the profile makes the comparison cover the fields no flag touched,
    // such as the frequency of 470000 kHz.
    core::ModuleParameters wanted = profile;
    wanted.nodeId = 7;
    wanted.power = 0;
    QVERIFY(*settings == wanted);

    // A bad flag is refused whatever the profile holds.
    QCommandLineParser bad;
    // Parsing succeeds because QCommandLineParser does not judge the number; 70000 is refused when
    // the flags are applied.
    QVERIFY(parse(bad, {"--net-id", "70000"}));
    QVERIFY(!cli::applyParameterFlags(bad, profile, &error));
    QVERIFY2(error.contains(QStringLiteral("--net-id \"70000\"")), qPrintable(error));
}

// Builds a main with a QCoreApplication, so the test needs no display. The moc file below is
// included because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestCliFlags)
#include "tst_cliflags.moc"
