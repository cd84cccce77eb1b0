// `pool init|status|export|release URL`: the NODE ID pool that several stations share on PostgreSQL.
#include "cli/PoolDoctor.h"
#include "cli/PoolPassword.h"
#include "core/ModuleParameters.h"
#include "pool/PoolAdmin.h"
#include "pool/PoolSchema.h"
#include "production/NameText.h"
#include "protocol/NodeIdText.h"
#include "protocol/WriteInputs.h"

#include <QJsonArray>

namespace quorvix::cli {

namespace {

using pool::PgFailure;
using pool::PoolFault;

// The cast holds only as long as the numbers poolExitStatus gives agree with those of ExitCode.
ExitCode exitCodeOf(PgFailure failure) {
    return static_cast<ExitCode>(pool::poolExitStatus(failure));
}

// The other reporting functions for a fault end here; this one lets the caller choose the exit
// code. The advice is joined on only when there is some, so that no message ends in a bare "; ".
int report(VerbContext& context, const PoolFault& fault, bool json, ExitCode code) {
    const QString advice = pool::poolAdvice(fault.failure);
    return reportFailure(
        context, Outcome::failure(code, advice.isEmpty() ? fault.message : fault.message + "; " + advice),
        json);
}

// The usual case: the exit code follows from the kind of failure.
int report(VerbContext& context, const PoolFault& fault, bool json) {
    return report(context, fault, json, exitCodeOf(fault.failure));
}

// A change the pool turned down (its statement refused: an overlapping range, an unknown station) is a
// usage fault; anything else is reported as it failed.
int reportRefusedChange(VerbContext& context, const PoolFault& fault, bool json) {
    // Only the exit code changes for a refused statement; the message and the advice still follow
    // the fault itself.
    return report(context, fault, json,
                  fault.failure == PgFailure::Statement ? ExitCode::Usage : exitCodeOf(fault.failure));
}

// Reads LO-HI, both hexadecimal: "1-FF" gives 1 and 255. "5" and "1-2-3" fail on the number of
// parts. The caller has one message for whatever is wrong, so no reason is given.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parseRange(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('-'));
    if (parts.size() != 2)
        return std::nullopt;
    std::uint64_t bounds[2] = {};
    for (int i = 0; i < 2; ++i) {
        // The null error drops the parser's own wording, which the caller would not show.
        const std::optional<std::uint64_t> id = protocol::nodeIdFromTypedText(parts[i], QString(), nullptr);
        if (!id)
            return std::nullopt;
        bounds[i] = *id;
    }
    // Equal bounds pass: "A-A" is a range of one ID.
    if (bounds[0] > bounds[1])
        return std::nullopt;
    return std::pair{bounds[0], bounds[1]};
}

QStringList printableNames(const QStringList& names) {
    QStringList shown;
    for (const QString& name : names)
        shown << production::nameText(name);
    return shown;
}

// The JSON output uses this text too, rather than a number, so that an ID is spelled alike in both
// forms.
QString idText(std::uint64_t id) {
    return protocol::nodeIdText(id);
}

// Connects; nothing once connected, else the exit status after the failure was reported.
std::optional<int> connect(VerbContext& context, pool::PgSession& session, const QByteArray& conninfo,
                           bool json) {
    PgFailure failure = PgFailure::None;
    QString error;
    if (session.open(conninfo, &failure, &error))
        return std::nullopt;
    // A malformed connection string never got as far as a server, so its error stands alone.
    // Otherwise the address is named in its redacted form, not as the raw conninfo.
    const QString message = failure == PgFailure::BadConnectionString
                                ? error
                                : QStringLiteral("cannot connect to the pool at %1: %2")
                                      .arg(pool::redactedConninfo(conninfo), error);
    return report(context, {failure, message}, json);
}

// `pool station add URL NAME --login ROLE`, `pool station list URL`, `pool station remove URL NAME`.
int runStation(VerbContext& context, VerbParser& verb, const QStringList& words) {
    const bool json = verb.json();
    // words starts after "station": the action, the URL, then the name. value() gives an empty
    // string where a word is missing, so a bare `pool station` reaches the usage message instead
    // of reading past the end.
    const QString action = words.value(0);
    // list takes the action and the URL; add and remove take a name as well. The count must match
    // exactly, which is also what makes words[1] valid further down.
    const int wanted = action == QLatin1String("list") ? 2 : 3;
    if ((action != QLatin1String("add") && action != QLatin1String("list") &&
         action != QLatin1String("remove")) ||
        words.size() != wanted)
        return verb.usageError(QStringLiteral("give station add URL NAME --login ROLE, station list URL or "
                                              "station remove URL NAME"));
    const QString name = words.value(2);
    const QString login = verb.parser().value(QStringLiteral("login"));
    // The checks of the command line come before the connection, so that a usage fault is reported
    // whether or not the server answers.
    if (action != QLatin1String("list") && production::isBlankName(name))
        return verb.usageError(QStringLiteral("a station's name may not be blank"));
    // Only add needs a login, as it maps one to the station; a login of blanks counts as missing.
    if (action == QLatin1String("add") && login.trimmed().isEmpty())
        return verb.usageError(QStringLiteral("station add needs --login ROLE, the login that acts as it"));
    QString error;
    const std::optional<QByteArray> conninfo = pool::resolvePoolAddress(words[1], &error);
    if (!conninfo)
        return reportFailure(context, Outcome::failure(ExitCode::Usage, error), json);
    pool::PgSession session;
    if (const std::optional<int> refused = connect(context, session, *conninfo, json))
        return *refused;
    if (action == QLatin1String("list")) {
        // The logins are read in full before the first line is printed, so a failed query leaves
        // no partial list behind.
        std::vector<pool::StationLogin> logins;
        if (const PoolFault fault = pool::stationLogins(session, &logins); !fault.ok())
            return report(context, fault, json);
        QJsonArray rows;
        for (const pool::StationLogin& l : logins) {
            // With JSON the rows are gathered for a single object after the loop; without it each
            // login is a line of its own with tabs between station, login and the added value.
            if (json)
                rows.append(QJsonObject{{QStringLiteral("station"), l.station},
                                        {QStringLiteral("login"), l.login},
                                        {QStringLiteral("added"), l.added}});
            else
                context.out << production::nameText(l.station) << '\t' << production::nameText(l.login)
                            << '\t' << l.added << '\n';
        }
        if (json)
            printJson(context, 0, {{QStringLiteral("stations"), rows}});
        return 0;
    }
    // Tells a change from a request that found nothing to do. Both are successes with exit status
    // 0, so adding a mapping that is already there is not a fault.
    bool changed = false;
    const PoolFault fault = action == QLatin1String("add") ? pool::addStation(session, name, login, &changed)
                                                           : pool::removeStation(session, name, &changed);
    // A statement the pool refused ends as a usage fault here, unlike in the list branch above,
    // which changes nothing and reports failures as they are.
    if (!fault.ok())
        return reportRefusedChange(context, fault, json);
    // The key names the action and its value says whether anything changed: "added": false means
    // the mapping was there before.
    if (json)
        printJson(context, 0,
                  {{QStringLiteral("station"), name},
                   {QStringLiteral("login"), login},
                   {action == QLatin1String("add") ? QStringLiteral("added") : QStringLiteral("removed"),
                    changed}});
    // This sentence goes to stderr with or without --json. The parentheses matter: arg() has to
    // fill whichever text was chosen, not just the second.
    if (action == QLatin1String("add"))
        context.err << kProgramName << ": "
                    << (changed ? QStringLiteral("the login %1 may now act as the station %2")
                                : QStringLiteral("the login %1 could already act as the station %2"))
                           .arg(production::nameText(login), production::nameText(name))
                    << '\n';
    else
        context.err << kProgramName << ": "
                    << (changed ? QStringLiteral("no login may act as the station %1 any more")
                                : QStringLiteral("no login was mapped to the station %1"))
                           .arg(production::nameText(name))
                    << '\n';
    return 0;
}

// The help of the verb. The exit codes it lists come from exitCodeOf and from the usage faults of
// this verb, so a change there has to be carried over to this text.
const char* const kPoolDescription =
    "The NODE ID pool that several stations share on a PostgreSQL server.\n"
    "  init URL --range LO-HI [--name NAME]  creates or upgrades the pool's tables and roles and "
    "adds\n"
    "                                        the range (refused when it overlaps another)\n"
    "  status URL                            ranges, IDs used and left, per station, leases out\n"
    "  export URL --csv                      every unit as CSV on stdout\n"
    "  release URL --station NAME            gives the station's unreported lease back to the pool;\n"
    "                                        only after checking that no module holds those IDs (an\n"
    "                                        ID any station saw on a module stays burned)\n"
    "  station add URL NAME --login ROLE     lets the login ROLE act as the station NAME (only it)\n"
    "  station list URL                      which login may act as which station\n"
    "  station remove URL NAME               takes the station's mapping away\n"
    "URL is a libpq connection string or postgresql:// URI, @FILE (read from its first line) or\n"
    "env:NAME (read from that variable). Keep the password out of it: use ~/.pgpass, PGPASSFILE\n"
    "or PGSERVICE. Exit codes: 0 ok, 2 usage (also a range that overlaps), 3 input (no pool\n"
    "there), 5 permission (login refused, or the role lacks the right), 12 pool-unreachable.";

// One parser serves all the actions, so it takes any of these options with any action. What an
// action cannot do without is checked later, in checkAction and runStation.
void addPoolOptions(VerbParser& verb) {
    verb.addJsonOption();
    verb.parser().addOptions({
        {QStringLiteral("range"), QStringLiteral("init: the NODE IDs LO-HI (hex, both included)."),
         QStringLiteral("lo-hi")},
        {QStringLiteral("name"), QStringLiteral("init: the range's name (default main)."),
         QStringLiteral("name"), QStringLiteral("main")},
        {QStringLiteral("csv"), QStringLiteral("export: CSV on stdout.")},
        {QStringLiteral("station"), QStringLiteral("release: the station whose lease goes back."),
         QStringLiteral("name")},
        {QStringLiteral("login"), QStringLiteral("station add: the login that may act as the station."),
         QStringLiteral("role")},
        {QStringLiteral("max-lease"),
         QStringLiteral("init: the most NODE IDs one station's lease may take (default 100)."),
         QStringLiteral("n")},
    });
    // These two only feed the help text. QCommandLineParser does not enforce positional arguments,
    // so run and runStation count them.
    verb.parser().addPositionalArgument(QStringLiteral("action"),
                                        QStringLiteral("init, status, export, release or station"));
    verb.parser().addPositionalArgument(QStringLiteral("url"), QStringLiteral("The pool's server."));
}

// What `pool init` adds: the range and the largest lease, when given.
struct InitRequest {
    // First and last ID, both included; readInit stores a range only with the first not above the
    // last.
    std::pair<std::uint64_t, std::uint64_t> range;
    // Empty when --max-lease was not given; initPool is then handed no limit.
    std::optional<int> maxLease;
};

// The options of init; an exit status after bad usage.
std::optional<int> readInit(VerbParser& verb, InitRequest* request) {
    const QCommandLineParser& parser = verb.parser();
    // A missing --range reads as an empty string, which parseRange turns down like a malformed
    // one, so one message covers both.
    const std::optional<std::pair<std::uint64_t, std::uint64_t>> range =
        parseRange(parser.value(QStringLiteral("range")));
    if (!range)
        return verb.usageError(
            QStringLiteral("init needs --range LO-HI with NODE IDs of 1 to 12 hex digits "
                           "(with or without 0x) from 000000000001 to FFFFFFFFFFFE, LO not above HI"));
    request->range = *range;
    // Without --name the value is the default main, so only an explicit `--name ""` gets here.
    if (parser.value(QStringLiteral("name")).isEmpty())
        return verb.usageError(QStringLiteral("--name may not be empty"));
    if (parser.isSet(QStringLiteral("max-lease"))) {
        bool ok = false;
        const int maxLease = parser.value(QStringLiteral("max-lease")).toInt(&ok);
        // ok is false for text that is no number and for one too large for an int. Both limits are
        // allowed values: 1 and 100000 pass, 0 and 100001 do not.
        if (!ok || maxLease < 1 || maxLease > 100000)
            return verb.usageError(QStringLiteral("--max-lease needs a number of NODE IDs from 1 to 100000, "
                                                  "not \"%1\"")
                                       .arg(parser.value(QStringLiteral("max-lease"))));
        request->maxLease = maxLease;
    }
    return std::nullopt;
}

// The options each action needs besides the URL; an exit status after bad usage.
std::optional<int> checkAction(VerbParser& verb, const QString& action, InitRequest* init) {
    // Runs before the connection is opened. init is filled for the init action alone and left
    // untouched for the others.
    const QCommandLineParser& parser = verb.parser();
    if (action == QLatin1String("init"))
        return readInit(verb, init);
    if (action == QLatin1String("export")) {
        if (!parser.isSet(QStringLiteral("csv")))
            return verb.usageError(QStringLiteral("export needs --csv"));
    } else if (action == QLatin1String("release")) {
        // No default station exists, so a release always names the one whose lease is given up;
        // `--station ""` is refused like a missing option.
        if (parser.value(QStringLiteral("station")).isEmpty())
            return verb.usageError(QStringLiteral("release needs --station NAME"));
    } else if (action != QLatin1String("status")) {
        // status needs nothing more and passes. Refusing unknown words here is what lets run treat
        // whatever is left after init, status and export as release.
        return verb.usageError(
            QStringLiteral("\"%1\" is not an action: give init, status, export or release").arg(action));
    }
    return std::nullopt;
}

// Reads the pool's address (noting a password that `ps` shows) and connects; nothing once connected,
// else the exit status after the failure was reported.
std::optional<int> openPool(VerbContext& context, pool::PgSession& session, const QString& url, bool json,
                            QByteArray* conninfo) {
    QString error;
    const std::optional<QByteArray> resolved = pool::resolvePoolAddress(url, &error);
    if (!resolved)
        return reportFailure(context, Outcome::failure(ExitCode::Usage, error), json);
    // The note comes before the attempt to connect, so it is shown even when that fails. It goes
    // to stderr, apart from the results on stdout.
    if (const QString note = passwordInPsNote(url, *resolved); !note.isEmpty())
        context.err << kProgramName << ": " << note << '\n';
    *conninfo = *resolved;
    // conninfo was handed back first because the caller still needs it to name the server.
    return connect(context, session, *conninfo, json);
}

int runInit(VerbContext& context, VerbParser& verb, pool::PgSession& session, const InitRequest& init,
            const QString& where) {
    const bool json = verb.json();
    // Stays false when the pool already held the range, which is a success too: the output then
    // says "present" and the exit status is 0.
    bool added = false;
    const QString name = verb.parser().value(QStringLiteral("name"));
    const auto& [first, last] = init.range;
    // Creating or upgrading the pool and adding the range are one call, so a refused range and a
    // failed setup come back as the same kind of fault, told apart by its failure value.
    const PoolFault fault = pool::initPool(session, name, first, last, &added, init.maxLease);
    if (!fault.ok())
        return reportRefusedChange(context, fault, json);
    if (json)
        printJson(context, 0,
                  {{QStringLiteral("range"), name},
                   {QStringLiteral("first"), idText(first)},
                   {QStringLiteral("last"), idText(last)},
                   {QStringLiteral("added"), added}});
    else
        context.out << name << ' ' << idText(first) << ' ' << idText(last) << ' '
                    << (added ? "added" : "present") << '\n';
    // Follows the result in both output modes, on stderr, with the address already redacted by the
    // caller.
    context.err << kProgramName << ": the pool at " << where << " is ready"
                << (added ? QStringLiteral(" with the range \"%1\"").arg(name)
                          : QStringLiteral("; it already held the range \"%1\"").arg(name))
                << '\n';
    QStringList unmapped;
    // Only a reminder. If this query fails, the failure is passed over and init still ends with 0,
    // as the pool itself has been set up by now.
    if (pool::unmappedStations(session, &unmapped).ok() && !unmapped.isEmpty()) {
        context.err << kProgramName << ": no login may act yet as the station(s) the pool's units name: "
                    << printableNames(unmapped).join(QStringLiteral(", "))
                    << "; map each to its login with: quorvix-cli pool station add URL NAME --login ROLE\n";
    }
    return 0;
}

// IDs go out as text and counts as numbers. "next" is the one value that the text form of the
// status leaves out.
void printStatusJson(VerbContext& context, const pool::PoolStatus& status) {
    QJsonArray ranges;
    for (const auto& r : status.ranges)
        ranges.append(QJsonObject{{QStringLiteral("name"), r.range.name},
                                  {QStringLiteral("first"), idText(r.range.first)},
                                  {QStringLiteral("last"), idText(r.range.last)},
                                  {QStringLiteral("next"), idText(r.range.next)},
                                  {QStringLiteral("handed_out"), r.handedOut},
                                  {QStringLiteral("released"), r.released},
                                  {QStringLiteral("left"), r.left}});
    QJsonArray stations;
    for (const auto& s : status.stations)
        stations.append(QJsonObject{{QStringLiteral("station"), s.name},
                                    {QStringLiteral("leased"), s.leased},
                                    {QStringLiteral("reserved"), s.reserved},
                                    {QStringLiteral("passed"), s.passed},
                                    {QStringLiteral("failed"), s.failed},
                                    {QStringLiteral("released"), s.released},
                                    {QStringLiteral("burned"), s.burned}});
    printJson(context, 0,
              {{QStringLiteral("schema_version"), status.version},
               {QStringLiteral("ranges"), ranges},
               {QStringLiteral("stations"), stations}});
}

// The same counts in words: "reserved without result" is the reserved field and "leased unused"
// the leased one. Names go through nameText here, while the JSON form carries them as they are.
void printStatusText(VerbContext& context, const pool::PoolStatus& status) {
    context.out << "pool version " << status.version << '\n';
    for (const auto& r : status.ranges)
        context.out << "range " << production::nameText(r.range.name) << ' ' << idText(r.range.first) << '-'
                    << idText(r.range.last) << ": handed out " << r.handedOut << ", left " << r.left << " ("
                    << r.released << " given back)\n";
    for (const auto& s : status.stations)
        context.out << "station " << production::nameText(s.name) << ": passed " << s.passed << ", failed "
                    << s.failed << ", reserved without result " << s.reserved << ", leased unused "
                    << s.leased << ", released " << s.released << ", burned " << s.burned << '\n';
}

int runStatus(VerbContext& context, pool::PgSession& session, bool json) {
    pool::PoolStatus status;
    // The whole status is fetched before anything is printed, so a failure yields an error and no
    // half-printed report.
    const PoolFault fault = pool::poolStatus(session, &status);
    if (!fault.ok())
        return report(context, fault, json);
    if (json)
        printStatusJson(context, status);
    else
        printStatusText(context, status);
    return 0;
}

// json affects only how a failure is reported; the units come out as CSV either way.
int runExport(VerbContext& context, pool::PgSession& session, bool json) {
    // The CSV is built in memory in full, so a failed export writes none of it to stdout. The
    // price is memory that grows with the number of units.
    QByteArray csv;
    const PoolFault fault = pool::exportUnits(session, &csv);
    if (!fault.ok())
        return report(context, fault, json);
    context.out.flush();
    context.out << QString::fromUtf8(csv);
    return 0;
}

// What a release gave back (on stdout) and kept (on stderr: an ID seen on a module stays burned).
void printRelease(VerbContext& context, const QString& station, const std::vector<pool::ReleasedId>& ids,
                  bool json) {
    // Both arrays are filled in text mode as well, because their sizes give the counts in the
    // closing line.
    QJsonArray released;
    QJsonArray kept;
    for (const pool::ReleasedId& r : ids) {
        if (r.released)
            released.append(idText(r.id));
        else
            kept.append(QJsonObject{{QStringLiteral("node_id"), idText(r.id)},
                                    {QStringLiteral("seen_by"), r.seenStation},
                                    {QStringLiteral("seen_as"), r.seenAs},
                                    {QStringLiteral("seen_at"), r.seenAt}});
    }
    if (json)
        printJson(context, 0,
                  {{QStringLiteral("station"), station},
                   {QStringLiteral("released"), released},
                   {QStringLiteral("kept"), kept}});
    else
        for (const pool::ReleasedId& r : ids)
            if (r.released)
                context.out << idText(r.id) << '\n';
    // The kept IDs are explained on stderr in both modes. In text mode stdout therefore holds
    // nothing but released IDs, one to a line, ready to be piped on.
    for (const pool::ReleasedId& r : ids)
        if (!r.released)
            context.err << kProgramName << ": kept " << idText(r.id) << ": the station "
                        << production::nameText(r.seenStation) << " saw it on a module (" << r.seenAs << ", "
                        << r.seenAt << "); it stays burned, never handed out again\n";
    context.err << kProgramName << ": " << released.size()
                << " NODE ID(s) of the station's lease went back to the pool";
    // The clause on kept IDs is left out when there are none, so a full release ends with the
    // plain count.
    if (!kept.isEmpty())
        context.err << "; " << kept.size() << " kept, seen on modules";
    context.err << '\n';
}

int runRelease(VerbContext& context, VerbParser& verb, pool::PgSession& session) {
    // Cannot be empty here, as checkAction has refused that.
    const QString station = verb.parser().value(QStringLiteral("station"));
    std::vector<pool::ReleasedId> ids;
    const PoolFault fault = pool::releaseStation(session, station, &ids);
    // Uses the plain report, so a refused statement keeps the exit code of its failure and does
    // not become a usage fault as it does for init and the station changes.
    if (!fault.ok())
        return report(context, fault, verb.json());
    printRelease(context, station, ids, verb.json());
    return 0;
}

int run(VerbContext& context, const QStringList& arguments) {
    VerbParser verb(context, "pool", QString::fromLatin1(kPoolDescription));
    addPoolOptions(verb);
    // A status means that the verb is finished after parsing, so it is returned before any
    // positional argument is looked at.
    if (const auto status = verb.parse(arguments))
        return *status;
    const QStringList positional = verb.parser().positionalArguments();
    // Has to come before the count below, because the station actions take three or four words.
    // mid(1) drops "station" itself.
    if (!positional.isEmpty() && positional[0] == QLatin1String("station"))
        return runStation(context, verb, positional.mid(1));
    if (positional.size() != 2)
        return verb.usageError(
            QStringLiteral("give an action (init, status, export or release) and the pool's URL"));
    const QString action = positional[0];
    const bool json = verb.json();
    InitRequest init;
    // Settles the usage faults first, so that a mistyped action or option never opens a
    // connection.
    if (const std::optional<int> status = checkAction(verb, action, &init))
        return *status;

    // Lives until run returns; the action functions only borrow it by reference.
    pool::PgSession session;
    QByteArray conninfo;
    if (const std::optional<int> refused = openPool(context, session, positional[1], json, &conninfo))
        return *refused;
    // init is the one action that names the server in its messages, so it alone is given the
    // redacted address.
    if (action == QLatin1String("init"))
        return runInit(context, verb, session, init, pool::redactedConninfo(conninfo));
    if (action == QLatin1String("status"))
        return runStatus(context, session, json);
    if (action == QLatin1String("export"))
        return runExport(context, session, json);
    // Only release is left, since checkAction let no other word through.
    return runRelease(context, verb, session);
}

} // namespace

int runPoolDoctor(VerbContext& context, const QString& url, bool json) {
    QString error;
    const std::optional<QByteArray> conninfo = pool::resolvePoolAddress(url, &error);
    if (!conninfo)
        return reportFailure(context, Outcome::failure(ExitCode::Usage, error), json);
    // Worked out once, as the connection error, the facts and the verdict all name the server this
    // way.
    const QString where = pool::redactedConninfo(*conninfo);
    pool::PgSession session;
    PgFailure failure = PgFailure::None;
    if (!session.open(*conninfo, &failure, &error))
        return report(
            context,
            {failure, failure == PgFailure::BadConnectionString
                          ? error
                          : QStringLiteral("cannot connect to the pool at %1: %2").arg(where, error)},
            json);
    pool::PoolDoctor facts;
    // A fault here means that the facts could not be gathered. A pool that answers but cannot be
    // used is judged further down, from the facts.
    const PoolFault fault = pool::doctorPool(session, &facts);
    if (!fault.ok())
        return report(context, fault, json);
    // From PostgreSQL 10 on, the version number is the major version times 10000 plus the minor
    // one: 160004 / 10000 is 16 and 160004 % 10000 is 4, giving "16.4".
    const QString server =
        QStringLiteral("%1.%2").arg(facts.serverVersion / 10000).arg(facts.serverVersion % 10000);
    QJsonObject object{{QStringLiteral("server"), where},
                       {QStringLiteral("server_version"), server},
                       {QStringLiteral("user"), facts.user},
                       {QStringLiteral("schema_version"), facts.schemaVersion},
                       {QStringLiteral("may_reserve"), facts.mayReserve},
                       {QStringLiteral("may_read"), facts.mayRead},
                       {QStringLiteral("may_release"), facts.mayRelease},
                       {QStringLiteral("clock_difference_ms"), facts.clockDifferenceMs}};
    // The facts are printed ahead of the verdict, so in text mode they are there to read even when
    // the pool turns out not to be usable.
    if (!json) {
        context.out << "server " << where << ": answers, PostgreSQL " << server << '\n'
                    << "user " << facts.user << ": reserve " << (facts.mayReserve ? "yes" : "no") << ", read "
                    << (facts.mayRead ? "yes" : "no") << ", release " << (facts.mayRelease ? "yes" : "no")
                    << '\n'
                    << "pool version " << facts.schemaVersion
                    << " (this program: " << pool::kPoolSchemaVersion << ")\n"
                    << "clock difference " << facts.clockDifferenceMs
                    << " ms (the server's minus this machine's)\n";
        // Pushes the facts out before the verdict is written to stderr; otherwise buffering could
        // swap the two on a terminal.
        context.out.flush();
    }
    // Starts out as no fault and stays so when none of the tests below applies.
    PoolFault problem;
    // The first obstacle wins: without a pool, rights and version say nothing. Either right, to
    // reserve or to read, is enough to go on, and a missing right to release is only shown. The
    // version has to be equal, so a pool newer than this program is a problem just as an older one
    // is.
    if (!facts.schemaPresent)
        problem = {PgFailure::NoSchema,
                   QStringLiteral("the database at %1 holds no NODE ID pool").arg(where)};
    else if (!facts.mayReserve && !facts.mayRead)
        problem = {PgFailure::NotAllowed,
                   QStringLiteral("the role %1 may not use the pool at %2").arg(facts.user, where)};
    else if (facts.schemaVersion != pool::kPoolSchemaVersion)
        problem = {PgFailure::NoSchema, pool::poolVersionProblem(where, facts.schemaVersion)};
    if (!problem.ok()) {
        object.insert(QStringLiteral("error"), problem.message);
        return report(context, problem, json);
    }
    if (json)
        printJson(context, 0, object);
    // Written in both modes, on stderr, so that with --json it does not mix with the object.
    context.err << kProgramName << ": the pool at " << where << " can be used by " << facts.user << '\n';
    return 0;
}

// Ties the name, the usage line and the summary to run. The usage line repeats the options of
// addPoolOptions by hand, so the two have to be changed together.
Verb poolVerb() {
    return {"pool",
            "init|status|export|release URL [--range LO-HI] [--name NAME] [--max-lease N] [--csv] "
            "[--station NAME] | station add|list|remove URL [NAME] [--login ROLE]",
            "Set up and look after the NODE ID pool that several stations share (PostgreSQL).", run};
}

} // namespace quorvix::cli
