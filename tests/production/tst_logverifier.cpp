// The production log's verifier: edits, removals and insertions found by the chain, by the torn-line
// acknowledgements and by the head kept apart; files that are no log; batch-end counts against their
// units.

#include "LogFiles.h"

using namespace quorvix::production;
using namespace quorvix::production::testlogs;

// Builds production logs, some sound and some not, and checks the verdict verifyLog gives on what
// parseLog makes of them. Tests come in pairs: the _data method fills a table and the method of
// the same name runs once for each row. The edit and count tests write their log at path_ through
// appendAll, so it starts out numbered and chained; the other test hands raw bytes straight to
// parseLog. Edit rows are split by whether the log itself betrays the edit or only a head taken
// beforehand does.
class TestLogVerifier : public LogFileTest {
    Q_OBJECT

private slots:
    // Qt Test calls this before each data row, not just once for each method, so no row builds on
    // another row's records.
    void init() { newLog(); }

    void verifyFindsEdits_data() {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<bool>("withHead"); // verify against the head kept before the edit
        QTest::newRow("a value changed") << "change" << false;
        QTest::newRow("a record removed") << "remove" << false;
        QTest::newRow("two records swapped") << "swap" << false;
        QTest::newRow("a record repeated") << "repeat" << false;
        QTest::newRow("the first record removed") << "remove-first" << false;
        QTest::newRow("a line replaced by garbage") << "garbage" << false;
        QTest::newRow("a line added by hand") << "add" << false;
        QTest::newRow("the last line cut") << "cut-last" << false;
        QTest::newRow("the last line cut, with a newline") << "cut-last-newline" << false;
        // No later record carries the last line's hash, so the chain misses this one; it is found
        // because the batch-end claims 3 passed units and the batch holds 2.
        QTest::newRow("the batch-end's count changed") << "count" << false;
        QTest::newRow("a unit moved after the batch-end") << "unit-after-end" << false;
        // In this row and the next two, what is left is still an unbroken chain from the first
        // record. With two records removed, for example, it ends at seq 4 while the kept head says
        // 6.
        QTest::newRow("the last record removed, head kept") << "remove-last" << true;
        QTest::newRow("the last record edited, head kept") << "edit-last" << true;
        QTest::newRow("the last two records removed, head kept") << "remove-two" << true;
    }
    void verifyFindsEdits() {
        QFETCH(QString, edit);
        QFETCH(bool, withHead);
        appendAll({batchStart(), unitStart("00000000000A"), unit("00000000000A", 2),
                   unitStart("00000000000B"), unit("00000000000B", 4), batchEnd(2, 0)});
        // The branches below rely on these positions: 0 is the batch-start, 1 and 2 are the start
        // and result of unit A, 3 and 4 those of unit B, and 5 is the batch-end. A line's seq is
        // its position plus 1.
        QStringList text = lines(path_);
        const LogContents original = parseLog(readAll(path_));
        const LogHead head = *headOf(original);
        // The untouched log must verify first, or a failure at the end would prove nothing about
        // the edit.
        QVERIFY(verifyLog(original, head).ok());
        // An edit name without a branch, or a replace that finds no match, leaves the text as it
        // was; the log then still verifies and the row fails at the last check.
        if (edit == "change")
            text[2].replace("00000000000A", "00000000000C");
        else if (edit == "remove")
            text.removeAt(3);
        else if (edit == "swap")
            text.swapItemsAt(2, 3);
        else if (edit == "repeat")
            text.insert(3, text[2]);
        else if (edit == "remove-first")
            text.removeAt(0);
        else if (edit == "garbage")
            text[3] = "garbage";
        else if (edit == "add")
            text.insert(3, "{\"note\":\"checked\"}");
        else if (edit == "cut-last" || edit == "cut-last-newline")
            text.last().chop(10);
        else if (edit == "count")
            text.last().replace("\"passed\":2", "\"passed\":3");
        else if (edit == "unit-after-end")
            text.move(4, 5);
        else if (edit == "remove-last")
            text.removeLast();
        else if (edit == "edit-last")
            text.last().replace("\"released\":0", "\"released\":0,\"note\":\"x\"");
        else if (edit == "remove-two")
            text.remove(4, 2);
        writeLines(path_, text);
        if (edit == "cut-last") {
            QByteArray bytes = readAll(path_);
            bytes.chop(1);
            // The file is closed, and its buffered bytes written, when this block ends, which has
            // to happen before the log is read back below.
            QFile file(path_);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(bytes);
        }
        const LogContents contents = parseLog(readAll(path_));
        if (withHead) // the chain alone cannot see these
            QVERIFY(verifyLog(contents).ok());
        // Rows without a head pass none, so the edit has to show in the log's own lines. The
        // optional is spelled out because a LogHead and nullopt share no common type.
        const Verification v = verifyLog(contents, withHead ? std::optional<LogHead>(head) : std::nullopt);
        QVERIFY(!v.ok());
    }

    // What verify says about a file that is no production log, or that does not start as one.
    void verifyRefusesWhatIsNoLog_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("problem");
        QTest::newRow("an empty file") << QByteArray() << "the file is empty";
        // The empty line in the middle counts too, hence 3.
        QTest::newRow("a README") << QByteArray("# Quorvix\n\nSets up radio modules.\n")
                                  << "the file holds no record (3 lines that are no record)";
        // The length is given because the text would otherwise end at its first zero byte; 14
        // takes in the literal's closing zero. The literal is split after 7f because the E would
        // be read as another hex digit.
        QTest::newRow("a binary") << QByteArray("\x7f"
                                                "ELF\x02\x01\x01\x00\x00\x00\n\xff\xfe",
                                                14)
                                  << "the file holds no record";
        // The text as a whole is a JSON object, but records are read line by line and none of its
        // lines is one.
        QTest::newRow("a profile") << QByteArray(
                                          "{\n    \"format\": \"quorvix-profile\",\n    \"version\": 1\n}\n")
                                   << "the file holds no record";
        QTest::newRow("a JSON line without a sequence number")
            << QByteArray("{\"type\":\"batch-start\",\"batch\":\"b1\"}\n")
            << "the file holds no record (1 line";
        // Its seq and prev are right for a first record, so the type alone is what the verifier
        // can object to.
        QTest::newRow("a unit-start first")
            << QByteArray("{\"batch\":\"b1\",\"prev\":\"" + QByteArray(kGenesisHash) +
                          "\",\"seq\":1,\"type\":\"unit-start\"}\n")
            << "the first record (line 1) is a unit-start, not a batch-start";
    }
    void verifyRefusesWhatIsNoLog() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, problem);
        const Verification v = verifyLog(parseLog(bytes));
        QVERIFY(!v.ok());
        // Rows give only the start of the first problem, so wording after it may vary and later
        // problems are not checked.
        QVERIFY2(v.problems.front().startsWith(problem), qPrintable(v.problems.front()));
    }

    // A batch-end's counts against its batch's unit records; a result that the batch-end counts under its
    // own name is counted there, any other failure under "failed".
    void verifyChecksBatchEndCounts_data() {
        QTest::addColumn<QList<QJsonObject>>("units");
        QTest::addColumn<QJsonObject>("end");
        QTest::addColumn<bool>("ok");
        const QJsonObject passed = unit("00000000000A", 2);
        const QJsonObject failed = unit("00000000000B", 2, "write-failed");
        QJsonObject released = unit("00000000000C", 2, "read-failed");
        released.insert("id_released", true);
        const QJsonObject skipped = unit("00000000000D", 2, "already-programmed");
        // The result "already-programmed" is matched to the key "already_programmed". With that
        // key the skipped unit is counted there and failed stays 0; without it, the same units
        // need failed 1.
        QJsonObject withSkipped = batchEnd(1, 0);
        withSkipped.insert("already_programmed", 1);
        // A released unit counts twice: failed is 2 for the write-failed and the read-failed unit,
        // and released is 1 for the latter.
        QTest::newRow("counts match")
            << QList<QJsonObject>{passed, failed, released} << batchEnd(1, 2, 1) << true;
        // The log still holds a unit-start here, so a start without a result adds to no count.
        QTest::newRow("no unit at all") << QList<QJsonObject>{} << batchEnd(0, 0) << true;
        QTest::newRow("one pass too many") << QList<QJsonObject>{passed, failed} << batchEnd(2, 1) << false;
        QTest::newRow("a failure left out") << QList<QJsonObject>{passed, failed} << batchEnd(1, 0) << false;
        QTest::newRow("released miscounted") << QList<QJsonObject>{released} << batchEnd(0, 1, 0) << false;
        QTest::newRow("counts missing")
            << QList<QJsonObject>{passed} << QJsonObject{{"type", kRecordBatchEnd}, {"batch", "b1"}} << false;
        QTest::newRow("a result counted under its own name")
            << QList<QJsonObject>{passed, skipped} << withSkipped << true;
        QTest::newRow("a result without a count of its own is a failure")
            << QList<QJsonObject>{passed, skipped} << batchEnd(1, 1) << true;
        // Zero counts would fit a batch without units, so what fails this row is that b9 has no
        // batch-start.
        QJsonObject otherBatch = batchEnd(0, 0);
        otherBatch.insert("batch", "b9");
        QTest::newRow("the end of a batch that never started") << QList<QJsonObject>{} << otherBatch << false;
    }
    void verifyChecksBatchEndCounts() {
        QFETCH(QList<QJsonObject>, units);
        QFETCH(QJsonObject, end);
        QFETCH(bool, ok);
        // The batch-end is appended like any other record, so even wrong counts sit in an intact
        // chain and only the count check can fail the row.
        appendAll(QList<QJsonObject>{batchStart(), unitStart("00000000000A")} + units +
                  QList<QJsonObject>{end});
        const Verification v = verifyLog(parseLog(readAll(path_)));
        QVERIFY2(v.ok() == ok, v.ok() ? "verified" : firstProblem(v).constData());
    }
};

// The moc include below is needed because a class with Q_OBJECT is defined in this .cpp and not in
// a header.
QTEST_GUILESS_MAIN(TestLogVerifier)
#include "tst_logverifier.moc"
