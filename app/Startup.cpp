#include "app/Startup.h"

#include "app/QuorvixApplication.h"
#include "app/TerminationSignals.h"
#include "app/Toolkit.h"
#include "app/Unit1.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QSessionManager>

#include <exception>
#include <memory>

namespace quorvix::app {

namespace {

// One definition of the options serves the parse and the help text.
struct StartupOptions {
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Show these options and end.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the program's version and end.")};
    QCommandLineOption extraPort{
        QStringLiteral("extra-port"),
        QStringLiteral("Also list the port at <path>, such as a pseudo-terminal of quorvix-sim that the "
                       "system's port list does not show. May be given more than once."),
        QStringLiteral("path")};
    QCommandLineOption log{QStringLiteral("log"),
                           QStringLiteral("Record the writes in the production log <file> (created when "
                                          "missing, only ever appended to): a unit-start record before each "
                                          "frame, a unit record for each good write."),
                           QStringLiteral("file")};
    // Read by the production view itself (ProductionOptions); listed here for the help.
    QCommandLineOption production{
        QStringLiteral("production"),
        QStringLiteral("Open the production view instead: several fixtures in one window on the batch engine "
                       "(its options: --profile, -p, --node-id-start, --count, --node-id-end, --operator, "
                       "--station, --on-unit, --on-unit-timeout, --resume, --start, --pass-sound; see "
                       "quorvix(1))."),
    };

    void addTo(QCommandLineParser& parser) const {
        // "-platform xcb" and the like are the toolkit's: read as long options, they never pass for a run
        // of one-letter options such as -p -l -a -t ... (and "-reverse" never for -v).
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.setApplicationDescription(
            QStringLiteral("Sets up radio data modules built on the ADF702x transceiver family over a\n"
                           "serial port, in one window."));
        parser.addOptions({help, version, extraPort, log, production});
    }
};

} // namespace

StartupArguments parseStartupArguments(const QStringList& arguments) {
    const StartupOptions options;
    QCommandLineParser parser;
    options.addTo(parser);
    // Unknown options (the toolkit's) make parse() report an error; the known ones are read all the same.
    parser.parse(arguments);
    StartupArguments result;
    if (parser.isSet(options.help))
        result.action = StartupArguments::Action::Help;
    else if (parser.isSet(options.version))
        result.action = StartupArguments::Action::Version;
    result.extraPorts = parser.values(options.extraPort);
    result.productionLog = parser.value(options.log);
    return result;
}

QString startupHelpText() {
    const StartupOptions options;
    QCommandLineParser parser;
    options.addTo(parser);
    // Without an application object the parser does not know the program's name for its usage line.
    QString text = parser.helpText();
    const qsizetype firstLineEnd = text.indexOf(QLatin1Char('\n'));
    return QStringLiteral("Usage: quorvix [options]") +
           (firstLineEnd < 0 ? QString() : text.mid(firstLineEnd));
}

QString startupVersionText() {
    return QStringLiteral("quorvix %1\n").arg(programVersion());
}

QString programVersion() {
    return QStringLiteral(QUORVIX_VERSION);
}

int runMainWindow(QuorvixApplication& application, const FormEnvironment& environment) {
    std::unique_ptr<TForm1> form;
    // The end of the session closes the window as its close button does. A signal that comes before the
    // window is built, or while a start-up error is shown, ends the loop of whatever box is up; the
    // window then closes right after it has been built.
    bool endBeforeShown = false;
    TerminationSignals terminations;
    QObject::connect(&terminations, &TerminationSignals::received, [&](int) {
        if (Form1 != nullptr) {
            Form1->EndSession();
            return;
        }
        endBeforeShown = true;
        QCoreApplication::exit(0);
    });
#ifndef QT_NO_SESSIONMANAGER
    // The desktop asks to save before it logs out; it may still cancel the logout, so the window stays.
    // When it does end the session, the application is told to quit, and aboutToQuit closes the window.
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &terminations, [](QSessionManager&) {
        if (Form1 == nullptr)
            return;
        try {
            Form1->SaveSettings();
        } catch (const ToolkitError& error) {
            printError(errorReport(error));
        }
    });
#endif
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &terminations, [] {
        if (Form1 != nullptr)
            Form1->EndSession();
    });

    try {
        form = std::make_unique<TForm1>(environment);
    } catch (...) {
        Form1 = nullptr;
        if (!endBeforeShown)
            application.showException(std::current_exception());
        return 0;
    }
    Form1 = form.get();
    if (endBeforeShown) {
        form->EndSession();
    } else {
        form->show();
        QuorvixApplication::exec();
    }
    Form1 = nullptr;
    return 0;
}

} // namespace quorvix::app
