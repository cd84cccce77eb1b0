/*
 * Turns each feedback call into a FeedbackEvent appended to events_, so the order of that vector
 * is the order of the calls. Beeps and notices are only appended, while message boxes, error boxes
 * and questions go through showBox(), which also runs a hook before the call returns. The query
 * methods build their lists afresh from events_ and change nothing. Hooks and answers wait in
 * queues, so a test sets them before the call that is to use them.
 */
#include "tests/support/RecordingFeedback.h"

#include "app/Toolkit.h"

#include <utility>

namespace quorvix::testsupport {

QString FeedbackEvent::describe() const {
    switch (type) {
    case Type::Beep:
        return beep == app::Beep::Error ? QStringLiteral("beep error") : QStringLiteral("beep warning");
    case Type::MessageBox: {
        const QString kind = boxKind == app::BoxKind::Application ? QStringLiteral("application box")
                                                                  : QStringLiteral("ownerless box");
        return QStringLiteral("%1 [%2] %3").arg(kind, caption, text);
    }
    case Type::ErrorBox:
        return QStringLiteral("error box [%1] %2").arg(caption, text);
    case Type::Question:
        return QStringLiteral("question [%1] %2").arg(caption, text);
    case Type::Notice:
        return QStringLiteral("notice [%1] %2").arg(caption, text);
    }
    return {};
}

void RecordingFeedback::beep(app::Beep kind) {
    FeedbackEvent event;
    event.type = FeedbackEvent::Type::Beep;
    event.beep = kind;
    events_.push_back(std::move(event));
}

void RecordingFeedback::messageBox(app::BoxKind kind, const QString& text, const QString& caption) {
    FeedbackEvent box;
    box.type = FeedbackEvent::Type::MessageBox;
    box.boxKind = kind;
    box.text = text;
    box.caption = caption;
    showBox(std::move(box));
}

void RecordingFeedback::errorBox(const QString& message) {
    FeedbackEvent box;
    box.type = FeedbackEvent::Type::ErrorBox;
    box.boxKind = app::BoxKind::Application;
    box.text = app::errorBoxText(message);
    box.caption = QString::fromLatin1(app::kApplicationTitle);
    showBox(std::move(box));
}

bool RecordingFeedback::question(const QString& text, const QString& caption) {
    FeedbackEvent box;
    box.type = FeedbackEvent::Type::Question;
    box.text = text;
    box.caption = caption;
    bool yes = false;
    // The answer leaves the queue before the hook runs, so a question raised inside the hook takes
    // the next one: with true and false queued, the outer question returns true and the inner one
    // false.
    if (!answers_.empty()) {
        yes = answers_.front();
        answers_.pop_front();
    }
    showBox(std::move(box));
    return yes;
}

void RecordingFeedback::notify(const QString& summary, const QString& body) {
    FeedbackEvent notice;
    notice.type = FeedbackEvent::Type::Notice;
    notice.caption = summary;
    notice.text = body;
    events_.push_back(std::move(notice));
}

void RecordingFeedback::setNextAnswer(bool yes) {
    answers_.push_back(yes);
}

std::vector<FeedbackEvent> RecordingFeedback::notices() const {
    std::vector<FeedbackEvent> result;
    for (const FeedbackEvent& event : events_) {
        if (event.type == FeedbackEvent::Type::Notice) {
            result.push_back(event);
        }
    }
    return result;
}

void RecordingFeedback::showBox(FeedbackEvent box) {
    events_.push_back(box);
    BoxHook hook;
    if (!nextHooks_.empty()) {
        // Taken off the queue before it runs, so a box raised from inside this hook gets the next
        // one-shot hook, or the standing one, and not this one again.
        hook = std::move(nextHooks_.front());
        nextHooks_.pop_front();
    } else {
        // A copy, so the hook may replace the standing hook or call clear() without destroying the
        // function that is running.
        hook = standingHook_;
    }
    ++openBoxes_;
    // Counts the box down on every way out, also when the hook throws.
    struct Closing {
        int& open;
        ~Closing() { --open; }
    } closing{openBoxes_};
    // The hook may raise further boxes and so grow events_; it gets its own copy of the box.
    if (hook) {
        hook(box);
    }
}

QStringList RecordingFeedback::sequence() const {
    QStringList lines;
    for (const FeedbackEvent& event : events_) {
        lines << event.describe();
    }
    return lines;
}

std::vector<FeedbackEvent> RecordingFeedback::boxes() const {
    std::vector<FeedbackEvent> result;
    for (const FeedbackEvent& event : events_) {
        if (event.isBox()) {
            result.push_back(event);
        }
    }
    return result;
}

std::vector<app::Beep> RecordingFeedback::beeps() const {
    std::vector<app::Beep> result;
    for (const FeedbackEvent& event : events_) {
        if (event.type == FeedbackEvent::Type::Beep) {
            result.push_back(event.beep);
        }
    }
    return result;
}

void RecordingFeedback::setBoxHook(BoxHook hook) {
    standingHook_ = std::move(hook);
}

void RecordingFeedback::addNextBoxHook(BoxHook hook) {
    nextHooks_.push_back(std::move(hook));
}

// openBoxes_ stays as it is, since a hook may call this while its box is up and showBox() still
// counts that box down afterwards; a reset to 0 would end at -1.
void RecordingFeedback::clear() {
    events_.clear();
    standingHook_ = nullptr;
    nextHooks_.clear();
    answers_.clear();
}

} // namespace quorvix::testsupport
