// The ledger on one production log file: its refusal of a range the log already holds, its reuse of IDs
// given back, and two ledgers on one log that never take the same ID.

#include "LogFiles.h"
#include "production/Ledger.h"

using namespace quorvix::production;
using namespace quorvix::production::testlogs;

class TestLedger : public LogFileTest {
    Q_OBJECT

private slots:
    void init() { newLog(); }

    void ledgerRefusesARangeTheLogHolds_data() {
        QTest::addColumn<quint64>("first");
        QTest::addColumn<bool>("resume");
        QTest::addColumn<bool>("allowDuplicate");
        QTest::addColumn<int>("opening");
        QTest::addColumn<quint64>("firstReserved");
        QTest::newRow("start on a held ID")
            << quint64{0x10} << false << false << int(FileLedger::Opening::Duplicate) << quint64{0};
        QTest::newRow("range reaches a held ID")
            << quint64{0x8} << false << false << int(FileLedger::Opening::Duplicate) << quint64{0};
        QTest::newRow("duplicates allowed")
            << quint64{0x10} << false << true << int(FileLedger::Opening::Ok) << quint64{0x10};
        QTest::newRow("resume after the highest, started or passed")
            << quint64{0x8} << true << false << int(FileLedger::Opening::Ok) << quint64{0x12};
        QTest::newRow("a free range")
            << quint64{0x20} << false << false << int(FileLedger::Opening::Ok) << quint64{0x20};
    }
    void ledgerRefusesARangeTheLogHolds() {
        QFETCH(quint64, first);
        QFETCH(bool, resume);
        QFETCH(bool, allowDuplicate);
        QFETCH(int, opening);
        QFETCH(quint64, firstReserved);
        appendAll({unitStart("000000000010"), unit("000000000010", 1), unitStart("000000000011")});
        FileLedger ledger;
        QString error;
        QCOMPARE(int(ledger.open(path_, {first, first + 0x10, resume, allowDuplicate}, &error)), opening);
        if (opening != int(FileLedger::Opening::Ok)) {
            QVERIFY2(error.contains("000000000010"), qPrintable(error));
            return;
        }
        UnitStartFacts start;
        start.port.name = QStringLiteral("/dev/pts/1");
        const std::optional<Reservation> r = ledger.reserve(start, &error);
        QVERIFY2(r, qPrintable(error));
        QCOMPARE(r->nodeId, firstReserved);
        QCOMPARE(r->startSeq, std::uint64_t{4});
        const LogContents contents = parseLog(readAll(path_));
        QCOMPARE(contents.records.back().type(), QLatin1String(kRecordUnitStart));
        QCOMPARE(contents.records.back().record.value("port").toString(), QStringLiteral("/dev/pts/1"));
    }

    // Reuse: an ID given back goes out again (smallest first, with its attempt counted); the range ends
    // when every ID went out and none is back.
    void ledgerReusesGivenBackIds() {
        FileLedger ledger;
        QString error;
        QCOMPARE(ledger.open(path_, {1, 3, false, false}, &error), FileLedger::Opening::Ok);
        std::vector<std::uint64_t> got;
        for (int i = 0; i < 3; ++i)
            got.push_back(ledger.reserve({}, &error)->nodeId);
        QCOMPARE(got, (std::vector<std::uint64_t>{1, 2, 3}));
        QVERIFY(ledger.usedUp());
        QVERIFY(!ledger.reserve({}, &error));
        QVERIFY(error.isEmpty());
        ledger.release(3);
        ledger.release(2);
        ledger.release(7); // never reserved: ignored
        QVERIFY(!ledger.usedUp());
        const std::optional<Reservation> again = ledger.reserve({}, &error);
        QCOMPARE(again->nodeId, std::uint64_t{2});
        QCOMPARE(again->attempt, 2);
        QCOMPARE(ledger.reserve({}, &error)->nodeId, std::uint64_t{3});
        QVERIFY(!ledger.reserve({}, &error));
        QCOMPARE(ledger.reserved(), (std::vector<std::uint64_t>{1, 2, 3}));
    }

    // Two ledgers on one log and one range (two processes, two fixtures): each reservation takes in what
    // the other appended, so no ID goes out twice, an ID the other gave back stays the other's, and the
    // range ends for both when the two together used it up. A torn line that names an ID counts too.
    void ledgersSharingALogNeverTakeTheSameId() {
        appendAll({batchStart(QString())}); // the batch the reservations below belong to
        FileLedger a;
        FileLedger b;
        QString error;
        QCOMPARE(a.open(path_, {1, 6, false, false}, &error), FileLedger::Opening::Ok);
        QCOMPARE(b.open(path_, {1, 6, false, false}, &error), FileLedger::Opening::Ok);
        QCOMPARE(a.reserve({}, &error)->nodeId, std::uint64_t{1});
        QCOMPARE(b.reserve({}, &error)->nodeId, std::uint64_t{2});
        QCOMPARE(b.reserve({}, &error)->nodeId, std::uint64_t{3});
        a.release(1);
        QVERIFY(a.append({{"type", "unit"}, {"node_id", "000000000001"}, {"released", true}}, &error));
        {
            QFile file(path_);
            QVERIFY(file.open(QIODevice::Append));
            file.write("{\"type\":\"unit-start\",\"node_id\":\"000000000004\",\"se"); // a kill mid-append
        }
        QCOMPARE(b.reserve({}, &error)->nodeId, std::uint64_t{5}); // not 1 (a's), not 4 (torn)
        QCOMPARE(a.reserve({}, &error)->nodeId, std::uint64_t{1}); // a's own given-back ID
        QCOMPARE(a.reserve({}, &error)->nodeId, std::uint64_t{6});
        QVERIFY(!b.reserve({}, &error));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(b.usedUp());
        const Verification v = verifyLog(parseLog(readAll(path_)));
        QVERIFY2(v.ok(), firstProblem(v).constData());
        QCOMPARE(b.reserved(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
    }
};

QTEST_GUILESS_MAIN(TestLedger)
#include "tst_ledger.moc"
