// The production log on real files: appends chained and numbered, torn lines from kills and full disks,
// several processes on one log, edits found by verify; the history a resume continues from; the ledger's
// refusal of a range the log already holds; the allocator's reuse.

#include "production/Ledger.h"
#include "production/LogHistory.h"
#include "production/NodeIdAllocator.h"
#include "production/ProductionLog.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorvix::production;

namespace {

QJsonObject unitStart(const QString& nodeId, const QString& port = QStringLiteral("/dev/pts/9")) {
    return {{"type", kRecordUnitStart}, {"batch", "b1"}, {"port", port}, {"node_id", nodeId}};
}

QJsonObject unit(const QString& nodeId, qint64 startSeq, const QString& result = QStringLiteral("ok")) {
    return {{"type", kRecordUnit}, {"batch", "b1"},         {"port", "/dev/pts/9"},
            {"node_id", nodeId},   {"start_seq", startSeq}, {"result", result}};
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void appendRaw(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write(bytes), bytes.size());
}

QStringList lines(const QString& path) {
    return QString::fromUtf8(readAll(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The first problem verify found, for failure messages.
QByteArray firstProblem(const Verification& v) {
    return v.ok() ? QByteArray() : v.problems.front().toUtf8();
}

void writeLines(const QString& path, const QStringList& text) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write((text.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
}

// A log file that cannot be written: as root, on a tmpfs remounted read-only (root writes any file it
// may open); otherwise a file without write permission.
struct ReadOnlyFolder {
    QString folder;
    QString file;
    bool mounted = false;
    explicit ReadOnlyFolder(QString path) : folder(std::move(path)), file(folder + "/log.jsonl") {}
    bool make() {
        if (!QDir().mkpath(folder))
            return false;
        if (::geteuid() == 0) {
            if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", folder}) != 0)
                return false;
            mounted = true;
        }
        QFile log(file);
        if (!log.open(QIODevice::WriteOnly))
            return false;
        log.close();
        if (mounted)
            return QProcess::execute("mount", {"-o", "remount,ro", folder}) == 0;
        return QFile::setPermissions(file, QFileDevice::ReadOwner);
    }
    ~ReadOnlyFolder() {
        if (mounted)
            QProcess::execute("umount", {folder});
    }
};

} // namespace

class TestProductionLog : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString path_;

    void appendAll(const QList<QJsonObject>& records) {
        LogWriter writer;
        QString error;
        QVERIFY2(writer.open(path_, &error), qPrintable(error));
        for (const QJsonObject& r : records)
            QVERIFY2(writer.append(r, &error), qPrintable(error));
    }

private slots:
    void init() {
        path_ = dir_.filePath(QStringLiteral("log-%1.jsonl").arg(QTest::currentTestFunction()) +
                              QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
        QFile::remove(path_);
    }

    void appendsNumberAndChainEachLine() {
        appendAll({unitStart("00000000000A"), unit("00000000000A", 1), {{"type", kRecordBatchEnd}}});
        const QStringList text = lines(path_);
        QCOMPARE(text.size(), 3);
        const LogContents contents = parseLog(readAll(path_));
        QCOMPARE(contents.records.size(), std::size_t{3});
        QVERIFY(contents.torn.empty());
        QCOMPARE(contents.records[0].record.value("prev").toString(), QString::fromLatin1(kGenesisHash));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(contents.records[i].seq(), std::uint64_t(i + 1));
        QCOMPARE(contents.records[2].record.value("prev").toString(), lineHash(text[1].toUtf8()));
        const Verification v = verifyLog(contents);
        QVERIFY(v.ok());
        QVERIFY(v.notes.empty());
        QCOMPARE(v.records, std::size_t{3});
    }

    // What a kill in the middle of an append leaves: the part is reported, never a record, and the next
    // append starts on a fresh line and chains to the last whole record.
    void tornTailIsReportedAndSkipped_data() {
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<bool>("tailBecomesRecord");
        QTest::newRow("cut inside a record")
            << QByteArray("{\"type\":\"unit-start\",\"node_id\":\"00000000000B\",\"po") << false;
        QTest::newRow("cut before its newline") << QByteArray("whole") << true;
        QTest::newRow("one byte") << QByteArray("{") << false;
    }
    void tornTailIsReportedAndSkipped() {
        QFETCH(QByteArray, tail);
        QFETCH(bool, tailBecomesRecord);
        appendAll({unitStart("00000000000A"), unit("00000000000A", 1)});
        if (tail == "whole") {
            // The record the next append would write, all but its newline.
            QJsonObject record = unitStart("00000000000B");
            record.insert("seq", 3);
            record.insert("prev", lineHash(lines(path_)[1].toUtf8()));
            tail = QJsonDocument(record).toJson(QJsonDocument::Compact);
        }
        appendRaw(path_, tail);

        LogContents contents = parseLog(readAll(path_));
        QCOMPARE(contents.records.size(), std::size_t{2});
        QCOMPARE(contents.torn.size(), std::size_t{1});
        QVERIFY(contents.torn[0].atEnd);
        QCOMPARE(contents.torn[0].bytes, tail);
        QVERIFY(verifyLog(contents).ok());
        QCOMPARE(verifyLog(contents).notes.size(), std::size_t{1});
        const LogHistory history = historyOf(contents);
        if (tail.contains("00000000000B")) {
            // A write-ahead record cut short: its ID counts as used.
            QCOMPARE(history.tornIds, std::vector<std::uint64_t>{0xB});
            QCOMPARE(resumeFrom(history, 1, 100), std::uint64_t{0xC});
        }

        appendAll({unit("00000000000A", 1, "write-failed")});
        const QByteArray bytes = readAll(path_);
        QVERIFY(bytes.contains(tail + '\n' + "{\""));
        contents = parseLog(bytes);
        QVERIFY2(verifyLog(contents).ok(), firstProblem(verifyLog(contents)).constData());
        QCOMPARE(contents.records.size(), std::size_t(tailBecomesRecord ? 4 : 3));
        QCOMPARE(contents.torn.size(), std::size_t(tailBecomesRecord ? 0 : 1));
        QVERIFY(!contents.torn.empty() == !tailBecomesRecord);
        if (!tailBecomesRecord)
            QVERIFY(!contents.torn[0].atEnd);
    }

    void verifyFindsEdits_data() {
        QTest::addColumn<QString>("edit");
        QTest::newRow("a value changed") << "change";
        QTest::newRow("a record removed") << "remove";
        QTest::newRow("two records swapped") << "swap";
        QTest::newRow("a record repeated") << "repeat";
        QTest::newRow("the first record removed") << "remove-first";
        QTest::newRow("a line replaced by garbage") << "garbage";
    }
    void verifyFindsEdits() {
        QFETCH(QString, edit);
        appendAll({unitStart("00000000000A"),
                   unit("00000000000A", 1),
                   unitStart("00000000000B"),
                   unit("00000000000B", 3),
                   {{"type", kRecordBatchEnd}}});
        QStringList text = lines(path_);
        QVERIFY(verifyLog(parseLog(readAll(path_))).ok());
        if (edit == "change")
            text[1].replace("00000000000A", "00000000000C");
        else if (edit == "remove")
            text.removeAt(2);
        else if (edit == "swap")
            text.swapItemsAt(1, 2);
        else if (edit == "repeat")
            text.insert(2, text[1]);
        else if (edit == "remove-first")
            text.removeAt(0);
        else if (edit == "garbage")
            text[2] = "garbage";
        writeLines(path_, text);
        const Verification v = verifyLog(parseLog(readAll(path_)));
        QVERIFY(!v.ok());
    }

    // Several processes append to one log at once: every record gets its own number and the chain holds.
    void processesShareOneLog() {
        constexpr int kProcesses = 4;
        constexpr int kEach = 40;
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            const pid_t pid = ::fork();
            QVERIFY(pid >= 0);
            if (pid == 0) {
                LogWriter writer;
                QString error;
                if (!writer.open(path_, &error))
                    ::_exit(1);
                for (int i = 0; i < kEach; ++i)
                    if (!writer.append({{"type", kRecordUnit}, {"writer", p}, {"n", i}}, &error))
                        ::_exit(2);
                ::_exit(0);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children) {
            int status = 0;
            QCOMPARE(::waitpid(pid, &status, 0), pid);
            QVERIFY(WIFEXITED(status));
            QCOMPARE(WEXITSTATUS(status), 0);
        }
        const LogContents contents = parseLog(readAll(path_));
        QCOMPARE(contents.records.size(), std::size_t{kProcesses * kEach});
        QVERIFY(contents.torn.empty());
        const Verification v = verifyLog(contents);
        QVERIFY2(v.ok(), firstProblem(v).constData());
    }

    // A full disk (the file size limit, in a child so the test keeps its own) cuts an append short: the
    // append fails with the reason, the log stays valid and the next append continues it.
    void fullDiskFailsTheAppendAndKeepsTheLogValid() {
        appendAll({unitStart("00000000000A"), unit("00000000000A", 1)});
        const qint64 size = readAll(path_).size();
        int pipeFds[2];
        QCOMPARE(::pipe(pipeFds), 0);
        const pid_t pid = ::fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            ::close(pipeFds[0]);
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{static_cast<rlim_t>(size + 20), static_cast<rlim_t>(size + 20)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            LogWriter writer;
            QString error;
            if (!writer.open(path_, &error))
                ::_exit(1);
            const bool appended = writer.append(unitStart("00000000000B"), &error);
            const QByteArray message = error.toUtf8();
            (void)!::write(pipeFds[1], message.constData(), message.size());
            ::_exit(appended ? 0 : 3);
        }
        ::close(pipeFds[1]);
        char message[512] = {};
        (void)!::read(pipeFds[0], message, sizeof message - 1);
        ::close(pipeFds[0]);
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        QCOMPARE(WEXITSTATUS(status), 3);
        QVERIFY2(QByteArray(message).contains("cannot append to the production log"), message);

        LogContents contents = parseLog(readAll(path_));
        QCOMPARE(contents.records.size(), std::size_t{2});
        QCOMPARE(contents.torn.size(), std::size_t{1});
        QCOMPARE(historyOf(contents).tornIds, std::vector<std::uint64_t>{}); // cut before the ID
        QVERIFY(verifyLog(contents).ok());
        appendAll({unit("00000000000A", 1)});
        contents = parseLog(readAll(path_));
        QCOMPARE(contents.records.size(), std::size_t{3});
        QVERIFY(verifyLog(contents).ok());
    }

    void unwritableLogIsRefusedWithItsReason_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a folder") << QString() << "Is a directory";
        QTest::newRow("a read-only file") << "read-only"
                                          << "Read-only file system";
        QTest::newRow("a missing folder") << "/nonexistent-quorvix/log.jsonl"
                                          << "No such file";
    }
    void unwritableLogIsRefusedWithItsReason() {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        if (path.isEmpty())
            path = dir_.path();
        std::optional<ReadOnlyFolder> readOnly;
        if (path == "read-only") {
            readOnly.emplace(dir_.filePath("ro"));
            if (!readOnly->make())
                QSKIP("cannot make a read-only file here");
            path = readOnly->file;
            if (::geteuid() != 0)
                reason = "Permission denied";
        }
        LogWriter writer;
        QString error;
        QVERIFY(!writer.open(path, &error));
        QVERIFY2(error.contains(reason) && error.contains(path), qPrintable(error));
        QVERIFY(!writer.append(unit("00000000000A", 1), &error));
    }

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
        const std::optional<Reservation> r = ledger.reserve({{"port", "/dev/pts/1"}}, &error);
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
        QVERIFY(verifyLog(parseLog(readAll(path_))).ok());
        QCOMPARE(b.reserved(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
    }

    void allocatorEndsAtTheTopOfTheRange() {
        constexpr std::uint64_t kTop = 0xFFFF'FFFF'FFFEULL;
        NodeIdAllocator allocator(kTop - 1, kTop, kTop - 1);
        QCOMPARE(allocator.remaining(), std::uint64_t{2});
        QCOMPARE(*allocator.take(), kTop - 1);
        QCOMPARE(*allocator.take(), kTop);
        QVERIFY(!allocator.take());
        QVERIFY(allocator.usedUp());
        QCOMPARE(allocator.remaining(), std::uint64_t{0});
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

QTEST_GUILESS_MAIN(TestProductionLog)
#include "tst_productionlog.moc"
