/*
 * Dispatches the command line by its first argument: help and version are answered here, and any
 * other word is looked up as a verb, which gets the remaining arguments and supplies the exit
 * status.
 */
#include "cli/Cli.h"
#include "cli/HelpText.h"

#include <QCoreApplication>

namespace quorvix::cli {

namespace {

QString overview() {
    QString text = QStringLiteral(
        "Usage: quorvix-cli <verb> [options]\n"
        "Sets up ADF702x radio data modules over a serial port, without a window. Data goes to stdout,\n"
        "words for people to stderr. `quorvix-cli <verb> --help` tells more of each verb.\n\nVerbs:\n");
    // Names are padded to eight characters so that the summaries line up; a longer name is not cut
    // but pushes its summary to the right.
    for (const Verb& verb : verbs())
        text += QStringLiteral("  %1 %2\n")
                    .arg(QString::fromLatin1(verb.name).leftJustified(8), QLatin1String(verb.summary));
    text += QStringLiteral("\nExit status:\n");
    // The statuses are listed by hand, so a new exit code shows up in the help only when it is
    // added here.
    const int statuses[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (const int status : statuses)
        text +=
            QStringLiteral("  %1 %2\n").arg(QString::number(status).leftJustified(8), exitCodeName(status));
    text += QStringLiteral("  130/143  interrupted (SIGINT/SIGTERM)\n");
    return wrapHelp(text);
}

} // namespace

int runCli(VerbContext& context, const QStringList& arguments) {
    // value(0) gives an empty string for an empty list, so no arguments and an empty first
    // argument are treated alike.
    const QString first = arguments.value(0);
    if (first.isEmpty() || first == QLatin1String("--help") || first == QLatin1String("-h") ||
        first == QLatin1String("help")) {
        // Without a verb the help is an error message, on stderr with the usage status. When asked
        // for, it is data, on stdout with 0.
        if (first.isEmpty()) {
            context.err << overview();
            context.err.flush();
            return exitStatus(ExitCode::Usage);
        }
        context.out << overview();
        context.out.flush();
        return 0;
    }
    if (first == QLatin1String("--version") || first == QLatin1String("-v")) {
        context.out << kProgramName << ' ' << QCoreApplication::applicationVersion() << '\n';
        context.out.flush();
        return 0;
    }
    const Verb* verb = findVerb(first);
    // No verb's parser has run yet, so --json is searched for by hand to report the failure in the
    // form the caller wants.
    if (!verb)
        return reportFailure(
            context,
            Outcome::failure(ExitCode::Usage, QStringLiteral("\"%1\" is not a verb (see %2 --help)")
                                                  .arg(first, QLatin1String(kProgramName))),
            arguments.contains(QLatin1String("--json")));
    context.verb = verb->name;
    return verb->run(context, arguments.mid(1));
}

} // namespace quorvix::cli
