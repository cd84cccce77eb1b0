/*
 * Carries out the write verb: it gathers the wanted parameters, sends them to the module and
 * reports whether they arrived. run settles the options and values first, so bad input ends the
 * verb before a port is opened. A dry run then prints the frame and stops, while a real one opens
 * the link and goes on to writeAndVerify. There a successful link.write stands for a matching
 * echo, and unless --verify is "echo" the module is read back and compared field by field. Steps
 * that can fail return an exit status, which run passes on unchanged.
 */
#include "cli/ModuleVerbs.h"
#include "cli/ParameterFlags.h"

namespace quorvix::cli {

namespace {

// Each byte becomes two lower-case digits with a leading zero, so 10 gives "0a". The JSON output
// passes an empty separator, the plain output a space.
QString frameHex(const std::array<std::uint8_t, protocol::kWriteFrameSize>& frame, const QString& separator) {
    QStringList bytes;
    for (const std::uint8_t byte : frame)
        bytes << QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0'));
    return bytes.join(separator);
}

void addWriteOptions(VerbParser& verb) {
    verb.addPortOption();
    verb.addWaitOption(kDefaultWaitSeconds);
    verb.addJsonOption();
    verb.parser().addOptions({
        {QStringLiteral("profile"), QStringLiteral("The profile (JSON, or a netsetup.ini) to write."),
         QStringLiteral("file")},
        {QStringLiteral("verify"),
         QStringLiteral("How to verify: \"read\" reads the module back (default), \"echo\" trusts the echo."),
         QStringLiteral("how"), QStringLiteral("read")},
        {QStringLiteral("dry-run"),
         QStringLiteral("Check the values and print the frame without opening the port.")},
    });
    addParameterOptions(verb.parser());
}

// --dry-run: the frame the values make, and the values, with nothing sent.
int printDryRun(VerbContext& context, VerbParser& verb, const core::ModuleParameters& wanted) {
    // writeFrame needs no link object, which is what lets a dry run work without a port.
    const auto frame = ModuleLink::writeFrame(wanted);
    if (verb.json())
        printJson(context, 0,
                  {{QStringLiteral("frame"), frameHex(frame, {})},
                   {QStringLiteral("params"), core::toJson(wanted)}});
    else
        context.out << frameHex(frame, QStringLiteral(" ")) << '\n';
    // This line and the parameter list go to err in both modes, so out holds nothing but the frame
    // or the JSON object.
    say(context, QStringLiteral("the values are valid; nothing was sent"));
    context.err << parametersText(wanted);
    context.err.flush();
    return 0;
}

// Writes wanted on the open link and verifies it as how says: by its echo, or by reading it back.
int writeAndVerify(VerbContext& context, VerbParser& verb, ModuleLink& link, const QString& port,
                   const core::ModuleParameters& wanted, const QString& how) {
    // Handed to the failure reports below, so that their JSON names the port as the success
    // objects do.
    const QJsonObject where{{QStringLiteral("port"), port}};
    Outcome outcome = link.write(wanted);
    if (!outcome.ok())
        return reportFailure(context, outcome, verb.json(), where);
    // With "echo" the values reported are the wanted ones, since the module's own were not read.
    // After a read-back, the held ones are reported instead.
    if (how == QLatin1String("echo")) {
        if (verb.json())
            printJson(context, 0,
                      {{QStringLiteral("port"), port},
                       {QStringLiteral("verified"), how},
                       {QStringLiteral("params"), core::toJson(wanted)}});
        say(context, QStringLiteral("wrote %1; the echo matches (not read back)").arg(port));
        return 0;
    }
    core::ModuleParameters held;
    outcome = link.read(&held);
    if (!outcome.ok()) {
        // The text up to and including the first ": " gives way to the new opening: "reading
        // ttyUSB0: no reply came" ends as "the write was echoed, but reading it back failed: no
        // reply came". The user thus learns that the frame did get its echo. Outcomes with another
        // status keep their message.
        if (outcome.status == exitStatus(ExitCode::ReadFailed))
            outcome.message = QStringLiteral("the write was echoed, but reading it back failed: %1")
                                  .arg(outcome.message.mid(outcome.message.indexOf(QLatin1String(": ")) + 2));
        return reportFailure(context, outcome, verb.json(), where);
    }
    // An empty list means that the module holds what was asked for. Otherwise the mismatch report
    // gets the held values too, along with words saying that the echo had been good.
    const std::vector<core::FieldDifference> differences = core::differences(wanted, held);
    if (!differences.empty())
        return reportMismatch(context, verb, port, differences, held,
                              QStringLiteral("the write was echoed, but "));
    if (verb.json())
        printJson(context, 0,
                  {{QStringLiteral("port"), port},
                   {QStringLiteral("verified"), how},
                   {QStringLiteral("params"), core::toJson(held)}});
    say(context, QStringLiteral("wrote %1 and read it back: it holds the wanted values").arg(port));
    return 0;
}

int run(VerbContext& context, const QStringList& arguments) {
    VerbParser verb(
        context, "write",
        QStringLiteral("Writes parameters to the module, checks its echo, then reads the module back and "
                       "compares field by field.\n"
                       "The parameters come from --profile (JSON, or a netsetup.ini); parameter flags given "
                       "beside it override its values. Without --profile all seven flags are needed.\n"
                       "Exit 0 when the module holds the values, 7 (write-failed) when the echo is missing "
                       "or wrong, 9 (read-failed) when the read-back fails, 8 (verify-mismatch) when the "
                       "module holds other values."));
    addWriteOptions(verb);
    // A status is set after --help (0) as well as after a usage error, and either way the verb is
    // done.
    if (const auto status = verb.parse(arguments))
        return *status;
    QCommandLineParser& parser = verb.parser();
    // Without --verify the parser gives the option's default, "read", so an empty text here comes
    // from the user and is refused like any other unknown word.
    const QString how = parser.value(QStringLiteral("verify"));
    if (how != QLatin1String("read") && how != QLatin1String("echo"))
        return verb.usageError(QStringLiteral("--verify \"%1\" is neither \"read\" nor \"echo\"").arg(how));
    const bool dryRun = parser.isSet(QStringLiteral("dry-run"));
    QString port;
    // A port is required only when something will be sent. A dry run does not call requirePort, so
    // it refuses stray positional arguments itself.
    if (!dryRun) {
        if (const auto status = requirePort(verb, &port))
            return *status;
    } else if (!parser.positionalArguments().isEmpty()) {
        return verb.usageError(
            QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().constFirst()));
    }
    // The values are settled before the link is made, so a dry run checks them by the same path as
    // a real write.
    Profile wanted;
    if (const auto status = wantedParameters(context, verb, &wanted))
        return *status;
    if (dryRun)
        return printDryRun(context, verb, wanted.parameters);
    ModuleLink link(context.backend, context.signalWatch, port);
    // The write may start only once this has succeeded; a failure here ends the verb with its own
    // status.
    if (const auto status = openAndFind(context, verb, link))
        return *status;
    return writeAndVerify(context, verb, link, port, wanted.parameters, how);
}

} // namespace

// The name must equal the one run gives VerbParser, which finds this entry by it and prints the
// synopsis after the name in the usage line of --help.
Verb writeVerb() {
    return {"write",
            "-p PORT (--profile FILE | parameter flags) [--verify read|echo] [--dry-run] [--json] [--wait "
            "SECONDS]",
            "Write parameters, check the echo, read back and compare.", run};
}

} // namespace quorvix::cli
