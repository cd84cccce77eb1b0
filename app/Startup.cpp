#include "app/Startup.h"

#include "app/QuorvixApplication.h"
#include "app/Unit1.h"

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
    try {
        form = std::make_unique<TForm1>(environment);
    } catch (...) {
        Form1 = nullptr;
        application.showException(std::current_exception());
        return 0;
    }
    Form1 = form.get();
    form->show();
    QuorvixApplication::exec();
    Form1 = nullptr;
    return 0;
}

} // namespace quorvix::app
