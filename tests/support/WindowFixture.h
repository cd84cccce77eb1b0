#pragma once

#include "RecordingFeedback.h"
#include "app/FormEnvironment.h"
#include "app/Unit1.h"

#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace quorvix::testsupport {

// A port back end that opens nothing, for windows that need no port.
class NoPortBackend : public serial::PortBackend {
public:
    std::unique_ptr<serial::PortDevice> open(const QString&) override { return nullptr; }
};

// Everything a main window needs in a test: an injected port list and back end, a temporary settings
// folder and recording feedback. create() builds the window as the program does and stores it in Form1;
// the window is destroyed (and the port closed) with the fixture or by reset().
class WindowFixture {
public:
    explicit WindowFixture(serial::PortBackend* backend = nullptr, QStringList portNames = {});
    ~WindowFixture();

    TForm1& create();
    void reset();
    TForm1* form() const { return form_.get(); }

    QString settingsDirectory() const { return directory_.path(); }
    QString settingsPath() const;
    // Writes the settings file with the given text (bytes as they are).
    void writeSettings(const QByteArray& bytes) const;
    QByteArray readSettings() const;

    RecordingFeedback feedback;
    app::FormEnvironment environment;

private:
    NoPortBackend noPorts_;
    QTemporaryDir directory_;
    std::unique_ptr<TForm1> form_;
};

// A control of the window by its object name.
template <typename T> T* control(const TForm1& form, const char* name) {
    return form.findChild<T*>(QString::fromLatin1(name));
}

} // namespace quorvix::testsupport
