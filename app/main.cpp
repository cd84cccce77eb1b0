#include "app/FormEnvironment.h"
#include "app/QuorvixApplication.h"
#include "app/SingleInstance.h"
#include "app/SystemFeedback.h"
#include "app/Toolkit.h"
#include "app/Unit1.h"
#include "serial/PortDiscovery.h"
#include "serial/QtSerialBackend.h"

#include <QCoreApplication>
#include <QStringList>

#include <exception>
#include <memory>

namespace {

// The program reads one argument of its own: "--extra-port PATH", repeatable, naming a port that the
// system's list does not show (a pseudo-terminal, a virtual port). It is listed and opened by that path.
QStringList extraPorts(const QStringList& arguments) {
    QStringList ports;
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--extra-port"))
            ports << arguments.at(++i);
    }
    return ports;
}

} // namespace

int main(int argc, char* argv[]) {
    try {
        quorvix::app::QuorvixApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("Quorvix"));
        if (!quorvix::app::claimSingleInstance(QStringLiteral("Kestrava")))
            return 0;

        quorvix::app::SystemFeedback feedback;
        app.setErrorDisplay(&feedback);
        quorvix::serial::QtSerialBackend ports;
        quorvix::app::FormEnvironment environment;
        environment.ports = &ports;
        environment.systemPortNames = [] { return quorvix::serial::systemPortNames(); };
        environment.extraPorts = extraPorts(QCoreApplication::arguments());
        environment.settingsDirectory = [] { return QCoreApplication::applicationDirPath(); };
        environment.feedback = &feedback;

        std::unique_ptr<TForm1> form;
        try {
            form = std::make_unique<TForm1>(environment);
            Form1 = form.get();
        } catch (...) {
            Form1 = nullptr;
            app.showException(std::current_exception());
            return 0;
        }
        form->show();
        QCoreApplication::exec();
        Form1 = nullptr;
        return 0;
    } catch (...) {
        // Nothing is left to show an error with: the application object itself failed.
        return 0;
    }
}
