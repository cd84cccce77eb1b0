#pragma once

#include "app/FormEnvironment.h"
#include "app/production/ProductionOptions.h"
#include "production/BatchSession.h"

#include <QWidget>

#include <optional>

class QCheckBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;

namespace quorvix::app {

// The production view's set-up page: the profile (its seven values shown read-only), the ports (ticked in
// a list that opens none of them), the NODE ID range, the log, operator and station, the command after
// each unit and the pass sound. It turns what is typed into a batch plan; the window runs it.
//
// Object names, for tests: ProfilePath, ProfileBrowse, ProfileError, ProfileValues; PortList;
// NodeIdStart, NodeIdCount, NodeIdEnd; LogPath, LogBrowse; OperatorName, StationName; OnUnitCommand;
// PassSound; SetupError.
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

private:
    void listPorts(const QStringList& picked);
    void loadProfile();

    FormEnvironment environment_;
    ProductionOptions options_;
    QString profileName_;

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
};

} // namespace quorvix::app
