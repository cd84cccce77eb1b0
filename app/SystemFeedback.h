#pragma once

#include "app/UserFeedback.h"

struct ca_context;

namespace quorvix::app {

// The desktop's sounds and message boxes.
//
// Beeps play the freedesktop sound-theme events "dialog-error" and "dialog-warning" through libcanberra,
// best effort: a machine without a sound system stays silent, and a sound that failed once is not tried
// again for the rest of the run, so a missing device costs one failed attempt (and the sound library's
// complaints on stderr) per sound, not one per beep.
//
// Boxes are QMessageBoxes with the error icon and one OK button. Neither kind of box keeps the program
// alive by itself: when the main window closes while a box is up, the application still quits, and the
// box's call returns.
class SystemFeedback final : public UserFeedback {
public:
    SystemFeedback();
    ~SystemFeedback() override;
    SystemFeedback(const SystemFeedback&) = delete;
    SystemFeedback& operator=(const SystemFeedback&) = delete;

    void beep(Beep kind) override;
    // Application: application-modal, run with exec(). Ownerless: no parent, no modality; the call
    // runs a local event loop until the box has been closed, while every window stays usable.
    void messageBox(BoxKind kind, const QString& text, const QString& caption) override;
    // An application box captioned kApplicationTitle showing errorBoxText(message).
    void errorBox(const QString& message) override;

private:
    bool openSoundContext();

    ca_context* soundContext_ = nullptr;
    bool soundUnavailable_ = false;
    bool errorSoundFailed_ = false;
    bool warningSoundFailed_ = false;
};

} // namespace quorvix::app
