#pragma once

#include "app/FormEnvironment.h"
#include "app/production/ProductionOptions.h"
#include "pool/PoolCheck.h"
#include "production/BatchPlan.h"
#include "production/BatchSession.h"

#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace quorvix::app {

// The production view's set-up page: the profile (its seven values shown read-only), the ports (ticked in
// a list that opens none of them), the NODE ID range, the log, operator and station, the command after
// each unit and the pass sound. It turns what is typed into a batch plan; the window runs it.
//
// The NODE IDs come from a range of the station's own or from the pool the line shares (IdSource). The
// pool's address is shown without its password, which is kept for connecting; "Check" runs the checks of
// `quorvix-cli doctor --pool` on the event loop and shows their result under it.
//
// Object names, for tests: ProfilePath, ProfileBrowse, ProfileError, ProfileValues; PortList; IdSource
// (0 range, 1 pool); RangeFields: NodeIdStart, NodeIdCount, NodeIdEnd; PoolFields: PoolUrl, PoolName,
// PoolLease, PoolCheckButton, PoolCheckResult; LogPath, LogBrowse; OperatorName, StationName;
// OnUnitCommand; PassSound; SetupError.
class SetupPage : public QWidget {
    Q_OBJECT
public:
    SetupPage(const FormEnvironment& environment, const ProductionOptions& options,
              QWidget* parent = nullptr);

    // The plan from what the page shows; nothing, with the reason for the operator in *error, when some
    // of it cannot be used. resume: continue after the log's highest NODE ID of the range.
    std::optional<production::BatchPlan> plan(bool resume, QString* error) const;
    // Shows a reason under the fields (empty: none).
    void showError(const QString& text);
    QString logPath() const;
    bool passSound() const;
    bool pooled() const;

signals:
    // The Check button's checks are done; usable: the pool can be used.
    void poolCheckFinished(bool usable);

private:
    void listPorts(const QStringList& picked);
    void loadProfile();
    // A problem of the plan in the page's words.
    static QString problemText(const production::PlanProblem& problem);
    void showIdSource();
    void showPoolAddress();
    void checkPool();
    void poolChecked(const pool::PoolCheckResult& result);

    FormEnvironment environment_;
    ProductionOptions options_;
    QString profileName_;
    QString poolAddress_; // as given or typed, password and all
    pool::PoolCheck poolCheck_;

    QLineEdit* profilePath_ = nullptr;
    QLabel* profileError_ = nullptr;
    QWidget* profileValues_ = nullptr;
    QFormLayout* profileForm_ = nullptr;
    QListWidget* portList_ = nullptr;
    QLineEdit* nodeIdStart_ = nullptr;
    QLineEdit* nodeIdCount_ = nullptr;
    QLineEdit* nodeIdEnd_ = nullptr;
    QLineEdit* logPath_ = nullptr;
    QLineEdit* operatorName_ = nullptr;
    QLineEdit* station_ = nullptr;
    QLineEdit* onUnit_ = nullptr;
    QCheckBox* passSound_ = nullptr;
    QLabel* setupError_ = nullptr;
    QFormLayout* form_ = nullptr;
    QComboBox* idSource_ = nullptr;
    QWidget* rangeFields_ = nullptr;
    QWidget* poolFields_ = nullptr;
    QLineEdit* poolUrl_ = nullptr;
    QLineEdit* poolName_ = nullptr;
    QLineEdit* poolLease_ = nullptr;
    QPushButton* poolCheckButton_ = nullptr;
    QLabel* poolCheckResult_ = nullptr;
};

} // namespace quorvix::app
