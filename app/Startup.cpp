#include "app/Startup.h"

#include "app/QuorvixApplication.h"
#include "app/TerminationSignals.h"
#include "app/Toolkit.h"
#include "app/Unit1.h"

#include <QSessionManager>

#include <exception>
#include <memory>

namespace quorvix::app {

QStringList extraPortArguments(const QStringList& arguments) {
    QStringList ports;
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--extra-port"))
            ports << arguments.at(++i);
    }
    return ports;
}

QString productionLogArgument(const QStringList& arguments) {
    const qsizetype i = arguments.indexOf(QStringLiteral("--log"), 1);
    return i >= 1 && i + 1 < arguments.size() ? arguments.at(i + 1) : QString();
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
