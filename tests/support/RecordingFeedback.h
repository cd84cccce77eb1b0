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
        Question,   // question(): text and caption as given, answered by the queued answers
        Notice,     // notify(): the summary as caption, the body as text; no box
    };
    Type type = Type::Beep;
    app::Beep beep = app::Beep::Error;
    app::BoxKind boxKind = app::BoxKind::Application;
    QString text;
    QString caption;

    bool isBox() const { return type != Type::Beep && type != Type::Notice; }
    // A one-line rendering for order checks: "beep error", "beep warning",
    // "application box [Err] text", "ownerless box [Error] text", "error box [Quorvix] text.",
    // "question [Caption] text", "notice [summary] body".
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
    bool question(const QString& text, const QString& caption) override;
    void notify(const QString& summary, const QString& body) override;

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
    // The answer to the next question (queued, one per question); unanswered questions get No.
    void setNextAnswer(bool yes);
    std::vector<FeedbackEvent> notices() const;
    // Forgets the events, every hook and every queued answer.
    void clear();

private:
    void showBox(FeedbackEvent box);

    std::vector<FeedbackEvent> events_;
    BoxHook standingHook_;
    std::deque<BoxHook> nextHooks_;
    std::deque<bool> answers_;
    int openBoxes_ = 0;
};

} // namespace quorvix::testsupport
