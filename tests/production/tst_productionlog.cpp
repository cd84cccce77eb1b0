// The production log on real files: appends chained and numbered, torn lines from kills and full disks
// acknowledged by the next append, several processes on one log, edits and files that are no log found by
// verify, the head that finds records removed from the end, batch-end counts; the history a resume
// continues from and the summary; the ledger's refusal of a range the log already holds; the allocator's
// reuse.

#include "production/Ledger.h"
#include "production/LogHistory.h"
#include "production/NodeIdAllocator.h"
#include "production/ProductionLog.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <future>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorvix::production;

namespace {

// Builds JSON records, appends them through LogWriter or FileLedger to a real file, reads the
// bytes back and runs them through parseLog, whose result feeds verifyLog, headOf, historyOf,
// summaryText and unitsCsv. Damage such as torn lines, foreign text and edits is written around
// the writer, so that the next append or verification has to deal with it. The tests share a
// temporary directory and path_, which init() points at a fresh file name before each test
// function or data row. The small builders below supply records of batch "b1" with defaults that
// fit together, so a test spells out just the values it is about.
QJsonObject batchStart(const QString& batch = QStringLiteral("b1")) {
    return {{"type", kRecordBatchStart}, {"batch", batch}};
}

// The batch is fixed to "b1", the batch that unit() writes and batchStart() defaults to, so verify
// sets these counts against those units. released is a count beside failed, not a part taken out
// of it: a failed unit whose ID was given back adds one to both.
QJsonObject batchEnd(int passed, int failed, int released = 0) {
    return {{"type", kRecordBatchEnd},
            {"batch", "b1"},
            {"passed", passed},
            {"failed", failed},
            {"released", released}};
}

// nodeId is the ID as 12 hex digits, the form in which the log holds it: "00000000000A" is read
// back as 0xA. This record is written before the unit's result, so a start without a matching
// unit() record stands for a unit left open.
QJsonObject unitStart(const QString& nodeId, const QString& port = QStringLiteral("/dev/pts/9")) {
    return {{"type", kRecordUnitStart}, {"batch", "b1"}, {"port", port}, {"node_id", nodeId}};
}

// startSeq is the sequence number of the unit-start that this result belongs to. After a
// batch-start (1) and a unit-start (2) it is 2; the next pair is then 4 for the start and 5 for
// the result.
QJsonObject unit(const QString& nodeId, qint64 startSeq, const QString& result = QStringLiteral("ok")) {
    return {{"type", kRecordUnit}, {"batch", "b1"},         {"port", "/dev/pts/9"},
            {"node_id", nodeId},   {"start_seq", startSeq}, {"result", result}};
}

// A file that cannot be opened reads as empty, like a file without content, so a missing log shows
// up in the caller's comparisons and not here.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Goes around LogWriter: no lock, no number, no chain and no newline added, so a test can leave
// exactly the bytes it wants. The file is created if it does not exist. A failing QVERIFY in a
// helper returns from the helper alone; the calling test runs on, though it is marked as failed.
void appendRaw(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Skipping empty parts drops the empty rest after the final newline, so element i is line i + 1 of
// an intact log. The newline is not part of an element, which is also the form that lineHash() is
// given for the chain.
QStringList lines(const QString& path) {
    return QString::fromUtf8(readAll(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The first problem verify found, for failure messages.
QByteArray firstProblem(const Verification& v) {
    // QVERIFY2 may evaluate its message even when the check holds, so the passing case must return
    // before front() is called on a list that can be empty.
    return v.ok() ? QByteArray() : v.problems.front().toUtf8();
}

// Replaces the whole file and ends the last line with a newline too. A test that needs an
// unfinished last line has to take that newline off afterwards.
void writeLines(const QString& path, const QStringList& text) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write((text.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
}

// A log file that cannot be written: as root, on a tmpfs remounted read-only (root writes any file it
// may open); otherwise a file without write permission.
struct ReadOnlyFolder {
    // Must stay declared before file: members are initialised in declaration order, and file is
    // built from folder.
    QString folder;
    QString file;
    // Tells make() to lock the folder by a remount and not by permissions, and tells the
    // destructor that there is a mount to undo.
    bool mounted = false;
    explicit ReadOnlyFolder(QString path) : folder(std::move(path)), file(folder + "/log.jsonl") {}
    // Returns false as soon as a step fails, for instance where mounting is not permitted, and the
    // caller then skips its test. The log file has to be created while the folder can still be
    // written; write access is taken away last.
    bool make() {
        if (!QDir().mkpath(folder))
            return false;
        if (::geteuid() == 0) {
            if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", folder}) != 0)
                return false;
            // Set right after the mount succeeds, so the destructor unmounts even if creating the
            // file or the remount fails later.
            mounted = true;
        }
        QFile log(file);
        if (!log.open(QIODevice::WriteOnly))
            return false;
        // Closed before the remount, because the kernel refuses to turn a file system read-only
        // while a file on it is open for writing.
        log.close();
        if (mounted)
            return QProcess::execute("mount", {"-o", "remount,ro", folder}) == 0;
        // Leaves the owner read permission alone. That stops an ordinary user from opening the
        // file for writing, but not root, hence the mount above.
        return QFile::setPermissions(file, QFileDevice::ReadOwner);
    }
    // The mount has to go before the temporary directory around it is deleted, since a mount point
    // cannot be removed. The object is local to a test, so this runs well before dir_ is
    // destroyed.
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
    // The log of the running test, set by init(). Helpers and tests read it, so none of them may
    // run ahead of init().
    QString path_;

    // Opens a new writer on each call. A second call in one test therefore has to find the next
    // number and the previous hash in the file, as a restarted program would; nothing carries over
    // in memory.
    void appendAll(const QList<QJsonObject>& records) {
        LogWriter writer;
        QString error;
        QVERIFY2(writer.open(path_, &error), qPrintable(error));
        for (const QJsonObject& r : records)
            QVERIFY2(writer.append(r, &error), qPrintable(error));
    }

private slots:
    void init() {
        // QTest calls init() before each test function and again before each data row, so the name
        // joins both. The row "a value changed" of verifyFindsEdits gives
        // "log-verifyFindsEdits.jsonla_value_changed"; replace() applies to the tag alone. Without
        // a data row the tag is null and adds nothing.
        path_ = dir_.filePath(QStringLiteral("log-%1.jsonl").arg(QTest::currentTestFunction()) +
                              QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
        // Appends extend a file that exists, so a leftover log would shift the sequence numbers
        // that the tests compare with.
        QFile::remove(path_);
    }

    void appendsNumberAndChainEachLine() {
        appendAll({batchStart(), unitStart("00000000000A"), unit("00000000000A", 2), batchEnd(1, 0)});
        const QStringList text = lines(path_);
        QCOMPARE(text.size(), 4);
        const LogContents contents = parseLog(readAll(path_));
        QCOMPARE(contents.records.size(), std::size_t{4});
        QVERIFY(contents.torn.empty());
        // The first record has no line before it, so its prev holds the fixed genesis hash in
        // place of a line's hash.
        QCOMPARE(contents.records[0].record.value("prev").toString(), QString::fromLatin1(kGenesisHash));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(contents.records[i].seq(), std::uint64_t(i + 1));
        QCOMPARE(contents.records[3].record.value("prev").toString(), lineHash(text[2].toUtf8()));
        const Verification v = verifyLog(contents);
        QVERIFY2(v.ok(), firstProblem(v).constData());
        QVERIFY(v.notes.empty());
        QCOMPARE(v.records, std::size_t{4});
        // The head is the number and hash of the last line. No later prev covers that line, so a
        // head kept elsewhere is what can show that the end was changed or removed.
        QCOMPARE(headOf(contents)->seq, std::uint64_t{4});
        QCOMPARE(headOf(contents)->hash, lineHash(text[3].toUtf8()));
    }

    // What a kill in the middle of an append leaves: the part is never a record and the log does not verify
    // until the next append, which starts on a fresh line, chains to the last whole record and names the
    // part's bytes; then it verifies, with the part noted.
    void tornTailIsAcknowledgedByTheNextAppend_data() {
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<bool>("tailBecomesRecord");
        QTest::newRow("cut inside a record")
            << QByteArray("{\"type\":\"unit-start\",\"node_id\":\"00000000000B\",\"po") << false;
        // "whole" is a marker, not the tail itself: the real bytes need the hash of the third
        // line, which exists only once the test has written it.
        QTest::newRow("cut before its newline") << QByteArray("whole") << true;
        QTest::newRow("one byte") << QByteArray("{") << false;
        QTest::newRow("cut twice in a row") << QByteArray("{\"type\":\"un\n{\"type\":\"unit\",\"ba") << false;
        QTest::newRow("cut with its newline written") << QByteArray("{\"type\":\"unit-st\n") << false;
    }
    void tornTailIsAcknowledgedByTheNextAppend() {
        QFETCH(QByteArray, tail);
        QFETCH(bool, tailBecomesRecord);
        appendAll({batchStart(), unitStart("00000000000A"), unit("00000000000A", 2)});
        // The length before the tail is added is the offset of its first byte, which both the
        // parsed torn entry and the later acknowledgement must name.
        const qint64 tailOffset = readAll(path_).size();
        if (tail == "whole") {
            // The record the next append would write, all but its newline.
            QJsonObject record = unitStart("00000000000B");
            record.insert("seq", 4);
            record.insert("prev", lineHash(lines(path_)[2].toUtf8()));
            tail = QJsonDocument(record).toJson(QJsonDocument::Compact);
        }
        appendRaw(path_, tail);
        // An unfinished last line counts as a line. "Cut twice in a row" has one newline and does
        // not end in one, so 1 + 1 = 2; the tail with its newline written gives 1 + 0 = 1.
        const qint64 tailLines = tail.count('\n') + (tail.endsWith('\n') ? 0 : 1);

        LogContents contents = parseLog(readAll(path_));
        // The count stays at three even for the tail that is a complete JSON record: a line counts
        // as a record only once its newline is there.
        QCOMPARE(contents.records.size(), std::size_t{3});
        QCOMPARE(contents.torn.size(), std::size_t(tailLines));
        // atEnd marks a torn line that runs to the end of the file without a newline. A torn line
        // whose newline was written is not marked, though it is the last line.
        QCOMPARE(contents.torn.back().atEnd, !tail.endsWith('\n'));
        QCOMPARE(contents.torn.front().offset, tailOffset);
        Verification v = verifyLog(contents);
        QVERIFY(!v.ok());
        QVERIFY2(v.problems.front().contains("the log ends in"), qPrintable(v.problems.front()));
        const LogHistory history = historyOf(contents);
        if (tail.contains("00000000000B")) {
            // A write-ahead record cut short: its ID counts as used.
            QCOMPARE(history.tornIds, std::vector<std::uint64_t>{0xB});
            // The highest ID used is 0xB, known from the torn line alone, so the resume point is
            // one above it. Handing out 0xB again could give two modules the same ID.
            QCOMPARE(resumeFrom(history, 1, 100), std::uint64_t{0xC});
        }

        appendAll({unit("00000000000A", 2, "write-failed")});
        const QByteArray bytes = readAll(path_);
        // The tail stays in the file byte for byte; the append adds the newline if it is missing
        // and then its own record. Nothing is cut off or overwritten.
        QVERIFY(bytes.contains(tail + (tail.endsWith('\n') ? "" : "\n") + "{\""));
        contents = parseLog(bytes);
        v = verifyLog(contents);
        QVERIFY2(v.ok(), firstProblem(v).constData());
        // For the "whole" tail the added newline completes record 4, and the new record becomes
        // number 5. In the other rows the tail stays torn and the new record is number 4.
        QCOMPARE(contents.records.size(), std::size_t(tailBecomesRecord ? 5 : 4));
        QCOMPARE(contents.torn.size(), std::size_t(tailBecomesRecord ? 0 : tailLines));
        // One note covers the whole acknowledged part, also when it spans two torn lines.
        QCOMPARE(v.notes.size(), std::size_t(tailBecomesRecord ? 0 : 1));
        const QJsonObject acknowledged = contents.records.back().record.value(kTornKey).toObject();
        if (tailBecomesRecord) {
            QVERIFY(acknowledged.isEmpty());
            return;
        }
        QVERIFY(!contents.torn.back().atEnd);
        QCOMPARE(acknowledged.value("offset").toInteger(), tailOffset);
        QCOMPARE(acknowledged.value("lines").toInteger(), tailLines);
        // Length and hash cover the newline that the append put after the tail, not just the bytes
        // the kill left. For the tail "{" the record names length 2 and the hash of "{" plus
        // newline.
        QByteArray named = tail;
        if (!named.endsWith('\n'))
            named += '\n';
        QCOMPARE(acknowledged.value("length").toInteger(), named.size());
        QCOMPARE(acknowledged.value("sha256").toString(), lineHash(named));
    }

    // A log that was never more than a torn first record: the batch that comes next acknowledges it, and
    // its batch-start counts as the first record.
    void tornFirstRecordIsAcknowledged() {
        appendRaw(path_, "{\"type\":\"batch-st");
        // Checked before the append, so that the success below is known to come from the
        // acknowledgement and not from a parser that overlooks the part.
        QVERIFY(!verifyLog(parseLog(readAll(path_))).ok());
        appendAll({batchStart()});
        const LogContents contents = parseLog(readAll(path_));
        const Verification v = verifyLog(contents);
        QVERIFY2(v.ok(), firstProblem(v).constData());
        QCOMPARE(contents.records.front().record.value(kTornKey).toObject().value("offset").toInteger(), 0);
    }

    // Text that no append leaves behind (a file that is no log, lines added by hand) is never acknowledged:
    // the append fails with the reason and writes nothing.
    void appendRefusesTextThatIsNoTornRecord_data() {
        // A row with before set starts from a file that holds no record at all; a row with it
        // empty starts from one good record and adds after to it.
        QTest::addColumn<QByteArray>("before"); // what the file holds before the first append
        QTest::addColumn<QByteArray>("after");  // what is added after a first record
        QTest::newRow("a README") << QByteArray("# Notes\n\nSome text.\n") << QByteArray();
        // The literal is split after \x7f because a hex escape takes in all hex digits that
        // follow, and the E of "ELF" would become part of it.
        QTest::newRow("a binary") << QByteArray("\x7f"
                                                "ELF\x02\x01\x00\n\x00\xff")
                                  << QByteArray();
        QTest::newRow("a note added by hand") << QByteArray() << QByteArray("checked by ann\n");
        QTest::newRow("an empty line added") << QByteArray() << QByteArray("\n");
        // The first line alone looks like a cut append and could be acknowledged. The second does
        // not, and one such line is enough to refuse the whole part.
        QTest::newRow("a torn record, then text") << QByteArray() << QByteArray("{\"type\":\"un\nnote");
    }
    void appendRefusesTextThatIsNoTornRecord() {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        if (!before.isEmpty())
            appendRaw(path_, before);
        else
            appendAll({batchStart()});
        appendRaw(path_, after);
        const QByteArray was = readAll(path_);
        LogWriter writer;
        QString error;
        // Opening succeeds even on foreign text; the refusal comes from append(), which is where
        // the end of the file is judged.
        QVERIFY2(writer.open(path_, &error), qPrintable(error));
        QVERIFY(!writer.append(batchStart("b2"), &error));
        QVERIFY2(error.contains("it is not a production log, or it was edited") && error.contains(path_),
                 qPrintable(error));
        // Compares every byte, so that not even the newline that would close an unfinished line
        // may have been written before the refusal.
        QCOMPARE(readAll(path_), was);
    }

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
        QTest::newRow("the batch-end's count changed") << "count" << false;
        QTest::newRow("a unit moved after the batch-end") << "unit-after-end" << false;
        QTest::newRow("the last record removed, head kept") << "remove-last" << true;
        QTest::newRow("the last record edited, head kept") << "edit-last" << true;
        QTest::newRow("the last two records removed, head kept") << "remove-two" << true;
    }
    void verifyFindsEdits() {
        QFETCH(QString, edit);
        QFETCH(bool, withHead);
        // Six lines, by index: 0 batch-start, 1 and 2 start and result of A, 3 and 4 start and
        // result of B, 5 batch-end. The edits below address the lines by these indexes.
        appendAll({batchStart(), unitStart("00000000000A"), unit("00000000000A", 2),
                   unitStart("00000000000B"), unit("00000000000B", 4), batchEnd(2, 0)});
        QStringList text = lines(path_);
        const LogContents original = parseLog(readAll(path_));
        const LogHead head = *headOf(original);
        // The untouched log verifies against its own head, so a problem found further down comes
        // from the edit.
        QVERIFY(verifyLog(original, head).ok());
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
        // writeLines() closed the cut line with a newline. Taking it off makes the unfinished last
        // line, while "cut-last-newline" keeps it, so both forms of a damaged end are tried.
        if (edit == "cut-last") {
            QByteArray bytes = readAll(path_);
            bytes.chop(1);
            QFile file(path_);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(bytes);
        }
        const LogContents contents = parseLog(readAll(path_));
        // What is left is a valid chain in itself: removing the last record leaves 1 to 5, and an
        // edited last line has no follower whose prev would disagree. The head kept earlier still
        // says number 6 with the old hash, and that exposes the change.
        if (withHead) // the chain alone cannot see these
            QVERIFY(verifyLog(contents).ok());
        const Verification v = verifyLog(contents, withHead ? std::optional<LogHead>(head) : std::nullopt);
        QVERIFY(!v.ok());
    }

    // What verify says about a file that is no production log, or that does not start as one.
    void verifyRefusesWhatIsNoLog_data() {
        QTest::addColumn<QByteArray>("bytes");
        // Compared as a prefix of the first problem, so a row may give just the start of the
        // message.
        QTest::addColumn<QString>("problem");
        QTest::newRow("an empty file") << QByteArray() << "the file is empty";
        // Empty lines are counted as well: the heading, the blank line and the sentence make the 3
        // lines of the message.
        QTest::newRow("a README") << QByteArray("# Quorvix\n\nSets up radio modules.\n")
                                  << "the file holds no record (3 lines that are no record)";
        // The length is passed because the data holds zero bytes, at which the constructor without
        // a length would stop. The 13 bytes written out and the literal's own terminator make 14.
        QTest::newRow("a binary") << QByteArray("\x7f"
                                                "ELF\x02\x01\x01\x00\x00\x00\n\xff\xfe",
                                                14)
                                  << "the file holds no record";
        // The text is valid JSON as a whole, but the log is read line by line, and none of these
        // four lines is an object with a sequence number.
        QTest::newRow("a profile") << QByteArray(
                                          "{\n    \"format\": \"quorvix-profile\",\n    \"version\": 1\n}\n")
                                   << "the file holds no record";
        QTest::newRow("a JSON line without a sequence number")
            << QByteArray("{\"type\":\"batch-start\",\"batch\":\"b1\"}\n")
            << "the file holds no record (1 line";
        // The number and prev are right for a first line, so it parses as a record and the type is
        // what verify objects to.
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
        // A failure whose ID was given back: it counts under failed and also under released.
        QJsonObject released = unit("00000000000C", 2, "read-failed");
        released.insert("id_released", true);
        const QJsonObject skipped = unit("00000000000D", 2, "already-programmed");
        QJsonObject withSkipped = batchEnd(1, 0);
        withSkipped.insert("already_programmed", 1);
        // One unit passed and two failed, one of the two with its ID released, which gives 1, 2
        // and 1.
        QTest::newRow("counts match")
            << QList<QJsonObject>{passed, failed, released} << batchEnd(1, 2, 1) << true;
        QTest::newRow("no unit at all") << QList<QJsonObject>{} << batchEnd(0, 0) << true;
        QTest::newRow("one pass too many") << QList<QJsonObject>{passed, failed} << batchEnd(2, 1) << false;
        QTest::newRow("a failure left out") << QList<QJsonObject>{passed, failed} << batchEnd(1, 0) << false;
        // The failed count of 1 is right here; the released count of 0 alone has to make the check
        // fail.
        QTest::newRow("released miscounted") << QList<QJsonObject>{released} << batchEnd(0, 1, 0) << false;
        QTest::newRow("counts missing")
            << QList<QJsonObject>{passed} << QJsonObject{{"type", kRecordBatchEnd}, {"batch", "b1"}} << false;
        // The result "already-programmed" is matched with the key "already_programmed", hyphen for
        // underscore. With that key present the unit leaves the failed count, so failed stays 0;
        // the row after this has no such key and needs failed to be 1.
        QTest::newRow("a result counted under its own name")
            << QList<QJsonObject>{passed, skipped} << withSkipped << true;
        QTest::newRow("a result without a count of its own is a failure")
            << QList<QJsonObject>{passed, skipped} << batchEnd(1, 1) << true;
        // The zero counts fit, as b9 has no units. What must be found is that no batch-start
        // opened b9.
        QJsonObject otherBatch = batchEnd(0, 0);
        otherBatch.insert("batch", "b9");
        QTest::newRow("the end of a batch that never started") << QList<QJsonObject>{} << otherBatch << false;
    }
    void verifyChecksBatchEndCounts() {
        QFETCH(QList<QJsonObject>, units);
        QFETCH(QJsonObject, end);
        QFETCH(bool, ok);
        // The unit-start has no result in rows without a unit for A. Such an open unit enters none
        // of the counts, which is why "no unit at all" verifies with 0 and 0.
        appendAll(QList<QJsonObject>{batchStart(), unitStart("00000000000A")} + units +
                  QList<QJsonObject>{end});
        const Verification v = verifyLog(parseLog(readAll(path_)));
        QVERIFY2(v.ok() == ok, v.ok() ? "verified" : firstProblem(v).constData());
    }

    // A reader waits for the append in progress: it never sees a record half written as a torn end.
    void readerWaitsForTheAppendInProgress() {
        appendAll({batchStart()});
        QJsonObject record = unitStart("00000000000A");
        // The line is built by hand, numbered and chained as the second record, so that once it is
        // complete the reader must accept it as a record.
        record.insert("seq", 2);
        record.insert("prev", lineHash(lines(path_)[0].toUtf8()));
        const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
        // flock() locks belong to an open file description, so the lock held through this
        // descriptor also blocks a reader in the same process that opens the file itself.
        const int fd = ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QCOMPARE(::flock(fd, LOCK_EX), 0); // as an append holds it
        QCOMPARE(::write(fd, line.constData(), 20), ssize_t{20});
        // std::launch::async is needed for a real thread. A deferred call would not start before
        // get(), and wait_for() would then report deferred, not timeout.
        auto reading = std::async(std::launch::async, [this] {
            QString error;
            return readLog(path_, &error);
        });
        // Without the lock the read would be done at once, with the half-written line.
        QCOMPARE(reading.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        // The rest of the line goes out before the lock is released. In the opposite order the
        // reader could wake up between the two and see 20 bytes of a record.
        QCOMPARE(::write(fd, line.constData() + 20, line.size() - 20), ssize_t(line.size() - 20));
        ::flock(fd, LOCK_UN);
        ::close(fd);
        const std::optional<LogContents> contents = reading.get();
        QVERIFY(contents);
        QCOMPARE(contents->records.size(), std::size_t{2});
        QVERIFY(contents->torn.empty());
    }

    // Several processes append to one log at once: every record gets its own number and the chain holds.
    void processesShareOneLog() {
        constexpr int kProcesses = 4;
        constexpr int kEach = 40;
        // Written before the fork, so the children find an existing log that starts with a
        // batch-start.
        appendAll({batchStart()});
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            const pid_t pid = ::fork();
            QVERIFY(pid >= 0);
            if (pid == 0) {
                // Opened after the fork, so each child has a file description of its own. One
                // inherited from the parent would be shared, and its lock would not keep the
                // children apart.
                LogWriter writer;
                QString error;
                // Children leave through _exit(), which skips the exit handlers and stream buffers
                // copied from the parent. The code tells the failures apart: 1 for open, 2 for
                // append.
                if (!writer.open(path_, &error))
                    ::_exit(1);
                for (int i = 0; i < kEach; ++i)
                    if (!writer.append({{"type", kRecordUnit}, {"batch", "b1"}, {"writer", p}, {"n", i}},
                                       &error))
                        ::_exit(2);
                ::_exit(0);
            }
            children.push_back(pid);
        }
        // The log is read after all children have ended, so no append can still be running. A
        // child ended by a signal fails WIFEXITED before its exit code is looked at.
        for (pid_t pid : children) {
            int status = 0;
            QCOMPARE(::waitpid(pid, &status, 0), pid);
            QVERIFY(WIFEXITED(status));
            QCOMPARE(WEXITSTATUS(status), 0);
        }
        const LogContents contents = parseLog(readAll(path_));
        // 4 processes with 40 records each and the batch-start make 161. A number given out twice
        // or a line overwritten would show here or in the chain check below.
        QCOMPARE(contents.records.size(), std::size_t{kProcesses * kEach + 1});
        QVERIFY(contents.torn.empty());
        const Verification v = verifyLog(contents);
        QVERIFY2(v.ok(), firstProblem(v).constData());
    }

    // A full disk (the file size limit, in a child so the test keeps its own) cuts an append short: the
    // append fails with the reason, the log stays valid and the next append continues it.
    void fullDiskFailsTheAppendAndKeepsTheLogValid() {
        appendAll({batchStart(), unitStart("00000000000A"), unit("00000000000A", 2)});
        const qint64 size = readAll(path_).size();
        // Carries the error text from the child to the parent, since memory written after the fork
        // is not shared.
        int pipeFds[2];
        QCOMPARE(::pipe(pipeFds), 0);
        const pid_t pid = ::fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            ::close(pipeFds[0]);
            // By default this signal ends the process when a write passes the size limit. Ignored,
            // it lets write() fail with an error, as it would on a full disk.
            std::signal(SIGXFSZ, SIG_IGN);
            // Room for 20 more bytes: the start of the record reaches the file and the rest is
            // refused, which leaves a part behind and not a clean failure.
            rlimit limit{static_cast<rlim_t>(size + 20), static_cast<rlim_t>(size + 20)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            LogWriter writer;
            QString error;
            if (!writer.open(path_, &error))
                ::_exit(1);
            // Exit code 3 stands for the expected failure, 0 for an append that went through and 1
            // for a log that did not open, so the parent can tell them apart.
            const bool appended = writer.append(unitStart("00000000000B"), &error);
            const QByteArray message = error.toUtf8();
            (void)!::write(pipeFds[1], message.constData(), message.size());
            ::_exit(appended ? 0 : 3);
        }
        ::close(pipeFds[1]);
        // One byte less than the buffer is read, so the zeroed array stays a terminated string.
        // The parent has closed its own write end by now; otherwise read() would wait forever if
        // the child ended without a message.
        char message[512] = {};
        (void)!::read(pipeFds[0], message, sizeof message - 1);
        ::close(pipeFds[0]);
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        QCOMPARE(WEXITSTATUS(status), 3);
        QVERIFY2(QByteArray(message).contains("cannot append to the production log"), message);

        LogContents contents = parseLog(readAll(path_));
        // The three earlier records are untouched, and the 20 bytes that fitted form one torn
        // line.
        QCOMPARE(contents.records.size(), std::size_t{3});
        QCOMPARE(contents.torn.size(), std::size_t{1});
        QCOMPARE(historyOf(contents).tornIds, std::vector<std::uint64_t>{}); // cut before the ID
        QVERIFY(!verifyLog(contents).ok()); // until the next append acknowledges the part
        appendAll({unit("00000000000A", 2)});
        contents = parseLog(readAll(path_));
        QCOMPARE(contents.records.size(), std::size_t{4});
        const Verification v = verifyLog(contents);
        QVERIFY2(v.ok(), firstProblem(v).constData());
    }

    void unwritableLogIsRefusedWithItsReason_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        // The empty path is replaced by the temporary directory in the test. "read-only" below is
        // a marker too, for a file the test first has to make.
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
        // Lives until the end of the test, so the folder stays read-only while it is in use. The
        // writer is declared later and so is destroyed before the unmount.
        std::optional<ReadOnlyFolder> readOnly;
        if (path == "read-only") {
            readOnly.emplace(dir_.filePath("ro"));
            if (!readOnly->make())
                QSKIP("cannot make a read-only file here");
            path = readOnly->file;
            // Root meets the read-only mount and any other user the missing write permission, and
            // the system reports these with different texts.
            if (::geteuid() != 0)
                reason = "Permission denied";
        }
        LogWriter writer;
        QString error;
        QVERIFY(!writer.open(path, &error));
        QVERIFY2(error.contains(reason) && error.contains(path), qPrintable(error));
        // A writer whose open failed must report failure on append too.
        QVERIFY(!writer.append(unit("00000000000A", 1), &error));
    }

    void historyFindsOpenUnitsAndTheResumePoint() {
        // Three cases: 0x10 passes, 0x12 fails, and 0x11 and 0xF0 start without a result. The torn
        // line added next names 0x13.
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
        // The torn start of 0x13 is not an open unit, as it never became a record; it counts just
        // among the used IDs. Open units come in log order.
        QCOMPARE(history.openUnits.size(), std::size_t{2});
        QCOMPARE(history.openUnits[0].nodeId, std::uint64_t{0x11});
        QCOMPARE(history.openUnits[0].port, QStringLiteral("/dev/ttyUSB1"));
        QCOMPARE(history.openUnits[1].nodeId, std::uint64_t{0xF0});
        // The map holds whether the ID passed: true for 0x10, false for 0x12, whose write failed.
        QVERIFY(history.ids.at(0x10));
        QVERIFY(!history.ids.at(0x12));
        // 0xF0 lies outside the range 0x10..0x20: it does not move the resume point.
        QCOMPARE(resumeFrom(history, 0x10, 0x20), std::uint64_t{0x14});
        // No ID of this range was used, so the resume point is its first ID.
        QCOMPARE(resumeFrom(history, 0x100, 0x200), std::uint64_t{0x100});
        // The torn 0x13 is the last ID here. A result beyond the range's last ID, 0x14, is how a
        // used-up range is told.
        QCOMPARE(resumeFrom(history, 0x10, 0x13), std::uint64_t{0x14}); // used up
        // Started, failed and torn IDs all count as taken, not just those that passed.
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
        // Adds the fields the summary prints to a bare unit record. It works on a copy, and the
        // detail text goes to failed units alone.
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
        // The third port gets no unit, yet the summary must list it with zeros, so its ports have
        // to come from the batch-start and not from the units.
        start.insert("ports",
                     QJsonArray{QJsonObject{{"port", "/dev/ttyUSB0"}}, QJsonObject{{"port", "/dev/ttyUSB1"}},
                                QJsonObject{{"port", "/dev/ttyUSB2"}}});
        // The highest ID started is 0x13, which failed and was released; the resume point is still
        // 0x14. From there to 0x1F the range has 12 IDs left. The highest that passed is 0x12,
        // although 0x10 finished last.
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
        // All four IDs of this range went out in batch b1. The new batch has no units of its own,
        // so the range is found used up from the history of the whole log.
        whole.insert("range", QJsonObject{{"first", "000000000010"}, {"last", "000000000013"}});
        appendAll({whole});
        appendRaw(path_, "{\"type\":\"unit-st");
        const LogContents more = parseLog(readAll(path_));
        const QString second = summaryText(more, historyOf(more));
        QVERIFY2(second.contains("  no NODE ID left in the range: it is used up\n"), qPrintable(second));
        QVERIFY2(second.contains("the log does not verify: 1 problem (log verify names it)\n"),
                 qPrintable(second));
    }

    void ledgerRefusesARangeTheLogHolds_data() {
        QTest::addColumn<quint64>("first");
        QTest::addColumn<bool>("resume");
        QTest::addColumn<bool>("allowDuplicate");
        // The expected result is carried as an int, the form in which the test compares the enum.
        QTest::addColumn<int>("opening");
        QTest::addColumn<quint64>("firstReserved");
        QTest::newRow("start on a held ID")
            << quint64{0x10} << false << false << int(FileLedger::Opening::Duplicate) << quint64{0};
        // The range is 0x8 to 0x18. Its first ID is free, but 0x10 lies inside, so checking the
        // first ID alone would not do.
        QTest::newRow("range reaches a held ID")
            << quint64{0x8} << false << false << int(FileLedger::Opening::Duplicate) << quint64{0};
        QTest::newRow("duplicates allowed")
            << quint64{0x10} << false << true << int(FileLedger::Opening::Ok) << quint64{0x10};
        // 0x11 was started and never got a result, yet it counts: the first reservation is 0x12,
        // not 0x11.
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
        // A refused range must name the ID in the way; nothing can be reserved, so the test ends
        // here.
        if (opening != int(FileLedger::Opening::Ok)) {
            QVERIFY2(error.contains("000000000010"), qPrintable(error));
            return;
        }
        UnitStartFacts start;
        start.port.name = QStringLiteral("/dev/pts/1");
        const std::optional<Reservation> r = ledger.reserve(start, &error);
        QVERIFY2(r, qPrintable(error));
        QCOMPARE(r->nodeId, firstReserved);
        // The log held three records, so the unit-start that reserve() appends is number 4. The
        // caller needs that number to tie the later result to its start.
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
        // init() left no file at path_, so this also shows that a ledger opens on a log that does
        // not exist yet.
        QCOMPARE(ledger.open(path_, {1, 3, false, false}, &error), FileLedger::Opening::Ok);
        std::vector<std::uint64_t> got;
        for (int i = 0; i < 3; ++i)
            got.push_back(ledger.reserve({}, &error)->nodeId);
        QCOMPARE(got, (std::vector<std::uint64_t>{1, 2, 3}));
        QVERIFY(ledger.usedUp());
        // No reservation together with an empty error means the range is used up; a failed append
        // would come with a text. A caller has to look at both.
        QVERIFY(!ledger.reserve({}, &error));
        QVERIFY(error.isEmpty());
        // Given back as 3, then 2, so that getting 2 next proves the smallest ID is chosen and not
        // the one returned first.
        ledger.release(3);
        ledger.release(2);
        ledger.release(7); // never reserved: ignored
        QVERIFY(!ledger.usedUp());
        const std::optional<Reservation> again = ledger.reserve({}, &error);
        QCOMPARE(again->nodeId, std::uint64_t{2});
        QCOMPARE(again->attempt, 2);
        QCOMPARE(ledger.reserve({}, &error)->nodeId, std::uint64_t{3});
        QVERIFY(!ledger.reserve({}, &error));
        // 2 and 3 went out twice but are listed once.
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
        // Both ledgers open before any ID is reserved, so what they learned on opening cannot keep
        // them apart; they have to take in the other's records at each reservation.
        QCOMPARE(a.open(path_, {1, 6, false, false}, &error), FileLedger::Opening::Ok);
        QCOMPARE(b.open(path_, {1, 6, false, false}, &error), FileLedger::Opening::Ok);
        QCOMPARE(a.reserve({}, &error)->nodeId, std::uint64_t{1});
        QCOMPARE(b.reserve({}, &error)->nodeId, std::uint64_t{2});
        QCOMPARE(b.reserve({}, &error)->nodeId, std::uint64_t{3});
        a.release(1);
        QVERIFY(a.append({{"type", "unit"}, {"node_id", "000000000001"}, {"released", true}}, &error));
        {
            // The block closes the file at its end, so the buffered bytes are in the log before
            // the next reservation reads it.
            QFile file(path_);
            QVERIFY(file.open(QIODevice::Append));
            file.write("{\"type\":\"unit-start\",\"node_id\":\"000000000004\",\"se"); // a kill mid-append
        }
        QCOMPARE(b.reserve({}, &error)->nodeId, std::uint64_t{5}); // not 1 (a's), not 4 (torn)
        QCOMPARE(a.reserve({}, &error)->nodeId, std::uint64_t{1}); // a's own given-back ID
        // 2, 3 and 5 belong to b and 4 is in the torn line, which leaves 6 as the last free ID.
        QCOMPARE(a.reserve({}, &error)->nodeId, std::uint64_t{6});
        QVERIFY(!b.reserve({}, &error));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(b.usedUp());
        // The log verifies although a part was torn, because b's reservation of 5 was the next
        // append and acknowledged it.
        const Verification v = verifyLog(parseLog(readAll(path_)));
        QVERIFY2(v.ok(), firstProblem(v).constData());
        // The list holds a's IDs 1 and 6 and the torn 4 besides b's own, so it tells what is taken
        // in the range, not what this ledger handed out.
        QCOMPARE(b.reserved(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
    }

    void allocatorEndsAtTheTopOfTheRange() {
        constexpr std::uint64_t kTop = 0xFFFF'FFFF'FFFEULL;
        // The arguments are the first ID, the last ID and the ID to start from. Both ends are
        // included, so kTop - 1 to kTop holds two.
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
        // A comma inside the value forces the field to be quoted; unquoted, it would shift all
        // later columns by one.
        u.insert("port", "/dev/odd,name");
        // The frequency sits in a nested object, so finding it in the row shows that params are
        // spread out into columns.
        u.insert("params", QJsonObject{{"freq_khz", 433920}, {"node_id", "00000000000A"}});
        appendAll({unitStart("00000000000A"), u});
        const QList<QByteArray> rows = unitsCsv(parseLog(readAll(path_))).split('\n');
        QCOMPARE(rows.size(), 3); // header, one unit, and the empty rest after the last line end
        QVERIFY(rows[0].startsWith("seq,time,batch,unit,port"));
        QVERIFY2(rows[1].contains(",\"/dev/odd,name\","), rows[1].constData());
        QVERIFY(rows[1].contains(",433920,"));
        // The unit row has one comma more than the header, the one inside the quotes; any other
        // difference would mean a missing or extra column.
        QCOMPARE(rows[0].count(','), rows[1].count(',') - 1); // the quoted comma is one field
    }
};

QTEST_GUILESS_MAIN(TestProductionLog)
#include "tst_productionlog.moc"
