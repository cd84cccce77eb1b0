/*
 * Takes one parameter set through the forms it has outside memory, the write frame with its reply
 * and the JSON profile, and checks that it comes back equal. Most tests start from the same sample
 * and change one thing, so a failure points at a single field. Reading a reply is lenient about a
 * list byte it cannot use, giving -1 for it, whereas reading JSON and validating refuse the whole
 * set. The text rule for a NODE ID is checked through both the typed-text function and the JSON
 * reader, which must agree.
 */
#include "core/ModuleParameters.h"
#include "protocol/NodeIdText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <array>

using namespace quorvix::core;

// Needed for the table column of type ModuleParameters in the validation test.
Q_DECLARE_METATYPE(quorvix::core::ModuleParameters)

namespace {

// Several values sit on the upper edge of what is accepted: air rate 4, serial rate 7, parity 2,
// NET ID 65535 and the highest NODE ID. The tables below refuse the next value up in each case, so
// a change to a limit is likely to show here as well.
ModuleParameters sample() {
    ModuleParameters s;
    s.freqKHz = 434100;
    s.airRate = 4;
    s.power = 0;
    s.uartRate = 7;
    s.parity = 2;
    s.netId = 65535;
    s.nodeId = 0xFFFFFFFFFFFEULL;
    return s;
}

} // namespace

class TestModuleParameters : public QObject {
    Q_OBJECT

private slots:
    // What a write frame carries comes back whole from the module's reply to a read.
    void frameAndReplyAgree() {
        const ModuleParameters s = sample();
        std::array<std::uint8_t, quorvix::protocol::kWriteFrameSize> tx{};
        buildWriteFrame(tx.data(), s);
        // The marker's offset counts within the block, and the frame has the command byte in front
        // of the block, hence the extra 1.
        tx[1 + quorvix::protocol::kEndMarkerOffset] = quorvix::protocol::kEndMarker;
        const std::optional<ModuleParameters> back = parametersFromReply(tx.data() + 1);
        QVERIFY(back);
        QCOMPARE(*back, s);
        QVERIFY(differences(s, *back).empty());
    }

    // One unusable list byte costs only its own item, while a missing end marker costs the whole
    // reply.
    void replyWithoutDigitGivesNoItem() {
        std::array<std::uint8_t, quorvix::protocol::kWriteFrameSize> tx{};
        buildWriteFrame(tx.data(), sample());
        tx[1 + quorvix::protocol::kEndMarkerOffset] = quorvix::protocol::kEndMarker;
        tx[1 + 6] = 0x41; // the air rate byte is no digit
        const std::optional<ModuleParameters> back = parametersFromReply(tx.data() + 1);
        QVERIFY(back);
        // -1 stands for no item. It is kept in the result so that differences() can report the
        // field instead of the reply being thrown away.
        QCOMPARE(back->airRate, -1);
        const std::vector<FieldDifference> diff = differences(sample(), *back);
        // Exactly one entry: the bad byte must not disturb its neighbours. The wanted side shows
        // the label of item 4, not the index.
        QCOMPARE(diff.size(), std::size_t{1});
        QCOMPARE(diff[0].field, QStringLiteral("air_rate"));
        QCOMPARE(diff[0].wanted, QStringLiteral("19200bps"));
        // The bad air rate byte is still there, but it was accepted a moment ago, so the refusal
        // can only come from the marker.
        tx[1 + quorvix::protocol::kEndMarkerOffset] = 0;
        QVERIFY(!parametersFromReply(tx.data() + 1));
    }

    // toJson writes readable labels beside the indexes, and fromJson has to accept them again when
    // they agree with the index. Item 7 of the serial rates, for example, carries "115200bps".
    void jsonRoundTrip() {
        const ModuleParameters s = sample();
        const QJsonObject json = toJson(s);
        QCOMPARE(json.value("node_id").toString(), QStringLiteral("FFFFFFFFFFFE"));
        QCOMPARE(json.value("uart_rate_label").toString(), QStringLiteral("115200bps"));
        QString error;
        const std::optional<ModuleParameters> back = fromJson(json, &error);
        QVERIFY2(back, qPrintable(error));
        QCOMPARE(*back, s);
    }

    // One rule for a NODE ID typed on a command line or held in a profile: always hexadecimal, 0x allowed.
    void nodeIdText_data() {
        QTest::addColumn<QString>("text");
        // Zero can mark a refusal because zero is itself no valid NODE ID, so no accepted row
        // needs it.
        QTest::addColumn<qulonglong>("value"); // 0: refused
        QTest::newRow("12 digits") << "FFFFFFFFFFFE" << 0xFFFFFFFFFFFEULL;
        QTest::newRow("decimal-looking digits are hexadecimal") << "12345" << 0x12345ULL;
        QTest::newRow("lower case with 0x") << "0xabc" << 0xABCULL;
        // The length limit counts digits after the prefix, leading zeros included: 12 digits pass
        // here, while 13 are refused below although both spell the value 1.
        QTest::newRow("0X and 12 digits") << "0X000000000001" << 1ULL;
        QTest::newRow("0x alone") << "0x" << 0ULL;
        QTest::newRow("x without the 0") << "x12" << 0ULL;
        QTest::newRow("13 digits") << "0000000000001" << 0ULL;
        QTest::newRow("all ones") << "0xFFFFFFFFFFFF" << 0ULL;
        QTest::newRow("zero") << "0x0" << 0ULL;
        QTest::newRow("a blank") << " 12" << 0ULL;
        // Unicode classes this character as a digit, so a check with QChar::isDigit would let it
        // through; only the ASCII forms are accepted.
        QTest::newRow("a full-width digit") << QStringLiteral("\uFF11") << 0ULL;
    }
    void nodeIdText() {
        QFETCH(QString, text);
        QFETCH(qulonglong, value);
        QString error;
        const std::optional<std::uint64_t> nodeId =
            quorvix::protocol::nodeIdFromTypedText(text, QStringLiteral("--node-id"), &error);
        if (value == 0) {
            QVERIFY(!nodeId);
            // The caller's name for the input must open the message, so that the user sees which
            // option was wrong.
            QVERIFY2(error.startsWith(QStringLiteral("--node-id ")), qPrintable(error));
            QVERIFY2(error.contains(QStringLiteral("hexadecimal")), qPrintable(error));
            return;
        }
        QVERIFY2(nodeId, qPrintable(error));
        QCOMPARE(qulonglong(*nodeId), value);
        // A profile takes the same text.
        QJsonObject json = toJson(sample());
        // insert() replaces the sample's NODE ID under the same key, which leaves this text as the
        // only thing that can make fromJson fail.
        json.insert(QStringLiteral("node_id"), text);
        const std::optional<ModuleParameters> parameters = fromJson(json, &error);
        QVERIFY2(parameters, qPrintable(error));
        QCOMPARE(qulonglong(parameters->nodeId), value);
    }

    // Each row breaks one thing in an otherwise good object and names a part of the message, so a
    // refusal for some other reason does not pass.
    void badJson_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("errorPart");
        // Held without braces, so that the helpers can add a further member inside the object
        // before closing it.
        const QByteArray good = R"("freq_khz": 434100, "air_rate": 3, "power": 9, "uart_rate": 3, "parity": 0,
                                   "net_id": 1, "node_id": "000000000001")";
        const auto with = [&](const char* extra) { return "{" + good + ", " + extra + "}"; };
        const auto without = [&](const char* key) {
            QJsonObject o = QJsonDocument::fromJson("{" + good + "}").object();
            o.remove(QLatin1String(key));
            return QJsonDocument(o).toJson();
        };
        const auto replaced = [&](const char* key, const char* value) {
            QJsonObject o = QJsonDocument::fromJson("{" + good + "}").object();
            // A QJsonDocument has an array or an object at its top, so the value is wrapped in an
            // array and taken out again. This keeps the JSON type: 134999 arrives as a number,
            // "434100" in quotes as a string.
            o.insert(QLatin1String(key),
                     QJsonDocument::fromJson(QByteArray("[") + value + "]").array().at(0));
            return QJsonDocument(o).toJson();
        };
        QTest::newRow("unknown key") << with(R"("power_dbm": 10)") << "unknown parameter \"power_dbm\"";
        // The index in the good object is 3, and the label must name that same item. A
        // contradiction is an error; neither side silently wins.
        QTest::newRow("label that names another item")
            << with(R"("air_rate_label": "1200bps")") << "\"air_rate_label\" is \"1200bps\"";
        QTest::newRow("label that is no string") << with(R"("parity_label": 0)") << "parity_label";
        QTest::newRow("missing NODE ID") << without("node_id") << "node_id";
        QTest::newRow("missing frequency") << without("freq_khz") << "\"freq_khz\" is missing";
        QTest::newRow("frequency below 135 MHz") << replaced("freq_khz", "134999") << "freq_khz";
        QTest::newRow("frequency above 650 MHz") << replaced("freq_khz", "650001") << "freq_khz";
        QTest::newRow("fractional kHz") << replaced("freq_khz", "434100.5") << "whole number";
        QTest::newRow("frequency as text") << replaced("freq_khz", "\"434100\"") << "whole number";
        QTest::newRow("index past the list") << replaced("uart_rate", "8") << "uart_rate";
        QTest::newRow("negative index") << replaced("parity", "-1") << "parity";
        QTest::newRow("NET ID 65536") << replaced("net_id", "65536") << "net_id";
        QTest::newRow("NODE ID 0") << replaced("node_id", "\"000000000000\"") << "node_id";
        QTest::newRow("NODE ID all ones") << replaced("node_id", "\"FFFFFFFFFFFF\"")
                                          << "the parameter \"node_id\" FFFFFFFFFFFF lies outside "
                                             "000000000001 to FFFFFFFFFFFE (a NODE ID is "
                                             "hexadecimal)";
        QTest::newRow("NODE ID of 13 digits") << replaced("node_id", "\"0000000000001\"") << "node_id";
        QTest::newRow("NODE ID not hex")
            << replaced("node_id", "\"00000000000G\"")
            << "the parameter \"node_id\" \"00000000000G\" is not a NODE ID: give 1 to 12 hexadecimal digits";
        QTest::newRow("NODE ID empty") << replaced("node_id", "\"\"") << "hexadecimal";
        QTest::newRow("NODE ID as number") << replaced("node_id", "1") << "hexadecimal digits";
    }
    void badJson() {
        QFETCH(QByteArray, json);
        QFETCH(QString, errorPart);
        const QJsonObject object = QJsonDocument::fromJson(json).object();
        // Malformed JSON would give an empty object, which fromJson would refuse for its missing
        // keys. This check keeps a typing slip in a row from passing as a proper refusal.
        QVERIFY(!object.isEmpty());
        QString error;
        QVERIFY(!fromJson(object, &error));
        QVERIFY2(error.contains(errorPart), qPrintable(error));
    }

    void validation_data() {
        QTest::addColumn<ModuleParameters>("settings");
        QTest::addColumn<bool>("valid");
        // Applies one change to a fresh copy of the sample, so the rows cannot affect each other.
        const auto changed = [](auto change) {
            ModuleParameters s = sample();
            change(s);
            return s;
        };
        QTest::newRow("sample") << sample() << true;
        QTest::newRow("135 MHz") << changed([](auto& s) { s.freqKHz = 135000; }) << true;
        QTest::newRow("650 MHz") << changed([](auto& s) { s.freqKHz = 650000; }) << true;
        QTest::newRow("134.999 MHz") << changed([](auto& s) { s.freqKHz = 134999; }) << false;
        QTest::newRow("air rate 5") << changed([](auto& s) { s.airRate = 5; }) << false;
        // -1 is what a reply with an unreadable byte yields, so a set that was read from a module
        // can still fail validation.
        QTest::newRow("no power item") << changed([](auto& s) { s.power = -1; }) << false;
        QTest::newRow("parity 3") << changed([](auto& s) { s.parity = 3; }) << false;
        QTest::newRow("NET ID 65536") << changed([](auto& s) { s.netId = 65536; }) << false;
        QTest::newRow("NODE ID 0") << changed([](auto& s) { s.nodeId = 0; }) << false;
        QTest::newRow("NODE ID 1") << changed([](auto& s) { s.nodeId = 1; }) << true;
        QTest::newRow("NODE ID all ones") << changed([](auto& s) { s.nodeId = 0xFFFFFFFFFFFFULL; }) << false;
    }
    void validation() {
        QFETCH(ModuleParameters, settings);
        QFETCH(bool, valid);
        // validationError returns a message only when something is wrong, so an empty result means
        // valid.
        QCOMPARE(!validationError(settings).has_value(), valid);
    }

    void differencesNameEveryChangedField() {
        ModuleParameters held = sample();
        held.freqKHz = 433920;
        held.nodeId = 1;
        // The first argument is the wanted set, the second the held one. The entries come with the
        // frequency ahead of the NODE ID, and the checks below index into that order. Frequencies
        // are shown in MHz with three decimals, 434100 kHz as "434.100 MHz".
        const std::vector<FieldDifference> diff = differences(sample(), held);
        QCOMPARE(diff.size(), std::size_t{2});
        QCOMPARE(diff[0].field, QStringLiteral("freq_khz"));
        QCOMPARE(diff[0].wanted, QStringLiteral("434.100 MHz"));
        QCOMPARE(diff[0].held, QStringLiteral("433.920 MHz"));
        QCOMPARE(diff[1].field, QStringLiteral("node_id"));
        QCOMPARE(diff[1].held, QStringLiteral("000000000001"));
    }
};

QTEST_GUILESS_MAIN(TestModuleParameters)
#include "tst_moduleparameters.moc"
