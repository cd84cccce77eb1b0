// The production view with the NODE ID pool: the real window (offscreen) on the real batch engine and
// serial back end, quorvix-sim modules on pseudo-terminals, and a real PostgreSQL server of the test's
// own. The modules' IDs come from the pool and the pool records them passed; the header's figures are
// those of `pool status`; the station reports while it runs; a station the pool refuses is told what
// `quorvix-cli batch` tells it and nothing is written; "Check" answers while the window goes on.

#include "app/production/PortTile.h"
#include "app/production/ProductionOptions.h"
#include "app/production/ProductionWindow.h"
#include "app/production/SetupPage.h"
#include "app/widgets/ElidedLabel.h"
#include "production/LogHistory.h"
#include "production/LogVerifier.h"
#include "production/RecordKinds.h"
#include "serial/PortDiagnosis.h"
#include "serial/QtSerialBackend.h"
#include "tests/pool/PgServer.h"
#include "tests/pool/PoolBatchRun.h"
#include "tests/support/RecordingFeedback.h"

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <memory>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quorvix;
using namespace quorvix::production;
using namespace quorvix::testsupport;
using app::ProductionWindow;

namespace {

constexpr const char* kPassword = "View-Secret-7";
constexpr int kBatchMs = 90'000;

// A production view on the real serial back end with recording sounds, boxes and notifications,
// listing only the simulators' terminals it is given.
struct View {
    QTemporaryDir dir;
    serial::QtSerialBackend backend;
    RecordingFeedback feedback;
    app::FormEnvironment environment;
    app::ProductionOptions options;
    std::unique_ptr<ProductionWindow> window;

    View(const QString& profile, const QByteArray& url, const QString& station) {
        environment.ports = &backend;
        environment.systemPorts = [] { return QList<serial::PortFacts>(); };
        environment.feedback = &feedback;
        environment.openFailureReason = [](const QString& name) {
            return serial::diagnosePort(name).explanation();
        };
        options.profilePath = profile;
        options.logPath = dir.filePath(QStringLiteral("station.jsonl"));
        options.operatorName = QStringLiteral("ann");
        options.station = station;
        options.poolUrl = QString::fromUtf8(url);
    }
    ProductionWindow& open(const Sims& sims = {}) {
        for (const auto& sim : sims)
            options.ports << sim->ptyPath();
        window = std::make_unique<ProductionWindow>(environment, options);
        window->show();
        return *window;
    }
    template <typename T> T* control(const char* name) const {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
    QString line(const char* name) const { return control<app::ElidedLabel>(name)->fullText(); }
    void click(const char* name) const { QTest::mouseClick(control<QPushButton>(name), Qt::LeftButton); }
};

// A TCP port on the loopback that takes connections (the kernel completes them) and never says a word,
// as a server that hangs does. Closed with the object.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int port() const { return port_; } // 0: it could not listen

private:
    int fd_ = -1;
    int port_ = 0;
};

bool arrived(QSignalSpy& spy, int timeoutMs = kBatchMs) {
    return !spy.isEmpty() || spy.wait(timeoutMs);
}

// `pool status --json` as the pool's owner.
QJsonObject poolStatus(const QByteArray& owner) {
    const CliResult result = runCli({"pool", "status", QString::fromUtf8(owner), "--json"});
    const QList<QJsonObject> lines = jsonLines(result.out.toUtf8());
    return lines.isEmpty() ? QJsonObject() : lines.constLast();
}

QJsonObject stationOf(const QJsonObject& status, const QString& station) {
    for (const QJsonValue& s : status.value("stations").toArray())
        if (s.toObject().value("station").toString() == station)
            return s.toObject();
    return {};
}

} // namespace

class TestPoolView : public QObject {
    Q_OBJECT

private:
    PgServer server_{QStringLiteral("poolview-" QUORVIX_PG_TAG)};
    QTemporaryDir dir_;
    QString profile_;
    int databases_ = 0;

    // A fresh database with a pool of the range; the owner's URL, and the station login's in *station.
    QByteArray freshPool(const QString& range, QByteArray* station) {
        const QString name = QStringLiteral("view%1").arg(++databases_);
        if (!server_.sql(QStringLiteral("CREATE DATABASE %1").arg(name).toUtf8()))
            return {};
        const QByteArray owner = server_.superuser(name);
        if (runCliStatus({"pool", "init", owner, "--range", range}) != 0)
            return {};
        *station = server_.as(QStringLiteral("station"), kPassword, name);
        return owner;
    }

private slots:
    void init() { QVERIFY2(server_.ensureRunning(), qPrintable(server_.error())); }

    void initTestCase() {
        QVERIFY2(server_.start(), qPrintable(server_.error()));
        profile_ = writeSampleProfile(dir_, QStringLiteral("line"));
        QByteArray station;
        QVERIFY(!freshPool("1-F", &station).isEmpty());
        QVERIFY2(server_.sql(QStringLiteral("CREATE ROLE station LOGIN PASSWORD '%1' IN ROLE quorvix_station")
                                 .arg(kPassword)
                                 .toUtf8()),
                 qPrintable(server_.error()));
    }

    // Two fixtures, two modules each, with a lease: every module gets an ID from the pool's range, the
    // pool records each passed for this station, the header shows what `pool status` shows, the station
    // reports while it runs, and at the end the unused lease goes back.
    void viewTakesItsIdsFromThePool() {
        QByteArray station;
        const QByteArray owner = freshPool("A00000-A000FF", &station);
        QVERIFY(!owner.isEmpty());
        QString error;
        QVERIFY2(mapStation(owner, QStringLiteral("bench-v"), QStringLiteral("station"), &error),
                 qPrintable(error));
        Sims sims;
        for (int i = 0; i < 2; ++i) {
            sims.push_back(startSim({"--modules", "2", "--attach-ms", "600", "--gap-ms", "200"}));
            QVERIFY(sims.back());
        }
        View view(profile_, station, QStringLiteral("bench-v"));
        view.options.lease = QStringLiteral("5");
        ProductionWindow& window = view.open(sims);
        // The set-up page offers the pool, and never shows the password it connects with.
        QCOMPARE(view.control<QComboBox>("IdSource")->currentIndex(), 1);
        const QString shown = view.control<QLineEdit>("PoolUrl")->text();
        QVERIFY2(!shown.contains(kPassword) && shown.contains("user=station"), qPrintable(shown));

        QSignalSpy finished(&window, &ProductionWindow::batchFinished);
        view.click("StartButton");
        QVERIFY2(window.isRunning(),
                 qPrintable(view.line("Banner") + view.control<QLabel>("SetupError")->text()));
        QTRY_COMPARE_WITH_TIMEOUT(window.session()->engine().counts().passed, 4, kBatchMs);

        QVERIFY2(view.line("RangeLine").contains("000000A00000 to 000000A000FF"),
                 qPrintable(view.line("RangeLine")));
        // The header's figures are the pool's: IDs left in the range, the lease this station holds.
        const auto headerMatchesStatus = [&] {
            const QJsonObject status = poolStatus(owner);
            const qint64 left = status.value("ranges").toArray().at(0).toObject().value("left").toInteger(-1);
            const qint64 leased = stationOf(status, "bench-v").value("leased").toInteger(-1);
            const QString pool = view.line("PoolLine");
            return pool.contains(QStringLiteral("%1 IDs left in the pool").arg(left)) &&
                   pool.contains(QStringLiteral("lease %1 of 5 left").arg(leased)) &&
                   pool.contains("server reachable") && !pool.contains(kPassword);
        };
        QTRY_VERIFY2_WITH_TIMEOUT(headerMatchesStatus(), qPrintable(view.line("PoolLine")), 30000);
        // A report after the four units: the view reports by itself while the batch runs.
        QTRY_COMPARE_WITH_TIMEOUT(
            poolValue(
                owner,
                "SELECT passed || ' ' || failed FROM quorvix.station_reports WHERE station = 'bench-v'"),
            QStringLiteral("4 0"), 30000);

        view.click("StopButton");
        QVERIFY(arrived(finished));
        QCOMPARE(finished.at(0).at(0).toInt(), kExitInterrupted);

        const std::map<std::uint64_t, PoolUnit> units = poolUnits(owner);
        int passed = 0;
        for (const auto& sim : sims) {
            const std::vector<std::uint64_t> ids = writtenIds(*sim);
            QCOMPARE(ids.size(), std::size_t{2});
            for (std::uint64_t id : ids) {
                QVERIFY2(id >= 0xA00000 && id <= 0xA000FF, qPrintable(QString::number(id, 16)));
                QVERIFY(units.contains(id));
                QCOMPARE(units.at(id).state, QStringLiteral("passed"));
                QCOMPARE(units.at(id).station, QStringLiteral("bench-v"));
                ++passed;
            }
        }
        QCOMPARE(passed, 4);
        // The unused lease went back at the end, and the log is whole and known to the pool.
        QCOMPARE(stationOf(poolStatus(owner), "bench-v").value("leased").toInteger(-1), 0);
        const LogContents contents = readLog(view.options.logPath);
        QVERIFY(verifyLog(contents).ok());
        QCOMPARE(recordsOf(contents, kRecordUnit).size(), std::size_t{4});
        CliProcess verify({"log", "verify", view.options.logPath, "--pool", QString::fromUtf8(owner)});
        QVERIFY(verify.finish(30000));
        QVERIFY2(verify.process().exitCode() == 0, qPrintable(verify.errors()));
    }

    // A station name the login may not act as: the view refuses to start with the message the command
    // line prints for the same station, opens no port and writes nothing.
    void refusedStationIsToldAsTheCommandLineTellsIt() {
        QByteArray station;
        const QByteArray owner = freshPool("B00000-B000FF", &station);
        QVERIFY(!owner.isEmpty());
        Sims sims;
        sims.push_back(startSim({"--modules", "1", "--attach-ms", "300"}));
        QVERIFY(sims.back());

        StationRun cli(station, {"--profile", profile_, "--log", dir_.filePath("refused-cli.jsonl"),
                                 "--station", "bench-nobody", "-p", sims[0]->ptyPath()});
        QVERIFY(cli.finish());
        QCOMPARE(cli.exitCode(), 5);
        QString told;
        for (const QString& line : cli.errors().split('\n'))
            if (line.startsWith("quorvix-cli batch: ") && line.contains("refuses the station"))
                told = line.mid(QStringLiteral("quorvix-cli batch: ").size());
        QVERIFY2(!told.isEmpty(), qPrintable(cli.errors()));

        View view(profile_, station, QStringLiteral("bench-nobody"));
        ProductionWindow& window = view.open(sims);
        QSignalSpy started(&window, &ProductionWindow::batchStarted);
        view.click("StartButton");
        QVERIFY(!window.isRunning());
        QCOMPARE(started.size(), 0);
        QCOMPARE(view.line("Banner"), QStringLiteral("Not started: %1").arg(told));
        QCOMPARE(view.line("StatusLine"), QStringLiteral("Not started: permission"));
        QCOMPARE(view.line("RangeLine"), QStringLiteral("NODE IDs from the pool · not started"));
        QVERIFY(sims[0]->logLines("write").isEmpty());
        QVERIFY(poolUnits(owner).empty());
        QVERIFY(recordsOf(readLog(view.options.logPath), kRecordUnitStart).empty());
    }

    // The server goes away mid-batch: the header says so, the fixture goes on with its lease, then its
    // module waits with the tile saying it waits for the pool, and is written once the server is back. The
    // test plugs the modules in and out itself, so the waiting module stays as long as that takes.
    void lostServerIsShownAndTheFixtureWaitsForIt() {
        QByteArray station;
        const QByteArray owner = freshPool("D00000-D000FF", &station);
        QVERIFY(!owner.isEmpty());
        QVERIFY(mapStation(owner, QStringLiteral("bench-d"), QStringLiteral("station")));
        Sims sims;
        sims.push_back(startSim({"--modules", "10", "--next-on-attach", "--detached"}));
        QVERIFY(sims.back());
        SimProcess& sim = *sims[0];
        View view(profile_, station, QStringLiteral("bench-d"));
        view.options.lease = QStringLiteral("1");
        ProductionWindow& window = view.open(sims);
        QSignalSpy finished(&window, &ProductionWindow::batchFinished);
        view.click("StartButton");
        QVERIFY(window.isRunning());
        BatchEngine& engine = window.session()->engine();
        const auto plugAndWrite = [&](int passed) {
            sim.sendSignal(SIGUSR2);
            QTRY_COMPARE_WITH_TIMEOUT(engine.counts().passed, passed, kBatchMs);
        };
        const auto unplug = [&] {
            sim.sendSignal(SIGUSR1);
            QTRY_VERIFY_WITH_TIMEOUT(engine.state(0) == PortState::Waiting, 30000);
        };
        plugAndWrite(1);
        unplug();
        QVERIFY2(server_.stopImmediate(), qPrintable(server_.error()));
        QTRY_VERIFY2_WITH_TIMEOUT(view.line("PoolLine").contains("server unreachable: "),
                                  qPrintable(view.line("PoolLine")), 60000);
        // The lease's one ID, then the next module waits.
        plugAndWrite(2);
        unplug();
        sim.sendSignal(SIGUSR2);
        app::PortTile* tile = window.tiles().at(0);
        QTRY_VERIFY2_WITH_TIMEOUT(tile->look() == app::TileLook::Unreachable, qPrintable(tile->stateText()),
                                  60000);
        QCOMPARE(tile->stateText(), QStringLiteral("Waiting for the pool"));
        QCOMPARE(sim.logLines("write").size(), 2);

        QVERIFY2(server_.startCluster(), qPrintable(server_.error()));
        QTRY_COMPARE_WITH_TIMEOUT(engine.counts().passed, 3, kBatchMs);
        QTRY_VERIFY2_WITH_TIMEOUT(view.line("PoolLine").contains("server reachable"),
                                  qPrintable(view.line("PoolLine")), 60000);
        unplug();
        view.click("StopButton");
        QVERIFY(arrived(finished));
        std::set<std::uint64_t> ids;
        for (std::uint64_t id : writtenIds(sim))
            QVERIFY2(ids.insert(id).second, "a NODE ID was written twice");
        QCOMPARE(ids.size(), std::size_t{3});
        const std::map<std::uint64_t, PoolUnit> units = poolUnits(owner);
        for (std::uint64_t id : ids)
            QCOMPARE(units.count(id) ? units.at(id).state : QStringLiteral("missing"),
                     QStringLiteral("passed"));
    }

    // "Check" runs doctor's checks on the event loop: the click returns at once ("Checking…"), timers
    // keep firing while the server is asked, and the result shows under the button, never the password.
    void checkRunsWhileTheWindowGoesOn_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("slow"); // the server never answers: the check waits out its timeout
        QTest::newRow("a pool this login may use")
            << "pool" << QStringList{"answers, PostgreSQL 15", "reserve yes", "can be used by station"}
            << false;
        QTest::newRow("a wrong password")
            << "wrong password"
            << QStringList{"cannot connect to the pool at", "password authentication failed"} << false;
        QTest::newRow("a server that never answers")
            << "silent" << QStringList{"cannot connect to the pool at host=127.0.0.1"} << true;
    }
    void checkRunsWhileTheWindowGoesOn() {
        QFETCH(QString, server);
        QFETCH(QStringList, expected);
        QFETCH(bool, slow);
        QByteArray station;
        const QByteArray owner = freshPool("C00000-C000FF", &station);
        QVERIFY(!owner.isEmpty());
        SilentServer silent;
        QByteArray url = station;
        if (server == "wrong password") {
            url.replace(kPassword, "not-the-password");
        } else if (server == "silent") {
            QVERIFY(silent.port() != 0);
            url = QStringLiteral("host=127.0.0.1 port=%1 dbname=line user=station password=%2")
                      .arg(silent.port())
                      .arg(kPassword)
                      .toUtf8();
        }
        View view(profile_, url, QStringLiteral("bench-c"));
        view.open();
        auto* result = view.control<QLabel>("PoolCheckResult");
        auto* page = view.window->findChild<app::SetupPage*>();
        QVERIFY(page);
        QSignalSpy checked(page, &app::SetupPage::poolCheckFinished);
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start(20);
        view.click("PoolCheckButton");
        QVERIFY2(result->text().startsWith("Checking the pool at"), qPrintable(result->text()));
        QVERIFY(!view.control<QPushButton>("PoolCheckButton")->isEnabled());
        QVERIFY(arrived(checked, 60000));
        if (slow)
            QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
        for (const QString& text : expected)
            QVERIFY2(result->text().contains(text), qPrintable(result->text()));
        QVERIFY(!result->text().contains(kPassword));
        QCOMPARE(checked.at(0).at(0).toBool(), server == "pool");
        QVERIFY(view.control<QPushButton>("PoolCheckButton")->isEnabled());
    }

    // The set-up page with the pool chosen refuses what cannot start before anything is opened, by the
    // batch's rule book.
    void setupRefusesAPoolItCannotUse_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("station");
        QTest::addColumn<QString>("lease");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("no station") << "dbname=x"
                                    << ""
                                    << ""
                                    << "Name the station: a pool needs";
        QTest::newRow("no server") << ""
                                   << "s"
                                   << ""
                                   << "Give the pool's server";
        QTest::newRow("a lease that is no number") << "dbname=x"
                                                   << "s"
                                                   << "lots"
                                                   << "--lease needs a number from 1 to 100000, not \"lots\"";
        QTest::newRow("an address file that is missing") << "@/nonexistent/url"
                                                         << "s"
                                                         << ""
                                                         << "/nonexistent/url";
    }
    void setupRefusesAPoolItCannotUse() {
        QFETCH(QString, url);
        QFETCH(QString, station);
        QFETCH(QString, lease);
        QFETCH(QString, refusal);
        View view(profile_, url.toUtf8(), station);
        view.options.ports << QStringLiteral("/dev/null");
        ProductionWindow& window = view.open();
        view.control<QComboBox>("IdSource")->setCurrentIndex(1);
        view.control<QLineEdit>("PoolLease")->setText(lease);
        view.click("StartButton");
        QVERIFY(!window.isRunning());
        const QString shown = view.control<QLabel>("SetupError")->text();
        QVERIFY2(shown.contains(refusal), qPrintable(shown));
        QCOMPARE(view.control<QStackedWidget>("Pages")->currentIndex(), 0);
        // Check reads the server's field by the same rule: an empty one is asked for in the same words.
        if (url.isEmpty()) {
            view.click("PoolCheckButton");
            const QString checked = view.control<QLabel>("PoolCheckResult")->text();
            QVERIFY2(checked.contains(refusal), qPrintable(checked));
        }
    }

    // The view's pool options follow the rules of `quorvix-cli batch --pool`, in the same words.
    void optionsFollowTheBatchRules_data() {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("a count with the pool") << QStringList{"--pool", "dbname=x", "--count", "5"};
        QTest::newRow("a first NODE ID with the pool")
            << QStringList{"--pool", "dbname=x", "--node-id-start", "1"};
        QTest::newRow("resume with the pool") << QStringList{"--pool", "dbname=x", "--resume"};
        QTest::newRow("a lease that is no number") << QStringList{"--pool", "dbname=x", "--lease", "lots"};
        QTest::newRow("a lease too large") << QStringList{"--pool", "dbname=x", "--lease", "100001"};
        QTest::newRow("an address file that is missing") << QStringList{"--pool", "@/nonexistent/url"};
        QTest::newRow("an empty address") << QStringList{"--pool", ""};
        QTest::newRow("a lease without the pool")
            << QStringList{"--lease", "5", "--node-id-start", "1", "--count", "5"};
    }
    void optionsFollowTheBatchRules() {
        QFETCH(QStringList, options);
        QString error;
        QVERIFY(!app::parseProductionOptions(
            QStringList{"quorvix", "--production", "--station", "s"} + options, &error));
        QVERIFY(!error.isEmpty());
        const CliResult cli = runCli(QStringList{"batch", "--profile", profile_, "-p", "/dev/null", "--log",
                                                 dir_.filePath("rules.jsonl"), "--station", "s"} +
                                     options);
        QCOMPARE(cli.exitCode, 2);
        QVERIFY2(cli.err.contains(error), qPrintable(error + " / " + cli.err));
    }
};

QTEST_MAIN(TestPoolView)
#include "tst_poolview.moc"
