// The production log's writer on real files: appends chained and numbered, torn lines from kills and full
// disks acknowledged by the next append, text that no append leaves refused, a reader that waits for the
// append in progress, several processes on one log, and logs that cannot be written.

#include "LogFiles.h"
#include "production/LogHistory.h"

#include <QDir>
#include <QJsonDocument>
#include <QProcess>

#include <csignal>
#include <future>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorvix::production;
using namespace quorvix::production::testlogs;

namespace {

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

class TestLogWriter : public LogFileTest {
    Q_OBJECT

private slots:
    void init() { newLog(); }

    void appendsNumberAndChainEachLine() {
        appendAll({batchStart(), unitStart("00000000000A"), unit("00000000000A", 2), batchEnd(1, 0)});
        const QStringList text = lines(path_);
        QCOMPARE(text.size(), 4);
        const LogContents contents = parseLog(readAll(path_));
        QCOMPARE(contents.records.size(), std::size_t{4});
        QVERIFY(contents.torn.empty());
        QCOMPARE(contents.records[0].record.value("prev").toString(), QString::fromLatin1(kGenesisHash));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(contents.records[i].seq(), std::uint64_t(i + 1));
        QCOMPARE(contents.records[3].record.value("prev").toString(), lineHash(text[2].toUtf8()));
        const Verification v = verifyLog(contents);
        QVERIFY2(v.ok(), firstProblem(v).constData());
        QVERIFY(v.notes.empty());
        QCOMPARE(v.records, std::size_t{4});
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
        QTest::newRow("cut before its newline") << QByteArray("whole") << true;
        QTest::newRow("one byte") << QByteArray("{") << false;
        QTest::newRow("cut twice in a row") << QByteArray("{\"type\":\"un\n{\"type\":\"unit\",\"ba") << false;
        QTest::newRow("cut with its newline written") << QByteArray("{\"type\":\"unit-st\n") << false;
    }
    void tornTailIsAcknowledgedByTheNextAppend() {
        QFETCH(QByteArray, tail);
        QFETCH(bool, tailBecomesRecord);
        appendAll({batchStart(), unitStart("00000000000A"), unit("00000000000A", 2)});
        const qint64 tailOffset = readAll(path_).size();
        if (tail == "whole") {
            // The record the next append would write, all but its newline.
            QJsonObject record = unitStart("00000000000B");
            record.insert("seq", 4);
            record.insert("prev", lineHash(lines(path_)[2].toUtf8()));
            tail = QJsonDocument(record).toJson(QJsonDocument::Compact);
        }
        appendRaw(path_, tail);
        const qint64 tailLines = tail.count('\n') + (tail.endsWith('\n') ? 0 : 1);

        LogContents contents = parseLog(readAll(path_));
        QCOMPARE(contents.records.size(), std::size_t{3});
        QCOMPARE(contents.torn.size(), std::size_t(tailLines));
        QCOMPARE(contents.torn.back().atEnd, !tail.endsWith('\n'));
        QCOMPARE(contents.torn.front().offset, tailOffset);
        Verification v = verifyLog(contents);
        QVERIFY(!v.ok());
        QVERIFY2(v.problems.front().contains("the log ends in"), qPrintable(v.problems.front()));
        const LogHistory history = historyOf(contents);
        if (tail.contains("00000000000B")) {
            // A write-ahead record cut short: its ID counts as used.
            QCOMPARE(history.tornIds, std::vector<std::uint64_t>{0xB});
            QCOMPARE(resumeFrom(history, 1, 100), std::uint64_t{0xC});
        }

        appendAll({unit("00000000000A", 2, "write-failed")});
        const QByteArray bytes = readAll(path_);
        QVERIFY(bytes.contains(tail + (tail.endsWith('\n') ? "" : "\n") + "{\""));
        contents = parseLog(bytes);
        v = verifyLog(contents);
        QVERIFY2(v.ok(), firstProblem(v).constData());
        QCOMPARE(contents.records.size(), std::size_t(tailBecomesRecord ? 5 : 4));
        QCOMPARE(contents.torn.size(), std::size_t(tailBecomesRecord ? 0 : tailLines));
        QCOMPARE(v.notes.size(), std::size_t(tailBecomesRecord ? 0 : 1));
        const QJsonObject acknowledged = contents.records.back().record.value(kTornKey).toObject();
        if (tailBecomesRecord) {
            QVERIFY(acknowledged.isEmpty());
            return;
        }
        QVERIFY(!contents.torn.back().atEnd);
        QCOMPARE(acknowledged.value("offset").toInteger(), tailOffset);
        QCOMPARE(acknowledged.value("lines").toInteger(), tailLines);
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
        QTest::addColumn<QByteArray>("before"); // what the file holds before the first append
        QTest::addColumn<QByteArray>("after");  // what is added after a first record
        QTest::newRow("a README") << QByteArray("# Notes\n\nSome text.\n") << QByteArray();
        QTest::newRow("a binary") << QByteArray("\x7f"
                                                "ELF\x02\x01\x00\n\x00\xff")
                                  << QByteArray();
        QTest::newRow("a note added by hand") << QByteArray() << QByteArray("checked by ann\n");
        QTest::newRow("an empty line added") << QByteArray() << QByteArray("\n");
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
        QVERIFY2(writer.open(path_, &error), qPrintable(error));
        QVERIFY(!writer.append(batchStart("b2"), &error));
        QVERIFY2(error.contains("it is not a production log, or it was edited") && error.contains(path_),
                 qPrintable(error));
        QCOMPARE(readAll(path_), was);
    }

    // A reader waits for the append in progress: it never sees a record half written as a torn end.
    void readerWaitsForTheAppendInProgress() {
        appendAll({batchStart()});
        QJsonObject record = unitStart("00000000000A");
        record.insert("seq", 2);
        record.insert("prev", lineHash(lines(path_)[0].toUtf8()));
        const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
        const int fd = ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QCOMPARE(::flock(fd, LOCK_EX), 0); // as an append holds it
        QCOMPARE(::write(fd, line.constData(), 20), ssize_t{20});
        auto reading = std::async(std::launch::async, [this] {
            QString error;
            return readLog(path_, &error);
        });
        // Without the lock the read would be done at once, with the half-written line.
        QCOMPARE(reading.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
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
        appendAll({batchStart()});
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
                    if (!writer.append({{"type", kRecordUnit}, {"batch", "b1"}, {"writer", p}, {"n", i}},
                                       &error))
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
};

QTEST_GUILESS_MAIN(TestLogWriter)
#include "tst_logwriter.moc"
