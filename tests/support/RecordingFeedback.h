#pragma once

#include "app/UserFeedback.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <vector>

namespace quorvix::testsupport {

// One thing the program told the operator.
struct FeedbackEvent {
    enum class Type {
        Beep,
        MessageBox, // messageBox(): boxKind, text and caption as given
        ErrorBox,   // errorBox(): the text and caption the error display shows
    };
    Type type = Type::Beep;
    app::Beep beep = app::Beep::Error;
    app::BoxKind boxKind = app::BoxKind::Application;
    QString text;
    QString caption;

    bool isBox() const { return type != Type::Beep; }
    // A one-line rendering for order checks: "beep error", "beep warning",
    // "application box [Err] text", "ownerless box [Error] text", "error box [Quorvix] text.".
    QString describe() const;
};

// A UserFeedback that records every beep and box in order and answers each box at once. A hook can act
// while a box is "up" (pump events, let timers tick, close the window), standing in for the event loop a
// real box would run; what the hook causes is recorded after the box itself.
class RecordingFeedback : public app::UserFeedback {
public:
    using BoxHook = std::function<void(const FeedbackEvent& box)>;

    void beep(app::Beep kind) override;
    void messageBox(app::BoxKind kind, const QString& text, const QString& caption) override;
    void errorBox(const QString& message) override;

    // Everything so far, beeps and boxes interleaved in the order they happened.
    const std::vector<FeedbackEvent>& events() const { return events_; }
    QStringList sequence() const;
    std::vector<FeedbackEvent> boxes() const;
    std::vector<app::Beep> beeps() const;
    // How many boxes are up right now (more than one when a hook's events raise another).
    int openBoxes() const { return openBoxes_; }

    // Runs for every box that has no one-shot hook of its own.
    void setBoxHook(BoxHook hook);
    // Runs for the next box only; several queue up, one per box, ahead of the standing hook.
    void addNextBoxHook(BoxHook hook);
    // Forgets the events and every hook.
    void clear();

private:
    void showBox(FeedbackEvent box);

    std::vector<FeedbackEvent> events_;
    BoxHook standingHook_;
    std::deque<BoxHook> nextHooks_;
    int openBoxes_ = 0;
};

} // namespace quorvix::testsupport
