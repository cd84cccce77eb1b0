/*
 * Runs the production view from its arguments to its exit code. Bad options end it before a window
 * exists; otherwise signals and the application's quit are both led to the window's endSession,
 * and the event loop runs.
 */
#include "app/production/ProductionStartup.h"

#include "app/QuorvixApplication.h"
#include "app/TerminationSignals.h"
#include "app/production/ProductionOptions.h"
#include "app/production/ProductionWindow.h"
#include "pool/PoolTerms.h"
#include "pool/StationPool.h"

#include <cstdio>

namespace quorvix::app {

int runProductionView(QuorvixApplication& application, const FormEnvironment& environment,
                      const QStringList& arguments) {
    QString error;
    const std::optional<ProductionOptions> options = parseProductionOptions(arguments, &error);
    if (!options) {
        std::fprintf(stderr, "quorvix: %s\nusage: %s\n", qPrintable(error), qPrintable(productionUsage()));
        return 2;
    }
    if (!options->poolUrl.isEmpty()) {
        QString unused;
        // Only the note matters here: an address that cannot be read is passed over without a
        // message.
        const std::optional<QByteArray> conninfo = pool::resolvePoolAddress(options->poolUrl, &unused);
        if (const QString note = conninfo ? pool::passwordNote(options->poolUrl, *conninfo) : QString();
            !note.isEmpty())
            std::fprintf(stderr, "quorvix: %s\n", qPrintable(note));
    }
    ProductionWindow window(environment, *options);
    // Declared after the window, so it is destroyed first and no signal reaches a dead window.
    TerminationSignals terminations;
    QObject::connect(&terminations, &TerminationSignals::received, &window,
                     [&window](int) { window.endSession(); });
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &window, [&window] {
        // An idle window needs no stop when the application quits.
        if (window.isRunning())
            window.endSession();
    });
    window.show();
    QuorvixApplication::exec();
    return 0;
}

} // namespace quorvix::app
