/*
 * Turns the command line of the production view into a ProductionOptions, or into one text saying
 * why it cannot. The parser splits the arguments first; the plain texts are then copied, and two
 * rounds of checks run over one shared PlanTexts: names and hook timeout, then NODE ID range and
 * pool. The first problem found ends the reading, so the caller gets a single reason and no
 * half-filled options.
 */
#include "app/production/ProductionOptions.h"

#include "pool/PoolTerms.h"
#include "production/BatchPlan.h"
#include "production/NameText.h"

#include <QCommandLineParser>

namespace quorvix::app {

namespace {

// Compared as a whole argument without the parser, so "--production=1" or "-production" does not
// match here.
const QString kProductionFlag = QStringLiteral("--production");

} // namespace

bool productionViewRequested(const QStringList& arguments) {
    // The search starts at 1 to skip the program's own name; indexOf gives -1 when nothing
    // matches, which also fails the test.
    return arguments.indexOf(kProductionFlag, 1) >= 1;
}

// Written by hand beside the option list in parseProductionOptions: an option added there has to
// be added here too.
QString productionUsage() {
    return QStringLiteral(
        "quorvix --production [--profile FILE] [-p PORT ...] [--node-id-start HEX (--count N | "
        "--node-id-end HEX) | --pool URL [--pool-name NAME] [--lease N]] [--log FILE] [--operator NAME] "
        "[--station NAME] [--on-unit CMD "
        "[--on-unit-timeout S]] "
        "[--resume] "
        "[--start] [--pass-sound] [--extra-port PATH ...]");
}

std::optional<ProductionOptions> parseProductionOptions(const QStringList& arguments, QString* error) {
    QCommandLineParser parser;
    // A single dash starts a whole name: -pool is the option pool, where the default mode would
    // read it as -p with the value "ool".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Its presence is not looked at below, but parse() refuses options it does not know, so the
    // flag has to be declared.
    const QCommandLineOption production(QStringLiteral("production"));
    const QCommandLineOption profile(QStringLiteral("profile"), QString(), QStringLiteral("file"));
    const QCommandLineOption port({QStringLiteral("p"), QStringLiteral("port")}, QString(),
                                  QStringLiteral("port"));
    const QCommandLineOption extraPort(QStringLiteral("extra-port"), QString(), QStringLiteral("path"));
    const QCommandLineOption start(QStringLiteral("node-id-start"), QString(), QStringLiteral("hex"));
    const QCommandLineOption count(QStringLiteral("count"), QString(), QStringLiteral("n"));
    const QCommandLineOption end(QStringLiteral("node-id-end"), QString(), QStringLiteral("hex"));
    const QCommandLineOption log(QStringLiteral("log"), QString(), QStringLiteral("file"));
    const QCommandLineOption operatorName(QStringLiteral("operator"), QString(), QStringLiteral("name"));
    const QCommandLineOption station(QStringLiteral("station"), QString(), QStringLiteral("name"));
    const QCommandLineOption onUnit(QStringLiteral("on-unit"), QString(), QStringLiteral("command"));
    const QCommandLineOption onUnitTimeout(QStringLiteral("on-unit-timeout"), QString(), QStringLiteral("s"));
    const QCommandLineOption resume(QStringLiteral("resume"));
    const QCommandLineOption startNow(QStringLiteral("start"));
    const QCommandLineOption passSound(QStringLiteral("pass-sound"));
    const QCommandLineOption poolUrl(QStringLiteral("pool"), QString(), QStringLiteral("url"));
    const QCommandLineOption poolName(QStringLiteral("pool-name"), QString(), QStringLiteral("name"));
    const QCommandLineOption lease(QStringLiteral("lease"), QString(), QStringLiteral("n"));
    parser.addOptions({production, profile, port, extraPort, start, count, end, log, operatorName, station,
                       onUnit, onUnitTimeout, resume, startNow, passSound, poolUrl, poolName, lease});
    // parse() reports a failure to us; process() would print it and end the program itself.
    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return std::nullopt;
    }
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().constFirst());
        return std::nullopt;
    }
    ProductionOptions options;
    // value() gives the last one of a repeated option and an empty text for an absent one;
    // values() keeps all of them in order.
    options.profilePath = parser.value(profile);
    options.ports = parser.values(port);
    options.extraPorts = parser.values(extraPort);
    options.nodeIdStart = parser.value(start);
    options.count = parser.value(count);
    options.nodeIdEnd = parser.value(end);
    options.logPath = parser.value(log);
    options.operatorName = parser.value(operatorName);
    options.station = parser.value(station);
    production::PlanTexts texts;
    // Only options that were given are filled in, so the checks can tell an absent option from an
    // empty one.
    for (const auto& [text, option] :
         {std::pair{&texts.operatorName, &operatorName}, std::pair{&texts.station, &station},
          std::pair{&texts.onUnitTimeout, &onUnitTimeout}})
        if (parser.isSet(*option))
            *text = parser.value(*option);
    if (const std::optional<production::PlanProblem> problem = production::nameAndTimeoutProblem(texts)) {
        *error = production::optionProblemText(*problem);
        return std::nullopt;
    }
    options.onUnit = parser.value(onUnit);
    if (texts.onUnitTimeout)
        options.onUnitTimeout = *production::hookTimeoutOf(*texts.onUnitTimeout);
    // The pool's options by the rules and in the words of `quorvix-cli batch --pool`; the station may still
    // be typed on the set-up page, which asks for it when the batch starts.
    for (const auto& [text, option] :
         {std::pair{&texts.nodeIdStart, &start}, std::pair{&texts.count, &count},
          std::pair{&texts.nodeIdEnd, &end}, std::pair{&texts.pool, &poolUrl},
          std::pair{&texts.poolName, &poolName}, std::pair{&texts.lease, &lease}})
        if (parser.isSet(*option))
            *text = parser.value(*option);
    texts.resume = parser.isSet(resume);
    // The same reader runProductionView uses later for its password note.
    texts.readPoolAddress = pool::resolvePoolAddress;
    if (const std::optional<production::PlanProblem> problem = production::poolTextsProblem(texts)) {
        *error = production::optionProblemText(*problem);
        return std::nullopt;
    }
    // The text is kept as typed, not as resolved: an @FILE or env:NAME stays one.
    options.poolUrl = parser.value(poolUrl);
    options.poolName = parser.value(poolName);
    options.lease = parser.value(lease);
    options.resume = parser.isSet(resume);
    options.start = parser.isSet(startNow);
    options.passSound = parser.isSet(passSound);
    return options;
}

} // namespace quorvix::app
