/*
 * Sets up the environment a TForm1 is built with, owns one window at a time and publishes it
 * through Form1, and reads or writes the settings file in its temporary folder.
 */
#include "WindowFixture.h"

#include "app/PortHandle.h"

#include <QFile>

namespace quorvix::testsupport {

WindowFixture::WindowFixture(serial::PortBackend* backend, QStringList portNames) {
    environment.ports = backend ? backend : &noPorts_;
    // The list is captured by value, so it outlives the constructor; ttyS0, for example, gets the
    // path /dev/ttyS0.
    environment.systemPorts = [portNames] {
        QList<serial::PortFacts> ports;
        for (const QString& name : portNames)
            ports.append(serial::PortFacts{name, QStringLiteral("/dev/") + name, {}, {}, {}, {}, {}});
        return ports;
    };
    const QString path = directory_.path();
    environment.settingsDirectory = [path] { return path; };
    environment.feedback = &feedback;
}

WindowFixture::~WindowFixture() {
    reset();
}

TForm1& WindowFixture::create() {
    // Without this, make_unique would build the new window while the old one still existed,
    // because the assignment destroys the old one only afterwards.
    reset();
    form_ = std::make_unique<TForm1>(environment);
    Form1 = form_.get();
    return *form_;
}

void WindowFixture::reset() {
    form_.reset();
    ClosePort();
}

QString WindowFixture::settingsPath() const {
    return directory_.filePath(QStringLiteral("netsetup.ini"));
}

void WindowFixture::writeSettings(const QByteArray& bytes) const {
    QFile file(settingsPath());
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

QByteArray WindowFixture::readSettings() const {
    QFile file(settingsPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace quorvix::testsupport
