/*
 * Waits for a module to answer on one port and reports how many probes and how much time it took.
 * Options, port and link are handled in that order, and each step may end the verb with its own
 * status, so the result is printed only after a module was found.
 */
#include "cli/ModuleVerbs.h"

namespace quorvix::cli {

namespace {

constexpr double kDetectWaitSeconds = 10.0;

int run(VerbContext& context, const QStringList& arguments) {
    VerbParser verb(
        context, "detect",
        QStringLiteral("Probes the port until a module answers: exit 0 once one does, 6 (no-module) "
                       "when none has by the end of --wait."));
    verb.addPortOption();
    verb.addWaitOption(kDetectWaitSeconds);
    verb.addJsonOption();
    if (const auto status = verb.parse(arguments))
        return *status;
    QString port;
    if (const auto status = requirePort(verb, &port))
        return *status;
    ModuleLink link(context.backend, context.signalWatch, port);
    if (const auto status = openAndFind(context, verb, link))
        return *status;
    // A count of 12345 becomes 12.345 in the JSON and is rounded to 12.3 in the message.
    const double ms = static_cast<double>(link.probeTime().count()) / 1000.0;
    if (verb.json())
        printJson(context, 0,
                  {{QStringLiteral("port"), port},
                   {QStringLiteral("probes"), link.ticks()},
                   {QStringLiteral("ms"), ms}});
    else
        context.out << "module found on " << port << '\n';
    // Said with and without --json: it goes to stderr, so stdout keeps only the result.
    say(context, QStringLiteral("a module answered on %1 after %2 (%3 ms)")
                     .arg(port, probesText(link.ticks()), QString::number(ms, 'f', 1)));
    return 0;
}

} // namespace

Verb detectVerb() {
    return {"detect", "-p PORT [--wait SECONDS] [--json]", "Probe a port until a module answers.", run};
}

} // namespace quorvix::cli
