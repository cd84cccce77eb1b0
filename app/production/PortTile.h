#pragma once

#include "production/BatchEngine.h"
#include "production/UnitHook.h"

#include <QFrame>
#include <QString>

class QLabel;

namespace quorvix::app {

class ElidedLabel;

// How a tile looks: each look has its colour, its icon and its words, so colour is never the only cue.
enum class TileLook {
    Waiting,     // grey, a ring: no module, probing
    Writing,     // blue, an arrow: a unit in progress
    Passed,      // green, a tick: the module passed; remove it
    Failed,      // red, a cross: the module failed (or the port cannot be used); stays until it is removed
    Remove,      // amber, an eject mark: remove the module (no NODE ID left, or a result that is no pass)
    Unreachable, // purple, an exclamation mark: the log or ledger cannot be written
    Lost,        // magenta, a cut cable: the port's device went away
    Stopped,     // grey, a bar: the batch ended
};

// The colour a look is drawn in (the tile's background) and the colour of the text on it.
QColor lookColour(TileLook look);
QColor lookTextColour(TileLook look);
// A look's name for accessibility and tests: "waiting", "writing", "passed", …
QString lookName(TileLook look);

// One port of a production batch, big enough to read from a metre away: its short name and by-path
// nickname, its state in words, colour and icon, the NODE ID in progress or last written in a large
// monospaced face, its passed / failed counts, and the last failure's reason with the next step.
//
// The tile follows the engine's events for its port; what a state or a result means comes from the
// engine (stateName, the record's result name), so a state or result it does not know still shows, in
// the engine's words.
class PortTile : public QFrame {
    Q_OBJECT
public:
    PortTile(const production::BatchPort& port, QWidget* parent = nullptr);

    void portStateChanged(production::PortState state);
    void unitStarted(std::uint64_t nodeId);
    void unitDone(const production::UnitReport& report);
    void hookDone(const production::HookReport& report);
    // The port's device went away (state Lost follows): the tile says so until it comes back.
    void portLost(const QString& reason);
    // The module of the last unit was found again: the tile shows that unit's result again.
    void moduleRecognised();
    // The log or ledger could not be written: the batch stops.
    void ledgerUnreachable(const QString& reason);
    // The port could not be opened; nothing was started.
    void portUnavailable(const QString& reason);
    // The batch was refused (its log, another port): the tile does not wait for a module.
    void batchNotStarted();
    // A new batch: counts from zero, no failure shown.
    void reset();

    TileLook look() const { return look_; }
    QString stateText() const;
    QString nodeIdText() const;
    int passed() const { return passed_; }
    int failed() const { return failed_; }
    QString failureText() const;
    QString nextStepText() const;
    QString hookText() const;
    // The last hook failed: its line stands out.
    bool hookFailed() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void setLook(TileLook look, const QString& words);
    void showFailure(const QString& reason, const QString& nextStep);
    void showHook(const QString& text, bool failed);
    void refreshCounts();
    void refreshAccessibility();
    void fitNodeId();

    production::BatchPort port_;
    TileLook look_ = TileLook::Waiting;
    bool moduleHeld_ = false; // a result is shown for a module that is still in the fixture
    // The look and words of the last unit's result, shown again when its module is recognised.
    TileLook resultLook_ = TileLook::Waiting;
    QString resultWords_;
    int passed_ = 0;
    int failed_ = 0;

    QWidget* icon_ = nullptr;
    ElidedLabel* name_ = nullptr;
    ElidedLabel* nickname_ = nullptr;
    ElidedLabel* state_ = nullptr;
    QLabel* nodeId_ = nullptr;
    ElidedLabel* counts_ = nullptr;
    ElidedLabel* failure_ = nullptr;
    ElidedLabel* nextStep_ = nullptr;
    ElidedLabel* hook_ = nullptr;
};

// The port's short name as a tile shows it: the device's name without "/dev/" ("ttyUSB0", "pts/3").
QString shortPortName(const QString& name);
// The port's by-path nickname (the last part of its /dev/serial/by-path name), else its by-id name's,
// else empty.
QString portNickname(const production::BatchPort& port);

} // namespace quorvix::app
