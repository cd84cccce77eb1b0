// `batch`: production batches into a production log. The batch itself is the production library's
// (BatchSession and BatchEngine); this file parses the command line, prints the events and draws the
// live display, and turns SIGINT and SIGTERM into a stop after the units in progress.
#include "cli/SignalWatch.h"
#include "cli/Verb.h"
#include "pool/LedgerOpening.h"
#include "pool/PoolAdmin.h"
#include "pool/PoolLedger.h"
#include "pool/StationPool.h"
#include "production/BatchSession.h"
#include "production/LogHistory.h"
#include "production/NameText.h"
#include "protocol/WriteInputs.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>

#include <sys/ioctl.h>
#include <unistd.h>

namespace quorvix::cli {

namespace {

using namespace quorvix::production;
using namespace quorvix::pool;

QString toolVersion() {
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("1.0.0") : version;
}

// What the batch prints: words for people on stderr, data on stdout, each line flushed at once.
class Printer {
public:
    explicit Printer(VerbContext& context) : context_(context) {}
    void say(const QString& text) {
        context_.err << text << '\n';
        context_.err.flush();
    }
    void raw(const QString& text) {
        context_.err << text;
        context_.err.flush();
    }
    void line(const QString& text) {
        context_.out << text << '\n';
        context_.out.flush();
    }
    void json(const QJsonObject& object) {
        line(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    }

private:
    VerbContext& context_;
};

// Progress for people on stderr. On a terminal: a block of one line per port (state, current NODE ID,
// passed, failed, units per minute), redrawn in place. The block never wraps, so the rows it moves up
// over are exactly the rows it drew: the terminal's width is asked before each redraw (a resize shows at
// the next one) and each line is cut to fit. Lasting lines (each unit on stdout, failures, messages) are
// printed above it: the block is cleared first and drawn again after them. Elsewhere (a pipe, a log
// file, --json): one line per event, nothing redrawn.
class Progress {
public:
    Progress(Printer& printer, const std::vector<BatchPort>& ports, bool live)
        : printer_(printer), ports_(ports), live_(live), lines_(ports.size()) {
        clock_.start();
        for (std::size_t i = 0; i < ports.size(); ++i)
            lines_[i].state = stateName(PortState::Waiting);
        if (live_)
            draw();
    }

    void state(int port, PortState state) {
        lines_[port].state = stateName(state);
        if (live_)
            redraw();
    }
    void started(int port, std::uint64_t nodeId) {
        lines_[port].nodeId = protocol::nodeIdText(nodeId);
        if (live_)
            redraw();
        else
            printer_.say(
                QStringLiteral("%1: writing NODE ID %2").arg(ports_[port].name, lines_[port].nodeId));
    }
    // A unit's result; data (when not empty) is its line for stdout.
    void done(const UnitReport& report, const QString& data) {
        Line& line = lines_[report.port];
        if (report.result == UnitResult::AlreadyProgrammed) {
            // Neither passed nor failed: a lasting line says which module to put aside.
            if (live_)
                clear();
            if (!data.isEmpty())
                printer_.line(data);
            printer_.say(QStringLiteral("%1: %2").arg(ports_[report.port].name, report.detail));
            if (live_)
                draw();
            return;
        }
        (report.result == UnitResult::Ok ? line.passed : line.failed) += 1;
        QString text =
            QStringLiteral("%1: NODE ID %2 %3 in %4 ms")
                .arg(ports_[report.port].name,
                     report.nodeId != 0 ? protocol::nodeIdText(report.nodeId) : QStringLiteral("-"),
                     resultName(report.result))
                .arg(report.durationMs);
        if (!report.detail.isEmpty())
            text += QStringLiteral(": ") + report.detail;
        if (!live_) {
            printer_.say(text);
            if (!data.isEmpty())
                printer_.line(data);
            return;
        }
        clear();
        if (!data.isEmpty())
            printer_.line(data);
        if (report.result != UnitResult::Ok)
            printer_.say(text);
        draw();
    }
    void message(const QString& text) {
        if (live_)
            clear();
        printer_.say(text);
        if (live_)
            draw();
    }

private:
    struct Line {
        QString state;
        QString nodeId = QStringLiteral("-");
        int passed = 0;
        int failed = 0;
    };

    // The terminal's size, asked afresh: 80 × 24 when it cannot tell.
    static winsize terminalSize() {
        winsize size{};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
            size.ws_col = 80;
            size.ws_row = 24;
        }
        return size;
    }

    // Moves up to the block's first row and blanks its rows one by one. (Not with "erase to the end of
    // the screen": tmux and others take that at the top-left corner for a clear screen and push the rows
    // into the scrollback, where every old block would then stay.)
    void clear() {
        if (drawnRows_ == 0)
            return;
        QString text = QStringLiteral("\r\033[%1A").arg(drawnRows_);
        for (int row = 0; row < drawnRows_; ++row)
            text += row + 1 < drawnRows_ ? QStringLiteral("\033[2K\033[1B") : QStringLiteral("\033[2K");
        if (drawnRows_ > 1)
            text += QStringLiteral("\033[%1A").arg(drawnRows_ - 1);
        printer_.raw(text);
        drawnRows_ = 0;
    }
    void redraw() {
        clear();
        draw();
    }
    void draw() {
        const winsize size = terminalSize();
        // One column stays free: a line as wide as the terminal leaves some terminals waiting to wrap.
        const int width = std::max(size.ws_col - 1, 1);
        // The block fits the screen too, or moving up over it would stop at the top.
        const std::size_t fit = std::max(static_cast<int>(size.ws_row) - 2, 1);
        std::size_t shown = lines_.size();
        if (shown > fit)
            shown = fit - 1;
        const double minutes = std::max<double>(clock_.elapsed(), 1) / 60000.0;
        qsizetype nameWidth = 0;
        for (std::size_t i = 0; i < shown; ++i)
            nameWidth = std::max(nameWidth, ports_[i].name.size());
        // What follows the port's name; the rate goes first when the names would not fit with it.
        const auto tailsOf = [&](bool rate) {
            std::vector<QString> tails;
            for (std::size_t i = 0; i < shown; ++i) {
                const Line& l = lines_[i];
                QString tail = QStringLiteral("%1  %2  passed %3  failed %4")
                                   .arg(l.state, -15)
                                   .arg(l.nodeId, -12)
                                   .arg(l.passed)
                                   .arg(l.failed);
                if (rate)
                    tail += QStringLiteral("  %1/min").arg((l.passed + l.failed) / minutes, 0, 'f', 1);
                tails.push_back(tail);
            }
            return tails;
        };
        const auto widest = [](const std::vector<QString>& texts) {
            qsizetype w = 0;
            for (const QString& t : texts)
                w = std::max(w, t.size());
            return w;
        };
        std::vector<QString> tails = tailsOf(true);
        if (nameWidth + 2 + widest(tails) > width)
            tails = tailsOf(false);
        // A long port name gives way to the state and the counts: its end is kept, which tells fixtures
        // apart (ttyUSB3, …-port0, …-if01).
        nameWidth = std::min(nameWidth, std::max<qsizetype>(width - widest(tails) - 2, kShortestName));
        QString text;
        int rows = 0;
        for (std::size_t i = 0; i < shown; ++i) {
            QString name = ports_[i].name;
            if (name.size() > nameWidth)
                name = QStringLiteral("...") + name.right(nameWidth - 3);
            const QString line = name.leftJustified(nameWidth) + QStringLiteral("  ") + tails[i];
            text += line.left(width) + QLatin1Char('\n');
            ++rows;
        }
        if (shown < lines_.size()) {
            text += QStringLiteral("and %1 more (a taller terminal shows them)")
                        .arg(counted(static_cast<qint64>(lines_.size() - shown), "port", "ports"))
                        .left(width) +
                    QLatin1Char('\n');
            ++rows;
        }
        printer_.raw(text);
        drawnRows_ = rows;
    }

    static constexpr qsizetype kShortestName = 12;

    Printer& printer_;
    const std::vector<BatchPort>& ports_;
    bool live_;
    std::vector<Line> lines_;
    int drawnRows_ = 0;
    QElapsedTimer clock_;
};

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

int runBatch(VerbContext& context, const QStringList& arguments) {
    Printer printer(context);
    VerbParser verb(context, "batch", QString::fromLatin1(kBatchDescription));
    QCommandLineParser& parser = verb.parser();
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption profileOption(QStringLiteral("profile"),
                                           QStringLiteral("The profile: a JSON profile or a netsetup.ini."),
                                           QStringLiteral("file"));
    const QCommandLineOption portOption({QStringLiteral("p"), QStringLiteral("port")},
                                        QStringLiteral("A port to program modules on; give one per fixture."),
                                        QStringLiteral("port"));
    const QCommandLineOption startOption(QStringLiteral("node-id-start"),
                                         QStringLiteral("The first NODE ID of the range, in hexadecimal."),
                                         QStringLiteral("hex"));
    const QCommandLineOption countOption(
        QStringLiteral("count"), QStringLiteral("How many NODE IDs the range holds."), QStringLiteral("n"));
    const QCommandLineOption endOption(QStringLiteral("node-id-end"),
                                       QStringLiteral("The last NODE ID of the range, in hexadecimal."),
                                       QStringLiteral("hex"));
    const QCommandLineOption logOption(
        QStringLiteral("log"), QStringLiteral("The production log (JSON Lines)."), QStringLiteral("file"));
    const QCommandLineOption operatorOption(QStringLiteral("operator"), QStringLiteral("Who runs the batch."),
                                            QStringLiteral("name"));
    const QCommandLineOption stationOption(QStringLiteral("station"),
                                           QStringLiteral("Which station runs it."), QStringLiteral("name"));
    const QCommandLineOption resumeOption(
        QStringLiteral("resume"),
        QStringLiteral("Continue after the highest NODE ID the log holds within the range."));
    const QCommandLineOption onFailOption(
        QStringLiteral("on-fail"),
        QStringLiteral(
            "reuse (default): give a failed unit's NODE ID to the next module only when the failed "
            "module surely does not hold it; burn: never."),
        QStringLiteral("mode"), QStringLiteral("reuse"));
    const QCommandLineOption duplicateOption(
        QStringLiteral("allow-duplicate"),
        QStringLiteral("Start even when the log already holds NODE IDs of the range."));
    const QCommandLineOption onUnitOption(
        QStringLiteral("on-unit"),
        QStringLiteral(
            "Run this shell command after each unit record is on disk, with QUORVIX_NODE_ID, "
            "QUORVIX_RESULT, QUORVIX_PORT, QUORVIX_STATION, QUORVIX_OPERATOR and QUORVIX_RECORD "
            "(the record as JSON) set; its exit status and stderr are recorded in the log. It never "
            "changes a unit's result."),
        QStringLiteral("command"));
    const QCommandLineOption onUnitTimeoutOption(
        QStringLiteral("on-unit-timeout"),
        QStringLiteral("Kill an --on-unit command still running after this many seconds (default 30)."),
        QStringLiteral("s"), QStringLiteral("30"));
    const QCommandLineOption poolOption(
        QStringLiteral("pool"),
        QStringLiteral(
            "Take the NODE IDs from the pool that several stations share: a libpq connection string "
            "or postgresql:// URI, @FILE or env:NAME (see quorvix-cli pool --help)."),
        QStringLiteral("url"));
    const QCommandLineOption poolNameOption(QStringLiteral("pool-name"),
                                            QStringLiteral("The pool's range to use (when it has several)."),
                                            QStringLiteral("name"));
    const QCommandLineOption leaseOption(
        QStringLiteral("lease"),
        QStringLiteral("Keep a block of N NODE IDs at the station, to go on with while the pool's server is "
                       "away."),
        QStringLiteral("n"));
    parser.addOptions({profileOption, portOption, startOption, countOption, endOption, logOption,
                       operatorOption, stationOption, resumeOption, onFailOption, duplicateOption, poolOption,
                       poolNameOption, leaseOption, onUnitOption, onUnitTimeoutOption});
    verb.addJsonOption();
    if (const std::optional<int> status = verb.parse(arguments))
        return *status;
    if (!parser.positionalArguments().isEmpty())
        return verb.usageError(
            QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().constFirst()));
    const bool pooled = parser.isSet(poolOption);
    for (const QCommandLineOption* required : {&profileOption, &portOption, &logOption})
        if (!parser.isSet(*required))
            return verb.usageError(QStringLiteral("--%1 is required").arg(required->names().constLast()));
    for (const QCommandLineOption* name : {&stationOption, &operatorOption})
        if (parser.isSet(*name) && isBlankName(parser.value(*name)))
            return verb.usageError(
                blankNameRefusal(QStringLiteral("--") + name->names().constLast(), parser.value(*name)));
    const std::optional<std::chrono::milliseconds> hookTimeout =
        hookTimeoutOf(parser.value(onUnitTimeoutOption));
    if (!hookTimeout)
        return verb.usageError(
            QStringLiteral("--on-unit-timeout needs a number of seconds above 0, not \"%1\"")
                .arg(parser.value(onUnitTimeoutOption)));

    BatchPlan plan;
    if (pooled) {
        for (const QCommandLineOption* own :
             {&startOption, &countOption, &endOption, &resumeOption, &duplicateOption})
            if (parser.isSet(*own))
                return verb.usageError(pool::notWithPool(QStringLiteral("--") + own->names().constLast()));
        if (!parser.isSet(stationOption))
            return verb.usageError(pool::poolNeedsStation());
        QString why;
        plan.pool = pool::poolOfOptions(
            parser.value(poolOption), parser.value(poolNameOption),
            parser.isSet(leaseOption) ? std::optional(parser.value(leaseOption)) : std::nullopt, &why);
        if (!plan.pool)
            return verb.usageError(why);
        if (const QString note = pool::passwordNote(parser.value(poolOption), plan.pool->conninfo);
            !note.isEmpty())
            printer.say(QStringLiteral("quorvix-cli batch: %1").arg(note));
    } else {
        if (parser.isSet(poolNameOption) || parser.isSet(leaseOption))
            return verb.usageError(pool::poolOptionsNeedPool());
        if (!parser.isSet(startOption))
            return verb.usageError(QStringLiteral("--node-id-start is required (or --pool)"));
        QString why;
        const std::optional<std::uint64_t> first =
            core::nodeIdFromText(parser.value(startOption), QStringLiteral("--node-id-start"), &why);
        if (!first)
            return verb.usageError(why);
        plan.first = *first;
        if (parser.isSet(countOption) == parser.isSet(endOption))
            return verb.usageError(QStringLiteral("give either --count or --node-id-end"));
        if (parser.isSet(countOption)) {
            const std::optional<std::uint64_t> last = rangeLastOfCount(*first, parser.value(countOption));
            if (!last)
                return verb.usageError(
                    QStringLiteral("--count needs a number from 1 to %1 (the NODE IDs left after the start), "
                                   "not \"%2\"")
                        .arg(nodeIdsFrom(*first))
                        .arg(parser.value(countOption)));
            plan.last = *last;
        } else {
            const std::optional<std::uint64_t> end =
                core::nodeIdFromText(parser.value(endOption), QStringLiteral("--node-id-end"), &why);
            if (!end)
                return verb.usageError(why);
            if (*end < *first)
                return verb.usageError(QStringLiteral("--node-id-end %1 lies before --node-id-start %2")
                                           .arg(protocol::nodeIdText(*end), protocol::nodeIdText(*first)));
            plan.last = *end;
        }
    }
    const QString onFail = parser.value(onFailOption);
    if (onFail != QLatin1String("reuse") && onFail != QLatin1String("burn"))
        return verb.usageError(QStringLiteral("--on-fail takes reuse or burn, not \"%1\"").arg(onFail));
    plan.reuseFailedIds = onFail == QLatin1String("reuse");
    const bool json = verb.json();

    QString twice;
    std::optional<std::vector<BatchPort>> named = batchPorts(parser.values(portOption), &twice);
    if (!named)
        return verb.usageError(QStringLiteral("the port %1 is named twice").arg(twice));
    plan.ports = std::move(*named);

    QString error;
    plan.profilePath = parser.value(profileOption);
    const std::optional<BatchProfile> profile = readBatchProfile(plan.profilePath, &error);
    if (!profile) {
        printer.say(QStringLiteral("quorvix-cli batch: %1").arg(error));
        return kExitInput;
    }
    plan.profile = *profile;
    plan.logPath = parser.value(logOption);
    plan.operatorName = parser.value(operatorOption);
    plan.station = parser.value(stationOption);
    plan.resume = parser.isSet(resumeOption);
    plan.allowDuplicate = parser.isSet(duplicateOption);
    plan.onUnit = parser.value(onUnitOption);
    plan.onUnitTimeout = *hookTimeout;
    plan.tool = QStringLiteral("quorvix-cli");
    plan.version = toolVersion();

    LedgerOpening opening = openLedger(plan);
    PoolLedger* const pool = poolOf(*opening.ledger);
    const Findings findings = findingsOf(*opening.ledger);
    BatchSession session(plan, std::move(opening.ledger), context.backend);
    std::optional<int> refused = opening.refused;
    error = opening.error;
    if (pool)
        for (const QString& note : pool->notes())
            printer.say(QStringLiteral("quorvix-cli batch: %1").arg(note));
    if (!refused)
        refused = session.open(&error);
    // Lines that are no record, one message per run of them.
    const std::vector<TornLine>& torn = findings.torn;
    for (std::size_t from = 0; from < torn.size();) {
        std::size_t to = from;
        while (to + 1 < torn.size() && torn[to + 1].line == torn[to].line + 1)
            ++to;
        printer.say(
            from == to
                ? QStringLiteral("quorvix-cli batch: line %1 of the log is not a whole record (an append cut "
                                 "short); the NODE IDs it names count as used")
                      .arg(torn[from].line)
                : QStringLiteral(
                      "quorvix-cli batch: lines %1 to %2 of the log are not whole records (appends "
                      "cut short); the NODE IDs they name count as used")
                      .arg(torn[from].line)
                      .arg(torn[to].line));
        from = to + 1;
    }
    for (const OpenUnit& open : findings.openUnits)
        printer.say(
            QStringLiteral(
                "quorvix-cli batch: check the module written on %1 at %2: NODE ID %3 was about "
                "to be written and no result was recorded; that ID is not given again, and a module that "
                "holds it is read and its unit recorded without a second write")
                .arg(open.port, open.time, protocol::nodeIdText(open.nodeId)));
    if (refused) {
        printer.say(QStringLiteral("quorvix-cli batch: %1").arg(error));
        return *refused;
    }
    BatchEngine& engine = session.engine();
    const std::vector<BatchPort>& ports = engine.ports();
    if (json)
        printer.json(QJsonObject{{QStringLiteral("event"), QLatin1String(kRecordBatchStart)},
                                 {QStringLiteral("batch"), session.batchId()},
                                 {QStringLiteral("from"), protocol::nodeIdText(session.startedFrom())},
                                 {QStringLiteral("last"), protocol::nodeIdText(plan.last)}});

    Progress progress(printer, ports, !json && ::isatty(STDERR_FILENO));
    QObject::connect(&engine, &BatchEngine::portStateChanged, &engine, [&](int port, PortState state) {
        progress.state(port, state);
        if (json)
            printer.json(QJsonObject{{QStringLiteral("event"), QStringLiteral("state")},
                                     {QStringLiteral("port"), ports[port].name},
                                     {QStringLiteral("state"), stateName(state)}});
    });
    std::vector<std::uint64_t> unitIds(ports.size()); // each port's unit in progress or last
    QObject::connect(&engine, &BatchEngine::unitStarted, &engine, [&](int port, std::uint64_t nodeId) {
        unitIds[static_cast<std::size_t>(port)] = nodeId;
        progress.started(port, nodeId);
        if (json)
            printer.json(QJsonObject{{QStringLiteral("event"), QLatin1String(kRecordUnitStart)},
                                     {QStringLiteral("port"), ports[port].name},
                                     {QStringLiteral("node_id"), protocol::nodeIdText(nodeId)}});
    });
    QObject::connect(&engine, &BatchEngine::unitDone, &engine, [&](const UnitReport& report) {
        if (json) {
            progress.done(report, QString());
            QJsonObject event = report.record;
            event.remove(QStringLiteral("type"));
            event.insert(QStringLiteral("event"), QLatin1String(kRecordUnit));
            printer.json(event);
        } else {
            progress.done(report, QStringLiteral("%1 %2 %3 %4")
                                      .arg(ports[report.port].name,
                                           report.nodeId != 0 ? protocol::nodeIdText(report.nodeId)
                                                              : QStringLiteral("-"),
                                           resultName(report.result))
                                      .arg(report.durationMs));
        }
    });
    QObject::connect(&engine, &BatchEngine::portLost, &engine, [&](int port, const QString& why) {
        const BatchPort& lost = ports[static_cast<std::size_t>(port)];
        const QString nickname = !lost.byPath.isEmpty() ? QFileInfo(lost.byPath).fileName()
                                 : !lost.byId.isEmpty() ? QFileInfo(lost.byId).fileName()
                                                        : QString();
        progress.message(
            QStringLiteral("quorvix-cli batch: port lost: %1%2: %3; %4")
                .arg(lost.name, nickname.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(nickname), why,
                     nickname.isEmpty()
                         ? QStringLiteral("it has no by-id or by-path name, so it is not opened again; the "
                                          "other ports go on")
                         : QStringLiteral("it is opened again when the device comes back; the other ports "
                                          "go on")));
        if (json)
            printer.json(QJsonObject{{QStringLiteral("event"), QLatin1String(kRecordPortLost)},
                                     {QStringLiteral("port"), lost.name},
                                     {QStringLiteral("port_by_path"), lost.byPath},
                                     {QStringLiteral("port_by_id"), lost.byId},
                                     {QStringLiteral("reason"), why}});
    });
    QObject::connect(&engine, &BatchEngine::portBack, &engine, [&](int port) {
        const BatchPort& back = ports[static_cast<std::size_t>(port)];
        progress.message(QStringLiteral("quorvix-cli batch: port back: %1 (%2) was opened again")
                             .arg(back.name, !back.byPath.isEmpty() ? back.byPath : back.byId));
        if (json)
            printer.json(QJsonObject{{QStringLiteral("event"), QStringLiteral("port-back")},
                                     {QStringLiteral("port"), back.name}});
    });
    QObject::connect(&engine, &BatchEngine::poolUnreachable, &engine, [&](const QString& why) {
        progress.message(QStringLiteral("quorvix-cli batch: pool unreachable: %1").arg(why));
        if (json)
            printer.json(QJsonObject{{QStringLiteral("event"), QStringLiteral("pool-unreachable")},
                                     {QStringLiteral("error"), why}});
    });
    // While the batch runs, the pool hears every kStationReportEvery how this station is doing.
    std::optional<StationReporter> reporter;
    if (pool) {
        reporter.emplace(*pool, engine);
        reporter->start();
    }
    if (pool)
        QObject::connect(
            pool, &PoolLedger::reachabilityChanged, &engine, [&](bool reachable, const QString& why) {
                progress.message(reachable
                                     ? QStringLiteral("quorvix-cli batch: the pool's server answers again; "
                                                      "uploading the station's records")
                                     : QStringLiteral("quorvix-cli batch: pool unreachable: %1").arg(why));
                if (json)
                    printer.json(
                        QJsonObject{{QStringLiteral("event"), reachable ? QStringLiteral("pool-reachable")
                                                                        : QStringLiteral("pool-unreachable")},
                                    {QStringLiteral("error"), why}});
            });
    QObject::connect(&engine, &BatchEngine::logFailed, &engine, [&](const QString& why) {
        progress.message(
            QStringLiteral("quorvix-cli batch: %1; the batch stops, no further module is written").arg(why));
    });

    QEventLoop loop;
    int exitCode = kExitInternal;
    QObject::connect(&engine, &BatchEngine::finished, &loop, [&](int code, const QString& reason) {
        exitCode = code;
        const BatchCounts& c = engine.counts();
        progress.message(QStringLiteral("quorvix-cli batch: %1: %2, %3 failed%4%5")
                             .arg(exitName(code), counted(c.passed, "unit passed", "units passed"))
                             .arg(c.failed)
                             .arg(c.alreadyProgrammed > 0
                                      ? QStringLiteral(", %1 already programmed").arg(c.alreadyProgrammed)
                                      : QString())
                             .arg(reason.isEmpty() ? QString() : QStringLiteral("; ") + reason));
        if (json)
            printer.json(QJsonObject{{QStringLiteral("event"), QLatin1String(kRecordBatchEnd)},
                                     {QStringLiteral("passed"), c.passed},
                                     {QStringLiteral("failed"), c.failed},
                                     {QStringLiteral("already_programmed"), c.alreadyProgrammed},
                                     {QStringLiteral("result"), exitName(code)},
                                     {QStringLiteral("exit_code"), code}});
        // The hooks of the last units still run: their records come before the program ends.
        if (session.hook() && session.hook()->busy())
            QObject::connect(session.hook(), &UnitHook::idle, &loop, &QEventLoop::quit);
        else
            loop.quit();
    });
    if (UnitHook* hook = session.hook())
        QObject::connect(hook, &UnitHook::hookDone, &loop, [&](const HookReport& report) {
            if (report.ok() && report.recordError.isEmpty())
                return;
            QString text = QStringLiteral("quorvix-cli batch: the --on-unit command for NODE ID %1 on %2 %3")
                               .arg(protocol::nodeIdText(report.nodeId), report.portName,
                                    report.result == QLatin1String("timed-out")
                                        ? QStringLiteral("ran too long and was killed")
                                    : report.exitCode ? QStringLiteral("exited with %1").arg(*report.exitCode)
                                    : report.ok()     ? QStringLiteral("succeeded")
                                                      : QStringLiteral("failed: %1").arg(report.error));
            if (!report.recordError.isEmpty())
                text += QStringLiteral("; its record could not be written: %1").arg(report.recordError);
            progress.message(text);
        });
    // SIGINT and SIGTERM stop the batch once the units in progress have finished; the first signal
    // decides, the rest stay pending.
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (SignalWatch* watch = context.signalWatch; watch && watch->handle() >= 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(watch->handle(), QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &engine, [&, watch] {
            const int signal = watch->caught();
            if (signal == 0)
                return;
            signalNotifier->setEnabled(false);
            // A unit past its write-ahead record may have sent its frame: the operator must not take that
            // module for an unwritten one.
            int inProgress = 0;
            for (std::size_t port = 0; port < ports.size(); ++port) {
                const PortState state = engine.state(static_cast<int>(port));
                if (state != PortState::Writing && state != PortState::Reading)
                    continue;
                ++inProgress;
                progress.message(
                    QStringLiteral("quorvix-cli batch: %1: the frame with NODE ID %2 %3, so its NODE ID may "
                                   "have changed: leave it attached until its result is printed")
                        .arg(ports[port].name, protocol::nodeIdText(unitIds[port]),
                             state == PortState::Reading
                                 ? QStringLiteral("reached the module")
                                 : QStringLiteral("is going out to the module (it may have reached it)")));
            }
            progress.message(
                QStringLiteral("quorvix-cli batch: %1: %2")
                    .arg(signal == SIGINT ? QStringLiteral("interrupted") : QStringLiteral("terminated"),
                         inProgress == 0 ? QStringLiteral("no unit is in progress, the batch ends")
                                         : QStringLiteral("finishing %1 in progress, no new one starts")
                                               .arg(counted(inProgress, "unit", "units"))));
            engine.stop(signal == SIGINT ? kExitInterrupted : kExitTerminated);
        });
    }
    session.start();
    loop.exec();
    if (pool && !pool->close(kPoolCloseWait, &error))
        printer.say(QStringLiteral("quorvix-cli batch: %1").arg(error));
    return exitCode;
}

} // namespace

Verb batchVerb() {
    return {"batch",
            "--profile FILE -p PORT [-p PORT ...] (--node-id-start HEX (--count N | --node-id-end HEX) | "
            "--pool URL "
            "--station NAME [--pool-name NAME] [--lease N]) --log FILE [options]",
            "Program modules on several ports, one NODE ID each, into a production log.", runBatch};
}

} // namespace quorvix::cli
