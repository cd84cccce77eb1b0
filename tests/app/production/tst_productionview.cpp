// The production view on the real batch engine, serial back end and production log, against quorvix-sim
// modules on pseudo-terminals: every module written once, tiles that agree with the log, Stop during a
// unit, a failing fixture beside good ones, a port another view holds, the question before a resume,
// per-unit hooks that fail, hang or talk a lot, and the keyboard.
#include "LogRecords.h"
#include "RecordingFeedback.h"
#include "SampleParameters.h"
#include "SimProcess.h"
#include "StderrCapture.h"
#include "app/production/PortTile.h"
#include "app/production/ProductionWindow.h"
#include "app/widgets/ElidedLabel.h"
#include "production/LogHistory.h"
#include "production/LogFormat.h"
#include "production/LogVerifier.h"
#include "production/LogWriter.h"
#include "production/RecordKinds.h"
#include "protocol/WriteInputs.h"
#include "serial/PortDiagnosis.h"
#include "serial/PortDiscovery.h"
#include "serial/QtSerialBackend.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <map>
#include <memory>

using namespace quorvix;
using namespace quorvix::production;
using app::PortTile;
using app::ProductionWindow;
using app::TileLook;
using testsupport::idOf;
using testsupport::readLog;
using testsupport::RecordingFeedback;
using testsupport::recordsOf;
using testsupport::SimProcess;
using testsupport::Sims;
using testsupport::startSim;
using testsupport::writtenIds;

namespace {

constexpr int kBatchMs = 90'000;

// The signal came, maybe already while the call that caused it ran.
bool arrived(QSignalSpy& spy, int timeoutMs = kBatchMs) {
    return !spy.isEmpty() || spy.wait(timeoutMs);
}

// A production view on the real serial back end, with recording sounds, boxes and notifications. It
// lists no system port: only the simulators' terminals it is given.
struct View {
    QTemporaryDir dir;
    serial::QtSerialBackend backend;
    RecordingFeedback feedback;
    app::FormEnvironment environment;
    app::ProductionOptions options;
    std::unique_ptr<ProductionWindow> window;

    View() {
        environment.ports = &backend;
        environment.systemPorts = [] { return QList<serial::PortFacts>(); };
        environment.feedback = &feedback;
        environment.openFailureReason = [](const QString& name) {
            return serial::diagnosePort(name).explanation();
        };
        options.profilePath = testsupport::writeSampleProfile(dir, QStringLiteral("line 4"));
        options.logPath = dir.filePath(QStringLiteral("production.jsonl"));
        options.operatorName = QStringLiteral("ann");
        options.station = QStringLiteral("bench-2");
    }
    ProductionWindow& open(const Sims& sims, const QString& start, const QString& count) {
        for (const auto& sim : sims)
            options.ports << sim->ptyPath();
        options.nodeIdStart = start;
        options.count = count;
        window = std::make_unique<ProductionWindow>(environment, options);
        window->show();
        return *window;
    }
    QString log() const { return options.logPath; }
    // The view lists its ports by name, so a simulator's port and tile are where its terminal sorts
    // ("pts/10" before "pts/9"), not where it was started.
    int portOf(const SimProcess& sim) const {
        return static_cast<int>(serial::sortPortNames(options.ports).indexOf(sim.ptyPath()));
    }
    PortTile* tileOf(const SimProcess& sim) const { return window->tiles().at(portOf(sim)); }
    template <typename T> T* control(const char* name) const {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
    void clickStart() const { QTest::mouseClick(control<QPushButton>("StartButton"), Qt::LeftButton); }
};

} // namespace

class TestProductionView : public QObject {
    Q_OBJECT

public slots:
    // The desktop's handler of file URLs, for "Open log folder".
    void openUrl(const QUrl& url) { opened_ << url; }

private slots:
    void threeFixturesWriteEveryModuleOnce();
    void stopDuringAUnitEndsAfterIt();
    void failingModuleTurnsItsTileRedAndTheOthersGoOn();
    void portHeldByAnotherViewIsShownOnItsTile();
    void startsAgainOnTheSamePorts_data();
    void startsAgainOnTheSamePorts();
    void lostPortIsShownAndTheOthersGoOn_data();
    void lostPortIsShownAndTheOthersGoOn();
    void refusedStartSaysSoOnEveryTile();
    void bannerLineGoesOnceItsModuleIsRecorded();
    void logHoldingTheRangeIsResumedOnlyWhenAsked_data();
    void logHoldingTheRangeIsResumedOnlyWhenAsked();
    void hooksNeverHoldUpAUnitOrAPort_data();
    void hooksNeverHoldUpAUnitOrAPort();
    void setupRefusesWhatCannotStart_data();
    void setupRefusesWhatCannotStart();
    void setupRefusesABlankName_data();
    void setupRefusesABlankName();
    void setupIsLockedWhileTheBatchRuns();
    void keyboardReachesEveryControl();

private:
    QList<QUrl> opened_;
};

// Three fixtures, three modules each, through the Start button: every module written once with its own
// NODE ID, each tile's counts and last NODE ID agreeing with the log, the totals and the range's IDs left
// agreeing with the batch, and no sound for a pass.
void TestProductionView::threeFixturesWriteEveryModuleOnce() {
    Sims sims;
    for (int i = 0; i < 3; ++i) {
        sims.push_back(startSim({"--modules", "3", "--attach-ms", "1500", "--gap-ms", "300"}));
        QVERIFY(sims.back());
    }
    View view;
    ProductionWindow& window = view.open(sims, QStringLiteral("100"), QStringLiteral("9"));
    QSignalSpy finished(&window, &ProductionWindow::batchFinished);
    view.clickStart();
    QVERIFY2(window.isRunning(), qPrintable(view.control<QLabel>("SetupError")->text()));
    QCOMPARE(view.control<QStackedWidget>("Pages")->currentIndex(), 1);
    QCOMPARE(window.tiles().size(), 3);
    QVERIFY(arrived(finished));
    QCOMPARE(finished.at(0).at(0).toInt(), 0);

    const LogContents contents = readLog(view.log());
    QVERIFY(verifyLog(contents).ok());
    const std::vector<QJsonObject> units = recordsOf(contents, kRecordUnit);
    QCOMPARE(units.size(), std::size_t{9});
    QCOMPARE(recordsOf(contents, kRecordBatchStart).at(0).value("tool").toString(),
             QStringLiteral("quorvix"));
    QCOMPARE(recordsOf(contents, kRecordBatchStart).at(0).value("operator").toString(),
             QStringLiteral("ann"));
    QSet<std::uint64_t> all;
    for (std::size_t i = 0; i < sims.size(); ++i) {
        const SimProcess& sim = *sims[i];
        QSet<int> modules;
        for (const QJsonObject& w : sim.logLines("write"))
            modules.insert(w.value("module").toInt());
        QCOMPARE(modules, (QSet<int>{1, 2, 3}));
        QCOMPARE(sim.logLines("write").size(), 3);
        std::vector<std::uint64_t> logged;
        for (const QJsonObject& u : units)
            if (u.value("port").toString() == sim.ptyPath()) {
                QCOMPARE(u.value("result").toString(), QStringLiteral("ok"));
                logged.push_back(idOf(u.value("node_id")));
            }
        QCOMPARE(writtenIds(sim), logged);
        const PortTile* tile = view.tileOf(sim);
        QCOMPARE(tile->passed(), static_cast<int>(logged.size()));
        QCOMPARE(tile->failed(), 0);
        QCOMPARE(tile->nodeIdText(), protocol::nodeIdText(logged.back()));
        QVERIFY2(tile->look() == TileLook::Passed || tile->look() == TileLook::Stopped,
                 qPrintable(tile->stateText()));
        QVERIFY(tile->accessibleName().contains(app::shortPortName(sim.ptyPath())));
        for (std::uint64_t id : logged)
            all.insert(id);
    }
    QSet<std::uint64_t> expected;
    for (std::uint64_t id = 0x100; id < 0x109; ++id)
        expected.insert(id);
    QCOMPARE(all, expected);

    const QString totals = view.control<app::ElidedLabel>("TotalsLine")->fullText();
    QVERIFY2(totals.contains("Passed 9") && totals.contains("Failed 0") && totals.contains("Yield 100.0 %"),
             qPrintable(totals));
    const QString range = view.control<app::ElidedLabel>("RangeLine")->fullText();
    QVERIFY2(range.contains("000000000100 to 000000000108") && range.contains("0 left"), qPrintable(range));
    QVERIFY(view.control<app::ElidedLabel>("ProfileLine")->fullText().startsWith("line 4: 434.100 MHz"));
    QVERIFY(view.control<app::ElidedLabel>("PeopleLine")->fullText().contains("bench-2"));
    QVERIFY(view.control<app::ElidedLabel>("StatusLine")->fullText().contains("(ok)"));
    QVERIFY2(view.feedback.events().empty(), qPrintable(view.feedback.sequence().join('\n')));
}

// Stop while a unit is being written: that unit finishes and is recorded, then batch-end, and no further
// unit starts.
void TestProductionView::stopDuringAUnitEndsAfterIt() {
    Sims sims;
    sims.push_back(startSim({"--modules", "3", "--attach-ms", "700", "--gap-ms", "300"}));
    QVERIFY(sims.back());
    View view;
    ProductionWindow& window = view.open(sims, QStringLiteral("200"), QStringLiteral("50"));
    QSignalSpy started(&window, &ProductionWindow::batchStarted);
    QSignalSpy finished(&window, &ProductionWindow::batchFinished);
    view.clickStart();
    QCOMPARE(started.size(), 1);
    int unitsStarted = 0;
    connect(&window.session()->engine(), &BatchEngine::unitStarted, this, [&] {
        if (++unitsStarted == 1)
            view.control<QPushButton>("StopButton")->click();
    });
    QVERIFY(arrived(finished));
    QCOMPARE(finished.at(0).at(0).toInt(), kExitInterrupted);
    QCOMPARE(unitsStarted, 1);

    const LogContents contents = readLog(view.log());
    QVERIFY(verifyLog(contents).ok());
    const std::vector<QJsonObject> units = recordsOf(contents, kRecordUnit);
    QCOMPARE(units.size(), std::size_t{1});
    QCOMPARE(units[0].value("result").toString(), QStringLiteral("ok"));
    QCOMPARE(contents.records.back().type(), QLatin1String(kRecordBatchEnd));
    QCOMPARE(contents.records.back().record.value("result").toString(), QStringLiteral("interrupted"));
    QCOMPARE(contents.records.back().record.value("passed").toInt(), 1);
    QCOMPARE(writtenIds(*sims[0]), std::vector<std::uint64_t>{0x200});
    QCOMPARE(view.tileOf(*sims[0])->passed(), 1);
    QVERIFY(!window.isRunning());
    QVERIFY(view.control<QPushButton>("StartButton")->isEnabled());
    QVERIFY(!view.control<QPushButton>("StopButton")->isEnabled());
}

// One fixture whose modules never echo beside two good ones: its tile turns red with the reason and the
// next step and stays red for as long as the failed module is in the fixture; the failure sounds and
// notifies, once per failed unit; the other fixtures go on passing.
void TestProductionView::failingModuleTurnsItsTileRedAndTheOthersGoOn() {
    Sims sims;
    // Each module stays long enough for its whole unit (presence, read, write, echo wait) on a loaded
    // machine: one that leaves before its unit ends is no failure to count.
    sims.push_back(startSim({"--modules", "2", "--attach-ms", "2500", "--gap-ms", "300", "--no-echo"}));
    for (int i = 0; i < 2; ++i)
        sims.push_back(startSim({"--modules", "3", "--attach-ms", "1500", "--gap-ms", "200"}));
    for (const auto& sim : sims)
        QVERIFY(sim);
    View view;
    ProductionWindow& window = view.open(sims, QStringLiteral("300"), QStringLiteral("40"));
    QVERIFY(window.startBatch());
    BatchEngine& engine = window.session()->engine();
    PortTile* bad = view.tileOf(*sims[0]);
    const int badPort = view.portOf(*sims[0]);

    // After each event of any port, a failed module still in the fixture keeps its tile red.
    bool failedHeld = false;
    QStringList broken;
    const auto check = [&] {
        if (failedHeld && bad->look() != TileLook::Failed)
            broken << bad->stateText();
    };
    connect(&engine, &BatchEngine::unitDone, this, [&](const UnitReport& report) {
        if (report.port == badPort)
            failedHeld = report.result != UnitResult::Ok;
        check();
    });
    connect(&engine, &BatchEngine::portStateChanged, this, [&](int port, PortState state) {
        if (port == badPort && state == PortState::Waiting)
            failedHeld = false;
        check();
    });

    QTRY_COMPARE_WITH_TIMEOUT(bad->failed(), 1, 30000);
    QCOMPARE(bad->look(), TileLook::Failed);
    QVERIFY2(bad->failureText().startsWith("write-failed: no echo"), qPrintable(bad->failureText()));
    QVERIFY2(bad->nextStepText().startsWith("Next: "), qPrintable(bad->nextStepText()));
    QVERIFY(bad->stateText().contains("FAILED"));
    QVERIFY(bad->accessibleName().contains("FAILED"));
    QVERIFY(bad->accessibleDescription().contains("no echo"));
    // The module is pulled: the tile waits for the next one.
    QTRY_COMPARE_WITH_TIMEOUT(bad->look(), TileLook::Waiting, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(bad->failed(), 2, 30000);
    for (int i = 1; i < 3; ++i)
        QTRY_COMPARE_WITH_TIMEOUT(view.tileOf(*sims[i])->passed(), 3, 30000);
    QVERIFY2(broken.isEmpty(), qPrintable(broken.join('\n')));
    QCOMPARE(view.tileOf(*sims[1])->failed(), 0);
    QVERIFY(window.isRunning());

    QCOMPARE(view.feedback.beeps(), (std::vector<app::Beep>{app::Beep::Error, app::Beep::Error}));
    QCOMPARE(view.feedback.notices().size(), std::size_t{2});
    QVERIFY2(view.feedback.notices()[0].caption.contains("write-failed"),
             qPrintable(view.feedback.notices()[0].caption));
    QVERIFY(view.feedback.boxes().empty());
    QSignalSpy finished(&window, &ProductionWindow::batchFinished);
    window.stopBatch();
    QVERIFY(arrived(finished));
    const QString totals = view.control<app::ElidedLabel>("TotalsLine")->fullText();
    QVERIFY2(totals.contains("Passed 6") && totals.contains("Failed 2") && totals.contains("Yield 75.0 %"),
             qPrintable(totals));
}

// A batch that ended has released its ports and their lock files: Start after Stop (going on after the
// log's NODE IDs, as the operator answers), and Start after a visit to the set-up page, open the same ports
// again and run.
void TestProductionView::startsAgainOnTheSamePorts_data() {
    QTest::addColumn<bool>("throughSetup");
    QTest::newRow("Start, Stop, Start") << false;
    QTest::newRow("Start, Stop, Set-up, Start") << true;
}
void TestProductionView::startsAgainOnTheSamePorts() {
    QFETCH(bool, throughSetup);
    Sims sims;
    for (int i = 0; i < 2; ++i) {
        sims.push_back(startSim({"--modules", "2", "--next-on-attach"}));
        QVERIFY(sims.back());
    }
    View view;
    ProductionWindow& window = view.open(sims, QStringLiteral("600"), QStringLiteral("20"));
    QSignalSpy finished(&window, &ProductionWindow::batchFinished);
    view.clickStart();
    QVERIFY(window.isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(window.tiles().at(0)->passed() + window.tiles().at(1)->passed(), 2, 30000);
    view.control<QPushButton>("StopButton")->click();
    QVERIFY(arrived(finished));

    if (throughSetup) {
        QTest::mouseClick(view.control<QPushButton>("SetupButton"), Qt::LeftButton);
        QCOMPARE(view.control<QStackedWidget>("Pages")->currentIndex(), 0);
    }
    view.feedback.setNextAnswer(true); // go on after the NODE IDs the log holds
    view.clickStart();
    QVERIFY2(window.isRunning(), qPrintable(view.control<app::ElidedLabel>("Banner")->fullText()));
    for (PortTile* tile : window.tiles())
        QVERIFY2(tile->look() != TileLook::Failed, qPrintable(tile->failureText()));
    // The ports work: the next module on each, plugged in once the port saw the last one go, is written
    // with the next NODE IDs.
    for (int i = 0; i < 2; ++i) {
        QTRY_COMPARE_WITH_TIMEOUT(window.session()->engine().state(view.portOf(*sims[i])), PortState::Done,
                                  30000);
        QVERIFY(sims[i]->sendSignal(SIGUSR1));
        QTRY_COMPARE_WITH_TIMEOUT(window.session()->engine().state(view.portOf(*sims[i])), PortState::Waiting,
                                  30000);
        QVERIFY(sims[i]->sendSignal(SIGUSR2));
    }
    QTRY_COMPARE_WITH_TIMEOUT(window.tiles().at(0)->passed() + window.tiles().at(1)->passed(), 2, 30000);
    QSet<std::uint64_t> ids;
    for (const auto& sim : sims)
        for (std::uint64_t id : writtenIds(*sim))
            ids.insert(id);
    QCOMPARE(ids, (QSet<std::uint64_t>{0x600, 0x601, 0x602, 0x603}));
    window.stopBatch();
    QVERIFY(arrived(finished));
}

// A fixture's device goes away (its simulator killed, as a pulled USB adapter), while it waits for a module
// or in the middle of a unit: its tile shows "port lost" at once in its own colour, the log gets a
// port-lost record, stderr names the port, a unit it cut off is recorded as cut off by the lost port, and
// the other fixture goes on.
void TestProductionView::lostPortIsShownAndTheOthersGoOn_data() {
    QTest::addColumn<bool>("midUnit");
    QTest::newRow("lost while waiting") << false;
    QTest::newRow("lost while reading back") << true;
}
void TestProductionView::lostPortIsShownAndTheOthersGoOn() {
    QFETCH(bool, midUnit);
    Sims sims;
    sims.push_back(startSim({"--modules", "2", "--next-on-attach"}));
    // The read-back answers late, so that the unit is surely in progress when the device goes.
    sims.push_back(startSim(midUnit ? QStringList{"--latency", "100"} : QStringList{"--detached"}));
    for (const auto& sim : sims)
        QVERIFY(sim);
    View view;
    ProductionWindow& window = view.open(sims, QStringLiteral("700"), QStringLiteral("20"));
    testsupport::StderrCapture stderrCapture;
    QVERIFY(window.startBatch());
    BatchEngine& engine = window.session()->engine();
    PortTile* tile = view.tileOf(*sims[1]);
    const int lostPort = view.portOf(*sims[1]);
    const int otherPort = view.portOf(*sims[0]);
    if (midUnit) {
        connect(&engine, &BatchEngine::portStateChanged, this, [&](int port, PortState state) {
            if (port == lostPort && state == PortState::Reading)
                sims[1]->kill();
        });
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(view.tileOf(*sims[0])->passed() == 1, 30000);
        sims[1]->kill();
    }
    QTRY_COMPARE_WITH_TIMEOUT(tile->look(), TileLook::Lost, 30000);
    QVERIFY2(tile->stateText().contains("PORT LOST"), qPrintable(tile->stateText()));
    QVERIFY2(tile->failureText().contains("went away"), qPrintable(tile->failureText()));
    QVERIFY(app::lookColour(TileLook::Lost) != app::lookColour(TileLook::Failed));

    const LogContents contents = readLog(view.log());
    const std::vector<QJsonObject> lost = recordsOf(contents, kRecordPortLost);
    QCOMPARE(lost.size(), std::size_t{1});
    QCOMPARE(lost[0].value("port").toString(), sims[1]->ptyPath());
    const std::vector<QJsonObject> units = recordsOf(contents, kRecordUnit);
    int cut = 0;
    for (const QJsonObject& unit : units)
        if (unit.value("port").toString() == sims[1]->ptyPath()) {
            ++cut;
            QCOMPARE(unit.value("result").toString(), QStringLiteral("port"));
            QVERIFY2(unit.value("detail").toString().contains("cut off by the lost port"),
                     qPrintable(unit.value("detail").toString()));
            QCOMPARE(lost[0].value("unit").toInt(), unit.value("unit").toInt());
        }
    QCOMPARE(cut, midUnit ? 1 : 0);

    // The other fixture goes on: its next module, plugged in once the port saw the last one go.
    QTRY_COMPARE_WITH_TIMEOUT(engine.state(otherPort), PortState::Done, 30000);
    const int before = view.tileOf(*sims[0])->passed();
    QVERIFY(sims[0]->sendSignal(SIGUSR1));
    QTRY_COMPARE_WITH_TIMEOUT(engine.state(otherPort), PortState::Waiting, 30000);
    QVERIFY(sims[0]->sendSignal(SIGUSR2));
    QTRY_COMPARE_WITH_TIMEOUT(view.tileOf(*sims[0])->passed(), before + 1, 30000);
    QVERIFY(window.isRunning());
    QSignalSpy finished(&window, &ProductionWindow::batchFinished);
    window.stopBatch();
    QVERIFY(arrived(finished));
    const QByteArray errors = stderrCapture.finish();
    QVERIFY2(errors.contains(QStringLiteral("port lost: %1").arg(sims[1]->ptyPath()).toUtf8()),
             errors.constData());
    QVERIFY(verifyLog(readLog(view.log())).ok());
}

// A batch that cannot start (its log cannot be written): no tile says it waits for a module, and the header
// gives no count of IDs left as if the range were in use.
void TestProductionView::refusedStartSaysSoOnEveryTile() {
    Sims sims;
    for (int i = 0; i < 2; ++i) {
        sims.push_back(startSim({"--detached"}));
        QVERIFY(sims.back());
    }
    View view;
    view.options.logPath = view.dir.path(); // a folder where the log should be
    ProductionWindow& window = view.open(sims, QStringLiteral("100"), QStringLiteral("100"));
    QVERIFY(!window.startBatch());
    QCOMPARE(view.control<QStackedWidget>("Pages")->currentIndex(), 1);
    for (const PortTile* tile : window.tiles()) {
        QCOMPARE(tile->look(), TileLook::Stopped);
        QCOMPARE(tile->stateText(), QStringLiteral("Not started"));
    }
    const QString range = view.control<app::ElidedLabel>("RangeLine")->fullText();
    QVERIFY2(range.contains("not started") && !range.contains("left"), qPrintable(range));
    QVERIFY(view.control<app::ElidedLabel>("Banner")->fullText().startsWith("Not started"));
}

// A log whose last batch was killed after a frame: the banner names the module to check; once that module
// is read and its unit recorded, the line goes. Stop then ends the batch with a reason after the colon.
void TestProductionView::bannerLineGoesOnceItsModuleIsRecorded() {
    constexpr std::uint64_t kOpen = 0x650;
    Sims sims;
    sims.push_back(startSim(
        {"--node-id", QString::number(kOpen, 16), "--net-id", "321", "--frequency", "434100", "--detached"}));
    QVERIFY(sims.back());
    View view;
    {
        LogWriter writer;
        QString error;
        QVERIFY2(writer.open(view.log(), &error), qPrintable(error));
        QVERIFY(writer.append({{"type", kRecordBatchStart}, {"batch", "killed"}}, &error));
        QVERIFY(writer.append({{"type", kRecordUnitStart},
                               {"batch", "killed"},
                               {"node_id", protocol::nodeIdText(kOpen)},
                               {"port", sims[0]->ptyPath()}},
                              &error));
    }
    view.feedback.setNextAnswer(true);
    ProductionWindow& window = view.open(sims, QStringLiteral("640"), QStringLiteral("40"));
    QVERIFY(window.startBatch());
    const app::ElidedLabel* banner = view.control<app::ElidedLabel>("Banner");
    QVERIFY2(banner->isVisibleTo(&window) && banner->fullText().contains(protocol::nodeIdText(kOpen)),
             qPrintable(banner->fullText()));
    // The banner's line is whole in height: a full line of its font, with its margin.
    QVERIFY2(banner->height() >= banner->fontMetrics().height() + 2 * banner->margin(),
             qPrintable(QStringLiteral("%1 high").arg(banner->height())));
    QSignalSpy done(&window.session()->engine(), &BatchEngine::unitDone);
    QVERIFY(sims[0]->sendSignal(SIGUSR2));
    QVERIFY(arrived(done));
    QVERIFY(!banner->isVisibleTo(&window));
    QVERIFY(banner->fullText().isEmpty());

    QSignalSpy finished(&window, &ProductionWindow::batchFinished);
    window.stopBatch();
    QVERIFY(arrived(finished));
    const QString status = view.control<app::ElidedLabel>("StatusLine")->fullText();
    QVERIFY2(!status.trimmed().endsWith(':'), qPrintable(status));
    QVERIFY2(status.startsWith("Batch ended (interrupted): stopped"), qPrintable(status));
}

// Two production views never share a port: the second one's start is refused, nothing is sent on any of
// its ports, and the tile of the held port says who holds it.
void TestProductionView::portHeldByAnotherViewIsShownOnItsTile() {
    Sims sims;
    for (int i = 0; i < 2; ++i) {
        sims.push_back(startSim({"--modules", "1", "--attach-ms", "60000"}));
        QVERIFY(sims.back());
    }
    View first;
    Sims firstSims;
    first.options.ports << sims[1]->ptyPath();
    ProductionWindow& running = first.open(firstSims, QStringLiteral("400"), QStringLiteral("5"));
    QVERIFY(running.startBatch());

    View second;
    ProductionWindow& refused = second.open(sims, QStringLiteral("500"), QStringLiteral("5"));
    QVERIFY(!refused.startBatch());
    QVERIFY(!refused.isRunning());
    QCOMPARE(refused.tiles().size(), 2);
    const PortTile* held = second.tileOf(*sims[1]);
    QCOMPARE(held->look(), TileLook::Failed);
    QVERIFY2(held->failureText().contains("busy") || held->failureText().contains("in use") ||
                 held->failureText().contains("held"),
             qPrintable(held->failureText()));
    QVERIFY2(held->failureText().contains(QString::number(QCoreApplication::applicationPid())),
             qPrintable(held->failureText()));
    // The other port did not start either: its tile does not wait for a module.
    QCOMPARE(second.tileOf(*sims[0])->look(), TileLook::Stopped);
    QCOMPARE(second.tileOf(*sims[0])->stateText(), QStringLiteral("Not started"));
    QVERIFY(second.control<app::ElidedLabel>("Banner")->fullText().startsWith("Not started"));
    QVERIFY(second.control<QPushButton>("StartButton")->isEnabled());
    QVERIFY(recordsOf(readLog(second.log()), kRecordBatchStart).empty());

    // The first view writes its module; the refused view sent nothing to the other one.
    QTRY_COMPARE_WITH_TIMEOUT(running.tiles().at(0)->passed(), 1, 30000);
    QTest::qWait(300);
    QVERIFY(sims[0]->logLines("write").isEmpty());
    QCOMPARE(writtenIds(*sims[1]), std::vector<std::uint64_t>{0x400});
}

// A log that already holds NODE IDs of the range: the view asks before it goes on after them, even when
// started with --start; only --resume goes on without asking. No answer, no batch.
void TestProductionView::logHoldingTheRangeIsResumedOnlyWhenAsked_data() {
    QTest::addColumn<bool>("startOption");
    QTest::addColumn<bool>("resumeOption");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("runs");
    QTest::newRow("Start, answered no: nothing starts") << false << false << false << true << false;
    QTest::newRow("Start, answered yes: resumes") << false << false << true << true << true;
    QTest::newRow("--start without --resume asks too") << true << false << true << true << true;
    QTest::newRow("--start --resume: no question") << true << true << false << false << true;
}

void TestProductionView::logHoldingTheRangeIsResumedOnlyWhenAsked() {
    QFETCH(bool, startOption);
    QFETCH(bool, resumeOption);
    QFETCH(bool, answer);
    QFETCH(bool, asked);
    QFETCH(bool, runs);
    Sims sims;
    sims.push_back(startSim({"--modules", "1", "--attach-ms", "1500"}));
    QVERIFY(sims.back());
    View view;
    {
        // An earlier batch wrote 600 and 601.
        LogWriter writer;
        QString error;
        QVERIFY2(writer.open(view.log(), &error), qPrintable(error));
        for (const char* id : {"000000000600", "000000000601"}) {
            QVERIFY(
                writer.append({{"type", kRecordUnitStart}, {"node_id", id}, {"port", "ttyUSB9"}}, &error));
            QVERIFY(writer.append(
                {{"type", kRecordUnit}, {"node_id", id}, {"port", "ttyUSB9"}, {"result", "ok"}}, &error));
        }
    }
    view.feedback.setNextAnswer(answer);
    view.options.start = startOption;
    view.options.resume = resumeOption;
    ProductionWindow& window = view.open(sims, QStringLiteral("600"), QStringLiteral("10"));
    QSignalSpy batchStarted(&window, &ProductionWindow::batchStarted);
    if (!startOption)
        view.clickStart();
    QTRY_VERIFY_WITH_TIMEOUT(window.isRunning() || !view.feedback.boxes().empty() || !runs, 10000);
    QTest::qWait(50);
    const std::vector<testsupport::FeedbackEvent> boxes = view.feedback.boxes();
    QCOMPARE(boxes.size(), asked ? std::size_t{1} : std::size_t{0});
    if (asked) {
        QCOMPARE(boxes[0].type, testsupport::FeedbackEvent::Type::Question);
        QVERIFY2(boxes[0].text.contains("000000000600 to 000000000609"), qPrintable(boxes[0].text));
    }
    QCOMPARE(window.isRunning(), runs);
    QCOMPARE(batchStarted.size(), runs ? 1 : 0);
    if (!runs) {
        QVERIFY(view.control<app::ElidedLabel>("Banner")->fullText().contains("--resume"));
        QVERIFY(recordsOf(readLog(view.log()), kRecordBatchStart).empty());
        QTest::qWait(300);
        QVERIFY(sims[0]->logLines("write").isEmpty());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(window.tiles().at(0)->passed(), 1, 30000);
    QCOMPARE(writtenIds(*sims[0]), std::vector<std::uint64_t>{0x602});
    const std::vector<QJsonObject> batchStarts = recordsOf(readLog(view.log()), kRecordBatchStart);
    QCOMPARE(batchStarts.size(), std::size_t{1});
    QCOMPARE(batchStarts[0].value("resume").toBool(), true);
}

void TestProductionView::hooksNeverHoldUpAUnitOrAPort_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("hookResult");
    QTest::addColumn<QString>("tileSays");
    QTest::newRow("fails") << "echo 'MES refused the unit' >&2; exit 5"
                           << "failed"
                           << "exit 5: MES refused the unit";
    QTest::newRow("hangs past its timeout") << "sleep 600"
                                            << "timed-out"
                                            << "ran too long, killed";
    QTest::newRow("prints a lot") << "head -c 30000000 /dev/zero; head -c 300000 /dev/zero | tr '\\0' e >&2"
                                  << "ok"
                                  << "done";
}

// A per-unit hook that fails, hangs past its time or prints a lot: every unit still passes, every port
// goes on to its next module, and each hook is recorded after its unit and shown on its tile.
void TestProductionView::hooksNeverHoldUpAUnitOrAPort() {
    QFETCH(QString, command);
    QFETCH(QString, hookResult);
    QFETCH(QString, tileSays);
    Sims sims;
    for (int i = 0; i < 3; ++i) {
        sims.push_back(startSim({"--modules", "2", "--attach-ms", "1500", "--gap-ms", "300"}));
        QVERIFY(sims.back());
    }
    View view;
    view.options.onUnit = command;
    view.options.onUnitTimeout = std::chrono::milliseconds(2000);
    ProductionWindow& window = view.open(sims, QStringLiteral("800"), QStringLiteral("6"));
    QSignalSpy finished(&window, &ProductionWindow::batchFinished);
    QSignalSpy settled(&window, &ProductionWindow::batchSettled);
    QVERIFY(window.startBatch());
    // The range is used up only once every port has had both its modules.
    QVERIFY(arrived(finished));
    QCOMPARE(finished.at(0).at(0).toInt(), 0);
    QVERIFY(arrived(settled, 30000));

    const LogContents contents = readLog(view.log());
    QVERIFY(verifyLog(contents).ok());
    const std::vector<QJsonObject> units = recordsOf(contents, kRecordUnit);
    QCOMPARE(units.size(), std::size_t{6});
    for (const QJsonObject& unit : units)
        QCOMPARE(unit.value("result").toString(), QStringLiteral("ok"));
    const std::vector<QJsonObject> hooks = recordsOf(contents, kRecordHook);
    QCOMPARE(hooks.size(), std::size_t{6});
    std::map<QString, qint64> unitSeq;
    std::map<QString, qint64> hookSeq;
    std::map<QString, QString> portOf;
    for (const LogRecord& r : contents.records) {
        const QString id = r.record.value("node_id").toString();
        if (r.type() == QLatin1String(kRecordUnit)) {
            unitSeq[id] = static_cast<qint64>(r.seq());
            portOf[id] = r.record.value("port").toString();
        }
        if (r.type() == QLatin1String(kRecordHook)) {
            QCOMPARE(r.record.value("result").toString(), hookResult);
            QVERIFY(r.record.value("stderr").toString().toUtf8().size() <= kHookStderrLimit);
            hookSeq[id] = static_cast<qint64>(r.seq());
        }
    }
    for (const auto& [id, seq] : unitSeq)
        QVERIFY2(hookSeq[id] > seq, qPrintable(id));
    if (hookResult == QLatin1String("timed-out")) {
        // Each port's second module was written while the first one's hook still hung.
        for (const auto& sim : sims) {
            std::vector<QString> ids;
            for (const auto& [id, port] : portOf)
                if (port == sim->ptyPath())
                    ids.push_back(id);
            QCOMPARE(ids.size(), std::size_t{2});
            QVERIFY2(unitSeq[ids[1]] < hookSeq[ids[0]], qPrintable(ids[0]));
        }
    }
    for (PortTile* tile : window.tiles()) {
        QCOMPARE(tile->passed(), 2);
        QVERIFY2(tile->hookText().endsWith(tileSays), qPrintable(tile->hookText()));
    }
}

// While a batch runs, nothing of its set-up can change; once it has ended, it can.
// The set-up page reads the range by the same rules as quorvix-cli batch (a NODE ID with or without 0x,
// a count that fits before FFFFFFFFFFFE, an end not before the start) and refuses one device picked
// twice; what it refuses, it says, and nothing starts.
void TestProductionView::setupRefusesWhatCannotStart_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("end");
    QTest::addColumn<bool>("portTwice");
    QTest::addColumn<QString>("refusal"); // empty: the batch starts

    QTest::newRow("hex digits") << "1A0"
                                << "3"
                                << "" << false << "";
    QTest::newRow("0x prefix, as on the command line") << "0x1a0"
                                                       << ""
                                                       << "0x1A2" << false << "";
    QTest::newRow("not hexadecimal") << "12G"
                                     << "3"
                                     << "" << false << "The first NODE ID needs";
    QTest::newRow("NODE ID 0") << "0"
                               << "3"
                               << "" << false << "The first NODE ID needs";
    QTest::newRow("count past FFFFFFFFFFFE") << "FFFFFFFFFFFD"
                                             << "3"
                                             << "" << false << "The count needs a number from 1 to 2 ";
    QTest::newRow("count 0") << "100"
                             << "0"
                             << "" << false << "The count needs";
    QTest::newRow("end before start") << "100"
                                      << ""
                                      << "FF" << false << "The last NODE ID needs";
    QTest::newRow("neither count nor end") << "100"
                                           << ""
                                           << "" << false << "Give either";
    QTest::newRow("both count and end") << "100"
                                        << "3"
                                        << "102" << false << "Give either";
    QTest::newRow("one device under two names") << "100"
                                                << "3"
                                                << "" << true << "is picked twice";
}

void TestProductionView::setupRefusesWhatCannotStart() {
    QFETCH(QString, start);
    QFETCH(QString, count);
    QFETCH(QString, end);
    QFETCH(bool, portTwice);
    QFETCH(QString, refusal);

    Sims sims;
    sims.push_back(startSim({"--detached"}));
    QVERIFY(sims.back());
    View view;
    view.options.nodeIdEnd = end;
    if (portTwice) {
        const QString alias = view.dir.filePath(QStringLiteral("ttyAlias"));
        QVERIFY(QFile::link(sims.back()->ptyPath(), alias));
        view.options.ports << alias;
    }
    ProductionWindow& window = view.open(sims, start, count);
    const bool started = window.startBatch();
    const QString said = view.control<QLabel>("SetupError")->text();
    if (refusal.isEmpty()) {
        QVERIFY2(started, qPrintable(said));
        QSignalSpy finished(&window, &ProductionWindow::batchFinished);
        view.control<QPushButton>("StopButton")->click();
        QVERIFY(arrived(finished));
        return;
    }
    QVERIFY(!started);
    QVERIFY2(said.contains(refusal), qPrintable(said));
    QVERIFY(!window.isRunning());
    QVERIFY(!QFile::exists(view.log()));
}

// A name of white space only is refused as a blank one; any other name starts the batch and the header
// shows it as data, its control characters escaped.
void TestProductionView::setupRefusesABlankName_data() {
    QTest::addColumn<QString>("operatorName");
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("said"); // the refusal, or else what the header says

    QTest::newRow("operator of spaces") << "   "
                                        << "bench-2"
                                        << "The operator's name is blank";
    QTest::newRow("station of a tab") << "ann"
                                      << "\t"
                                      << "The station's name is blank";
    QTest::newRow("station with a tab inside, shown escaped") << "ann"
                                                              << "bench\t2"
                                                              << "Operator ann · Station bench\\t2";
}

void TestProductionView::setupRefusesABlankName() {
    QFETCH(QString, operatorName);
    QFETCH(QString, station);
    QFETCH(QString, said);
    Sims sims;
    sims.push_back(startSim({"--detached"}));
    QVERIFY(sims.back());
    View view;
    view.options.operatorName = operatorName;
    view.options.station = station;
    ProductionWindow& window = view.open(sims, QStringLiteral("800"), QStringLiteral("3"));
    const bool started = window.startBatch();
    if (said.startsWith(QLatin1String("Operator "))) {
        QVERIFY2(started, qPrintable(view.control<QLabel>("SetupError")->text()));
        QCOMPARE(view.control<app::ElidedLabel>("PeopleLine")->fullText(), said);
        QSignalSpy finished(&window, &ProductionWindow::batchFinished);
        view.control<QPushButton>("StopButton")->click();
        QVERIFY(arrived(finished));
        return;
    }
    QVERIFY(!started);
    const QString refusal = view.control<QLabel>("SetupError")->text();
    QVERIFY2(refusal.contains(said), qPrintable(refusal));
    QVERIFY(!window.isRunning());
    QVERIFY(!QFile::exists(view.log()));
}

void TestProductionView::setupIsLockedWhileTheBatchRuns() {
    Sims sims;
    sims.push_back(startSim({"--detached"}));
    QVERIFY(sims.back());
    View view;
    ProductionWindow& window = view.open(sims, QStringLiteral("700"), QStringLiteral("3"));
    const QList<QWidget*> setup{
        view.control<QLineEdit>("ProfilePath"),   view.control<QListWidget>("PortList"),
        view.control<QLineEdit>("NodeIdStart"),   view.control<QLineEdit>("LogPath"),
        view.control<QLineEdit>("OperatorName"),  view.control<QLineEdit>("StationName"),
        view.control<QLineEdit>("OnUnitCommand"), view.control<QPushButton>("SetupButton"),
        view.control<QPushButton>("StartButton")};
    for (QWidget* w : setup)
        QVERIFY2(w && w->isEnabled(), w ? qPrintable(w->objectName()) : "missing control");
    QVERIFY(window.startBatch());
    for (QWidget* w : setup)
        QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
    QVERIFY(!window.startBatch());
    QSignalSpy finished(&window, &ProductionWindow::batchFinished);
    view.control<QPushButton>("StopButton")->click();
    QVERIFY(arrived(finished));
    for (QWidget* w : setup)
        QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));

    // "Open log folder" hands the log's folder to the desktop.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "openUrl");
    opened_.clear();
    view.control<QPushButton>("OpenLogFolderButton")->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QCOMPARE(opened_, QList<QUrl>{QUrl::fromLocalFile(view.dir.path())});
}

// Every control takes the focus by Tab, the window's mnemonics are unique (Start Alt+S, Stop Alt+T), and
// each tile has an accessible name that says its port and state.
void TestProductionView::keyboardReachesEveryControl() {
    Sims none;
    View view;
    view.options.ports << QStringLiteral("/dev/pts/9999");
    ProductionWindow& window = view.open(none, QStringLiteral("1"), QStringLiteral("1"));
    QMap<QKeySequence, QString> mnemonics;
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        QVERIFY2(button->focusPolicy() & Qt::TabFocus, qPrintable(button->objectName()));
        const QKeySequence key = QKeySequence::mnemonic(button->text());
        if (key.isEmpty())
            continue;
        QVERIFY2(!mnemonics.contains(key), qPrintable(button->text() + " and " + mnemonics.value(key)));
        mnemonics.insert(key, button->text());
    }
    for (QLabel* label : window.findChildren<QLabel*>()) {
        const QKeySequence key = QKeySequence::mnemonic(label->text());
        if (key.isEmpty())
            continue;
        QVERIFY2(label->buddy(), qPrintable(label->text()));
        QVERIFY2(!mnemonics.contains(key), qPrintable(label->text() + " and " + mnemonics.value(key)));
        mnemonics.insert(key, label->text());
    }
    QCOMPARE(QKeySequence::mnemonic(view.control<QPushButton>("StartButton")->text()),
             QKeySequence(Qt::ALT | Qt::Key_S));
    QCOMPARE(QKeySequence::mnemonic(view.control<QPushButton>("StopButton")->text()),
             QKeySequence(Qt::ALT | Qt::Key_T));
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (qobject_cast<QLineEdit*>(w) || qobject_cast<QListWidget*>(w) || qobject_cast<QCheckBox*>(w))
            QVERIFY2(w->focusPolicy() & Qt::TabFocus, qPrintable(w->objectName()));
    }
    // A refused start still shows the tiles, each named for assistive technology.
    QVERIFY(!window.startBatch());
    QCOMPARE(window.tiles().size(), 1);
    QVERIFY(window.tiles().at(0)->focusPolicy() & Qt::TabFocus);
    QVERIFY2(window.tiles().at(0)->accessibleName().startsWith("Port pts/9999: Port cannot be used"),
             qPrintable(window.tiles().at(0)->accessibleName()));
}

QTEST_MAIN(TestProductionView)
#include "tst_productionview.moc"
