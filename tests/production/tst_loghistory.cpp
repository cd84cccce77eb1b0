// What a production log says happened: the units started without result and where a resume continues,
// the summary `log summary` prints, and the units as CSV.

#include "LogFiles.h"
#include "production/LogHistory.h"

#include <QJsonArray>

using namespace quorvix::production;
using namespace quorvix::production::testlogs;

class TestLogHistory : public LogFileTest {
    Q_OBJECT

private slots:
    void init() { newLog(); }

    void historyFindsOpenUnitsAndTheResumePoint() {
        appendAll({{{"type", kRecordBatchStart}, {"batch", "b1"}, {"operator", "ann"}},
                   unitStart("000000000010", "/dev/ttyUSB0"),
                   unit("000000000010", 2),
                   unitStart("000000000011", "/dev/ttyUSB1"),
                   unitStart("000000000012", "/dev/ttyUSB0"),
                   unit("000000000012", 5, "write-failed"),
                   unitStart("0000000000F0")});
        appendRaw(path_, "{\"type\":\"unit-start\",\"node_id\":\"000000000013\",\"port\":");
        const LogContents contents = parseLog(readAll(path_));
        const LogHistory history = historyOf(contents);
        QCOMPARE(history.openUnits.size(), std::size_t{2});
        QCOMPARE(history.openUnits[0].nodeId, std::uint64_t{0x11});
        QCOMPARE(history.openUnits[0].port, QStringLiteral("/dev/ttyUSB1"));
        QCOMPARE(history.openUnits[1].nodeId, std::uint64_t{0xF0});
        QVERIFY(history.ids.at(0x10));
        QVERIFY(!history.ids.at(0x12));
        // 0xF0 lies outside the range 0x10..0x20: it does not move the resume point.
        QCOMPARE(resumeFrom(history, 0x10, 0x20), std::uint64_t{0x14});
        QCOMPARE(resumeFrom(history, 0x100, 0x200), std::uint64_t{0x100});
        QCOMPARE(resumeFrom(history, 0x10, 0x13), std::uint64_t{0x14}); // used up
        QCOMPARE(idsInRange(history, 0x11, 0x13), (std::vector<std::uint64_t>{0x11, 0x12, 0x13}));
        QCOMPARE(history.batches.front().passed, 1);
        QCOMPARE(history.batches.front().failed, 1);
        QCOMPARE(history.batches.front().open, 2);
        const QString summary = summaryText(contents, history);
        QVERIFY2(summary.contains("check the module on /dev/ttyUSB1: NODE ID 000000000011"),
                 qPrintable(summary));
    }

    // The summary names the highest NODE ID that passed (not the last unit to finish), the IDs left in
    // the range, the counts per port and each failed unit with its port, ID and what to do with it.
    void summaryNamesTheHighestPassedIdAndTheFailedUnits() {
        const auto result = [](QJsonObject u, int number, const QString& port, bool released = false) {
            u.insert("unit", number);
            u.insert("port", port);
            u.insert("id_released", released);
            if (u.value("result").toString() != "ok")
                u.insert("detail", "no echo within 300 ms");
            return u;
        };
        QJsonObject start = batchStart();
        start.insert("range", QJsonObject{{"first", "000000000010"}, {"last", "00000000001F"}});
        start.insert("ports",
                     QJsonArray{QJsonObject{{"port", "/dev/ttyUSB0"}}, QJsonObject{{"port", "/dev/ttyUSB1"}},
                                QJsonObject{{"port", "/dev/ttyUSB2"}}});
        appendAll(
            {start, unitStart("000000000010", "/dev/ttyUSB0"), unitStart("000000000011", "/dev/ttyUSB1"),
             result(unit("000000000011", 3, "write-failed"), 1, "/dev/ttyUSB1"),
             unitStart("000000000012", "/dev/ttyUSB1"), result(unit("000000000012", 5), 2, "/dev/ttyUSB1"),
             unitStart("000000000013", "/dev/ttyUSB1"),
             result(unit("000000000013", 7, "read-failed"), 3, "/dev/ttyUSB1", true),
             result(unit("000000000010", 2), 4, "/dev/ttyUSB0"), // the last to finish
             batchEnd(2, 2, 1)});
        const LogContents contents = parseLog(readAll(path_));
        const QString summary = summaryText(contents, historyOf(contents));
        for (const char* expected :
             {"  units passed 2, failed 2, started without result 0\n",
              "    on /dev/ttyUSB0: passed 1, failed 0\n", "    on /dev/ttyUSB1: passed 1, failed 2\n",
              "    on /dev/ttyUSB2: passed 0, failed 0\n", "  highest NODE ID passed 000000000012\n",
              "  12 NODE IDs left in the range, from 000000000014 (where --resume continues)\n",
              "  failed: unit 1 on /dev/ttyUSB1, NODE ID 000000000011: write-failed (no echo within 300 ms); "
              "the module may hold that ID",
              "  failed: unit 3 on /dev/ttyUSB1, NODE ID 000000000013: read-failed (no echo within 300 ms); "
              "the module does not hold that ID",
              "in all: 10 records, 1 batch, 2 units passed, 2 failed, 0 started without result, 0 lines that "
              "are no record\n",
              "the log verifies up to record 10"})
            QVERIFY2(summary.contains(QLatin1String(expected)), qPrintable(expected + ("\nin:\n" + summary)));
        QVERIFY2(!summary.contains("last NODE ID"), qPrintable(summary));

        // A range used up, and a log that does not verify, are said so.
        QJsonObject whole = batchStart("b2");
        whole.insert("range", QJsonObject{{"first", "000000000010"}, {"last", "000000000013"}});
        appendAll({whole});
        appendRaw(path_, "{\"type\":\"unit-st");
        const LogContents more = parseLog(readAll(path_));
        const QString second = summaryText(more, historyOf(more));
        QVERIFY2(second.contains("  no NODE ID left in the range: it is used up\n"), qPrintable(second));
        QVERIFY2(second.contains("the log does not verify: 1 problem (log verify names it)\n"),
                 qPrintable(second));
    }

    void csvHasOneRowPerUnitWithQuotedFields() {
        QJsonObject u = unit("00000000000A", 1);
        u.insert("port", "/dev/odd,name");
        u.insert("params", QJsonObject{{"freq_khz", 433920}, {"node_id", "00000000000A"}});
        appendAll({unitStart("00000000000A"), u});
        const QList<QByteArray> rows = unitsCsv(parseLog(readAll(path_))).split('\n');
        QCOMPARE(rows.size(), 3); // header, one unit, and the empty rest after the last line end
        QVERIFY(rows[0].startsWith("seq,time,batch,unit,port"));
        QVERIFY2(rows[1].contains(",\"/dev/odd,name\","), rows[1].constData());
        QVERIFY(rows[1].contains(",433920,"));
        QCOMPARE(rows[0].count(','), rows[1].count(',') - 1); // the quoted comma is one field
    }
};

QTEST_GUILESS_MAIN(TestLogHistory)
#include "tst_loghistory.moc"
