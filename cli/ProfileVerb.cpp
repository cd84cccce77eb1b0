// `profile show|check FILE` and `profile from-ini netsetup.ini`: profiles, offline.
#include "cli/ModuleVerbs.h"

#include <QFileInfo>
#include <QJsonDocument>

namespace quorvix::cli {

namespace {

// All three actions share one path: check the arguments, read the file, then branch on the action.
// Reading comes before the branches, so a file that readProfile refuses ends each action the same
// way, with the Input status, and the branches can use the profile without testing it again.
int run(VerbContext& context, const QStringList& arguments) {
    VerbParser verb(context, "profile",
                    QStringLiteral("Works on profile files without a port.\n"
                                   "  show FILE      prints the profile's parameters (JSON with --json)\n"
                                   "  check FILE     exit 0 when FILE is a valid profile, 3 (input) with the "
                                   "reason when not\n"
                                   "  from-ini FILE  turns a netsetup.ini into a JSON profile, on stdout or "
                                   "saved with -o\n"
                                   "A netsetup.ini is accepted wherever a profile is."));
    verb.addJsonOption();
    verb.parser().addOptions({
        {{QStringLiteral("o"), QStringLiteral("output")},
         QStringLiteral("from-ini: save the profile in <file>."),
         QStringLiteral("file")},
        {QStringLiteral("name"),
         QStringLiteral("from-ini: the profile's name (default: the file's base name)."),
         QStringLiteral("name")},
    });
    verb.parser().addPositionalArgument(QStringLiteral("action"), QStringLiteral("show, check or from-ini"));
    verb.parser().addPositionalArgument(QStringLiteral("file"),
                                        QStringLiteral("The profile or netsetup.ini."));
    if (const auto status = verb.parse(arguments))
        return *status;
    const QStringList positional = verb.parser().positionalArguments();
    // Must come before the two at() calls below, which need both entries to exist.
    if (positional.size() != 2)
        return verb.usageError(QStringLiteral("give an action (show, check or from-ini) and one file"));
    const QString& action = positional.at(0);
    const QString& path = positional.at(1);
    // Tested before the file is read, so a mistyped action is reported as bad usage even when the
    // file is missing too.
    if (action != QLatin1String("show") && action != QLatin1String("check") &&
        action != QLatin1String("from-ini"))
        return verb.usageError(
            QStringLiteral("\"%1\" is not an action: give show, check or from-ini").arg(action));

    QString error;
    std::optional<Profile> profile = readProfile(path, &error);
    if (!profile)
        return reportFailure(context, Outcome::failure(ExitCode::Input, error), verb.json(),
                             {{QStringLiteral("file"), path}});

    // The successful read was the whole check, so only the report is left. The sentence goes to
    // stderr with --json too, and stdout then holds just the object.
    if (action == QLatin1String("check")) {
        if (verb.json())
            printJson(context, 0, {{QStringLiteral("file"), path}});
        say(context, QStringLiteral("%1 is a valid profile").arg(path));
        return 0;
    }
    if (action == QLatin1String("show")) {
        if (verb.json()) {
            printJson(context, 0,
                      {{QStringLiteral("file"), path},
                       {QStringLiteral("name"), profile->name},
                       {QStringLiteral("params"), core::toJson(profile->parameters)}});
        } else {
            context.out << QStringLiteral("%1 %2\n").arg(QStringLiteral("name").leftJustified(10),
                                                         profile->name)
                        << parametersText(profile->parameters);
        }
        return 0;
    }
    // Only from-ini gets this far, as the other actions have returned. Without --name the profile
    // keeps the name that readProfile gave it.
    if (verb.parser().isSet(QStringLiteral("name")))
        profile->name = verb.parser().value(QStringLiteral("name"));
    const QString output = verb.parser().value(QStringLiteral("output"));
    // Without -o the profile itself is the output, with or without --json, and no message is
    // added, so stdout can be redirected straight into a profile file.
    if (output.isEmpty()) {
        context.out << profileJson(*profile);
        return 0;
    }
    // A failed save gives the same Input status as an unreadable source; the message tells them
    // apart.
    if (!saveProfile(output, *profile, &error))
        return reportFailure(context, Outcome::failure(ExitCode::Input, error), verb.json());
    // Here "file" is the profile just written, whereas for show and check it is the file that was
    // read.
    if (verb.json())
        printJson(context, 0, {{QStringLiteral("file"), output}});
    say(context, QStringLiteral("saved the profile to %1").arg(output));
    return 0;
}

} // namespace

Verb profileVerb() {
    return {"profile", "show|check FILE [--json] | from-ini FILE [-o PROFILE] [--name NAME]",
            "Show or check a profile, or make one from a netsetup.ini (offline).", run};
}

} // namespace quorvix::cli
