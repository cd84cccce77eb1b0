/*
 * Defines the options of `batch`, collects their values as unchecked text for the plan builder,
 * and words the problems that come back. Control runs constructor, parse(), texts(), and then
 * refuse() if the plan was turned down. Numbers, ranges and combinations are not judged here: a
 * problem arrives as a field, a kind and some details, and batchProblemText() picks the sentence,
 * by kind where one wording fits several fields and otherwise by field. refuse() also chooses the
 * exit status.
 */
#include "cli/BatchOptions.h"
#include "protocol/NodeIdText.h"

#include "cli/BatchPool.h"
#include "core/ModuleParameters.h"
#include "pool/PoolTerms.h"
#include "production/NameText.h"
#include "protocol/WriteInputs.h"

namespace quorvix::cli {

namespace {

using production::PlanField;
using production::PlanProblem;
using production::PlanProblemKind;

// Read through QString::fromLatin1, so keep it to ASCII: a UTF-8 character would come out as two
// or more wrong ones.
const char* const kBatchDescription =
    "Programs modules on several ports at once, each with the profile's parameters and the next NODE ID\n"
    "of the range, and records every module in the production log before it is reported. Each port\n"
    "waits until a module answers, reads what it holds, writes it, checks the echo, reads it back and\n"
    "compares, then waits until the module is removed. A module that holds a NODE ID the log records\n"
    "is not written: already-programmed (no failure), or, when its unit was started and got no result,\n"
    "that unit is recorded from what the module holds. A module that answers the probe but not the\n"
    "read is not written (read-failed). Ends when the range is used up, or on Ctrl-C / SIGTERM after\n"
    "the units in progress have finished.\n"
    "Exit codes: 0 ok (every unit passed or already-programmed), 2 usage, 3 input, 4 port,\n"
    "7 write-failed, 8 verify-mismatch, 9 read-failed (the first failed unit's, once the range is used\n"
    "up), 10 id-exhausted (a module waited for an ID), 11 log-failed, 12 pool-unreachable (the pool's\n"
    "server was lost without a lease, or cannot be reached at the start), 130/143 interrupted. With\n"
    "--pool, the pool's range is used instead of --node-id-start/--count, --station is required, and\n"
    "3 / 5 also mean no pool there / not allowed.";

// The option each field comes from, as the messages name it.
QString optionOf(PlanField field) {
    // A field added to PlanField needs a row here if its problems are to name an option.
    static constexpr std::pair<PlanField, const char*> kOptions[] = {
        {PlanField::Profile, "--profile"},
        {PlanField::Ports, "--port"},
        {PlanField::NodeIdStart, "--node-id-start"},
        {PlanField::Count, "--count"},
        {PlanField::NodeIdEnd, "--node-id-end"},
        {PlanField::Log, "--log"},
        {PlanField::Operator, "--operator"},
        {PlanField::Station, "--station"},
        {PlanField::OnUnitTimeout, "--on-unit-timeout"},
        {PlanField::OnFail, "--on-fail"},
        {PlanField::Pool, "--pool"},
        {PlanField::PoolName, "--pool-name"},
        {PlanField::Lease, "--lease"},
        {PlanField::Resume, "--resume"},
        {PlanField::AllowDuplicate, "--allow-duplicate"},
    };
    for (const auto& [named, option] : kOptions)
        if (named == field)
            return QLatin1String(option);
    // A field without a row gives an empty string, and the sentence built from it then names no
    // option.
    return QString();
}

// A NODE ID option's text that is no NODE ID, in the words the NODE ID's reader gives it.
QString nodeIdProblemText(const PlanProblem& problem) {
    // The text is read a second time only to get the reader's own message, so the returned value
    // is dropped. Call this for text that the reader refuses.
    QString why;
    protocol::nodeIdFromTypedText(problem.text, optionOf(problem.field), &why);
    return why;
}

// Called only by batchProblemText(), and only for the three range fields, which is why the default
// branch can stand for NodeIdEnd.
QString rangeProblemText(const PlanProblem& problem) {
    switch (problem.field) {
    case PlanField::NodeIdStart:
        return problem.kind == PlanProblemKind::Missing
                   ? QStringLiteral("--node-id-start is required (or --pool)")
                   : nodeIdProblemText(problem);
    case PlanField::Count:
        // Neither option and both options get the same answer, because exactly one of them has to
        // set the end of the range.
        if (problem.kind == PlanProblemKind::Missing || problem.kind == PlanProblemKind::BothGiven)
            return QStringLiteral("give either --count or --node-id-end");
        // The typed text is put in last, so a "%1" inside it is not taken for a placeholder. With
        // a limit of 16 and the text "20", this says a number from 1 to 16 is needed, not "20".
        return QStringLiteral(
                   "--count needs a number from 1 to %1 (the NODE IDs left after the start), not \"%2\"")
            .arg(problem.limit)
            .arg(problem.text);
    default: // PlanField::NodeIdEnd
        // Here both NODE IDs could be read, so the message is built from the values and not from
        // the typed text.
        if (problem.kind == PlanProblemKind::BeforeStart)
            return QStringLiteral("--node-id-end %1 lies before --node-id-start %2")
                .arg(protocol::nodeIdText(problem.value), protocol::nodeIdText(problem.first));
        return nodeIdProblemText(problem);
    }
}

} // namespace

// The kinds are tested before the fields, and that order matters: --count given along with --pool
// must get the pool sentence, not the one about its number. A kind that no case names falls
// through to the switch on the field.
QString batchProblemText(const PlanProblem& problem) {
    switch (problem.kind) {
    case PlanProblemKind::NotWithPool:
        return QStringLiteral("%1 does not go with --pool: the pool hands out the NODE IDs")
            .arg(optionOf(problem.field));
    case PlanProblemKind::NeedsPool:
        return QStringLiteral("--pool-name and --lease go with --pool");
    case PlanProblemKind::Blank:
        return production::blankNameRefusal(optionOf(problem.field), problem.text);
    // The detail is already a full sentence and is passed on as it is. An unreadable profile does
    // not come this way when refuse() is the caller, since refuse() answers it first.
    case PlanProblemKind::Unreadable:
        return problem.detail;
    case PlanProblemKind::Twice:
        return QStringLiteral("the port %1 is named twice").arg(problem.text);
    default:
        break;
    }
    switch (problem.field) {
    case PlanField::NodeIdStart:
    case PlanField::Count:
    case PlanField::NodeIdEnd:
        return rangeProblemText(problem);
    // A blank station name has been answered by the Blank case above, so this sentence serves the
    // remaining problems of the field.
    case PlanField::Station:
        return QStringLiteral("--pool needs --station NAME, unique on the line");
    case PlanField::OnUnitTimeout:
        return QStringLiteral("--on-unit-timeout needs a number of seconds above 0, not \"%1\"")
            .arg(problem.text);
    case PlanField::Lease:
        return QStringLiteral("--lease needs a number from 1 to %1, not \"%2\"")
            .arg(production::kMostLeased)
            .arg(problem.text);
    case PlanField::OnFail:
        return QStringLiteral("--on-fail takes reuse or burn, not \"%1\"").arg(problem.text);
    // The field's option completes the sentence, for example "--profile is required". A new field
    // whose problems need other words must get its own case above.
    default: // missing: the profile, a port, the log
        return QStringLiteral("%1 is required").arg(optionOf(problem.field));
    }
}

BatchOptions::BatchOptions(VerbContext& context)
    : context_(context), verb_(context, "batch", QString::fromLatin1(kBatchDescription)) {
    QCommandLineParser& parser = verb_.parser();
    // With this mode "-port X" means "--port X". Under Qt's default it would be read as -p with
    // the value "ort". The price is that a value cannot be glued to the short form: "-p X" works,
    // "-pX" does not.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // An entry without a value name, such as resume, is a plain switch. Only on-fail and
    // on-unit-timeout have a default, which texts() relies on. The names must match the strings
    // looked up there.
    parser.addOptions({
        {QStringLiteral("profile"), QStringLiteral("The profile: a JSON profile or a netsetup.ini."),
         QStringLiteral("file")},
        {{QStringLiteral("p"), QStringLiteral("port")},
         QStringLiteral("A port to program modules on; give one per fixture."),
         QStringLiteral("port")},
        {QStringLiteral("node-id-start"), QStringLiteral("The first NODE ID of the range, in hexadecimal."),
         QStringLiteral("hex")},
        {QStringLiteral("count"), QStringLiteral("How many NODE IDs the range holds."), QStringLiteral("n")},
        {QStringLiteral("node-id-end"), QStringLiteral("The last NODE ID of the range, in hexadecimal."),
         QStringLiteral("hex")},
        {QStringLiteral("log"), QStringLiteral("The production log (JSON Lines)."), QStringLiteral("file")},
        {QStringLiteral("operator"), QStringLiteral("Who runs the batch."), QStringLiteral("name")},
        {QStringLiteral("station"), QStringLiteral("Which station runs it."), QStringLiteral("name")},
        {QStringLiteral("resume"),
         QStringLiteral("Continue after the highest NODE ID the log holds within the range.")},
        {QStringLiteral("on-fail"),
         QStringLiteral(
             "reuse (default): give a failed unit's NODE ID to the next module only when the failed "
             "module surely does not hold it; burn: never."),
         QStringLiteral("mode"), QStringLiteral("reuse")},
        {QStringLiteral("allow-duplicate"),
         QStringLiteral("Start even when the log already holds NODE IDs of the range.")},
        {QStringLiteral("pool"),
         QStringLiteral(
             "Take the NODE IDs from the pool that several stations share: a libpq connection string "
             "or postgresql:// URI, @FILE or env:NAME (see quorvix-cli pool --help)."),
         QStringLiteral("url")},
        {QStringLiteral("pool-name"), QStringLiteral("The pool's range to use (when it has several)."),
         QStringLiteral("name")},
        {QStringLiteral("lease"),
         QStringLiteral("Keep a block of N NODE IDs at the station, to go on with while the pool's server is "
                        "away."),
         QStringLiteral("n")},
        {QStringLiteral("on-unit"),
         QStringLiteral(
             "Run this shell command after each unit record is on disk, with QUORVIX_NODE_ID, "
             "QUORVIX_RESULT, QUORVIX_PORT, QUORVIX_STATION, QUORVIX_OPERATOR and QUORVIX_RECORD "
             "(the record as JSON) set; its exit status and stderr are recorded in the log. It never "
             "changes a unit's result."),
         QStringLiteral("command")},
        {QStringLiteral("on-unit-timeout"),
         QStringLiteral("Kill an --on-unit command still running after this many seconds (default 30)."),
         QStringLiteral("s"), QStringLiteral("30")},
    });
    verb_.addJsonOption();
}

// An empty result means the verb goes on. Any status, including 0, ends it, so callers must test
// whether there is a value and not whether it is zero.
std::optional<int> BatchOptions::parse(const QStringList& arguments) {
    if (const std::optional<int> status = verb_.parse(arguments))
        return *status;
    // `batch` takes no positional arguments. A stray word, such as a second port written without
    // its own -p, is refused here instead of being ignored.
    const QStringList positional = verb_.parser().positionalArguments();
    if (!positional.isEmpty())
        return verb_.usageError(QStringLiteral("unexpected argument %1").arg(positional.constFirst()));
    return std::nullopt;
}

// Copies what was typed without judging it, so call it after parse() has let the verb go on.
production::PlanTexts BatchOptions::texts() const {
    // The cast reaches parser() from a const method. The result is bound to a const reference, so
    // the parser is only read here.
    const QCommandLineParser& parser = const_cast<VerbParser&>(verb_).parser();
    const auto given = [&](const char* name) -> std::optional<QString> {
        const QString option = QLatin1String(name);
        // Keeps "not given" apart from "given but empty": without --station the result is nullopt,
        // while --station "" gives an empty text that the plan can refuse as such. A default value
        // does not count as set.
        return parser.isSet(option) ? std::optional(parser.value(option)) : std::nullopt;
    };
    production::PlanTexts texts;
    texts.profilePath = given("profile");
    // One entry for each -p or --port, in the order given: "-p A -p B" gives A, B. The list is
    // empty when there is none.
    texts.ports = parser.values(QStringLiteral("port"));
    texts.nodeIdStart = given("node-id-start");
    texts.count = given("count");
    texts.nodeIdEnd = given("node-id-end");
    texts.logPath = given("log");
    texts.operatorName = given("operator");
    texts.station = given("station");
    texts.onUnit = given("on-unit");
    // These two are read directly because they have defaults; through given() an option left out
    // would become nullopt and its default would be lost.
    texts.onUnitTimeout = parser.value(QStringLiteral("on-unit-timeout"));
    texts.onFail = parser.value(QStringLiteral("on-fail"));
    texts.pool = given("pool");
    texts.poolName = given("pool-name");
    texts.lease = given("lease");
    texts.resume = parser.isSet(QStringLiteral("resume"));
    texts.allowDuplicate = parser.isSet(QStringLiteral("allow-duplicate"));
    // The address reader is handed over as a function, so the plan builder can turn the --pool
    // text into an address itself.
    texts.readPoolAddress = &pool::resolvePoolAddress;
    // The callback is set only when a pool was named. It holds its own copy of the address text
    // but only a reference to the context, so the context must outlive the returned texts.
    if (texts.pool)
        texts.poolAccepted = [&context = context_,
                              text = *texts.pool](const production::BatchPlan::Pool& pool) {
            notePoolPassword(context, text, pool);
        };
    return texts;
}

int BatchOptions::refuse(const PlanProblem& problem) {
    // Both conditions are needed. A profile that was named but cannot be read is bad input (3),
    // while a missing --profile is bad usage (2), as is an unreadable text of another field.
    if (problem.field == PlanField::Profile && problem.kind == PlanProblemKind::Unreadable) {
        say(context_, problem.detail);
        return core::exits::kExitInput;
    }
    return verb_.usageError(batchProblemText(problem));
}

} // namespace quorvix::cli
