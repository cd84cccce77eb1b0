#include "app/DesktopIdentity.h"
#include "app/FormEnvironment.h"
#include "app/QuorvixApplication.h"
#include "app/SingleInstance.h"
#include "app/Startup.h"
#include "app/SystemFeedback.h"
#include "app/TerminationSignals.h"
#include "app/Toolkit.h"
#include "app/production/ProductionOptions.h"
#include "app/production/ProductionStartup.h"
#include "pool/HidePasswords.h"
#include "serial/PortDescription.h"
#include "serial/PortDiagnosis.h"
#include "serial/PortDiscovery.h"
#include "serial/QtSerialBackend.h"
#include "settings/SettingsLocation.h"

#include <QCoreApplication>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
    // Before the application object starts any thread, so that every thread inherits the block.
    quorvix::app::blockTerminationSignals();
    // Before the application object, which needs a display: --help and --version need none.
    QStringList argumentList;
    for (int i = 0; i < argc; ++i)
        argumentList << QString::fromLocal8Bit(argv[i]);
    const quorvix::app::StartupArguments arguments = quorvix::app::parseStartupArguments(argumentList);
    if (arguments.action != quorvix::app::StartupArguments::Action::Run) {
        const QByteArray text = (arguments.action == quorvix::app::StartupArguments::Action::Help
                                     ? quorvix::app::startupHelpText()
                                     : quorvix::app::startupVersionText())
                                    .toLocal8Bit();
        const bool written = std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout) ==
                                 static_cast<size_t>(text.size()) &&
                             std::fflush(stdout) == 0;
        return written ? 0 : 1;
    }
    try {
        // Qt keeps its own copy of the arguments; the process's own memory, which `ps` shows, loses any
        // database password in them (a production view's --pool).
        quorvix::pool::ArgumentCopy argumentCopy(argc, argv);
        quorvix::app::QuorvixApplication app(argumentCopy.count(), argumentCopy.values());
        quorvix::pool::hidePasswords(argc, argv);
        QCoreApplication::setApplicationName(QString::fromLatin1(quorvix::app::kApplicationTitle));
        QCoreApplication::setApplicationVersion(quorvix::app::programVersion());
        quorvix::app::presentAsDesktopApplication();
        // A production view may run beside the main window and beside other production views: the ports'
        // own locks keep two of them off one port.
        const bool production = quorvix::app::productionViewRequested(QCoreApplication::arguments());
        if (!production && !quorvix::app::claimSingleInstance(QStringLiteral("Kestrava")))
            return 0;

        quorvix::app::SystemFeedback feedback;
        app.setErrorDisplay(&feedback);
        quorvix::serial::QtSerialBackend ports;
        quorvix::app::FormEnvironment environment;
        environment.ports = &ports;
        environment.systemPorts = [] { return quorvix::serial::systemPortFacts(); };
        environment.extraPorts = arguments.extraPorts;
        environment.productionLog = arguments.productionLog;
        environment.settingsDirectory = [] { return QCoreApplication::applicationDirPath(); };
        environment.userSettingsDirectory = [] { return quorvix::settings::userSettingsDirectory(); };
        environment.feedback = &feedback;
        environment.openFailureReason = [](const QString& name) {
            return quorvix::serial::diagnosePort(name).explanation();
        };
        environment.portDescription = [](const QString& name,
                                         const QList<quorvix::serial::PortFacts>& listed) {
            return quorvix::serial::portDescriptionLines(name, listed).join(QLatin1Char('\n'));
        };
        if (production)
            return quorvix::app::runProductionView(app, environment, QCoreApplication::arguments());
        return quorvix::app::runMainWindow(app, environment);
    } catch (...) {
        // The application object itself failed: there is nothing left to show an error with.
        return 0;
    }
}
