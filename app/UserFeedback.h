#pragma once

#include <QString>

namespace quorvix::app {

enum class Beep {
    Error,   // a failure
    Warning, // a success
};

enum class BoxKind {
    // Owned by the application: every window of the application takes no input until OK.
    Application,
    // No owner, disables nothing; the caller still waits until it is closed.
    Ownerless,
};

// Sounds, message boxes and notifications. Everything the program tells the operator through a beep or a box
// goes through here, so that tests can record and answer it. Every box has the error icon and one OK button;
// each call returns once the box has been closed, and timers keep ticking while it is up.
class UserFeedback {
public:
    virtual ~UserFeedback() = default;
    virtual void beep(Beep kind) = 0;
    virtual void messageBox(BoxKind kind, const QString& text, const QString& caption) = 0;
    // The application's error display: text with a full stop added where needed, caption "Quorvix".
    virtual void errorBox(const QString& message) = 0;
    // A question box with Yes and No (No is the default and the answer to Escape), application-modal;
    // true for Yes.
    virtual bool question(const QString& text, const QString& caption) = 0;
    // A desktop notification that takes no focus and waits for nothing; best effort: where the desktop
    // shows none, nothing happens.
    virtual void notify(const QString& summary, const QString& body) = 0;
};

} // namespace quorvix::app
