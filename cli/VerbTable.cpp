/*
 * Builds the table of verbs from the list and supplies what the verbs share: option parsing, JSON
 * output and messages. A verb constructs a VerbParser, adds its options and calls parse, which
 * gives an exit status when the verb is to end at once and nothing when it may go on. Help and
 * JSON go to context.out, messages to context.err, so a script can read results apart from the
 * words. Usage errors pass through reportFailure, which returns the status for the verb to hand
 * on.
 */
#include "cli/HelpText.h"
#include "cli/Verb.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include <cmath>

namespace quorvix::cli {

// The list is expanded twice: here into declarations, below into the calls that fill the table.
// The macro is undefined after each pass because defining it again with another body would be an
// error.
#define QUORVIX_CLI_VERB(name) Verb name##Verb();
#include "cli/VerbList.h"
#undef QUORVIX_CLI_VERB

// The table is built on the first call, so it does not depend on the order in which other files'
// statics are set up. It is never changed afterwards, so the pointers findVerb gives stay valid
// until the program ends.
const std::vector<Verb>& verbs() {
    static const std::vector<Verb> table{
#define QUORVIX_CLI_VERB(name) name##Verb(),
#include "cli/VerbList.h"
#undef QUORVIX_CLI_VERB
    };
    return table;
}

const Verb* findVerb(const QString& name) {
    for (const Verb& verb : verbs()) {
        if (name == QLatin1String(verb.name))
            return &verb;
    }
    return nullptr;
}

namespace {

// How the user wrote the unknown option name (QCommandLineParser gives it without its dashes): "--name"
// or "-name" as it stands in arguments, a letter of compacted short options as "-x".
QString optionAsWritten(const QString& name, const QStringList& arguments) {
    // The form with two dashes is looked for in all arguments before the form with one.
    // "--colour=red" matches through the "=" test and is reported as "--colour", without its
    // value.
    for (const QString& dashes : {QStringLiteral("--"), QStringLiteral("-")}) {
        const QString option = dashes + name;
        for (const QString& argument : arguments) {
            if (argument == option || argument.startsWith(option + QLatin1Char('=')))
                return option;
        }
    }
    // Reached when the name stands nowhere on its own: an unknown z inside "-xz" matches neither
    // "--z" nor "-z" and is reported as "-z".
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

// QCommandLineParser's error in the words of quorvix-cli's other messages: "Unknown option 'colour'." is
// "unknown option --colour", "Missing value after '--net-id'." is "--net-id needs a value".
QString parseErrorText(const QCommandLineParser& parser, const QStringList& arguments) {
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        QStringList options;
        for (const QString& name : unknown)
            options << optionAsWritten(name, arguments);
        return (options.size() == 1 ? QStringLiteral("unknown option %1")
                                    : QStringLiteral("unknown options %1"))
            .arg(options.join(QStringLiteral(", ")));
    }
    const QString text = parser.errorText();
    // These patterns follow the wording of Qt's English messages. A text that fits neither falls
    // through to the general case below, so a changed wording costs only the nicer phrasing.
    static const QRegularExpression missing(QStringLiteral("^Missing value after '(.*)'\\.$"));
    static const QRegularExpression unexpected(QStringLiteral("^Unexpected value after '(.*)'\\.$"));
    if (const QRegularExpressionMatch match = missing.match(text); match.hasMatch())
        return QStringLiteral("%1 needs a value").arg(match.captured(1));
    if (const QRegularExpressionMatch match = unexpected.match(text); match.hasMatch())
        return QStringLiteral("%1 takes no value").arg(match.captured(1));
    // The final stop and the capital go because the text lands in the middle of a line, between
    // the message prefix and the "(see ... --help)" that usageError adds.
    QString other = text;
    if (other.endsWith(QLatin1Char('.')))
        other.chop(1);
    if (!other.isEmpty())
        other[0] = other.at(0).toLower();
    return other;
}

} // namespace

// verb_ is null when verbName is not in the table; the help and the usage errors then show an
// empty name.
VerbParser::VerbParser(VerbContext& context, const char* verbName, const QString& description)
    : context_(context), verb_(findVerb(QLatin1String(verbName))) {
    parser_.setApplicationDescription(description);
    parser_.addHelpOption();
}

void VerbParser::addJsonOption() {
    parser_.addOption({QStringLiteral("json"), QStringLiteral("Print the result as one JSON object.")});
    hasJson_ = true;
}

void VerbParser::addPortOption() {
    parser_.addOption({{QStringLiteral("p"), QStringLiteral("port")},
                       QStringLiteral("The serial port: a name such as ttyUSB0, or a device path."),
                       QStringLiteral("port")});
}

void VerbParser::addWaitOption(double defaultSeconds) {
    // The default is also handed to Qt as the option's value, so parse reads and checks a number
    // the same way whether or not the user gave --wait.
    parser_.addOption(
        {QStringLiteral("wait"),
         QStringLiteral("Probe for a module for up to <seconds> (default %1).").arg(defaultSeconds),
         QStringLiteral("seconds"), QString::number(defaultSeconds)});
    hasWait_ = true;
}

std::optional<int> VerbParser::parse(const QStringList& arguments) {
    // QCommandLineParser takes the first entry for the program's name and skips it; without this
    // entry the user's first argument would be lost.
    QStringList all{QLatin1String(kProgramName)};
    all += arguments;
    if (!parser_.parse(all))
        return usageError(parseErrorText(parser_, arguments));
    // Help comes before the check of --wait, so "--help --wait x" prints the help and returns 0.
    // An unknown option has already ended the call above.
    if (parser_.isSet(QStringLiteral("help"))) {
        QString help = parser_.helpText();
        const qsizetype firstLineEnd = help.indexOf(QLatin1Char('\n'));
        help.replace(0, firstLineEnd,
                     QStringLiteral("Usage: %1 %2 %3")
                         .arg(QLatin1String(kProgramName), QLatin1String(verb_ ? verb_->name : ""),
                              QLatin1String(verb_ ? verb_->synopsis : "")));
        // The usage and the description are refilled for the terminal; Qt lays out the options itself.
        const qsizetype options = help.indexOf(QLatin1String("\nOptions:\n"));
        // The cut falls just after the newline, so the wrapped half keeps its line end and the
        // other half starts at "Options:".
        if (options >= 0)
            help = wrapHelp(help.left(options + 1)) + help.mid(options + 1);
        context_.out << help;
        context_.out.flush();
        return 0;
    }
    if (hasWait_) {
        bool ok = false;
        const QString text = parser_.value(QStringLiteral("wait"));
        const double seconds = text.toDouble(&ok);
        if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds > 86400)
            return usageError(
                QStringLiteral("--wait \"%1\" is not a number of seconds from 0 to 86400").arg(text));
        // Rounded to whole milliseconds: 0.25 gives 250, and 0.0004 gives 0.
        wait_ = std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
    }
    return std::nullopt;
}

// hasJson_ is asked first because Qt prints a warning when isSet is given an option that was never
// added.
bool VerbParser::json() const {
    return hasJson_ && parser_.isSet(QStringLiteral("json"));
}

int VerbParser::usageError(const QString& why) {
    const QString name = QLatin1String(verb_ ? verb_->name : "");
    const Outcome outcome = Outcome::failure(
        ExitCode::Usage, QStringLiteral("%1 (see %2 %3 --help)").arg(why, QLatin1String(kProgramName), name));
    // This also works after a failed parse: Qt still records the options it knows, so "--json
    // --colour" gets its error as JSON.
    return reportFailure(context_, outcome, json());
}

// object is a copy, so the caller's own stays as it was. An entry already named "result" is
// replaced by the name of status.
void printJson(VerbContext& context, int status, QJsonObject object) {
    object.insert(QStringLiteral("result"), exitCodeName(status));
    context.out << QJsonDocument(object).toJson(QJsonDocument::Compact) << '\n';
    context.out.flush();
}

QString messagePrefix(const VerbContext& context) {
    if (context.verb == nullptr)
        return QStringLiteral("%1: ").arg(QLatin1String(kProgramName));
    return QStringLiteral("%1 %2: ").arg(QLatin1String(kProgramName), QLatin1String(context.verb));
}

void say(VerbContext& context, const QString& text) {
    context.err << messagePrefix(context) << text << '\n';
    context.err.flush();
}

// The message goes out in either mode; the JSON object is an addition to it, not a replacement.
// extra carries what the verb knows besides, such as the port, and gains "error" here.
int reportFailure(VerbContext& context, const Outcome& outcome, bool json, QJsonObject extra) {
    say(context, outcome.message);
    if (json) {
        extra.insert(QStringLiteral("error"), outcome.message);
        printJson(context, outcome.status, extra);
    }
    return outcome.status;
}

} // namespace quorvix::cli
