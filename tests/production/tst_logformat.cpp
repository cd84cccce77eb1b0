// The production log's format: which lines are records (a JSON object with a string "type" and a positive
// whole "seq", ended by a newline) and which are torn, where each starts, what an append cut short
// leaves, how the next record acknowledges it, and the NODE IDs a torn line may name.

#include "production/LogFormat.h"

#include <QList>
#include <QTest>

using namespace quorvix::production;

class TestLogFormat : public QObject {
    Q_OBJECT

private slots:
    void linesAreRecordsOrTorn_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QList<qint64>>("recordLines");
        QTest::addColumn<QList<qint64>>("tornLines");
        QTest::addColumn<bool>("endsTorn"); // the last line has no newline
        const QByteArray a = "{\"type\":\"a\",\"seq\":1}";
        const QByteArray b = "{\"type\":\"b\",\"seq\":2}";
        QTest::newRow("a record a line") << a + '\n' + b + '\n'
                                         << QList<qint64>{1, 2} << QList<qint64>{} << false;
        QTest::newRow("a whole record without its newline is torn")
            << a + '\n' + b << QList<qint64>{1} << QList<qint64>{2} << true;
        QTest::newRow("an empty line between records") << a + "\n\n" + b + '\n'
                                                       << QList<qint64>{1, 3} << QList<qint64>{2} << false;
        QTest::newRow("no type") << QByteArray("{\"seq\":1}"
                                               "\n")
                                 << QList<qint64>{} << QList<qint64>{1} << false;
        QTest::newRow("a type that is no string") << QByteArray("{\"type\":1,\"seq\":1}"
                                                                "\n")
                                                  << QList<qint64>{} << QList<qint64>{1} << false;
        QTest::newRow("no seq") << QByteArray("{\"type\":\"a\"}"
                                              "\n")
                                << QList<qint64>{} << QList<qint64>{1} << false;
        QTest::newRow("seq 0") << QByteArray("{\"type\":\"a\",\"seq\":0}"
                                             "\n")
                               << QList<qint64>{} << QList<qint64>{1} << false;
        QTest::newRow("seq not whole") << QByteArray("{\"type\":\"a\",\"seq\":1.5}"
                                                     "\n")
                                       << QList<qint64>{} << QList<qint64>{1} << false;
        QTest::newRow("seq as text") << QByteArray("{\"type\":\"a\",\"seq\":\"1\"}"
                                                   "\n")
                                     << QList<qint64>{} << QList<qint64>{1} << false;
        QTest::newRow("a space before the object") << QByteArray(" ") + a + '\n'
                                                   << QList<qint64>{} << QList<qint64>{1} << false;
        QTest::newRow("a JSON array") << QByteArray("[1]\n") << QList<qint64>{} << QList<qint64>{1} << false;
        QTest::newRow("cut inside a record, then a record") << QByteArray("{\"type\":\"unit-st"
                                                                          "\n") +
                                                                   a + '\n'
                                                            << QList<qint64>{2} << QList<qint64>{1} << false;
    }
    void linesAreRecordsOrTorn() {
        QFETCH(QByteArray, bytes);
        QFETCH(QList<qint64>, recordLines);
        QFETCH(QList<qint64>, tornLines);
        QFETCH(bool, endsTorn);
        const LogContents contents = parseLog(bytes);
        QCOMPARE(contents.size, bytes.size());
        QList<qint64> records;
        for (const LogRecord& r : contents.records) {
            records << r.line;
            // Its offset is where its line starts, and its hash is that of the line without its newline.
            const qsizetype end = bytes.indexOf('\n', r.offset);
            QVERIFY2(end >= 0, "a record is a line ended by its newline");
            const QByteArray line = bytes.sliced(r.offset, end - r.offset);
            QCOMPARE(r.hash, lineHash(line));
            QCOMPARE(r.offset == 0 || bytes[r.offset - 1] == '\n', true);
        }
        QCOMPARE(records, recordLines);
        QList<qint64> torn;
        for (const TornLine& t : contents.torn) {
            torn << t.line;
            QVERIFY(bytes.sliced(t.offset).startsWith(t.bytes));
            QCOMPARE(t.offset == 0 || bytes[t.offset - 1] == '\n', true);
        }
        QCOMPARE(torn, tornLines);
        QCOMPARE(!contents.torn.empty() && contents.torn.back().atEnd, endsTorn);
    }

    // What an append cut short can leave starts each line as a record does; anything else was written by
    // someone else, and is never acknowledged.
    void onlyWhatAnAppendLeavesLooksTorn_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("torn");
        QTest::newRow("a record cut short") << QByteArray("{\"type\":\"un") << true;
        QTest::newRow("two cut with their newlines") << QByteArray("{\"type\":\"un\n{\"ty\n") << true;
        QTest::newRow("a line added by hand after one cut") << QByteArray("{\"type\":\"un\nnote\n") << false;
        QTest::newRow("text") << QByteArray("hello") << false;
        QTest::newRow("an empty line") << QByteArray("\n") << false;
    }
    void onlyWhatAnAppendLeavesLooksTorn() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, torn);
        QCOMPARE(looksTorn(bytes), torn);
    }

    // The acknowledgement names the torn bytes exactly: where they start, how long they are, their hash.
    void acknowledgementNamesExactlyItsBytes() {
        const QByteArray bytes = "{\"type\":\"unit-st\n";
        const QJsonObject ack = tornAcknowledgement(120, bytes);
        QCOMPARE(ack.value("lines").toInteger(), 1);
        QVERIFY(acknowledges(ack, 120, bytes));
        QVERIFY(!acknowledges(ack, 121, bytes));
        QVERIFY(!acknowledges(ack, 120, QByteArray("{\"type\":\"unit-sX\n")));
        QVERIFY(!acknowledges(ack, 120, bytes + "{\n"));
        QVERIFY(!acknowledges(QJsonValue(), 120, bytes));
    }

    // A torn line's NODE IDs count as used: a write-ahead record cut short may have gone before its frame.
    void tornLinesNameTheirNodeIds_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QList<quint64>>("ids");
        QTest::newRow("cut after the ID")
            << QByteArray("{\"type\":\"unit-start\",\"node_id\":\"00000000000B\",\"po")
            << QList<quint64>{0xB};
        QTest::newRow("cut inside the ID")
            << QByteArray("{\"type\":\"unit-start\",\"node_id\":\"00000000") << QList<quint64>{};
        QTest::newRow("lower case, spaces around the colon")
            << QByteArray("{\"node_id\" : \"0000000000ab\"} {\"node_id\":\"0000000000AC\"")
            << QList<quint64>{0xAB, 0xAC};
    }
    void tornLinesNameTheirNodeIds() {
        QFETCH(QByteArray, bytes);
        QFETCH(QList<quint64>, ids);
        const std::vector<std::uint64_t> found = nodeIdsNamedIn(bytes);
        QCOMPARE(QList<quint64>(found.begin(), found.end()), ids);
    }

    void headIsTheLastRecord() {
        QVERIFY(!headOf(parseLog("{\"type\":\"a\"\n")));
        const QByteArray last = "{\"type\":\"b\",\"seq\":2}";
        const std::optional<LogHead> head =
            headOf(parseLog(QByteArray("{\"type\":\"a\",\"seq\":1}") + '\n' + last + "\n{"));
        QVERIFY(head);
        QCOMPARE(head->seq, std::uint64_t{2});
        QCOMPARE(head->hash, lineHash(last));
    }
};

QTEST_GUILESS_MAIN(TestLogFormat)
#include "tst_logformat.moc"
