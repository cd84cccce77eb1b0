// The window with --log FILE: each good write, by the button or by auto-write, is recorded in the
// production log as a batch records its units; failed writes leave no unit
// record; a log that cannot be written is told in a box and the write still ends as before.
#include "WindowTestHelpers.h"
#include "production/LogHistory.h"
#include "production/ProductionLog.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvix::testsupport;
using namespace quorvix::production;

namespace {

const QString kPort = QStringLiteral("COM3");

std::vector<QJsonObject> units(const QString& path) {
    QString error;
    const std::optional<LogContents> contents = readLog(path, &error, true);
    std::vector<QJsonObject> found;
    if (contents)
        for (const LogRecord& r : contents->records)
            if (r.type() == QLatin1String(kRecordUnit))
                found.push_back(r.record);
    return found;
}

} // namespace

class TestWindowProductionLog : public QObject {
    Q_OBJECT

private slots:
    void goodWritesAreRecorded() {
        QTemporaryDir dir;
        const QString log = dir.filePath("production.jsonl");
        VirtualModuleBackend backend;
        backend.addPort(kPort);
        WindowFixture fixture(&backend, {kPort});
        fixture.environment.productionLog = log;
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

        QString error;
        const std::optional<LogContents> contents = readLog(log, &error);
        QVERIFY(contents);
        QVERIFY(verifyLog(*contents).ok());
        QCOMPARE(contents->records.front().type(), QLatin1String(kRecordBatchStart));
        QCOMPARE(contents->records.front().record.value("tool").toString(), QStringLiteral("quorvix"));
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
        fixture.feedback.clear();
        form.Button1Click();
        const QString boxes = fixture.feedback.sequence().join('\n');
        QVERIFY2(boxes.contains("cannot open the production log"), qPrintable(boxes));
        QCOMPARE(form.PanelText(1), QStringLiteral(" write succeed!!"));
    }
};

QTEST_MAIN(TestWindowProductionLog)
#include "tst_windowproductionlog.moc"
