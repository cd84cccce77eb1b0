#pragma once

#include "app/UserFeedback.h"

#include <QString>
#include <QStringList>

struct ca_context;

namespace quorvix::app {

// Where a beep could go. A sound server (PulseAudio, or PipeWire speaking its protocol) plays even on a
// machine without a card; without one, the sound library falls back to ALSA, which prints a screen of
// errors on stderr when there is no card either.
struct SoundOutputs {
    QString pulseServer;       // $PULSE_SERVER
    QStringList serverSockets; // $XDG_RUNTIME_DIR/pulse/native, /run/pulse/native
    QString alsaCardsFile;     // /proc/asound/cards
};

// The places this machine and session would offer.
SoundOutputs systemSoundOutputs();

// Whether a beep can be played anywhere: a sound server named or listening, or an ALSA card listed.
bool soundOutputPresent(const SoundOutputs& outputs);

// The desktop's sounds and message boxes.
//
// Beeps play the freedesktop sound-theme events "dialog-error" and "dialog-warning" through libcanberra,
// best effort: a machine without a sound system stays silent, and a sound that failed once is not tried
// again for the rest of the run. When there is no sound server and no sound card at all, the sound
// library is not even started: it would only print ALSA's complaints on stderr.
//
// Boxes are QMessageBoxes with the error icon and one OK button. Neither kind of box keeps the program
// alive by itself: when the main window closes while a box is up, the application still quits, and the
// box's call returns.
class SystemFeedback final : public UserFeedback {
public:
    explicit SystemFeedback(SoundOutputs outputs = systemSoundOutputs());
    ~SystemFeedback() override;
    SystemFeedback(const SystemFeedback&) = delete;
    SystemFeedback& operator=(const SystemFeedback&) = delete;

    void beep(Beep kind) override;
    // Application: application-modal, run with exec(). Ownerless: no parent, no modality; the call
    // runs a local event loop until the box has been closed, while every window stays usable.
    void messageBox(BoxKind kind, const QString& text, const QString& caption) override;
    // An application box captioned kApplicationTitle showing errorBoxText(message).
    void errorBox(const QString& message) override;
    // A QMessageBox with the question icon, Yes and No.
    bool question(const QString& text, const QString& caption) override;
    // org.freedesktop.Notifications over the session bus, sent without waiting for an answer; nothing
    // when the session has no bus.
    void notify(const QString& summary, const QString& body) override;

private:
    bool openSoundContext();

    SoundOutputs outputs_;
    ca_context* soundContext_ = nullptr;
    bool soundUnavailable_ = false;
    bool errorSoundFailed_ = false;
    bool warningSoundFailed_ = false;
};

} // namespace quorvix::app
