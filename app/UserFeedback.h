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

// Sounds and message boxes. Everything the program tells the operator through a beep or a box goes
// through here, so that tests can record and answer it. Every box has the error icon and one OK button;
// each call returns once the box has been closed, and timers keep ticking while it is up.
class UserFeedback {
public:
    virtual ~UserFeedback() = default;
    virtual void beep(Beep kind) = 0;
    virtual void messageBox(BoxKind kind, const QString& text, const QString& caption) = 0;
    // The application's error display: text with a full stop added where needed, caption "Quorvix".
    virtual void errorBox(const QString& message) = 0;
};

} // namespace quorvix::app
