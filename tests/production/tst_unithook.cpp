// The per-unit hook as a real child process: what it is told, what is recorded of it (exit status, the
// end of its stderr), a hook that fails, one that runs past its time (killed with what it started), one
// that prints a lot, many at once, and a hook still running when its batch goes. Then `--on-unit` on the
// real quorvix-cli against a simulator.
#include "CliProcess.h"
#include "SampleParameters.h"
#include "SimProcess.h"
#include "production/Ledger.h"
#include "production/LogFormat.h"
#include "production/LogVerifier.h"
#include "production/LogWriter.h"
#include "production/RecordKinds.h"
#include "production/UnitHook.h"
#include "protocol/WriteInputs.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>

using namespace quorvix;
using namespace quorvix::production;
using namespace std::chrono_literals;

namespace {

// A ledger that keeps its records in memory; appends fail on request.
class MemoryLedger : public Ledger {
public:
    bool append(const QJsonObject& record, QString* error, QJsonObject* stored = nullptr) override {
        // A refused append leaves both the record list and stored untouched and gives its reason
        // in error, which must not be null in this case.
        if (failAppends) {
            *error = QStringLiteral("the disk is full");
            return false;
        }
        records.push_back(record);
        // Callers that do not need the stored form pass no pointer. The copy is the record as
        // given, without the "seq" and "prev" that a log file adds; the test that needs those uses
        // a FileLedger.
        if (stored)
            *stored = record;
        return true;
    }
    // Fixed answers from here on: no reservation is granted, none is held, and the range is the
    // single ID 1. The tests call run() with made-up unit reports, so no ID has to come from the
    // ledger.
    std::optional<Reservation> reserve(UnitStartFacts, QString*) override { return std::nullopt; }
    void release(std::uint64_t) override {}
    std::vector<std::uint64_t> reserved() const override { return {}; }
    bool usedUp() const override { return false; }
    const LogContents& contents() const override { return contents_; }
    const LogHistory& history() const override { return history_; }
    std::uint64_t first() const override { return 1; }
    std::uint64_t last() const override { return 1; }

    // Public, so that a test can look at what the hook recorded. contents_ and history_ are not
    // filled by append() and stay empty.
    std::vector<QJsonObject> records;
    LogContents contents_;
    LogHistory history_;
    bool failAppends = false;
};

// Stands in for a finished unit. The enum knows just two cases here, "ok" and anything else as
// WriteFailed, while the record keeps the text as passed. The record's port is always
// /dev/ttyUSB3, whatever index or BatchPort goes with it.
UnitReport unitReport(int port, int unit, std::uint64_t nodeId,
                      const QString& result = QStringLiteral("ok")) {
    UnitReport report;
    report.port = port;
    report.unit = unit;
    report.nodeId = nodeId;
    report.result = result == QLatin1String("ok") ? UnitResult::Ok : UnitResult::WriteFailed;
    report.record = QJsonObject{{"type", "unit"},
                                {"unit", unit},
                                {"node_id", protocol::nodeIdText(nodeId)},
                                {"result", result},
                                {"port", "/dev/ttyUSB3"}};
    return report;
}

// Name and path are the same text and the two links stay empty. The hook's record is checked
// against this text, not against the port index in the report.
BatchPort port(const QString& name) {
    BatchPort p;
    p.name = name;
    p.path = name;
    return p;
}

bool processAlive(qint64 pid) {
    if (pid <= 0)
        return false;
    // A zombie still answers kill(0); its state says it is gone.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // Linux removes the /proc entry once a process has been reaped, so a file that cannot be
    // opened counts as gone.
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The command name stands in parentheses and may itself contain spaces or a ")", so the last
    // one is searched for. The state letter is two places on: in "42 (sleep) S 1" the parenthesis
    // is at 9 and the S at 11.
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.size() > close + 2 && text.at(close + 2) != 'Z';
}

// Gives 0 for a missing file and also for an empty one, which is what the shell's redirection
// creates before echo has written anything. Callers poll until the value is above 0, and
// processAlive() treats 0 as not running.
qint64 pidIn(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

} // namespace

// Lets a HookReport travel in a QVariant, which is how QSignalSpy keeps signal arguments and how
// the tests take them out again with value<HookReport>().
Q_DECLARE_METATYPE(quorvix::production::HookReport)

class TestUnitHook : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<HookReport>(); }
    void hookIsToldTheUnit();
    void outcomeIsRecorded_data();
    void outcomeIsRecorded();
    void hookPastItsTimeIsKilledWithWhatItStarted();
    void manyHooksAllRunAndEndIdle();
    void hooksStillRunningGoWithTheirBatch();
    void recordThatCannotBeWrittenIsReported();
    void reportCarriesTheHookRecordAsStored();
    void commandLineRunsTheHookAfterEachUnit();
};

// The environment names the unit, its result, its port, the station and the operator, and carries the
// unit record as JSON.
void TestUnitHook::hookIsToldTheUnit() {
    QTemporaryDir dir;
    const QString recordFile = dir.filePath("record.json");
    MemoryLedger ledger;
    // The command is a line for a shell, which expands the variables. The five values go to stderr
    // because the report carries its tail; the JSON goes to a file, where it can be read back
    // whole.
    UnitHook hook({QStringLiteral("printf '%s|%s|%s|%s|%s' \"$QUORVIX_NODE_ID\" \"$QUORVIX_RESULT\" "
                                  "\"$QUORVIX_PORT\" \"$QUORVIX_STATION\" \"$QUORVIX_OPERATOR\" >&2; "
                                  "printf '%s' \"$QUORVIX_RECORD\" > ") +
                       recordFile,
                   QStringLiteral("b1"), QStringLiteral("bench 2"), QStringLiteral("ann"), 10s},
                  ledger);
    // Connected before run(), so that no signal can be missed, however quickly the hook ends.
    QSignalSpy done(&hook, &UnitHook::hookDone);
    hook.run(unitReport(0, 7, 0xABC, QStringLiteral("write-failed")), port(QStringLiteral("/dev/ttyUSB3")));
    // The hook counts as busy as soon as run() returns, before the event loop has had a turn.
    QVERIFY(hook.busy());
    QVERIFY(done.wait(10000));
    const auto report = done.at(0).at(0).value<HookReport>();
    QCOMPARE(report.result, QStringLiteral("ok"));
    QCOMPARE(report.stderrTail, QStringLiteral("000000000ABC|write-failed|/dev/ttyUSB3|bench 2|ann"));
    QFile record(recordFile);
    QVERIFY(record.open(QIODevice::ReadOnly));
    const QJsonObject told = QJsonDocument::fromJson(record.readAll()).object();
    QCOMPARE(told.value("unit").toInt(), 7);
    QCOMPARE(told.value("node_id").toString(), QStringLiteral("000000000ABC"));
    QVERIFY(!hook.busy());
}

void TestUnitHook::outcomeIsRecorded_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("result");
    // A QVariant rather than an int, so that a row can say "no exit code". An invalid one, as for
    // the crash, means that the record must hold null.
    QTest::addColumn<QVariant>("exitCode");
    QTest::addColumn<QString>("stderrEnd");
    QTest::addColumn<bool>("cut");
    QTest::newRow("succeeds") << "true"
                              << "ok" << QVariant(0) << "" << false;
    QTest::newRow("fails with its exit status") << "echo 'label printer offline' >&2; exit 3"
                                                << "failed" << QVariant(3) << "label printer offline\n"
                                                << false;
    // $$ is the shell's own process ID, so the shell itself dies of the signal. A process that
    // ends that way has no exit status to record.
    QTest::newRow("crashes") << "kill -SEGV $$"
                             << "failed" << QVariant() << "" << false;
    // The shell does start and then reports the missing command with its usual status 127. The
    // outcome is therefore "failed" and not "not-started". Just the end of the message is
    // compared, since what precedes it is the shell's own wording.
    QTest::newRow("not a command") << "/nonexistent/label-printer"
                                   << "failed" << QVariant(127) << "not found\n"
                                   << false;
    // 20 MB on stdout, 200 kB on stderr: nothing stalls, the last 4 KiB of stderr are kept.
    QTest::newRow("prints a lot") << "head -c 20000000 /dev/zero; head -c 200000 /dev/zero | tr '\\0' e >&2; "
                                     "echo END >&2"
                                  << "ok" << QVariant(0) << "eeeeEND\n"
                                  << true;
}

// What a hook did is recorded after the unit, one record of type "hook", with the end of its stderr.
void TestUnitHook::outcomeIsRecorded() {
    QFETCH(QString, command);
    QFETCH(QString, result);
    QFETCH(QVariant, exitCode);
    QFETCH(QString, stderrEnd);
    QFETCH(bool, cut);
    MemoryLedger ledger;
    UnitHook hook({command, QStringLiteral("b1"), QStringLiteral("s"), QStringLiteral("o"), 60s}, ledger);
    QSignalSpy done(&hook, &UnitHook::hookDone);
    QSignalSpy idle(&hook, &UnitHook::idle);
    hook.run(unitReport(2, 4, 0x42), port(QStringLiteral("/dev/ttyUSB1")));
    QVERIFY(done.wait(60000));
    // Checked without another wait: idle has to follow within the same pass of the event loop in
    // which the last hook was reported done.
    QCOMPARE(idle.size(), 1);
    const auto report = done.at(0).at(0).value<HookReport>();
    QCOMPARE(report.result, result);
    QCOMPARE(report.port, 2);
    QCOMPARE(ledger.records.size(), std::size_t{1});
    const QJsonObject record = ledger.records[0];
    QCOMPARE(record.value("type").toString(), QLatin1String(kRecordHook));
    QCOMPARE(record.value("result").toString(), result);
    QCOMPARE(record.value("unit").toInt(), 4);
    QCOMPARE(record.value("node_id").toString(), QStringLiteral("000000000042"));
    QCOMPARE(record.value("port").toString(), QStringLiteral("/dev/ttyUSB1"));
    QCOMPARE(record.value("batch").toString(), QStringLiteral("b1"));
    QCOMPARE(record.value("command").toString(), command);
    // toInt(-1) turns a missing or null exit code into -1, so it cannot pass for a 0. The other
    // branch is just as strict: a missing field is undefined, not null, and fails isNull().
    if (exitCode.isValid())
        QCOMPARE(record.value("exit_code").toInt(-1), exitCode.toInt());
    else
        QVERIFY(record.value("exit_code").isNull());
    const QString err = record.value("stderr").toString();
    QVERIFY2(err.endsWith(stderrEnd), qPrintable(err.right(200)));
    // The limit is in bytes, so the text is measured as UTF-8 and not by its QString length.
    QVERIFY(err.toUtf8().size() <= kHookStderrLimit);
    QCOMPARE(record.value("stderr_cut").toBool(), cut);
    // Once something has been cut, exactly the limit must remain. In the long row 200000 times "e"
    // and "END\n" make 200004 bytes, of which the last 4096 are kept: 4092 times "e" and the four
    // of "END\n".
    if (cut)
        QCOMPARE(err.toUtf8().size(), kHookStderrLimit);
}

// A hook that hangs is killed once its time is up, together with the processes it started; it is
// recorded as timed out.
void TestUnitHook::hookPastItsTimeIsKilledWithWhatItStarted() {
    QTemporaryDir dir;
    const QString pidFile = dir.filePath("child.pid");
    MemoryLedger ledger;
    // The shell starts a long sleep in the background, notes its process ID from $! and then waits
    // for it. Killing the shell alone would leave the sleep running, and that is what the last
    // check of this test would find.
    UnitHook hook({QStringLiteral("sleep 600 & echo $! > %1; echo waiting >&2; wait").arg(pidFile),
                   QStringLiteral("b1"), QString(), QString(), 700ms},
                  ledger);
    QSignalSpy done(&hook, &UnitHook::hookDone);
    hook.run(unitReport(0, 1, 0x10), port(QStringLiteral("p")));
    // The ID has to be picked up within the hook's 700 ms: the child must be seen alive before the
    // kill, and done.wait() below counts just a signal that comes after it is called.
    QTRY_VERIFY_WITH_TIMEOUT(pidIn(pidFile) > 0, 10000);
    const qint64 child = pidIn(pidFile);
    QVERIFY(processAlive(child));
    QVERIFY(done.wait(20000));
    const auto report = done.at(0).at(0).value<HookReport>();
    QCOMPARE(report.result, QStringLiteral("timed-out"));
    // A hook that was killed has no exit code of its own, but what it printed before that is kept.
    QVERIFY(!report.exitCode);
    QCOMPARE(report.stderrTail, QStringLiteral("waiting\n"));
    QCOMPARE(ledger.records.at(0).value("result").toString(), QStringLiteral("timed-out"));
    // Polled, because a killed process can take a moment to disappear after the hook has been
    // reported.
    QTRY_VERIFY_WITH_TIMEOUT(!processAlive(child), 10000);
}

// More hooks than may run at once: the rest wait their turn, every one is recorded, and idle comes once,
// after the last.
void TestUnitHook::manyHooksAllRunAndEndIdle() {
    // Five more than the limit, so that some must queue. The short sleep in the command makes the
    // running ones overlap.
    constexpr int kHooks = kMaxRunningHooks + 5;
    MemoryLedger ledger;
    UnitHook hook({QStringLiteral("sleep 0.2; echo $QUORVIX_NODE_ID >&2"), QStringLiteral("b1"), QString(),
                   QString(), 30s},
                  ledger);
    QSignalSpy done(&hook, &UnitHook::hookDone);
    QSignalSpy idle(&hook, &UnitHook::idle);
    for (int i = 0; i < kHooks; ++i)
        hook.run(unitReport(i % 3, i + 1, 0x100 + static_cast<std::uint64_t>(i)), port(QStringLiteral("p")));
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), kHooks, 60000);
    // A single idle shows that it was not sent in between, when a running hook ended while others
    // were still queued.
    QCOMPARE(idle.size(), 1);
    QSet<QString> ids;
    for (const QJsonObject& record : ledger.records) {
        QCOMPARE(record.value("result").toString(), QStringLiteral("ok"));
        // Each hook prints the NODE ID it was told. Comparing that with the ID in its own record
        // shows that the output of hooks running side by side is not mixed up.
        QCOMPARE(record.value("stderr").toString().trimmed(), record.value("node_id").toString());
        ids.insert(record.value("node_id").toString());
    }
    // The IDs 0x100 and up are all different, so as many distinct ones as hooks means that none
    // was lost or recorded twice.
    QCOMPARE(ids.size(), kHooks);
}

// A batch that goes while its hooks still run takes them with it: nothing it started lives on.
void TestUnitHook::hooksStillRunningGoWithTheirBatch() {
    QTemporaryDir dir;
    MemoryLedger ledger;
    std::vector<QString> pidFiles;
    {
        // The hook lives in a block of its own: its destructor at the closing brace is what this
        // test is about. The ledger is declared outside, so it outlives the hook and can be
        // examined afterwards. The shell ends the variable name at the dot, which gives files such
        // as 000000000200.pid.
        UnitHook hook({QStringLiteral("sleep 600 & echo $! > %1/$QUORVIX_NODE_ID.pid; wait").arg(dir.path()),
                       QStringLiteral("b1"), QString(), QString(), 600s},
                      ledger);
        for (int i = 0; i < 3; ++i) {
            hook.run(unitReport(i, i + 1, 0x200 + static_cast<std::uint64_t>(i)), port(QStringLiteral("p")));
            pidFiles.push_back(
                dir.filePath(protocol::nodeIdText(0x200 + static_cast<std::uint64_t>(i)) + ".pid"));
        }
        // Each sleep must be known to run before the block ends. Otherwise the check afterwards
        // would also pass for a process that never started.
        for (const QString& file : pidFiles)
            QTRY_VERIFY_WITH_TIMEOUT(pidIn(file) > 0, 10000);
        for (const QString& file : pidFiles)
            QVERIFY(processAlive(pidIn(file)));
    }
    for (const QString& file : pidFiles)
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pidIn(file)), 10000);
    // Hooks that end with their batch leave no record: nothing is appended during destruction.
    QVERIFY(ledger.records.empty());
}

// The outcome of the hook and the outcome of recording it are separate. The hook still reads
// "failed" from its exit 1, the ledger's message arrives in recordError, and record stays empty
// because nothing was stored.
void TestUnitHook::recordThatCannotBeWrittenIsReported() {
    MemoryLedger ledger;
    ledger.failAppends = true;
    UnitHook hook({QStringLiteral("exit 1"), QStringLiteral("b1"), QString(), QString(), 10s}, ledger);
    QSignalSpy done(&hook, &UnitHook::hookDone);
    hook.run(unitReport(0, 1, 0x1), port(QStringLiteral("p")));
    QVERIFY(done.wait(10000));
    const auto report = done.at(0).at(0).value<HookReport>();
    QCOMPARE(report.result, QStringLiteral("failed"));
    QCOMPARE(report.recordError, QStringLiteral("the disk is full"));
    QVERIFY(report.record.isEmpty());
}

// What hookDone reports is the hook record as the log holds it, with the "seq" and "prev" of its line, so
// that a front end can point at that line.
void TestUnitHook::reportCarriesTheHookRecordAsStored() {
    QTemporaryDir dir;
    const QString path = dir.filePath("production.jsonl");
    FileLedger ledger;
    QString error;
    QCOMPARE(ledger.open(path, {1, 1, false, false}, &error), FileLedger::Opening::Ok);
    // Puts a first line into the log, so that the hook's record becomes the second and has a line
    // before it to refer to.
    QVERIFY2(ledger.append(batchStartRecord({QStringLiteral("b1"), QStringLiteral("o"), QStringLiteral("t"),
                                             QStringLiteral("1"), {}}),
                           &error),
             qPrintable(error));
    UnitHook hook({QStringLiteral("true"), QStringLiteral("b1"), QStringLiteral("s"), QStringLiteral("o"), 30s},
                  ledger);
    QSignalSpy done(&hook, &UnitHook::hookDone);
    hook.run(unitReport(0, 1, 0x1), port(QStringLiteral("p")));
    QVERIFY(done.wait(30000));
    const auto report = done.at(0).at(0).value<HookReport>();
    QVERIFY2(report.recordError.isEmpty(), qPrintable(report.recordError));
    const std::optional<LogContents> log = readLog(path, &error);
    QVERIFY2(log, qPrintable(error));
    QCOMPARE(log->records.size(), std::size_t{2});
    QCOMPARE(report.record, log->records[1].record);
    QCOMPARE(report.record.value("type").toString(), QLatin1String(kRecordHook));
    QCOMPARE(report.record.value("seq").toInteger(), 2);
    // "seq" counts from 1, so the second line has 2, and "prev" is the hash of the line before.
    // Neither is in the record the hook builds; they come from the ledger when it stores it.
    QCOMPARE(report.record.value("prev").toString(), log->records[0].hash);
}

// `quorvix-cli batch --on-unit`: after each unit record, one hook record; a failing hook is reported on
// stderr and changes neither the units' results nor the exit code.
void TestUnitHook::commandLineRunsTheHookAfterEachUnit() {
    QTemporaryDir dir;
    const QString profile = testsupport::writeSampleProfile(dir, QStringLiteral("p"));
    QVERIFY(!profile.isEmpty());
    testsupport::SimProcess sim(
        {"--modules", "2", "--attach-ms", "600", "--gap-ms", "200", "--quiet-probes"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QString log = dir.filePath("production.jsonl");
    // The start ID is read as hexadecimal digits and filled up to twelve, so the two units get
    // 000000000030 and 000000000031. The hook ends with 4 on purpose, to show that the batch still
    // exits with 0.
    testsupport::CliProcess batch({"batch", "--profile", profile, "-p", sim.ptyPath(), "--node-id-start",
                                   "30", "--count", "2", "--log", log, "--station", "s9", "--on-unit",
                                   "echo \"label $QUORVIX_NODE_ID at $QUORVIX_STATION\" >&2; exit 4"});
    QVERIFY(batch.finish(90000));
    const QString errors = batch.errors();
    // exitStatus() is tested first because QProcess gives a meaningful exitCode() just for a
    // process that ended normally.
    QVERIFY2(batch.process().exitStatus() == QProcess::NormalExit && batch.process().exitCode() == 0,
             qPrintable(errors));
    QVERIFY2(errors.contains("the --on-unit command for NODE ID 000000000030 on " + sim.ptyPath() +
                             " exited with 4"),
             qPrintable(errors));
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const LogContents contents = parseLog(file.readAll());
    QVERIFY(verifyLog(contents).ok());
    QStringList order;
    // Collects the kinds in log order for the checks after the loop, and tests each record by its
    // kind on the way. The label is compared with the NODE ID of the same hook record, so hooks
    // that were told each other's unit would be noticed.
    for (const LogRecord& r : contents.records) {
        order << r.type();
        if (r.type() == QLatin1String(kRecordUnit))
            QCOMPARE(r.record.value("result").toString(), QStringLiteral("ok"));
        if (r.type() == QLatin1String(kRecordHook)) {
            QCOMPARE(r.record.value("exit_code").toInt(), 4);
            QCOMPARE(r.record.value("stderr").toString(),
                     QStringLiteral("label %1 at s9\n").arg(r.record.value("node_id").toString()));
        }
        if (r.type() == QLatin1String(kRecordBatchStart))
            QVERIFY(r.record.value("on_unit").toString().startsWith("echo"));
    }
    // Each unit's hook record follows that unit's record; the last one may follow the batch-end.
    QCOMPARE(order.count(QLatin1String(kRecordHook)), 2);
    // indexOf() finds the first of each kind, so this compares the first hook record with the
    // first unit record.
    QVERIFY2(order.indexOf(QLatin1String(kRecordHook)) > order.indexOf(QLatin1String(kRecordUnit)),
             qPrintable(order.join(' ')));
}

QTEST_GUILESS_MAIN(TestUnitHook)
#include "tst_unithook.moc"
