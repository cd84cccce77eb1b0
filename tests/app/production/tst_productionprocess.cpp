// The production view as the real program, `quorvix --production --start …`, against quorvix-sim modules
// on pseudo-terminals: killed with SIGKILL at many moments of a batch and started again with --resume, it
// never gives a NODE ID twice and never writes a module twice; SIGTERM ends it after the units in
// progress; the main window's single-instance guard does not hold it back; a bad option exits 2.
#include "LogRecords.h"
#include "SampleParameters.h"
#include "SimProcess.h"
#include "production/LogHistory.h"
#include "production/LogFormat.h"
#include "production/LogVerifier.h"
#include "production/LogWriter.h"
#include "production/RecordKinds.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <map>
#include <memory>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace quorvix;
using namespace quorvix::production;
using testsupport::idOf;
using testsupport::readLog;
using testsupport::SimProcess;
using testsupport::Sims;

namespace {

// The real program, offscreen, in a runtime folder of the test's own in which the main window's instance
// lock is held all along.
class Program {
public:
    explicit Program(const QString& runtime, const QStringList& arguments) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        process_.setProcessEnvironment(env);
        process_.start(QStringLiteral(QUORVIX_PROGRAM),
                       QStringList{QStringLiteral("--production")} + arguments);
    }
    ~Program() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    QProcess& process() { return process_; }

private:
    QProcess process_;
};

} // namespace

class TestProductionProcess : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void killedAndResumedNeverGivesAnIdTwice();
    void badOptionExitsWithUsage_data();
    void badOptionExitsWithUsage();

private:
    QTemporaryDir runtime_;
    int lockFd_ = -1;
};

void TestProductionProcess::initTestCase() {
    QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A main window holds the desktop's instance name: a production view runs all the same.
    const QByteArray lock = QFile::encodeName(runtime_.filePath(QStringLiteral("Kestrava.lock")));
    lockFd_ = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(lockFd_ >= 0);
    QVERIFY(::flock(lockFd_, LOCK_EX | LOCK_NB) == 0);
}

void TestProductionProcess::killedAndResumedNeverGivesAnIdTwice() {
    QTemporaryDir dir;
    const QString profile = testsupport::writeSampleProfile(dir, QStringLiteral("kill"));
    QVERIFY(!profile.isEmpty());
    const QString log = dir.filePath("production.jsonl");
    constexpr int kModules = 10;
    Sims sims;
    for (int i = 0; i < 3; ++i) {
        // Each module stays until it took a write and the program probed it a while after, and the next
        // comes once the program has probed the empty fixture: modules come as fast as the program takes
        // them, however busy the machine, and none passes while no program runs.
        sims.push_back(testsupport::startSim({"--modules", QString::number(kModules), "--host-paced", "10"}));
        QVERIFY(sims.back());
    }
    QStringList arguments{"--start", "--resume", "--profile", profile, "--node-id-start", "5000",
                          "--count", "500",      "--log",     log,     "--operator",      "kim"};
    for (const auto& sim : sims)
        arguments << "-p" << sim->ptyPath();
    constexpr int kKills = 8;
    int killedWithOpenUnit = 0;
    std::size_t openBefore = 0;
    for (int i = 0; i < kKills; ++i) {
        Program run(runtime_.path(), arguments);
        QVERIFY(run.process().waitForStarted());
        testsupport::waitForKillMoment(run.process(), testsupport::killMoment(i),
                                       std::chrono::milliseconds(400 + (i * 173) % 900), log, sims,
                                       std::chrono::milliseconds(15000));
        QVERIFY2(run.process().state() == QProcess::Running,
                 qPrintable(QString::fromUtf8(run.process().readAllStandardError())));
        run.process().kill();
        QVERIFY(run.process().waitForFinished(10000));
        const std::size_t open = historyOf(readLog(log)).openUnits.size();
        killedWithOpenUnit += open > openBefore ? 1 : 0;
        openBefore = open;
    }
    // The last run goes on until every simulator has had its modules, then ends on SIGTERM once the units
    // in progress are done.
    {
        Program run(runtime_.path(), arguments);
        QVERIFY(run.process().waitForStarted());
        for (const auto& sim : sims)
            QTRY_VERIFY_WITH_TIMEOUT(sim->logLines("detach").size() >= kModules, 60000);
        ::kill(static_cast<pid_t>(run.process().processId()), SIGTERM);
        QVERIFY(run.process().waitForFinished(30000));
        QVERIFY2(run.process().exitStatus() == QProcess::NormalExit && run.process().exitCode() == 0,
                 qPrintable(QString::fromUtf8(run.process().readAllStandardError())));
    }

    const LogContents contents = readLog(log);
    const Verification verification = verifyLog(contents);
    QVERIFY2(verification.ok(),
             qPrintable(verification.problems.empty() ? QString() : verification.problems[0]));
    QCOMPARE(contents.records.back().type(), QLatin1String(kRecordBatchEnd));
    QCOMPARE(contents.records.back().record.value("result").toString(), QStringLiteral("interrupted"));
    const LogHistory history = historyOf(contents);
    std::map<std::uint64_t, int> written;
    for (const auto& sim : sims) {
        std::map<int, std::vector<std::uint64_t>> perModule;
        for (const QJsonObject& write : sim->logLines("write")) {
            const std::uint64_t id = idOf(write.value("params").toObject().value("node_id"));
            perModule[write.value("module").toInt()].push_back(id);
            ++written[id];
        }
        // The batch reads a module before it writes: one that a killed run wrote is recorded from what it
        // holds, never written again.
        for (const auto& [module, ids] : perModule) {
            QVERIFY2(ids.size() == 1, qPrintable(QStringLiteral("module %1 of %2 written %3 times")
                                                     .arg(module)
                                                     .arg(sim->ptyPath())
                                                     .arg(ids.size())));
        }
    }
    QCOMPARE(written.size(), std::size_t{3 * kModules}); // every module, each with an ID of its own
    for (const auto& [id, times] : written) {
        QVERIFY2(times == 1,
                 qPrintable(QStringLiteral("NODE ID %1 written %2 times").arg(id, 0, 16).arg(times)));
        const bool inLog =
            history.ids.contains(id) ||
            std::find(history.tornIds.begin(), history.tornIds.end(), id) != history.tornIds.end();
        QVERIFY2(inLog, qPrintable(QStringLiteral("NODE ID %1 is not in the log").arg(id, 0, 16)));
    }
    qInfo("%d kills, %d left a unit without result, %zu NODE IDs written, %zu torn lines", kKills,
          killedWithOpenUnit, written.size(), contents.torn.size());
}

// What the options refuse, the program says, with its usage, and ends with exit code 2 before a window opens.
void TestProductionProcess::badOptionExitsWithUsage_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("says");
    QTest::newRow("an unknown option") << QStringList{"--no-such-option"} << "no-such-option";
    QTest::newRow("a station of blanks")
        << QStringList{"--station", "   "} << "--station \"   \" is blank: give the name";
    QTest::newRow("an empty operator") << QStringList{"--operator", ""} << "--operator \"\" is blank";
    QTest::newRow("a station of a tab and a newline")
        << QStringList{"--station", "\t\n"} << "--station \"\\t\\n\" is blank";
    QTest::newRow("a hook timeout of nan")
        << QStringList{"--on-unit-timeout", "nan"}
        << "--on-unit-timeout needs a number of seconds above 0, not \"nan\"";
    QTest::newRow("a hook timeout of inf")
        << QStringList{"--on-unit-timeout", "inf"}
        << "--on-unit-timeout needs a number of seconds above 0, not \"inf\"";
}

void TestProductionProcess::badOptionExitsWithUsage() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, says);
    Program run(runtime_.path(), arguments);
    QVERIFY(run.process().waitForFinished(30000));
    const QString errors = QString::fromUtf8(run.process().readAllStandardError());
    QVERIFY2(run.process().exitCode() == 2, qPrintable(errors));
    QVERIFY2(errors.contains(says) && errors.contains("quorvix --production"), qPrintable(errors));
}

QTEST_GUILESS_MAIN(TestProductionProcess)
#include "tst_productionprocess.moc"
