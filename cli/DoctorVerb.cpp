/*
 * Diagnoses a single port and reports the finding twice over: a short result or JSON for programs,
 * and an explanation for people. The diagnosis fills a PortListing row, whose access text goes
 * into both the plain line and the JSON. The kind of problem then decides the exit status and
 * whether the success or the failure path prints.
 */
#include "cli/PortListing.h"
#include "cli/Verb.h"

namespace quorvix::cli {

namespace {

int run(VerbContext& context, const QStringList& arguments) {
    VerbParser verb(context, "doctor",
                    QStringLiteral("Tells why a port cannot be opened: missing, busy (and who holds it), or "
                                   "permission denied (and what to do about it). It opens the port to find "
                                   "out, and no other; quorvix-cli ports lists them all without opening any. "
                                   "Exit 0 when it can be opened, 4 (port) when it is missing or busy, 5 "
                                   "(permission) when you may not open it."));
    verb.addPortOption();
    verb.addJsonOption();
    if (const auto status = verb.parse(arguments))
        return *status;
    if (!verb.parser().positionalArguments().isEmpty())
        return verb.usageError(QStringLiteral("unexpected argument \"%1\"")
                                   .arg(verb.parser().positionalArguments().constFirst()));
    const QString port = verb.parser().value(QStringLiteral("port"));
    // Covers both a missing -p and one given an empty value, since value() returns an empty string
    // for either.
    if (port.isEmpty())
        return verb.usageError(QStringLiteral("no port given: name one with -p PORT"));

    PortListing row;
    row.name = port;
    row.access = serial::diagnosePort(port);
    // When the diagnosis found no device path, the name as typed stands in, so the output always
    // has something to call the port.
    row.path = row.access.devicePath.isEmpty() ? port : row.access.devicePath;
    const QString explanation =
        row.access.explanation(QStringLiteral("%1 ports").arg(QLatin1String(kProgramName))).trimmed();
    // Built before the outcome is known, because success and failure print the same fields. The
    // four here are always present; the holder and group keys below are added only when known, so
    // a reader of the JSON must expect them to be absent.
    QJsonObject json{{QStringLiteral("port"), port},
                     {QStringLiteral("path"), row.path},
                     {QStringLiteral("access"), row.accessText()},
                     {QStringLiteral("explanation"), explanation}};
    if (row.access.holderPid)
        json.insert(QStringLiteral("holder_pid"), *row.access.holderPid);
    if (!row.access.holderProgram.isEmpty())
        json.insert(QStringLiteral("holder_program"), row.access.holderProgram);
    if (!row.access.deviceGroup.isEmpty())
        json.insert(QStringLiteral("group"), row.access.deviceGroup);

    ExitCode code = ExitCode::Ok;
    // There is no default branch, so a compiler with switch warnings on can point out a new
    // PortProblem. Left unhandled, it would keep the code Ok and be reported as a port that opens.
    switch (row.access.problem) {
    case serial::PortProblem::None:
        break;
    case serial::PortProblem::PermissionDenied:
        code = ExitCode::Permission;
        break;
    case serial::PortProblem::Missing:
    case serial::PortProblem::Busy:
    case serial::PortProblem::Other:
        code = ExitCode::Port;
        break;
    }
    if (code == ExitCode::Ok) {
        if (verb.json())
            printJson(context, 0, json);
        else
            context.out << row.path << ": ok\n";
        // An explanation can exist even for a port that opens, and it is then said in place of the
        // stock sentence.
        say(context, explanation.isEmpty() ? row.path + QStringLiteral(" can be opened now") : explanation);
        return 0;
    }
    // In plain mode the short verdict still goes to stdout on failure. With --json it is held back
    // so that it does not mix with the JSON, which carries the same text as "access".
    if (!verb.json())
        context.out << row.path << ": " << row.accessText() << '\n';
    return reportFailure(context,
                         Outcome::failure(code, explanation.isEmpty()
                                                    ? QStringLiteral("%1: %2").arg(row.path, row.accessText())
                                                    : explanation),
                         verb.json(), json);
}

} // namespace

Verb doctorVerb() {
    return {"doctor", "-p PORT [--json]", "Tell why a port cannot be opened, and what to do.", run};
}

} // namespace quorvix::cli
