#include "app/SystemFeedback.h"

#include "app/Toolkit.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>
#include <QVariantMap>

#include <canberra.h>

#include <utility>

namespace quorvix::app {

namespace {

// The box of both kinds; only its modality and the way it is waited for differ.
void prepareBox(QMessageBox& box, const QString& text, const QString& caption) {
    box.setIcon(QMessageBox::Critical);
    box.setWindowTitle(caption);
    box.setText(text);
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    // A visible parentless widget counts as a window that keeps the application running once the main
    // window has closed; a box must not hold the program open.
    box.setAttribute(Qt::WA_QuitOnClose, false);
}

} // namespace

SoundOutputs systemSoundOutputs() {
    SoundOutputs outputs;
    outputs.pulseServer = qEnvironmentVariable("PULSE_SERVER");
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        outputs.serverSockets << runtime + QStringLiteral("/pulse/native");
    outputs.serverSockets << QStringLiteral("/run/pulse/native");
    outputs.alsaCardsFile = QStringLiteral("/proc/asound/cards");
    return outputs;
}

bool soundOutputPresent(const SoundOutputs& outputs) {
    if (!outputs.pulseServer.isEmpty())
        return true;
    for (const QString& socket : outputs.serverSockets) {
        if (QFileInfo::exists(socket))
            return true;
    }
    // A card shows as " 0 [PCH            ]: HDA-Intel - HDA Intel PCH"; without one the file says
    // "--- no soundcards ---", or ALSA is not there at all.
    QFile cards(outputs.alsaCardsFile);
    if (!cards.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    static const QRegularExpression cardLine(QStringLiteral("^\\s*\\d+\\s+\\["),
                                             QRegularExpression::MultilineOption);
    return cardLine.match(QString::fromLocal8Bit(cards.readAll())).hasMatch();
}

SystemFeedback::SystemFeedback(SoundOutputs outputs) : outputs_(std::move(outputs)) {}

SystemFeedback::~SystemFeedback() {
    if (soundContext_ != nullptr) {
        ca_context_destroy(soundContext_);
    }
}

bool SystemFeedback::openSoundContext() {
    if (soundContext_ != nullptr) {
        return true;
    }
    if (soundUnavailable_) {
        return false;
    }
    if (!soundOutputPresent(outputs_)) {
        soundUnavailable_ = true;
        return false;
    }
    ca_context* context = nullptr;
    if (ca_context_create(&context) != CA_SUCCESS) {
        soundUnavailable_ = true;
        return false;
    }
    ca_context_change_props(context, CA_PROP_APPLICATION_NAME, kApplicationTitle, nullptr);
    if (ca_context_open(context) != CA_SUCCESS) {
        ca_context_destroy(context);
        soundUnavailable_ = true;
        return false;
    }
    soundContext_ = context;
    return true;
}

void SystemFeedback::beep(Beep kind) {
    bool& failed = kind == Beep::Error ? errorSoundFailed_ : warningSoundFailed_;
    if (failed || !openSoundContext()) {
        return;
    }
    const char* eventId = kind == Beep::Error ? "dialog-error" : "dialog-warning";
    // Playing is asynchronous; the call only looks the sound up and hands it to the device. A failure
    // here means no device or no such sound in the theme, neither of which goes away during the run.
    if (ca_context_play(soundContext_, 0, CA_PROP_EVENT_ID, eventId, nullptr) != CA_SUCCESS) {
        failed = true;
    }
}

void SystemFeedback::messageBox(BoxKind kind, const QString& text, const QString& caption) {
    QMessageBox box;
    prepareBox(box, text, caption);
    if (kind == BoxKind::Application) {
        box.setWindowModality(Qt::ApplicationModal);
        box.exec();
        return;
    }
    box.setWindowModality(Qt::NonModal);
    QEventLoop loop;
    QObject::connect(&box, &QDialog::finished, &loop, &QEventLoop::quit);
    box.show();
    // An application quit also ends this loop, so the call cannot outlive the event loop it runs under.
    loop.exec();
}

void SystemFeedback::errorBox(const QString& message) {
    messageBox(BoxKind::Application, errorBoxText(message), QString::fromLatin1(kApplicationTitle));
}

bool SystemFeedback::question(const QString& text, const QString& caption) {
    QMessageBox box;
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(caption);
    box.setText(text);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    box.setAttribute(Qt::WA_QuitOnClose, false);
    box.setWindowModality(Qt::ApplicationModal);
    return box.exec() == QMessageBox::Yes;
}

void SystemFeedback::notify(const QString& summary, const QString& body) {
    // Without a bus address the library would try to start a bus of its own; that is not ours to do.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
        (runtime.isEmpty() || !QFileInfo::exists(runtime + QStringLiteral("/bus"))))
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue<uchar>(2)},
                            {QStringLiteral("desktop-entry"), QStringLiteral(QUORVIX_APP_ID)}};
    message << QString::fromLatin1(kApplicationTitle) << 0u << QStringLiteral(QUORVIX_APP_ID) << summary
            << body << QStringList() << hints << -1;
    bus.send(message);
}

} // namespace quorvix::app
