// The window with --log FILE: each write, by the button or by auto-write, is preceded by its unit-start
// record and each good one recorded in the production log as a batch records its units; failed writes
// leave their unit-start without a unit record; a log that cannot be written is told in a box and no frame
// goes out.
#include "CliProcess.h"
#include "WindowTestHelpers.h"
#include "production/LogHistory.h"
#include "production/LogFormat.h"
#include "production/LogVerifier.h"
#include "production/LogWriter.h"
#include "production/RecordKinds.h"

#include <QComboBox>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace quorvix::testsupport;
using namespace quorvix::production;

namespace {

const QString kPort = QStringLiteral("COM3");

std::vector<QJsonObject> records(const QString& path, const char* type) {
    QString error;
    const std::optional<LogContents> contents = readLog(path, &error, true);
    std::vector<QJsonObject> found;
    if (contents)
        for (const LogRecord& r : contents->records)
            if (r.type() == QLatin1String(type))
                found.push_back(r.record);
    return found;
}

std::vector<QJsonObject> units(const QString& path) {
    return records(path, kRecordUnit);
}

// The unit-start record that unit names, or an empty object.
QJsonObject startOf(const QString& path, const QJsonObject& unit) {
    for (const QJsonObject& start : records(path, kRecordUnitStart))
        if (start.value("seq") == unit.value("start_seq"))
            return start;
    return {};
}

// The window on one virtual module, with --log FILE in a folder of its own.
struct LoggedWindow {
    QTemporaryDir dir;
    QString log = dir.filePath("production.jsonl");
    VirtualModuleBackend backend;
    WindowFixture fixture;

    LoggedWindow() : fixture(&backend, {kPort}) {
        backend.addPort(kPort);
        fixture.environment.productionLog = log;
    }
};

} // namespace

class TestWindowProductionLog : public QObject {
    Q_OBJECT

private slots:
    void goodWritesAreRecorded() {
        LoggedWindow window;
        const QString& log = window.log;
        VirtualModuleBackend& backend = window.backend;
        WindowFixture& fixture = window.fixture;
        TForm1& form = fixture.create();
        QTRY_VERIFY(form.Presence.found());
        control<QLineEdit>(form, "NodeID_BOX")->setText("00000000ABCD");
        control<QLineEdit>(form, "NetID_BOX")->setText("4321");
        form.Button1Click();
        QCOMPARE(form.PanelText(1), QStringLiteral(" write succeed!!"));
        std::vector<QJsonObject> recorded = units(log);
        QCOMPARE(recorded.size(), std::size_t{1});
        QCOMPARE(recorded[0].value("node_id").toString(), QStringLiteral("00000000ABCD"));
        QCOMPARE(recorded[0].value("port").toString(), kPort);
        QCOMPARE(recorded[0].value("result").toString(), QStringLiteral("ok"));
        QCOMPARE(recorded[0].value("verified_by").toString(), QStringLiteral("echo"));
        QCOMPARE(recorded[0].value("params").toObject().value("net_id").toInt(), 4321);
        QCOMPARE(backend.module(kPort)->parameters().nodeId, quint64{0xABCD});

        // A failed write adds no unit record.
        backend.module(kPort)->setFaults([] {
            quorvix::tools::ModuleFaults faults;
            faults.noEcho = true;
            return faults;
        }());
        fixture.feedback.clear();
        form.Button1Click();
        QCOMPARE(form.PanelText(1), QStringLiteral(" write Error!!"));
        QCOMPARE(units(log).size(), std::size_t{1});

        // Auto-write with auto-increment: the next module's write is recorded with the next NODE ID.
        backend.module(kPort)->setFaults({});
        control<QCheckBox>(form, "AddOne_Box")->setChecked(true);
        form.Button1Click();
        control<QCheckBox>(form, "AutoWrite")->setChecked(true);
        backend.module(kPort)->setAttached(false);
        QTRY_VERIFY(!form.Presence.found());
        backend.module(kPort)->setAttached(true);
        QTRY_COMPARE_WITH_TIMEOUT(units(log).size(), std::size_t{3}, 10000);
        recorded = units(log);
        QCOMPARE(recorded[1].value("node_id").toString(), QStringLiteral("00000000ABCD"));
        QCOMPARE(recorded[2].value("node_id").toString(), QStringLiteral("00000000ABCE"));
        QCOMPARE(recorded[2].value("unit").toInt(), 3);

        // Every unit names the unit-start written before its frame, with the same NODE ID and port; the
        // failed write left its unit-start alone, and a NODE ID written again counts its attempts.
        const std::vector<QJsonObject> starts = records(log, kRecordUnitStart);
        QCOMPARE(starts.size(), std::size_t{4});
        QCOMPARE(starts[1].value("node_id").toString(), QStringLiteral("00000000ABCD"));
        QCOMPARE(starts[1].value("attempt").toInt(), 2);
        for (const QJsonObject& unit : recorded) {
            const QJsonObject start = startOf(log, unit);
            QVERIFY2(!start.isEmpty(), qPrintable(unit.value("node_id").toString()));
            QCOMPARE(start.value("node_id"), unit.value("node_id"));
            QCOMPARE(start.value("port"), unit.value("port"));
            QCOMPARE(start.value("batch"), unit.value("batch"));
            QCOMPARE(start.value("attempt"), unit.value("attempt"));
            QVERIFY(start.value("seq").toInteger() < unit.value("seq").toInteger());
        }
        QCOMPARE(recorded[1].value("attempt").toInt(), 3);
        QCOMPARE(recorded[2].value("attempt").toInt(), 1);

        QString error;
        const std::optional<LogContents> contents = readLog(log, &error);
        QVERIFY(contents);
        QVERIFY(verifyLog(*contents).ok());
        QCOMPARE(contents->records.front().type(), QLatin1String(kRecordBatchStart));
        QCOMPARE(contents->records.front().record.value("tool").toString(), QStringLiteral("quorvix"));
    }

    // The unit record holds what went out in the frame, even when a list is changed while the write
    // waits for its echo.
    void recordHoldsWhatWasFramed() {
        LoggedWindow window;
        const QString& log = window.log;
        VirtualModuleBackend& backend = window.backend;
        WindowFixture& fixture = window.fixture;
        TForm1& form = fixture.create();
        QTRY_VERIFY(form.Presence.found());
        auto* rate = control<QComboBox>(form, "Rf_Rate_Box");
        rate->setCurrentIndex(1);
        // The write settles for 20 ms, then waits 300 ms after the frame before it reads the echo.
        QTimer::singleShot(150, rate, [rate] { rate->setCurrentIndex(4); });
        form.Button1Click();
        QCOMPARE(form.PanelText(1), QStringLiteral(" write succeed!!"));
        QCOMPARE(rate->currentIndex(), 4); // the change did land during the write
        QCOMPARE(backend.module(kPort)->parameters().rfRate, 1);
        const std::vector<QJsonObject> recorded = units(log);
        QCOMPARE(recorded.size(), std::size_t{1});
        QCOMPARE(recorded[0].value("params").toObject().value("air_rate").toInt(), 1);
    }

    // Closing the window ends its session with a batch-end record that counts the session's units (a
    // failed write has none), and the log then verifies; nothing is recorded after it.
    void closingTheWindowEndsItsSession() {
        LoggedWindow window;
        const QString& log = window.log;
        VirtualModuleBackend& backend = window.backend;
        TForm1& form = window.fixture.create();
        QTRY_VERIFY(form.Presence.found());
        control<QLineEdit>(form, "NodeID_BOX")->setText("00000000AB01");
        form.Button1Click();
        QCOMPARE(form.PanelText(1), QStringLiteral(" write succeed!!"));
        backend.module(kPort)->setFaults([] {
            quorvix::tools::ModuleFaults faults;
            faults.noEcho = true;
            return faults;
        }());
        form.Button1Click();
        QCOMPARE(form.PanelText(1), QStringLiteral(" write Error!!"));
        backend.module(kPort)->setFaults({});
        control<QLineEdit>(form, "NodeID_BOX")->setText("00000000AB02");
        form.Button1Click();
        QCOMPARE(form.PanelText(1), QStringLiteral(" write succeed!!"));
        QVERIFY(records(log, kRecordBatchEnd).empty());

        QVERIFY(form.close());
        QString error;
        const std::optional<LogContents> contents = readLog(log, &error);
        QVERIFY2(contents, qPrintable(error));
        QVERIFY(!contents->records.empty());
        const QJsonObject end = contents->records.back().record;
        QCOMPARE(end.value("type").toString(), QLatin1String(kRecordBatchEnd));
        QCOMPARE(end.value("batch"), contents->records.front().record.value("batch"));
        QCOMPARE(end.value("passed").toInt(-1), 2);
        QCOMPARE(end.value("failed").toInt(-1), 0);
        QCOMPARE(records(log, kRecordBatchEnd).size(), std::size_t{1});
        const CliResult verify = runCli({"log", "verify", log});
        QVERIFY2(verify.exitCode == 0, qPrintable(describe(verify)));
        const CliResult summary = runCli({"log", "summary", log});
        QVERIFY2(summary.out.contains("  ended ") && !summary.out.contains("no end record"),
                 qPrintable(describe(summary)));
    }

    void withoutLogNothingIsWritten() {
        QTemporaryDir dir;
        VirtualModuleBackend backend;
        backend.addPort(kPort);
        WindowFixture fixture(&backend, {kPort});
        TForm1& form = fixture.create();
        QTRY_VERIFY(form.Presence.found());
        form.Button1Click();
        QCOMPARE(form.PanelText(1), QStringLiteral(" write succeed!!"));
        QCOMPARE(fixture.feedback.sequence().filter("box").size(), 0);
        QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
    }

    void unwritableLogIsToldInABox() {
        QTemporaryDir dir;
        VirtualModuleBackend backend;
        backend.addPort(kPort);
        WindowFixture fixture(&backend, {kPort});
        fixture.environment.productionLog = dir.path(); // a folder where the file should be
        TForm1& form = fixture.create();
        QTRY_VERIFY(form.Presence.found());
        const quint64 before = backend.module(kPort)->parameters().nodeId;
        QVERIFY(before != 0xABCD);
        fixture.feedback.clear();
        control<QLineEdit>(form, "NodeID_BOX")->setText("00000000ABCD");
        form.Button1Click();
        const QString boxes = fixture.feedback.sequence().join('\n');
        QVERIFY2(boxes.contains("cannot open the production log"), qPrintable(boxes));
        // No record could name the NODE ID, so no frame went out: the module was not written.
        QCOMPARE(form.PanelText(1), QStringLiteral(" write Error!!"));
        QCOMPARE(backend.module(kPort)->parameters().nodeId, before);
    }
};

QTEST_MAIN(TestWindowProductionLog)
#include "tst_windowproductionlog.moc"
