// The records of a production log, kind by kind: each builder gives the very line that logs have held
// so far (field names, types, which fields are left out), the unit results keep their names and exit
// codes, and a log of every kind, appended and read back, verifies.
#include "production/LogFormat.h"
#include "production/LogVerifier.h"
#include "production/LogWriter.h"
#include "production/RecordKinds.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvix;
using namespace quorvix::production;

namespace {

// What the builders are told was written. It has to differ from held(), because steady() tells the
// two apart by comparing whole objects and tries this one first.
core::ModuleParameters written() {
    core::ModuleParameters p;
    p.nodeId = 0x12;
    return p;
}

// Starts from written() and changes two fields, so the module appears to hold a different NODE ID
// and power. The 0x99 is the value that checkedUnit() spells out in its detail, "holds
// 000000000099".
core::ModuleParameters held() {
    core::ModuleParameters p = written();
    p.nodeId = 0x99;
    p.power = 4;
    return p;
}

// The order is name, device path, by-id link, by-path link. A batch-start lists the four as
// "port", "path", "by_id" and "by_path"; the unit and port-lost lines carry the name and the two
// links but not the device path.
BatchPort port() {
    return {QStringLiteral("ttyUSB0"), QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/dev/serial/by-id/x"),
            QStringLiteral("/dev/serial/by-path/y")};
}

// The record with what changes from run to run put aside: "time" (which must read as recordTime gives it)
// as "T", "host" (this machine's) as "H", and the module's parameters as "P" (what was written), "P0" (the
// same, with no NODE ID) and "R" (what was read back). Anything else is kept, so the line shows it.
QJsonValue steady(const QJsonValue& value) {
    // Anchored at both ends, with exactly three digits of milliseconds and a mandatory Z or
    // offset. A time in another form, say one without its zone, is not replaced by "T", so it
    // stays in the line and the comparison fails.
    static const QRegularExpression time(
        QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)$)"));
    // Elements are reduced one at a time and keep their order, so objects inside a list such as
    // "ports" get the same treatment as nested ones.
    if (value.isArray()) {
        QJsonArray array;
        for (const QJsonValue& v : value.toArray())
            array.append(steady(v));
        return array;
    }
    // Numbers, strings, booleans and null come back as they are. A value whose JSON type changed,
    // such as 5 turned into "5", therefore still shows in the line.
    if (!value.isObject())
        return value;
    // The parameter objects are compared whole, and before the walk over fields below. One field
    // more, fewer or different, and the object is not recognised: it is written out in full and
    // the expected "P" does not match.
    if (value.toObject() == core::toJson(written()))
        return QStringLiteral("P");
    if (value.toObject() == core::toJson(held()))
        return QStringLiteral("R");
    // A unit with nodeId 0 has no NODE ID, and its parameters must say so with a JSON null rather
    // than with twelve zeros. The expected object is made by putting null over the "node_id" of
    // written(), which leaves the other fields to be compared as usual.
    QJsonObject noId = core::toJson(written());
    noId.insert(QStringLiteral("node_id"), QJsonValue());
    if (value.toObject() == noId)
        return QStringLiteral("P0");
    QJsonObject object = value.toObject();
    // Values are replaced in place and no key is added or removed, so the iterator stays valid and
    // a field the test does not expect remains visible.
    for (auto it = object.begin(); it != object.end(); ++it) {
        // toString() gives an empty string for a value that is not a string, and that does not
        // match the pattern. A time stored as a number would thus be kept and show up as a
        // difference.
        if (it.key() == QLatin1String("time") && time.match(it.value().toString()).hasMatch())
            *it = QStringLiteral("T");
        else if (it.key() == QLatin1String("host") && it.value().toString() == QSysInfo::machineHostName())
            *it = QStringLiteral("H");
        else
            *it = steady(*it);
    }
    return object;
}

QByteArray steadyLine(const QJsonObject& record) {
    // QJsonObject keeps its keys sorted, so the compact text does not depend on the order in which
    // a builder inserts fields. The expected lines must list their keys alphabetically at each
    // level, for instance "by_id", "by_path", "path", "port".
    return QJsonDocument(steady(record).toObject()).toJson(QJsonDocument::Compact);
}

// The empty last member means there is no plan. The line then has no profile, range, ports,
// station or resume field, just who started which tool, where and when.
BatchStartFacts windowStart() {
    return {
        QStringLiteral("b1"), QStringLiteral("ann"), QStringLiteral("quorvix"), QStringLiteral("1.2"), {}};
}

// A start with a full plan. The IDs run from 0x10 to 0x1f while work begins at 0x12, so "first"
// and "from" differ in the line and cannot be swapped unnoticed.
BatchStartFacts batchStart() {
    BatchStartFacts::Plan plan;
    plan.profilePath = QStringLiteral("/p/a.json");
    plan.profileName = QStringLiteral("A");
    plan.profileSha256 = QStringLiteral("ab12");
    plan.params = written();
    plan.first = 0x10;
    plan.last = 0x1f;
    plan.from = 0x12;
    plan.resume = true;
    // Shows in the record as "on_fail":"burn": the ID of a failed unit is not used again.
    plan.reuseFailedIds = false;
    plan.station = QStringLiteral("bench 1");
    plan.ports = {port()};
    // The keys of origin appear at the top level of the batch-start, here as "pool". The lease
    // size is a number and has to stay one in the line.
    plan.origin = {{QStringLiteral("pool"), QJsonObject{{QStringLiteral("server"), QStringLiteral("host=db")},
                                                        {QStringLiteral("range"), QStringLiteral("main")},
                                                        {QStringLiteral("lease"), 5}}}};
    plan.onUnit = QStringLiteral("label.sh");
    return {QStringLiteral("b2"), QStringLiteral("ann"), QStringLiteral("quorvix-cli"), QStringLiteral("1.2"),
            plan};
}

// The 2 is the attempt number. An empty poolRange leaves "pool_range" out of the record
// altogether, instead of writing an empty string.
UnitStartFacts unitStart(const QString& poolRange) {
    return {recordTime(), QStringLiteral("b2"), port(), 0x12, 2, poolRange};
}

// A unit that was read back and holds something else. Attempt, frameSent and released are left at
// their defaults, which the line shows as 1, true and false.
UnitFacts checkedUnit() {
    UnitFacts f;
    f.batch = QStringLiteral("b2");
    f.unit = 3;
    f.startSeq = 7;
    f.port = port();
    f.written = written();
    f.held = held();
    f.result = UnitResult::VerifyMismatch;
    f.durationMs = 1234;
    f.detail = QStringLiteral("holds 000000000099");
    return f;
}

// A unit where reading failed, so held, startSeq, detail and duration are not set. In the line
// "read_back" is null and the duration 0, while "start_seq" and "detail" are missing: null and
// absent are different outcomes here.
UnitFacts unreadUnit() {
    UnitFacts f;
    f.batch = QStringLiteral("b2");
    f.unit = 4;
    f.port = port();
    f.written = written();
    // Zero stands for no NODE ID. It turns into null twice, in the record's own "node_id" and
    // inside "params", which steady() then reports as "P0".
    f.written.nodeId = 0;
    f.frameSent = false;
    f.result = UnitResult::ReadFailed;
    return f;
}

// The two ways a hook goes wrong. A started one has an exit code, a stderr tail and a duration;
// one that never started has just an error text, and its exit code stays unset so that the record
// says null rather than 0.
HookFacts hook(bool started) {
    HookFacts f;
    f.batch = QStringLiteral("b2");
    f.unit = 3;
    f.nodeId = 0x12;
    f.port = QStringLiteral("ttyUSB0");
    f.command = QStringLiteral("label.sh");
    if (started) {
        f.result = QLatin1String(kHookFailed);
        f.exitCode = 3;
        f.stderrTail = QStringLiteral("no printer\n");
        f.durationMs = 40;
    } else {
        f.result = QLatin1String(kHookNotStarted);
        f.error = QStringLiteral("No such file");
    }
    return f;
}

} // namespace

// Qt Test runs the private slots, and a slot ending in _data fills the table for the test of the
// same name. The first two tests compare builders and result functions with fixed text; the last
// passes the builders' records through LogWriter, readLog() and verifyLog(), so a kind name that
// builder and verifier spell differently is noticed.
class TestRecordKinds : public QObject {
    Q_OBJECT

private slots:
    // Each kind as a line: the fields logs have held so far, of the same types, nothing more.
    void eachKindKeepsItsLine_data() {
        // The records are built while the table is filled, so each carries the moment of that
        // call; steady() removes it before the comparison.
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("the window's batch-start")
            << batchStartRecord(windowStart())
            << QByteArray(R"({"batch":"b1","host":"H","operator":"ann","time":"T","tool":"quorvix",)"
                          R"("type":"batch-start","version":"1.2"})");
        QTest::newRow("a batch's batch-start, with its pool and its hook")
            << batchStartRecord(batchStart())
            << QByteArray(
                   R"({"batch":"b2","host":"H","on_fail":"burn","on_unit":"label.sh","operator":"ann",)"
                   R"("pool":{"lease":5,"range":"main","server":"host=db"},)"
                   R"("ports":[{"by_id":"/dev/serial/by-id/x","by_path":"/dev/serial/by-path/y",)"
                   R"("path":"/dev/ttyUSB0","port":"ttyUSB0"}],)"
                   R"("profile":{"name":"A","params":"P","path":"/p/a.json","sha256":"ab12"},)"
                   R"("range":{"first":"000000000010","from":"000000000012","last":"00000000001F"},)"
                   R"("resume":true,"station":"bench 1","time":"T","tool":"quorvix-cli",)"
                   R"("type":"batch-start","version":"1.2"})");
        QTest::newRow("a unit-start from the log's own range")
            << unitStartRecord(unitStart({}))
            << QByteArray(R"({"attempt":2,"batch":"b2","node_id":"000000000012","port":"ttyUSB0",)"
                          R"("port_by_id":"/dev/serial/by-id/x","port_by_path":"/dev/serial/by-path/y",)"
                          R"("time":"T","type":"unit-start"})");
        QTest::newRow("a unit-start from a pool's range")
            << unitStartRecord(unitStart(QStringLiteral("main")))
            << QByteArray(R"({"attempt":2,"batch":"b2","node_id":"000000000012","pool_range":"main",)"
                          R"("port":"ttyUSB0","port_by_id":"/dev/serial/by-id/x",)"
                          R"("port_by_path":"/dev/serial/by-path/y","time":"T","type":"unit-start"})");
        // The top-level "node_id" is the one written, 0x12, not the 0x99 read back. The exit code
        // 8 and the name "verify-mismatch" both come from the one result value.
        QTest::newRow("a unit read back holding other values")
            << unitRecord(checkedUnit())
            << QByteArray(R"({"attempt":1,"batch":"b2","detail":"holds 000000000099","duration_ms":1234,)"
                          R"("exit_code":8,"frame_sent":true,"id_released":false,"node_id":"000000000012",)"
                          R"("params":"P","port":"ttyUSB0","port_by_id":"/dev/serial/by-id/x",)"
                          R"("port_by_path":"/dev/serial/by-path/y","read_back":"R",)"
                          R"("result":"verify-mismatch","start_seq":7,"time":"T","type":"unit","unit":3,)"
                          R"("verified_by":"read-back"})");
        QTest::newRow("a unit that could not be read and got no NODE ID")
            << unitRecord(unreadUnit())
            << QByteArray(R"({"attempt":1,"batch":"b2","duration_ms":0,"exit_code":9,"frame_sent":false,)"
                          R"("id_released":false,"node_id":null,"params":"P0","port":"ttyUSB0",)"
                          R"("port_by_id":"/dev/serial/by-id/x","port_by_path":"/dev/serial/by-path/y",)"
                          R"("read_back":null,"result":"read-failed","time":"T","type":"unit","unit":4,)"
                          R"("verified_by":"read-back"})");
        // The "result" name is worked out from the exit code passed in: kExitWriteFailed gives 7
        // and "write-failed".
        QTest::newRow("a batch-end")
            << batchEndRecord({QStringLiteral("b2"), 5, 2, 1, 1, kExitWriteFailed, QStringLiteral("used up")})
            << QByteArray(R"({"already_programmed":1,"batch":"b2","exit_code":7,"failed":2,"passed":5,)"
                          R"("reason":"used up","released":1,"result":"write-failed","time":"T",)"
                          R"("type":"batch-end"})");
        QTest::newRow("a port lost in the middle of a unit")
            << portLostRecord(QStringLiteral("b2"), port(), QStringLiteral("hang-up"), 3)
            << QByteArray(R"({"batch":"b2","port":"ttyUSB0","port_by_id":"/dev/serial/by-id/x",)"
                          R"("port_by_path":"/dev/serial/by-path/y","reason":"hang-up","time":"T",)"
                          R"("type":"port-lost","unit":3})");
        // Unit 0 means that no unit was in progress. The "unit" field is then left out, which is
        // the one difference from the row above.
        QTest::newRow("a port lost between units")
            << portLostRecord(QStringLiteral("b2"), port(), QStringLiteral("hang-up"), 0)
            << QByteArray(R"({"batch":"b2","port":"ttyUSB0","port_by_id":"/dev/serial/by-id/x",)"
                          R"("port_by_path":"/dev/serial/by-path/y","reason":"hang-up","time":"T",)"
                          R"("type":"port-lost"})");
        QTest::newRow("a lease")
            << leaseRecord(QStringLiteral("b2"), QStringLiteral("bench 1"), QStringLiteral("main"),
                           {0x20, 0x21})
            << QByteArray(R"({"batch":"b2","node_ids":["000000000020","000000000021"],"pool_range":"main",)"
                          R"("station":"bench 1","time":"T","type":"lease"})");
        QTest::newRow("a lease given back")
            << leaseReturnRecord(QStringLiteral("b2"), QStringLiteral("bench 1"), {0x21})
            << QByteArray(R"({"batch":"b2","node_ids":["000000000021"],"station":"bench 1","time":"T",)"
                          R"("type":"lease-return"})");
        // Inside the raw string \n is the two-character JSON escape. It matches the real line
        // break at the end of the hook's stderr, which has to be kept and not trimmed.
        QTest::newRow("a hook that failed")
            << hookRecord(hook(true))
            << QByteArray(R"({"batch":"b2","command":"label.sh","duration_ms":40,"exit_code":3,)"
                          R"("node_id":"000000000012","port":"ttyUSB0","result":"failed",)"
                          R"("stderr":"no printer\n","stderr_cut":false,"time":"T","type":"hook","unit":3})");
        QTest::newRow("a hook that never started")
            << hookRecord(hook(false))
            << QByteArray(R"({"batch":"b2","command":"label.sh","duration_ms":0,"error":"No such file",)"
                          R"("exit_code":null,"node_id":"000000000012","port":"ttyUSB0",)"
                          R"("result":"not-started","stderr":"","stderr_cut":false,"time":"T","type":"hook",)"
                          R"("unit":3})");
    }
    void eachKindKeepsItsLine() {
        QFETCH(QJsonObject, record);
        QFETCH(QByteArray, line);
        // Whole lines are compared, so an extra field fails the test just as a missing one does.
        QCOMPARE(steadyLine(record), line);
    }

    // The names and exit codes a unit ends with, as the log, --json and the batch-end counts use them.
    void unitResultsKeepTheirNames_data() {
        QTest::addColumn<UnitResult>("result");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("passed");
        QTest::newRow("ok") << UnitResult::Ok << "ok" << 0 << true;
        QTest::newRow("port") << UnitResult::Port << "port" << 4 << false;
        QTest::newRow("write failed") << UnitResult::WriteFailed << "write-failed" << 7 << false;
        QTest::newRow("verify mismatch") << UnitResult::VerifyMismatch << "verify-mismatch" << 8 << false;
        QTest::newRow("read failed") << UnitResult::ReadFailed << "read-failed" << 9 << false;
        // The case that keeps exit code and passing apart: it ends with 0 like "ok" but does not
        // count as passed, so neither can be derived from the other.
        QTest::newRow("already programmed, no failure")
            << UnitResult::AlreadyProgrammed << "already-programmed" << 0 << false;
    }
    void unitResultsKeepTheirNames() {
        QFETCH(UnitResult, result);
        QFETCH(QString, name);
        QFETCH(int, exitCode);
        QFETCH(bool, passed);
        QCOMPARE(resultName(result), name);
        QCOMPARE(exitCodeOf(result), exitCode);
        // isPassed() works on the name as a log holds it, so the name goes in here and not the
        // enum value.
        QCOMPARE(isPassed(resultName(result)), passed);
    }

    // A log of every kind, as a batch on a pool writes it, verifies: the verifier and the summary know
    // each kind by the name its builder gives it, and the batch-end's counts are those of its units.
    void aLogOfEveryKindVerifies() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("production.jsonl"));
        LogWriter writer;
        QString error;
        QVERIFY2(writer.open(path, &error), qPrintable(error));
        // Made from the mismatching unit by letting it hold what was written and dropping the
        // detail, so that the record does not contradict its "ok".
        UnitFacts passed = checkedUnit();
        passed.result = UnitResult::Ok;
        passed.held = written();
        passed.detail.clear();
        UnitFacts failed = checkedUnit();
        failed.unit = 4;
        failed.startSeq.reset();
        // Gives the batch-end its one released ID; without it the released count of 1 below would
        // not agree with the units.
        failed.released = true;
        // The order is that of a batch: start, lease, units with what belongs to them, lease
        // return, end. The end counts 1 passed, 2 failed (the mismatch and the failed read), 0
        // already programmed and 1 released. Adding or changing a unit here means changing these
        // counts too.
        const QList<QJsonObject> records{
            batchStartRecord(batchStart()),
            leaseRecord(QStringLiteral("b2"), QStringLiteral("bench 1"), QStringLiteral("main"),
                        {0x12, 0x13}),
            unitStartRecord(unitStart(QStringLiteral("main"))),
            unitRecord(passed),
            hookRecord(hook(true)),
            portLostRecord(QStringLiteral("b2"), port(), QStringLiteral("hang-up"), 4),
            unitRecord(failed),
            unitRecord(unreadUnit()),
            leaseReturnRecord(QStringLiteral("b2"), QStringLiteral("bench 1"), {0x13}),
            batchEndRecord(
                {QStringLiteral("b2"), 1, 2, 0, 1, kExitVerifyMismatch, QStringLiteral("stopped")}),
        };
        for (const QJsonObject& record : records)
            QVERIFY2(writer.append(record, &error), qPrintable(error));
        // The writer is still open at this point, so each append must have reached the file by the
        // time it returned.
        const std::optional<LogContents> contents = readLog(path, &error);
        QVERIFY2(contents, qPrintable(error));
        QCOMPARE(contents->records.size(), std::size_t(records.size()));
        const Verification v = verifyLog(*contents);
        QVERIFY2(v.ok(), qPrintable(v.problems.empty() ? QString() : v.problems.front()));
    }
};

QTEST_GUILESS_MAIN(TestRecordKinds)
#include "tst_recordkinds.moc"
