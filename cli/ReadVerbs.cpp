// `read` and `verify`: both read the module's settings; verify compares them with a profile.
#include "cli/ModuleVerbs.h"
#include "cli/ParameterFlags.h"

#include <QFileInfo>

namespace quorvix::cli {

namespace {

// Prints what the module holds and, with -o, also saves it. The values are printed only after the
// whole read has succeeded, and saving comes last, so a failed save still leaves them on stdout
// while the exit status tells of the failure.
int runRead(VerbContext& context, const QStringList& arguments) {
    VerbParser verb(
        context, "read",
        QStringLiteral("Reads the module's parameters: as text, as JSON, or saved as a profile."));
    verb.addPortOption();
    verb.addWaitOption(kDefaultWaitSeconds);
    verb.addJsonOption();
    verb.parser().addOptions({
        {{QStringLiteral("o"), QStringLiteral("output")},
         QStringLiteral("Also save the parameters as a profile in <file>."),
         QStringLiteral("file")},
        {QStringLiteral("name"), QStringLiteral("The saved profile's name (default: the file's base name)."),
         QStringLiteral("name")},
    });
    if (const auto status = verb.parse(arguments))
        return *status;
    QString port;
    if (const auto status = requirePort(verb, &port))
        return *status;
    const QString output = verb.parser().value(QStringLiteral("output"));

    ModuleLink link(context.backend, context.signalWatch, port);
    // The link must be open and the module found before link.read below.
    if (const auto status = openAndFind(context, verb, link))
        return *status;
    core::ModuleParameters held;
    const Outcome outcome = link.read(&held);
    if (!outcome.ok())
        return reportFailure(context, outcome, verb.json(), {{QStringLiteral("port"), port}});

    if (verb.json())
        printJson(context, 0,
                  {{QStringLiteral("port"), port}, {QStringLiteral("params"), core::toJson(held)}});
    else
        context.out << parametersText(held);
    // Flushed before the save, so the values are out ahead of any message about it on stderr.
    context.out.flush();
    if (!output.isEmpty()) {
        Profile profile;
        // completeBaseName drops only the last suffix: "line.a.json" gives the name "line.a".
        profile.name = verb.parser().isSet(QStringLiteral("name"))
                           ? verb.parser().value(QStringLiteral("name"))
                           : QFileInfo(output).completeBaseName();
        profile.parameters = held;
        // Checked only when saving, since values that no profile can hold are still worth
        // printing. The failure reports from here on pass false for JSON: with --json stdout
        // already holds its one object, and a second would break that form.
        if (const std::optional<QString> invalid = core::validationError(held))
            return reportFailure(
                context,
                Outcome::failure(ExitCode::ReadFailed,
                                 QStringLiteral("not saved: the module holds values no profile "
                                                "can: %1")
                                     .arg(*invalid)),
                false);
        QString error;
        if (!saveProfile(output, profile, &error))
            return reportFailure(context, Outcome::failure(ExitCode::Input, error), false);
        say(context, QStringLiteral("saved the module's parameters to %1").arg(output));
    }
    return 0;
}

// Settles what is wanted, reads what is held and compares the two. A module that cannot be read
// ends with the status of that failure, so a mismatch is reported only after a complete read.
int runVerify(VerbContext& context, const QStringList& arguments) {
    VerbParser verb(
        context, "verify",
        QStringLiteral("Reads the module and compares it with a profile (parameter flags override "
                       "its values): exit 0 when it holds them, 8 (verify-mismatch) with the "
                       "differences when it holds others."));
    verb.addPortOption();
    verb.addWaitOption(kDefaultWaitSeconds);
    verb.addJsonOption();
    verb.parser().addOption({QStringLiteral("profile"),
                             QStringLiteral("The profile (JSON, or a netsetup.ini) to compare with."),
                             QStringLiteral("file")});
    addParameterOptions(verb.parser());
    if (const auto status = verb.parse(arguments))
        return *status;
    QString port;
    if (const auto status = requirePort(verb, &port))
        return *status;
    Profile wanted;
    // Done before the link is made, so a fault in the profile or the flags ends the verb without
    // opening the port.
    if (const auto status = wantedSettings(context, verb, &wanted))
        return *status;

    ModuleLink link(context.backend, context.signalWatch, port);
    if (const auto status = openAndFind(context, verb, link))
        return *status;
    core::ModuleParameters held;
    const Outcome outcome = link.read(&held);
    if (!outcome.ok())
        return reportFailure(context, outcome, verb.json(), {{QStringLiteral("port"), port}});
    const std::vector<core::FieldDifference> differences = core::differences(wanted.parameters, held);
    // No differences means a match. With --json the object carries the held values, and the
    // sentence below goes to stderr in both forms.
    if (differences.empty()) {
        if (verb.json())
            printJson(context, 0,
                      {{QStringLiteral("port"), port}, {QStringLiteral("params"), core::toJson(held)}});
        say(context, QStringLiteral("the module on %1 holds the wanted values").arg(port));
        return 0;
    }
    // As text the differences go to stdout and the one-line verdict to stderr. With --json they
    // travel inside the failure object instead, so stdout keeps to a single object.
    if (!verb.json())
        context.out << differencesText(differences);
    context.out.flush();
    // With two differing fields the message ends "holds other values in 2 of 7 fields". The JSON
    // adds the full held set, so a script need not read the module again.
    return reportFailure(
        context,
        Outcome::failure(ExitCode::VerifyMismatch,
                         QStringLiteral("the module on %1 holds other values in %2 of 7 fields")
                             .arg(port)
                             .arg(differences.size())),
        verb.json(),
        {{QStringLiteral("port"), port},
         {QStringLiteral("differences"), differencesJson(differences)},
         {QStringLiteral("held"), core::toJson(held)}});
}

} // namespace

Verb readVerb() {
    return {"read", "-p PORT [--json] [-o PROFILE [--name NAME]] [--wait SECONDS]",
            "Read the module's parameters.", runRead};
}

Verb verifyVerb() {
    return {"verify", "-p PORT --profile FILE [parameter flags] [--json] [--wait SECONDS]",
            "Read the module and compare it with a profile.", runVerify};
}

} // namespace quorvix::cli
