#include "cli/Cli.h"
#include "cli/SignalWatch.h"
#include "pool/HidePasswords.h"
#include "serial/QtSerialBackend.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
    // First of all, so that every thread started later has SIGINT and SIGTERM blocked.
    quorvix::cli::SignalWatch signalWatch;
    // Qt keeps its own copy of the arguments; the process's own memory, which `ps` shows, loses any
    // database password in them.
    quorvix::pool::ArgumentCopy arguments(argc, argv);
    QCoreApplication app(arguments.count(), arguments.values());
    quorvix::pool::hidePasswords(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvix-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUORVIX_VERSION));

    QTextStream out(stdout);
    QTextStream err(stderr);
    quorvix::serial::QtSerialBackend backend;
    quorvix::cli::VerbContext context{out, err, backend, &signalWatch};
    try {
        return quorvix::cli::runCli(context, QCoreApplication::arguments().mid(1));
    } catch (const std::exception& e) {
        err << "quorvix-cli: internal error: " << e.what() << '\n';
        return quorvix::cli::exitStatus(quorvix::cli::ExitCode::Internal);
    }
}
