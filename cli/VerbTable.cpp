#include "cli/Verb.h"

#include <QJsonDocument>

#include <cmath>

namespace quorvix::cli {

#define QUORVIX_CLI_VERB(name) Verb name##Verb();
#include "cli/VerbList.h"
#undef QUORVIX_CLI_VERB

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
    parser_.addOption(
        {QStringLiteral("wait"),
         QStringLiteral("Probe for a module for up to <seconds> (default %1).").arg(defaultSeconds),
         QStringLiteral("seconds"), QString::number(defaultSeconds)});
    hasWait_ = true;
}

std::optional<int> VerbParser::parse(const QStringList& arguments) {
    QStringList all{QLatin1String(kProgramName)};
    all += arguments;
    if (!parser_.parse(all))
        return usageError(parser_.errorText());
    if (parser_.isSet(QStringLiteral("help"))) {
        QString help = parser_.helpText();
        const qsizetype firstLineEnd = help.indexOf(QLatin1Char('\n'));
        help.replace(0, firstLineEnd,
                     QStringLiteral("Usage: %1 %2 %3")
                         .arg(QLatin1String(kProgramName), QLatin1String(verb_ ? verb_->name : ""),
                              QLatin1String(verb_ ? verb_->synopsis : "")));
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
        wait_ = std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
    }
    return std::nullopt;
}

bool VerbParser::json() const {
    return hasJson_ && parser_.isSet(QStringLiteral("json"));
}

int VerbParser::usageError(const QString& why) {
    const QString name = QLatin1String(verb_ ? verb_->name : "");
    const Outcome outcome = Outcome::failure(
        ExitCode::Usage, QStringLiteral("%1 (see %2 %3 --help)").arg(why, QLatin1String(kProgramName), name));
    return reportFailure(context_, outcome, json());
}

void printJson(VerbContext& context, int status, QJsonObject object) {
    object.insert(QStringLiteral("result"), exitCodeName(status));
    context.out << QJsonDocument(object).toJson(QJsonDocument::Compact) << '\n';
    context.out.flush();
}

int reportFailure(VerbContext& context, const Outcome& outcome, bool json, QJsonObject extra) {
    context.err << kProgramName << ": " << outcome.message << '\n';
    context.err.flush();
    if (json) {
        extra.insert(QStringLiteral("error"), outcome.message);
        printJson(context, outcome.status, extra);
    }
    return outcome.status;
}

} // namespace quorvix::cli
