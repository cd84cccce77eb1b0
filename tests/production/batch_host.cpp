// A stand-in program for the batch and log verbs, so that they run as real processes in the tests.

#include "production/BatchCommand.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    const QString verb = arguments.isEmpty() ? QString() : arguments.takeFirst();
    if (verb == QLatin1String("batch"))
        return quorvix::production::runBatchVerb(arguments);
    if (verb == QLatin1String("log"))
        return quorvix::production::runLogVerb(arguments);
    std::fprintf(stderr, "give batch or log\n");
    return 2;
}
