/*
 * Drives production batches from one window with a set-up page and a run page. startBatch turns
 * the set-up into a plan, opens the ledger and the ports in a BatchSession, and then the engine's
 * signals feed the tiles, the header and the totals. The end comes back through finished,
 * batchEnded and settleIfIdle, which wait in turn for the pool to close and for the unit hook to
 * fall idle. The flags running_, opening_, closingPool_ and closeWhenDone_ keep starts and closes
 * apart while nested event loops run. pool_ is only a borrowed pointer into the session's ledger,
 * so it is cleared before that session goes.
 */
#include "app/production/ProductionWindow.h"

#include "app/Toolkit.h"
#include "app/production/PortTile.h"
#include "app/production/RunPage.h"
#include "app/production/SetupPage.h"
#include "app/widgets/ElidedLabel.h"
#include "pool/LedgerOpening.h"
#include "pool/PoolLedger.h"
#include "pool/StationPool.h"
#include "protocol/WriteInputs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace quorvix::app {

using namespace quorvix::production;

namespace {

// Whole seconds, the rest cut off: 3725900 ms gives 3725 s and "01:02:05". Hours are not wrapped
// at 24 and grow past two digits.
QString hms(qint64 ms) {
    const qint64 s = ms / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600, 2, 10, QLatin1Char('0'))
        .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

// The serial back end as the batch uses it, remembering which names it could not open, so that the
// tile of a busy port says so.
class RememberingBackend : public serial::PortBackend {
public:
    explicit RememberingBackend(serial::PortBackend& inner) : inner_(inner) {}
    std::unique_ptr<serial::PortDevice> open(const QString& name) override {
        // The caller still gets the null device and handles the failure itself; the name is only
        // noted on the way.
        std::unique_ptr<serial::PortDevice> device = inner_.open(name);
        if (!device)
            refused_ << name;
        return device;
    }
    QStringList refused() const { return refused_; }

private:
    // Not owned: the inner back end has to outlive this wrapper.
    serial::PortBackend& inner_;
    QStringList refused_;
};

ProductionWindow::ProductionWindow(const FormEnvironment& environment, const ProductionOptions& options,
                                   QWidget* parent)
    : QWidget(parent), environment_(environment), options_(options), resumeNext_(options.resume) {
    setWindowTitle(QStringLiteral("%1: production").arg(QLatin1String(kApplicationTitle)));
    setObjectName(QStringLiteral("ProductionWindow"));

    pages_ = new QStackedWidget(this);
    pages_->setObjectName(QStringLiteral("Pages"));
    setupPage_ = new SetupPage(environment_, options_);
    runPage_ = new RunPage;
    // The order fixes the page numbers used below: 0 is the set-up, 1 is the run page.
    pages_->addWidget(setupPage_);
    pages_->addWidget(runPage_);

    setupButton_ = new QPushButton(QStringLiteral("Set-&up"), this);
    setupButton_->setObjectName(QStringLiteral("SetupButton"));
    startButton_ = new QPushButton(QStringLiteral("&Start"), this);
    startButton_->setObjectName(QStringLiteral("StartButton"));
    stopButton_ = new QPushButton(QStringLiteral("S&top"), this);
    stopButton_->setObjectName(QStringLiteral("StopButton"));
    stopButton_->setEnabled(false);
    openLogFolderButton_ = new QPushButton(QStringLiteral("Open log &folder"), this);
    openLogFolderButton_->setObjectName(QStringLiteral("OpenLogFolderButton"));
    for (QPushButton* button : {setupButton_, startButton_, stopButton_, openLogFolderButton_})
        button->setAutoDefault(false);

    totalsLine_ = new ElidedLabel(Qt::ElideRight, this);
    totalsLine_->setObjectName(QStringLiteral("TotalsLine"));
    QFont totalsFont = totalsLine_->font();
    totalsFont.setBold(true);
    totalsFont.setPointSizeF(totalsFont.pointSizeF() * 1.15);
    totalsLine_->setFont(totalsFont);
    statusLine_ = new ElidedLabel(Qt::ElideRight, this);
    statusLine_->setObjectName(QStringLiteral("StatusLine"));

    auto* footerText = new QVBoxLayout;
    footerText->setSpacing(2);
    footerText->addWidget(totalsLine_);
    footerText->addWidget(statusLine_);
    auto* footer = new QHBoxLayout;
    footer->addLayout(footerText, 1);
    footer->addWidget(setupButton_);
    footer->addWidget(startButton_);
    footer->addWidget(stopButton_);
    footer->addWidget(openLogFolderButton_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);
    layout->addWidget(pages_, 1);
    layout->addLayout(footer);

    // Goes from the set-up to the run page only when there are tiles to show; in every other case
    // it leads to the set-up.
    connect(setupButton_, &QPushButton::clicked, this,
            [this] { pages_->setCurrentIndex(pages_->currentIndex() == 0 && !tiles().isEmpty() ? 1 : 0); });
    connect(startButton_, &QPushButton::clicked, this, [this] { startBatch(); });
    connect(stopButton_, &QPushButton::clicked, this, &ProductionWindow::stopBatch);
    connect(openLogFolderButton_, &QPushButton::clicked, this, &ProductionWindow::openLogFolder);

    clock_.setInterval(1000);
    connect(&clock_, &QTimer::timeout, this, &ProductionWindow::refreshTotals);
    // The lease is topped up without a word: the header looks again every second.
    connect(&clock_, &QTimer::timeout, this, [this] {
        if (pool_)
            refreshHeader();
    });

    // One wrapper serves every batch of this window, and sessions open their ports through it, so
    // it must exist before startBatch runs.
    backend_ = std::make_unique<RememberingBackend>(*environment_.ports);
    refreshTotals();
    statusLine_->setFullText(QStringLiteral("Set up the batch, then Start."));
    resize(1024, 600);
    // The zero timer puts the start off until the event loop runs. By then the constructor has
    // returned and the caller has shown the window, so a question or a banner has a visible place.
    if (options_.start)
        QTimer::singleShot(0, this, [this] { startBatch(); });
}

ProductionWindow::~ProductionWindow() {
    // The reporter refers to both the ledger and the engine, and pool_ points into the session's
    // ledger. Both go before the session that owns what they use.
    reporter_.reset();
    pool_ = nullptr;
    session_.reset();
    retired_.clear();
}

int ProductionWindow::columnsFor(int tiles) {
    return RunPage::columnsFor(tiles);
}

QList<PortTile*> ProductionWindow::tiles() const {
    return runPage_->tiles();
}

void ProductionWindow::buildTiles(const std::vector<BatchPort>& ports) {
    runPage_->buildTiles(ports);
    // Tab goes through the tiles in reading order, after the header and before the footer's buttons.
    if (!tiles().isEmpty())
        setTabOrder(tiles().constLast(), setupButton_);
}

// Makes a plan, shows it, opens the ledger and the ports, and only then replaces the window's
// session and starts the engine. True means that the batch runs. Until the session is moved into
// session_ it is a local, so a refused start drops it on return.
bool ProductionWindow::startBatch() {
    // Opening a pool and closing one wait for the server in a loop of their own, in which the window
    // stays alive: no second start meanwhile.
    if (running_ || closeWhenDone_ || opening_ || closingPool_)
        return false;
    QString error;
    // A copy of the set-up that the loop below may change: the operator's answer can set its
    // resume flag.
    std::optional<BatchPlan> plan = setupPage_->plan(resumeNext_, &error);
    if (!plan) {
        showSetupError(error);
        pages_->setCurrentIndex(0);
        if (options_.start)
            std::fprintf(stderr, "quorvix: the production batch cannot start: %s\n", qPrintable(error));
        return false;
    }
    showSetupError({});
    // Tiles are built before anything is opened, so that a refused port can be marked on its own
    // tile.
    buildTiles(plan->ports);
    showBanner({});
    notStarted_ = false;
    openFindings_.clear();
    // The header shows what is about to run, also when it is refused.
    plan_ = *plan;
    // Both ends count: 100 to 199 is 100 NODE IDs. The figure is corrected below once the session
    // knows where it starts.
    idsLeft_ = plan->last - plan->first + 1;
    // Both may still refer to the session of the last batch, which is let go just below.
    reporter_.reset();
    pool_ = nullptr;
    refreshHeader();
    pages_->setCurrentIndex(1);
    RememberingBackend& backend = *backend_;
    // The batch that ran before has released its ports when it ended; its session goes now (or once its
    // hooks are done), before the new one opens the same ports.
    if (session_) {
        // A session whose hook still runs is moved to retired_, where settleIfIdle drops it later.
        // The reset after it then acts on an empty pointer.
        if (session_->hook() && session_->hook()->busy())
            retired_.push_back(std::move(session_));
        session_.reset();
    }

    std::unique_ptr<BatchSession> session;
    // Runs once, or again after the operator agrees to resume. The question needs plan->resume to
    // be false, so it cannot come a second time.
    for (;;) {
        if (plan->pool)
            statusLine_->setFullText(
                QStringLiteral("Opening the pool at %1…").arg(pool::redactedConninfo(plan->pool->conninfo)));
        // Set only around the call: events handled while it waits find the flag in startBatch and
        // closeEvent.
        opening_ = true;
        LedgerOpening opening = pool::openLedger(*plan);
        opening_ = false;
        // Both are read before the ledger moves into the session. The pointer stays good after the
        // move, but only for as long as that session lives.
        pool::PoolLedger* const pool = pool::poolOf(*opening.ledger);
        const Findings found = findingsOf(*opening.ledger);
        session = std::make_unique<BatchSession>(*plan, std::move(opening.ledger), backend);
        std::optional<int> refused = opening.refused;
        error = opening.error;
        // A refusal from the ledger stands, and the session is then not opened; its ports are
        // tried only behind a ledger that opened.
        if (!refused)
            refused = session->open(&error);
        QStringList findings;
        // Emptied on every round, since a second opening reports its findings afresh.
        openFindings_.clear();
        if (pool)
            for (const QString& note : pool->notes()) {
                std::fprintf(stderr, "quorvix: %s\n", qPrintable(note));
                findings << note;
            }
        for (const TornLine& torn : found.torn)
            findings << QStringLiteral("line %1 of the log is not a whole record (a write cut short); the "
                                       "NODE IDs it names count as used")
                            .arg(torn.line);
        for (const OpenUnit& open : found.openUnits) {
            findings << QStringLiteral("check the module written on %1 at %2: NODE ID %3 was about to be "
                                       "written and no result was recorded; that ID is not given again")
                            .arg(open.port, open.time, protocol::nodeIdText(open.nodeId));
            openFindings_.push_back({open.nodeId, findings.back()});
        }
        // Asked only for a log without a pool, and only while resume is off; any other refusal
        // goes to the block below.
        if (refused && *refused == kExitUsage && !plan->resume && !plan->pool) {
            // The log already holds NODE IDs of the range: going on after them is the operator's call.
            const bool resume = environment_.feedback->question(
                QStringLiteral("The log %1 already holds NODE IDs of the range %2 to %3.\n\nContinue after "
                               "the highest NODE ID it holds there?")
                    .arg(QDir::toNativeSeparators(plan->logPath), protocol::nodeIdText(plan->first),
                         protocol::nodeIdText(plan->last)),
                QLatin1String(kApplicationTitle));
            if (resume) {
                plan->resume = true;
                continue;
            }
            showBanner(QStringLiteral("Not started: %1").arg(error));
            statusLine_->setFullText(QStringLiteral("Not started."));
            notStarted();
            return false;
        }
        if (refused) {
            // Tiles stand in the order of the plan's ports, so the index of the refused name in
            // the plan is also its tile's.
            for (const QString& name : backend.refused()) {
                for (std::size_t i = 0; i < plan->ports.size(); ++i) {
                    if (plan->ports[i].name != name)
                        continue;
                    QString why =
                        environment_.openFailureReason ? environment_.openFailureReason(name) : QString();
                    // Folds line breaks and runs of spaces into single spaces, so that the reason
                    // fits a line.
                    why = why.simplified();
                    tiles()[static_cast<int>(i)]->portUnavailable(
                        why.isEmpty() ? QStringLiteral("it cannot be opened (missing, held by another "
                                                       "program, or no permission)")
                                      : why);
                }
            }
            // The refusal comes first, before notes that would otherwise push it out of sight.
            findings.prepend(QStringLiteral("Not started: %1").arg(error));
            showBanner(findings.join(QStringLiteral("; ")));
            statusLine_->setFullText(QStringLiteral("Not started: %1").arg(exitName(*refused)));
            notStarted();
            if (options_.start)
                std::fprintf(stderr, "quorvix: the production batch cannot start: %s\n", qPrintable(error));
            return false;
        }
        if (!findings.isEmpty())
            showBanner(findings.join(QStringLiteral("; ")));
        bannerLines_ = findings;
        pool_ = pool;
        break;
    }
    // Looked at again because openLedger can let events in: a close asked for meanwhile was put
    // off by closeEvent.
    if (closeWhenDone_) {
        // Told to close while the pool was being opened: nothing starts.
        pool_ = nullptr;
        statusLine_->setFullText(QStringLiteral("Not started."));
        notStarted();
        settleIfIdle();
        return false;
    }

    session_ = std::move(session);
    plan_ = *plan;
    // A resume from the command line holds until a batch has started; refused starts return
    // earlier and keep it.
    resumeNext_ = false;
    // After a resume only the rest counts: a range of 100 to 199 started from 150 leaves 50.
    idsLeft_ = plan_->last - session_->startedFrom() + 1;
    // Connected before start() so that no signal sent during the start is missed.
    connectSession();
    if (pool_) {
        reporter_ = std::make_unique<pool::StationReporter>(*pool_, session_->engine());
        connectPool();
    }
    // Set before the engine starts: should the batch end during start(), batchEnded clears the
    // flag and nothing here sets it again.
    running_ = true;
    stopping_ = false;
    lockSetup(true);
    elapsedBefore_ = 0;
    elapsed_.start();
    clock_.start();
    refreshHeader();
    refreshTotals();
    statusLine_->setFullText(QStringLiteral("Running: plug modules in."));
    session_->start();
    if (reporter_) {
        // Follows the session's start; the count asked for next belongs to the pool, not to
        // idsLeft_.
        reporter_->start();
        pool_->readIdsLeft();
    }
    emit batchStarted();
    return true;
}

// Needed once per session, since each brings its own engine. The engine names a port by its index
// in the plan, which is also its tile's index.
void ProductionWindow::connectSession() {
    BatchEngine& engine = session_->engine();
    connect(&engine, &BatchEngine::portStateChanged, this, [this](int port, PortState state) {
        if (port >= 0 && port < tiles().size())
            tiles()[port]->portStateChanged(state);
    });
    connect(&engine, &BatchEngine::unitStarted, this, [this](int port, std::uint64_t nodeId) {
        if (port >= 0 && port < tiles().size())
            tiles()[port]->unitStarted(nodeId);
        // Counted here only for a plain log; with a pool the header takes the ledger's own figure.
        // The test keeps the count from going below 0.
        if (idsLeft_ > 0 && !pool_)
            --idsLeft_;
        refreshHeader();
    });
    connect(&engine, &BatchEngine::unitDone, this, &ProductionWindow::unitDone);
    // The NODE ID is not needed: the tile has kept the look and words of its last result.
    connect(&engine, &BatchEngine::moduleRecognised, this, [this](int port, std::uint64_t) {
        if (port >= 0 && port < tiles().size())
            tiles()[port]->moduleRecognised();
    });
    connect(&engine, &BatchEngine::portLost, this, [this](int port, const QString& why) {
        const BatchPort& lost = session_->engine().ports().at(static_cast<std::size_t>(port));
        const QString nickname = portNickname(lost);
        const QString named =
            nickname.isEmpty() ? lost.name : QStringLiteral("%1 (%2)").arg(lost.name, nickname);
        // Either lasting name is enough to find the device again; the plain port name alone is
        // not.
        const bool returns = !lost.byPath.isEmpty() || !lost.byId.isEmpty();
        std::fprintf(stderr, "quorvix: port lost: %s: %s; %s\n", qPrintable(named), qPrintable(why),
                     returns ? "it is opened again when the device comes back"
                             : "it has no by-id or by-path name, so it is not opened again: stop the batch "
                               "and start it with a port that works");
        if (port >= 0 && port < tiles().size())
            tiles()[port]->portLost(why);
        environment_.feedback->beep(Beep::Error);
        environment_.feedback->notify(QStringLiteral("%1: port lost").arg(shortPortName(lost.name)), why);
        QApplication::alert(this);
    });
    connect(&engine, &BatchEngine::portBack, this, [this](int port) {
        const BatchPort& back = session_->engine().ports().at(static_cast<std::size_t>(port));
        std::fprintf(stderr, "quorvix: port back: %s (%s) was opened again\n", qPrintable(back.name),
                     qPrintable(portNickname(back)));
    });
    connect(&engine, &BatchEngine::logFailed, this, [this](const QString& why) {
        for (PortTile* tile : tiles())
            tile->ledgerUnreachable(why);
        // unitDone rewrites the banner only when an open finding matches. With none left it cannot
        // put older lines over this message.
        openFindings_.clear(); // this message stays
        showBanner(QStringLiteral("The log cannot be written: %1. The batch stops; no further module is "
                                  "written.")
                       .arg(why));
        environment_.feedback->beep(Beep::Error);
        environment_.feedback->notify(QStringLiteral("Production log unreachable"), why);
        QApplication::alert(this);
    });
    connect(&engine, &BatchEngine::finished, this, &ProductionWindow::finished);
    // There is no hook object when the session has none, and then no tile hears of one.
    if (UnitHook* hook = session_->hook()) {
        connect(hook, &UnitHook::hookDone, this, [this](const HookReport& report) {
            if (report.port >= 0 && report.port < tiles().size())
                tiles()[report.port]->hookDone(report);
        });
    }
}

void ProductionWindow::unitDone(const UnitReport& report) {
    if (report.port >= 0 && report.port < tiles().size())
        tiles()[report.port]->unitDone(report);
    // A module the banner asked to check has now been read and recorded: that line goes.
    if (report.nodeId != 0 && report.record.contains(QStringLiteral("start_seq"))) {
        const auto resolved = std::remove_if(openFindings_.begin(), openFindings_.end(),
                                             [&](const OpenFinding& f) { return f.nodeId == report.nodeId; });
        if (resolved != openFindings_.end()) {
            QStringList& rest = bannerLines_;
            for (auto it = resolved; it != openFindings_.end(); ++it)
                rest.removeAll(it->text);
            openFindings_.erase(resolved, openFindings_.end());
            showBanner(rest.join(QStringLiteral("; ")));
        }
    }
    // Takes back the count made when the unit started: 50 falls to 49 and returns to 50.
    if (report.released)
        ++idsLeft_;
    // Other stations may draw on the same range, so the figure is asked for again after each unit.
    if (pool_)
        pool_->readIdsLeft();
    refreshHeader();
    refreshTotals();
    // Every result but Ok raises the alarm. The text falls back to the result's name when the
    // report has no detail.
    if (report.result != UnitResult::Ok) {
        const BatchPort& port = session_->engine().ports().at(static_cast<std::size_t>(report.port));
        const QString result = report.record.value(QStringLiteral("result")).toString();
        environment_.feedback->beep(Beep::Error);
        environment_.feedback->notify(
            QStringLiteral("%1: module failed (%2)").arg(shortPortName(port.name), result),
            QStringLiteral("NODE ID %1: %2. Remove the module.")
                .arg(protocol::nodeIdText(report.nodeId), report.detail.isEmpty() ? result : report.detail));
        // The task bar shows it; the focus stays where the operator has it.
        QApplication::alert(this);
    } else if (setupPage_->passSound()) {
        // The set-up page is disabled while a batch runs, so the choice is the one made before the
        // start.
        environment_.feedback->beep(Beep::Warning);
    }
}

// The engine has ended, but with a pool the batch counts as running until the ledger is closed:
// running_ falls only in batchEnded, so no new start slips in.
void ProductionWindow::finished(int exitCode, const QString& reason) {
    if (pool_) {
        // As `quorvix-cli batch` does at its end: the last records go up and the unused lease goes back,
        // waiting for the server up to kPoolCloseWait in a loop of its own, once the engine is done with
        // the signal that brought us here.
        closingPool_ = true;
        QTimer::singleShot(0, this, [this, exitCode, reason] {
            QString error;
            // A failed close is shown and printed, but the batch still ends with the engine's own
            // exit code and reason.
            if (pool_ && !pool_->close(pool::kPoolCloseWait, &error)) {
                std::fprintf(stderr, "quorvix: %s\n", qPrintable(error));
                showBanner(error);
            }
            closingPool_ = false;
            // The reporter uses the ledger, so it goes before the pointer is cleared.
            reporter_.reset();
            pool_ = nullptr;
            batchEnded(exitCode, reason);
        });
        return;
    }
    batchEnded(exitCode, reason);
}

void ProductionWindow::batchEnded(int exitCode, const QString& reason) {
    running_ = false;
    stopping_ = false;
    // Saved before the timer is made invalid: refreshTotals then shows this value, and the elapsed
    // time stands still after the end.
    elapsedBefore_ = elapsed_.elapsed();
    elapsed_.invalidate();
    clock_.stop();
    lockSetup(false);
    refreshTotals();
    // Only the status line gets the filled-in text; batchFinished carries the reason as it came.
    QString why = reason;
    if (why.isEmpty() && (exitCode == kExitInterrupted || exitCode == kExitTerminated))
        why = QStringLiteral("stopped; the units in progress were finished and recorded");
    statusLine_->setFullText(why.isEmpty()
                                 ? QStringLiteral("Batch ended (%1).").arg(exitName(exitCode))
                                 : QStringLiteral("Batch ended (%1): %2").arg(exitName(exitCode), why));
    emit batchFinished(exitCode, reason);
    if (UnitHook* hook = session_ ? session_->hook() : nullptr; hook && hook->busy()) {
        // Settling waits for the hook to fall idle. The unique connection keeps one signal from
        // settling twice if this session's hook is already connected.
        connect(hook, &UnitHook::idle, this, &ProductionWindow::settleIfIdle, Qt::UniqueConnection);
        return;
    }
    settleIfIdle();
}

// Called whenever something that held the window open may have ended: the batch, a hook or a
// cancelled start. While a batch or its hook is still at work it only tidies retired sessions.
void ProductionWindow::settleIfIdle() {
    // Retired sessions go once their hooks are done, after the hook's signal that brought us here.
    QTimer::singleShot(0, this, [this] {
        for (auto it = retired_.begin(); it != retired_.end();) {
            // Sessions with a busy hook stay in the list; erase hands back the next position, so
            // nothing is skipped.
            if (!(*it)->hook() || !(*it)->hook()->busy())
                it = retired_.erase(it);
            else
                ++it;
        }
    });
    if (running_ || (session_ && session_->hook() && session_->hook()->busy()))
        return;
    emit batchSettled();
    // Closing waits for another turn of the event loop, so the caller and the receivers of
    // batchSettled finish first.
    if (closeWhenDone_)
        QTimer::singleShot(0, this, [this] {
            retired_.clear();
            close();
        });
}

// Only asks the engine to stop and returns at once. The rest follows when the engine reports
// finished; stopping_ swallows further requests until then.
void ProductionWindow::stopBatch() {
    if (!running_ || stopping_)
        return;
    stopping_ = true;
    stopButton_->setEnabled(false);
    statusLine_->setFullText(QStringLiteral("Stopping: the units in progress finish."));
    session_->engine().stop(kExitInterrupted);
}

// Leaves a wish to close and lets the usual end carry it out. With a batch running the path is
// stopBatch, finished, batchEnded, settleIfIdle; without one it goes straight to settleIfIdle.
void ProductionWindow::endSession() {
    closeWhenDone_ = true;
    if (running_) {
        stopBatch();
        return;
    }
    settleIfIdle();
}

void ProductionWindow::closeEvent(QCloseEvent* event) {
    const bool hooksBusy = session_ && session_->hook() && session_->hook()->busy();
    // Tested before running_, which is still true while the pool closes: endSession could then ask
    // an engine that has finished to stop.
    if (opening_ || closingPool_) {
        // The pool's open or close is waiting for the server; the window closes after it.
        event->ignore();
        closeWhenDone_ = true;
        return;
    }
    if (running_ || hooksBusy) {
        // The units in progress finish and are recorded; the window closes after them.
        event->ignore();
        endSession();
        return;
    }
    event->accept();
}

// Locked means that a batch runs, so Stop is the one control here that goes the other way.
// stopBatch disables it earlier, at the first request.
void ProductionWindow::lockSetup(bool locked) {
    setupPage_->setEnabled(!locked);
    setupButton_->setEnabled(!locked);
    startButton_->setEnabled(!locked);
    stopButton_->setEnabled(locked);
}

void ProductionWindow::showSetupError(const QString& text) {
    setupPage_->showError(text);
}

void ProductionWindow::notStarted() {
    // Set before the header is drawn, which then leaves out the count of NODE IDs left.
    notStarted_ = true;
    for (PortTile* tile : tiles())
        tile->batchNotStarted();
    refreshHeader();
}

void ProductionWindow::showBanner(const QString& text) {
    runPage_->showBanner(text);
}

void ProductionWindow::refreshHeader() {
    // There is no plan until the first start gets past the set-up page.
    if (!plan_)
        return;
    std::optional<PoolFigures> figures;
    // Until the pool is open the figures are the plan's own; once pool_ is set, the ledger's range
    // name, counts and reachability take their place.
    if (plan_->pool) {
        figures.emplace();
        figures->where = pool::redactedConninfo(plan_->pool->conninfo);
        figures->range = plan_->pool->range;
        figures->lease = plan_->pool->lease;
        if (pool_) {
            figures->opened = true;
            figures->range = pool_->range().name;
            figures->idsLeft = pool_->idsLeft();
            figures->leaseLeft = pool_->leaseLeft();
            figures->reachable = pool_->reachable();
            figures->why = pool_->unreachableWhy();
        }
    }
    // Empty after a refused start, else the pool's count if one is open, else the window's own.
    const std::optional<std::uint64_t> left =
        notStarted_ ? std::nullopt : std::optional<std::uint64_t>(pool_ ? pool_->idsLeft() : idsLeft_);
    // The figures are a local handed over by pointer, good for this call only; null stands for a
    // batch without a pool.
    runPage_->showPlan(*plan_, left, figures ? &*figures : nullptr);
}

void ProductionWindow::connectPool() {
    connect(pool_, &pool::PoolLedger::reachabilityChanged, this, [this](bool reachable, const QString& why) {
        // As `quorvix-cli batch` tells it.
        if (reachable)
            std::fprintf(stderr,
                         "quorvix: the pool's server answers again; uploading the station's records\n");
        else
            std::fprintf(stderr, "quorvix: pool unreachable: %s\n", qPrintable(why));
        // The count may have gone stale while the server was away, so it is read anew.
        if (reachable)
            pool_->readIdsLeft();
        refreshHeader();
    });
    connect(pool_, &pool::PoolLedger::idsLeftChanged, this, &ProductionWindow::refreshHeader);
    connect(&session_->engine(), &BatchEngine::poolUnreachable, this, [](const QString& why) {
        std::fprintf(stderr, "quorvix: pool unreachable: %s\n", qPrintable(why));
    });
}

void ProductionWindow::refreshTotals() {
    // Stays at its initial counts until the first session exists.
    BatchCounts counts;
    if (session_)
        counts = session_->engine().counts();
    const int units = counts.passed + counts.failed;
    // A running batch gives its live time, an ended one the time saved by batchEnded.
    const qint64 ms = elapsed_.isValid() ? elapsed_.elapsed() : elapsedBefore_;
    // Without a unit there is nothing to divide by. 47 passed and 3 failed give 94.0 %; modules
    // already programmed are in neither figure.
    const QString yield = units == 0 ? QStringLiteral("-")
                                     : QStringLiteral("%1 %").arg(100.0 * counts.passed / units, 0, 'f', 1);
    // Units per hour mean something once the batch has run a minute.
    const QString rate = ms < 60'000 ? QStringLiteral("-")
                                     : QString::number(static_cast<double>(units) * 3'600'000.0 / ms, 'f', 0);
    const QString already = counts.alreadyProgrammed == 0
                                ? QString()
                                : QStringLiteral("   Already programmed %1").arg(counts.alreadyProgrammed);
    totalsLine_->setFullText(QStringLiteral("Passed %1   Failed %2%3   Yield %4   %5 units/h   Elapsed %6")
                                 .arg(counts.passed)
                                 .arg(counts.failed)
                                 .arg(already, yield, rate, hms(ms)));
}

void ProductionWindow::openLogFolder() {
    // The plan of the last start comes first, even if it was refused or the set-up page has been
    // edited since.
    const QString path = plan_ ? plan_->logPath : setupPage_->logPath();
    if (path.isEmpty()) {
        showSetupError(QStringLiteral("Name the production log file first."));
        return;
    }
    // Opens the folder, not the file, so the log need not exist yet. A relative name counts from
    // the working directory.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

} // namespace quorvix::app
