/*
 * Gives the module commands their common steps: take the port from the command line, open the link
 * and wait for a module, build the settings to write or verify, and format settings or differences
 * for output. A step that can fail returns nothing to go on, or an exit status once the fault has
 * been reported, so a caller returns that status at once.
 */
#include "cli/ModuleVerbs.h"

#include "cli/ParameterFlags.h"

namespace quorvix::cli {

std::optional<int> requirePort(VerbParser& verb, QString* port) {
    if (!verb.parser().positionalArguments().isEmpty())
        return verb.usageError(QStringLiteral("unexpected argument \"%1\"")
                                   .arg(verb.parser().positionalArguments().constFirst()));
    *port = verb.parser().value(QStringLiteral("port"));
    // `-p ""` ends here just as a missing port does.
    if (port->isEmpty())
        return verb.usageError(QStringLiteral("no port given: name one with -p PORT"));
    return std::nullopt;
}

std::optional<int> openAndFind(VerbContext& context, VerbParser& verb, ModuleLink& link) {
    // One outcome carries both steps: the probe runs only on an open port, and whichever step
    // failed is the one reported.
    Outcome outcome = link.open();
    if (outcome.ok())
        outcome = link.awaitModule(verb.waitLimit());
    if (!outcome.ok())
        return reportFailure(context, outcome, verb.json(), {{QStringLiteral("port"), link.portName()}});
    return std::nullopt;
}

std::optional<int> wantedSettings(VerbContext& context, VerbParser& verb, Profile* wanted) {
    QCommandLineParser& parser = verb.parser();
    const QString profilePath = parser.value(QStringLiteral("profile"));
    if (profilePath.isEmpty() && !anyParameterFlag(parser))
        return verb.usageError(
            QStringLiteral("nothing to write: give --profile FILE or the parameter flags"));
    // The flags are checked first, so that a bad flag is a usage fault whatever the profile holds.
    QString error;
    // A trial run whose settings are thrown away. With a profile, a default base takes its place
    // so that absent flags are no fault; `--net-id 70000` is refused before the file is read.
    if (!applyParameterFlags(
            parser, profilePath.isEmpty() ? std::nullopt : std::optional(core::ModuleParameters{}), &error))
        return verb.usageError(error);
    std::optional<core::ModuleParameters> base;
    if (!profilePath.isEmpty()) {
        const std::optional<Profile> profile = readProfile(profilePath, &error);
        if (!profile)
            return reportFailure(context, Outcome::failure(ExitCode::Input, error), verb.json());
        // wanted is filled from here on, before the last checks, so its content counts only when
        // nothing is returned.
        wanted->name = profile->name;
        base = profile->parameters;
    }
    const std::optional<core::ModuleParameters> parameters = applyParameterFlags(parser, base, &error);
    if (!parameters)
        return verb.usageError(error);
    // Checks the merged settings as a whole, profile values included.
    if (const std::optional<QString> invalid = core::validationError(*parameters))
        return verb.usageError(*invalid);
    wanted->parameters = *parameters;
    return std::nullopt;
}

QString parametersText(const core::ModuleParameters& parameters) {
    QString text;
    // Ten columns and a space: freq_khz has eight characters, so three spaces follow it.
    for (const char* field : core::kFieldNames)
        text += QStringLiteral("%1 %2\n").arg(QString::fromLatin1(field).leftJustified(10),
                                              core::displayText(parameters, QLatin1String(field)));
    return text;
}

QJsonArray differencesJson(const std::vector<core::FieldDifference>& differences) {
    QJsonArray array;
    for (const core::FieldDifference& d : differences)
        array.append(QJsonObject{{QStringLiteral("field"), d.field},
                                 {QStringLiteral("wanted"), d.wanted},
                                 {QStringLiteral("held"), d.held}});
    return array;
}

} // namespace quorvix::cli
