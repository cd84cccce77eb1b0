#pragma once

#include "app/FormEnvironment.h"
#include "app/production/ProductionOptions.h"
#include "production/BatchSession.h"

#include <QElapsedTimer>
#include <QList>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace quorvix::pool {
class PoolLedger;
class StationReporter;
} // namespace quorvix::pool
#include <optional>
#include <vector>

class QPushButton;
class QStackedWidget;

namespace quorvix::app {

class ElidedLabel;
class PortTile;
class RememberingBackend;
class RunPage;
class SetupPage;

// The production view: a second window of the program for station operators, on the batch engine that
// `quorvix-cli batch` runs, writing the same production log. A set-up page (profile, ports, NODE ID
// range, log, operator and station), then one tile per port with a header (profile, range, IDs left,
// log, operator, station) and a footer (totals, yield, units per hour, elapsed time, Start / Stop,
// "Open log folder").
//
// What a batch does is the session's and the engine's: this window takes the plan from its set-up page
// (SetupPage), asks before it resumes, and shows the engine's events on its run page (RunPage). It opens no
// port but the ones it was given or the operator picked, and only when the batch starts; it never takes the
// focus.
//
// Object names, for tests: Pages (set-up 0, run 1), those of SetupPage and RunPage; TotalsLine,
// StatusLine; SetupButton, StartButton, StopButton, OpenLogFolderButton.
class ProductionWindow : public QWidget {
    Q_OBJECT
public:
    ProductionWindow(const FormEnvironment& environment, const ProductionOptions& options,
                     QWidget* parent = nullptr);
    ~ProductionWindow() override;

    // As the Start button: checks the set-up, opens the batch and starts it. False when it did not
    // start; the reason is then shown on the set-up page, the banner or the port's tile.
    bool startBatch();
    // As the Stop button: no new unit starts; the units in progress finish, then the batch ends.
    void stopBatch();
    // A logout or SIGTERM: stop, and close once the batch and its hooks have ended.
    void endSession();

    bool isRunning() const { return running_; }
    QList<PortTile*> tiles() const;
    // The session of the batch running or last run; nullptr before the first start.
    production::BatchSession* session() const { return session_.get(); }

    // The grid's columns for n tiles, so that 1 to 8 tiles fill a 1024×600 window.
    static int columnsFor(int tiles);

signals:
    void batchStarted();
    void batchFinished(int exitCode, const QString& reason);
    // The last hook of the batch ended (or there were none) after the batch ended.
    void batchSettled();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildTiles(const std::vector<production::BatchPort>& ports);
    void connectSession();
    void lockSetup(bool locked);
    void showSetupError(const QString& text);
    void showBanner(const QString& text);
    // The batch was refused: the tiles and the header say so instead of waiting.
    void notStarted();
    void refreshHeader();
    void refreshTotals();
    void unitDone(const production::UnitReport& report);
    void finished(int exitCode, const QString& reason);
    // After the batch's end (and the pool's close): the footer, batchFinished(), then the hooks.
    void batchEnded(int exitCode, const QString& reason);
    void connectPool();
    void settleIfIdle();
    void openLogFolder();

    FormEnvironment environment_;
    ProductionOptions options_;
    std::unique_ptr<RememberingBackend> backend_;
    bool resumeNext_ = false;
    bool running_ = false;
    bool stopping_ = false;
    bool closeWhenDone_ = false;
    std::unique_ptr<production::BatchSession> session_;
    // Sessions whose batch ended while their hooks still ran; each goes once its hooks are done.
    std::vector<std::unique_ptr<production::BatchSession>> retired_;
    // The session's pool, when the plan names one (its ledger, owned by session_), and its reports.
    pool::PoolLedger* pool_ = nullptr;
    std::unique_ptr<pool::StationReporter> reporter_;
    bool opening_ = false;     // the ledger is being opened (a pool's open waits for its server)
    bool closingPool_ = false; // the pool takes the last records and the unused lease
    std::optional<production::BatchPlan> plan_;
    std::uint64_t idsLeft_ = 0;
    bool notStarted_ = false;
    // The banner's lines that name a module to check (a unit started and left without result), by its
    // NODE ID: each goes once that module is read and its unit recorded.
    struct OpenFinding {
        std::uint64_t nodeId = 0;
        QString text;
    };
    std::vector<OpenFinding> openFindings_;
    QStringList bannerLines_; // what the banner shows of a batch that started, line by line
    QElapsedTimer elapsed_;
    qint64 elapsedBefore_ = 0;
    QTimer clock_;

    QStackedWidget* pages_ = nullptr;
    SetupPage* setupPage_ = nullptr;
    RunPage* runPage_ = nullptr;
    ElidedLabel* totalsLine_ = nullptr;
    ElidedLabel* statusLine_ = nullptr;
    QPushButton* setupButton_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QPushButton* openLogFolderButton_ = nullptr;
};

} // namespace quorvix::app
