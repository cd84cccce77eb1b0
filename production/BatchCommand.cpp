/*
 * Runs the batch and log verbs of the command line tool and turns their outcomes into exit codes.
 * A batch checks its options, opens the ledger and the ports, and appends a batch-start record
 * before the engine may start. From then on an event loop drives everything: engine signals feed
 * the progress display on stderr and the results on stdout, a signal asks the engine to stop, and
 * the engine's finished signal supplies the exit code and ends the loop. The log verb only reads a
 * log, then checks, summarises or exports it.
 */
#include "production/BatchCommand.h"

#include "production/BatchEngine.h"
#include "production/Ledger.h"
#include "production/LogHistory.h"
#include "production/ProductionLog.h"
#include "protocol/WriteInputs.h"
#include "serial/QtSerialBackend.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSocketNotifier>
#include <QSysInfo>
#include <QUuid>

#include <csignal>
#include <cstdio>

#include <sys/signalfd.h>
#include <unistd.h>

namespace quorvix::production {

namespace {

// Messages for people go to stderr, which leaves stdout to results that another program may read.
// The text is passed as an argument, not as the format, so a percent sign in a path or error is
// printed as it is.
void say(const QString& text) {
    std::fprintf(stderr, "%s\n", qPrintable(text));
    std::fflush(stderr);
}

void emitLine(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    // Stdout is normally block buffered when it is a pipe or a file; without the flush a reader
    // would see events late and in bursts.
    std::fflush(stdout);
}

void emitJson(const QJsonObject& object) {
    // Compact output holds no line breaks, since those inside strings are escaped, so each object
    // takes exactly one line and a reader can split the stream by line.
    emitLine(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Returns the exit code as well as printing, so that a failed check can be written as a single
// return statement.
int usage(const QString& message) {
    say(QStringLiteral("quorvix-cli batch: %1").arg(message));
    return kExitUsage;
}

std::optional<std::uint64_t> nodeIdOption(const QString& text) {
    const protocol::NodeIdCheck check = protocol::checkNodeId(text);
    // The length limit counts characters, leading zeros included: 13 digits are refused even when
    // the value would fit. Empty text is refused here too, so an option given without a value
    // cannot become an ID.
    if (text.isEmpty() || text.size() > 12 || check.error)
        return std::nullopt;
    return check.NodeIdValue;
}

QString toolVersion() {
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("1.0.0") : version;
}

// SIGINT and SIGTERM as events on the loop, so a unit in progress finishes before the batch ends.
class SignalWatch {
public:
    // Both signals are blocked first, because a signal that is not blocked would take its default
    // action and end the process instead of waiting to be read from the descriptor. The previous
    // mask is kept for the destructor.
    SignalWatch() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &set_, &old_);
        // Non-blocking, so that the read loop in onSignal() ends when no signal is left instead of
        // stalling the event loop.
        fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~SignalWatch() {
        // The notifier watches fd_, so it has to go before the descriptor is closed; the old
        // signal mask comes back last.
        notifier_.reset();
        if (fd_ >= 0)
            ::close(fd_);
        ::sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Calls the handler from the event loop, with the signal's number, for each signal read. It
    // runs as ordinary code, not in signal context, so it may print, allocate and call the engine.
    // A second call replaces the earlier notifier and its handler.
    void onSignal(std::function<void(int)> handler) {
        if (fd_ < 0)
            return;
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                         [this, handler = std::move(handler)] {
                             signalfd_siginfo info{};
                             // Reads until nothing is pending. Signals of the same kind do not
                             // queue, so two quick SIGINTs may arrive as one, while a SIGINT and a
                             // SIGTERM arrive as two.
                             while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                                 handler(static_cast<int>(info.ssi_signo));
                         });
    }

private:
    sigset_t set_{};
    // The mask in force before this object existed, restored by the destructor.
    sigset_t old_{};
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// Progress for people on stderr: on a terminal one line per port, redrawn; otherwise one line per event.
class Progress {
public:
    // Keeps a reference to the ports, so the vector must outlive this object and keep its order: a
    // port's index selects both its name and its line. In live mode the first draw lays down the
    // block of lines that later draws move back over.
    Progress(const std::vector<BatchPort>& ports, bool live)
        : ports_(ports), live_(live), lines_(ports.size()) {
        clock_.start();
        for (std::size_t i = 0; i < ports.size(); ++i)
            lines_[i].state = stateName(PortState::Waiting);
        if (live_)
            draw(true);
    }

    // Without a terminal a state change prints nothing; only started(), done() and message() write
    // lines there.
    void state(int port, PortState state) {
        lines_[port].state = stateName(state);
        if (live_)
            draw(false);
    }
    void started(int port, std::uint64_t nodeId) {
        // The ID stays in the line after the unit is done, so the column headed "last" shows the
        // ID being written or, between units, the one before.
        lines_[port].nodeId = protocol::nodeIdText(nodeId);
        if (live_)
            draw(false);
        else
            say(QStringLiteral("%1: writing NODE ID %2").arg(ports_[port].name, lines_[port].nodeId));
    }
    void done(const UnitReport& report) {
        // The conditional picks the counter itself, not a copy, so the addition changes the line.
        // Every result other than Ok counts as failed.
        Line& line = lines_[report.port];
        (report.result == UnitResult::Ok ? line.passed : line.failed) += 1;
        if (live_) {
            draw(false);
        } else {
            QString text = QStringLiteral("%1: NODE ID %2 %3 in %4 ms")
                               .arg(ports_[report.port].name, protocol::nodeIdText(report.nodeId),
                                    exitName(exitCodeOf(report.result)))
                               .arg(report.durationMs);
            if (!report.detail.isEmpty())
                text += QStringLiteral(": ") + report.detail;
            say(text);
        }
    }
    void message(const QString& text) {
        if (live_) {
            // Moves the cursor up to the first port line and clears from there to the end of the
            // screen. The message then takes the place of the block, which is drawn afresh below
            // it, so messages scroll up while the port lines stay at the bottom.
            std::fprintf(stderr, "\033[%zuA\033[J", lines_.size());
            say(text);
            draw(true);
        } else {
            say(text);
        }
    }

private:
    // One port's row on the display, at the same index as the port in ports_.
    struct Line {
        QString state;
        QString nodeId = QStringLiteral("-");
        int passed = 0;
        int failed = 0;
    };

    // With fresh set, the lines are written where the cursor stands; otherwise the cursor first
    // goes up over the block drawn before. This relies on nothing else having been written to the
    // terminal in between, which is why text must go through message() in live mode.
    void draw(bool fresh) {
        if (!fresh)
            std::fprintf(stderr, "\033[%zuA", lines_.size());
        // At least 1 ms is assumed, so the rate never divides by zero. Example: 30 units after
        // 600000 ms is 30 / 10 minutes, shown as 3.0/min. Failed units count in the rate too, as
        // it measures throughput and not yield.
        const double minutes = std::max<double>(clock_.elapsed(), 1) / 60000.0;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            const Line& l = lines_[i];
            // Each line is erased before it is written, so a shorter state name leaves no tail of
            // the longer one. The closing newline puts the cursor just below the block, where the
            // next draw expects it.
            std::fprintf(stderr, "\r\033[K%-24s %-16s last %s  passed %d  failed %d  %.1f/min\n",
                         qPrintable(ports_[i].name), qPrintable(l.state), qPrintable(l.nodeId), l.passed,
                         l.failed, (l.passed + l.failed) / minutes);
        }
        std::fflush(stderr);
    }

    const std::vector<BatchPort>& ports_;
    bool live_;
    std::vector<Line> lines_;
    QElapsedTimer clock_;
};

} // namespace

// Reads the file, checks its format name and version, and only then hands "params" to
// core::fromJson for the settings themselves. On failure it returns nothing and puts the reason in
// *error, which must not be null.
std::optional<BatchProfile> readJsonProfile(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the profile %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (!document.isObject()) {
        *error =
            QStringLiteral("the profile %1 is not a JSON object: %2").arg(path, parseError.errorString());
        return std::nullopt;
    }
    const QJsonObject root = document.object();
    // A missing or non-numeric version reads as 0 and a missing format as empty text, so a JSON
    // object of another kind is refused here too.
    if (root.value(QStringLiteral("format")).toString() != QLatin1String("quorvix-profile") ||
        root.value(QStringLiteral("version")).toInt() != 1) {
        *error = QStringLiteral("%1 is not a version 1 quorvix profile").arg(path);
        return std::nullopt;
    }
    QString why;
    const std::optional<core::ModuleSettings> params =
        core::fromJson(root.value(QStringLiteral("params")).toObject(), &why);
    if (!params) {
        *error = QStringLiteral("the profile %1 is invalid: %2").arg(path, why);
        return std::nullopt;
    }
    // The hash is taken over the file's bytes as read, not over the parsed settings, so even a
    // change of white space gives another hash. It goes into the batch-start record, which thus
    // pins down the exact file used.
    return BatchProfile{
        *params, root.value(QStringLiteral("name")).toString(),
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())};
}

QString batchVerbHelp() {
    return QStringLiteral(
        "Usage: quorvix-cli batch --profile FILE -p PORT [-p PORT ...] --node-id-start HEX\n"
        "                         (--count N | --node-id-end HEX) --log FILE [--operator NAME]\n"
        "                         [--station NAME] [--resume] [--on-fail reuse|burn] [--allow-duplicate]\n"
        "                         [--json]\n"
        "Programs modules on several ports at once, each with the profile's parameters and the next NODE ID\n"
        "of the range, and records every module in the production log before it is reported. Each port\n"
        "waits until a module answers, writes it, checks the echo, reads it back and compares, then waits\n"
        "until the module is removed. Ends when the range is used up, or on Ctrl-C / SIGTERM after the\n"
        "units in progress have finished.\n"
        "  --resume            continue after the highest NODE ID the log holds within the range\n"
        "  --on-fail reuse     (default) give a failed unit's NODE ID to the next module only when the\n"
        "                      failed module surely does not hold it; burn: never\n"
        "  --allow-duplicate   start even when the log already holds NODE IDs of the range\n"
        "  --json              one JSON object per event on stdout\n"
        "Exit codes: 0 ok, 2 usage, 3 input, 4 port, 7 write-failed, 8 verify-mismatch, 9 read-failed (the\n"
        "first failed unit's, once the range is used up), 10 id-exhausted (a module waited for an ID),\n"
        "11 log-failed, 130/143 interrupted.\n");
}

QString logVerbHelp() {
    return QStringLiteral(
        "Usage: quorvix-cli log summary FILE\n"
        "       quorvix-cli log verify FILE\n"
        "       quorvix-cli log export --csv FILE\n"
        "summary: per batch the operator, station, range and units passed / failed / started\n"
        "  without result, and which modules to check.\n"
        "verify: checks the records' sequence numbers and their SHA-256 chain; torn lines\n"
        "  (a kill or a full disk during an append) are noted. Exit 0 when intact, 3 when not.\n"
        "export --csv: one CSV row per unit on stdout.\n");
}

// The steps run from cheap to binding: options, ports' names, profile, log, devices, batch-start
// record, engine. An error in an early step returns before the later ones have touched the log or
// a port. The returned value is the process's exit status.
int runBatchVerb(const QStringList& arguments, const BatchVerbSetup& setup) {
    QCommandLineParser parser;
    // A word after a single dash is one long option: -log means --log, not the short options l, o
    // and g.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption profileOption(QStringLiteral("profile"), {}, QStringLiteral("file"));
    const QCommandLineOption portOption({QStringLiteral("p"), QStringLiteral("port")}, {},
                                        QStringLiteral("port"));
    const QCommandLineOption startOption(QStringLiteral("node-id-start"), {}, QStringLiteral("hex"));
    const QCommandLineOption countOption(QStringLiteral("count"), {}, QStringLiteral("n"));
    const QCommandLineOption endOption(QStringLiteral("node-id-end"), {}, QStringLiteral("hex"));
    const QCommandLineOption logOption(QStringLiteral("log"), {}, QStringLiteral("file"));
    const QCommandLineOption operatorOption(QStringLiteral("operator"), {}, QStringLiteral("name"));
    const QCommandLineOption stationOption(QStringLiteral("station"), {}, QStringLiteral("name"));
    const QCommandLineOption resumeOption(QStringLiteral("resume"));
    const QCommandLineOption onFailOption(QStringLiteral("on-fail"), {}, QStringLiteral("mode"),
                                          QStringLiteral("reuse"));
    const QCommandLineOption duplicateOption(QStringLiteral("allow-duplicate"));
    const QCommandLineOption jsonOption(QStringLiteral("json"));
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    parser.addOptions({profileOption, portOption, startOption, countOption, endOption, logOption,
                       operatorOption, stationOption, resumeOption, onFailOption, duplicateOption, jsonOption,
                       helpOption});
    // parse() takes the first entry for the program's name and skips it, hence the "batch" in
    // front. Unlike process(), it reports an error by its result and does not end the program.
    if (!parser.parse(QStringList{QStringLiteral("batch")} + arguments))
        return usage(parser.errorText());
    if (parser.isSet(helpOption)) {
        std::fputs(qPrintable(batchVerbHelp()), stdout);
        return kExitOk;
    }
    if (!parser.positionalArguments().isEmpty())
        return usage(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().constFirst()));
    // The last name is the long one: the port option is named p and port, so the message says
    // --port.
    for (const QCommandLineOption* required : {&profileOption, &portOption, &startOption, &logOption})
        if (!parser.isSet(*required))
            return usage(QStringLiteral("--%1 is required").arg(required->names().constLast()));
    const std::optional<std::uint64_t> first = nodeIdOption(parser.value(startOption));
    if (!first)
        return usage(QStringLiteral("--node-id-start needs 1 to 12 hex digits from 000000000001 to "
                                    "FFFFFFFFFFFE, not \"%1\"")
                         .arg(parser.value(startOption)));
    // Equal means both given or neither, and each is refused: the range needs exactly one way to
    // state its end.
    if (parser.isSet(countOption) == parser.isSet(endOption))
        return usage(QStringLiteral("give either --count or --node-id-end"));
    std::uint64_t last = 0;
    if (parser.isSet(countOption)) {
        bool ok = false;
        const qulonglong count = parser.value(countOption).toULongLong(&ok);
        // The IDs left include the start itself: a start two below kMaxNodeId leaves 3. The limit
        // also keeps the sum for the last ID from running past the maximum.
        if (!ok || count == 0 || count > protocol::kMaxNodeId - *first + 1)
            return usage(
                QStringLiteral("--count needs a number from 1 to %1 (the NODE IDs left after the start), "
                               "not \"%2\"")
                    .arg(protocol::kMaxNodeId - *first + 1)
                    .arg(parser.value(countOption)));
        // Both ends belong to the range: start 000000000010 with a count of 16 gives 10 + F hex,
        // so the last ID is 00000000001F.
        last = *first + count - 1;
    } else {
        const std::optional<std::uint64_t> end = nodeIdOption(parser.value(endOption));
        // An end equal to the start is allowed and gives a range of one ID.
        if (!end || *end < *first)
            return usage(
                QStringLiteral("--node-id-end needs 1 to 12 hex digits, at least the start and at most "
                               "FFFFFFFFFFFE, not \"%1\"")
                    .arg(parser.value(endOption)));
        last = *end;
    }
    const QString onFail = parser.value(onFailOption);
    if (onFail != QLatin1String("reuse") && onFail != QLatin1String("burn"))
        return usage(QStringLiteral("--on-fail takes reuse or burn, not \"%1\"").arg(onFail));
    const bool json = parser.isSet(jsonOption);

    std::vector<BatchPort> ports;
    QSet<QString> devices;
    for (const QString& name : parser.values(portOption)) {
        BatchPort port = describePort(name);
        // Compares the path that describePort() found, not the text typed, so two names that lead
        // to one path are caught. Two entries for one device would have the batch use it twice at
        // once.
        if (devices.contains(port.path))
            return usage(QStringLiteral("the port %1 is named twice").arg(name));
        // The path is stored before the port is moved from, as the move may leave it empty.
        devices.insert(port.path);
        ports.push_back(std::move(port));
    }

    QString error;
    const QString profilePath = parser.value(profileOption);
    // The caller chooses how a profile is read. This comes before the ledger is opened, so an
    // unreadable profile leaves the log alone.
    const std::optional<BatchProfile> profile = setup.readProfile(profilePath, &error);
    if (!profile) {
        say(QStringLiteral("quorvix-cli batch: %1").arg(error));
        return kExitInput;
    }

    // SIGXFSZ would kill the process at the file size limit; as an error, the append reports it instead.
    std::signal(SIGXFSZ, SIG_IGN);
    const QString logPath = parser.value(logOption);
    FileLedger ledger;
    // The ledger gets the range along with the resume and duplicate choices, since it decides from
    // the log's history which ID comes first. A duplicate counts as a usage error, because other
    // options can resolve it; a log that cannot be used ends the batch before any port is opened.
    switch (ledger.open(logPath, {*first, last, parser.isSet(resumeOption), parser.isSet(duplicateOption)},
                        &error)) {
    case FileLedger::Opening::Ok:
        break;
    case FileLedger::Opening::Duplicate:
        say(QStringLiteral("quorvix-cli batch: %1").arg(error));
        return kExitUsage;
    case FileLedger::Opening::LogFailed:
        say(QStringLiteral("quorvix-cli batch: %1; no module is written without its record").arg(error));
        return kExitLogFailed;
    }
    for (const TornLine& torn : ledger.contents().torn)
        say(QStringLiteral("quorvix-cli batch: line %1 of the log is not a whole record (a write cut short); "
                           "the NODE IDs it names count as used")
                .arg(torn.line));
    // Units that were started but have no result are named only when their ID lies in this batch's
    // range. It is a warning for the operator, and the batch goes on.
    for (const OpenUnit& open : ledger.history().openUnits)
        if (open.nodeId >= *first && open.nodeId <= last)
            say(QStringLiteral(
                    "quorvix-cli batch: check the module written on %1 at %2: NODE ID %3 was about to "
                    "be written and no result was recorded; that ID is not given again")
                    .arg(open.port, open.time, protocol::nodeIdText(open.nodeId)));
    // Checked before the ports are opened and the batch-start record is appended, so repeating a
    // finished range adds no empty batch to the log.
    if (ledger.usedUp()) {
        say(QStringLiteral("quorvix-cli batch: the log already holds the whole range %1 to %2")
                .arg(protocol::nodeIdText(*first), protocol::nodeIdText(last)));
        return kExitIdExhausted;
    }

    serial::QtSerialBackend systemPorts;
    // A backend given by the caller takes the place of the system's serial ports. The ledger and
    // the backend are declared before the engine, so they are destroyed after it, which the engine
    // needs because it is built on both.
    serial::PortBackend& backend = setup.backend ? *setup.backend : systemPorts;
    BatchEngine::Options options;
    options.params = profile->params;
    options.reuseFailedIds = onFail == QLatin1String("reuse");
    // A new ID for each run, a resumed one included; it stands in the batch-start record and in
    // the JSON start event, so the two can be matched.
    options.batchId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    BatchEngine engine(ledger, backend, options);
    // The ports come before the batch-start record: when one cannot be opened, the log does not
    // show a batch that never ran.
    if (!engine.openPorts(ports, &error)) {
        say(QStringLiteral("quorvix-cli batch: %1").arg(error));
        return kExitPort;
    }

    QJsonArray portList;
    for (const BatchPort& port : ports)
        portList.append(QJsonObject{{QStringLiteral("port"), port.name},
                                    {QStringLiteral("path"), port.path},
                                    {QStringLiteral("by_id"), port.byId},
                                    {QStringLiteral("by_path"), port.byPath}});
    // Describes the run well enough to be understood from the log alone. In "range", first and
    // last are what was asked for, while "from" is where the ledger really begins, which can be
    // later than first after a resume.
    const QJsonObject batchStart{
        {QStringLiteral("type"), QLatin1String(kRecordBatchStart)},
        {QStringLiteral("time"), recordTime()},
        {QStringLiteral("batch"), options.batchId},
        {QStringLiteral("profile"), QJsonObject{{QStringLiteral("path"), profilePath},
                                                {QStringLiteral("name"), profile->name},
                                                {QStringLiteral("sha256"), profile->sha256},
                                                {QStringLiteral("params"), core::toJson(profile->params)}}},
        {QStringLiteral("range"),
         QJsonObject{{QStringLiteral("first"), protocol::nodeIdText(*first)},
                     {QStringLiteral("last"), protocol::nodeIdText(last)},
                     {QStringLiteral("from"), protocol::nodeIdText(ledger.startedFrom())}}},
        {QStringLiteral("resume"), parser.isSet(resumeOption)},
        {QStringLiteral("on_fail"), onFail},
        {QStringLiteral("operator"), parser.value(operatorOption)},
        {QStringLiteral("station"), parser.value(stationOption)},
        {QStringLiteral("host"), QSysInfo::machineHostName()},
        {QStringLiteral("tool"), QStringLiteral("quorvix-cli")},
        {QStringLiteral("version"), toolVersion()},
        {QStringLiteral("ports"), portList},
    };
    // This append has to succeed before the engine starts; otherwise modules could be written
    // under a batch the log knows nothing of.
    if (!ledger.append(batchStart, &error)) {
        say(QStringLiteral("quorvix-cli batch: %1; no module is written without its record").arg(error));
        return kExitLogFailed;
    }
    if (json)
        emitJson(QJsonObject{{QStringLiteral("event"), QLatin1String(kRecordBatchStart)},
                             {QStringLiteral("batch"), options.batchId},
                             {QStringLiteral("from"), protocol::nodeIdText(ledger.startedFrom())},
                             {QStringLiteral("last"), protocol::nodeIdText(last)}});

    // The redrawn display needs a terminal on stderr and is off with --json, where progress falls
    // back to one line per event.
    Progress progress(engine.ports(), !json && ::isatty(STDERR_FILENO));
    QObject::connect(&engine, &BatchEngine::portStateChanged, &engine, [&](int port, PortState state) {
        progress.state(port, state);
        if (json)
            emitJson(QJsonObject{{QStringLiteral("event"), QStringLiteral("state")},
                                 {QStringLiteral("port"), ports[port].name},
                                 {QStringLiteral("state"), stateName(state)}});
    });
    QObject::connect(&engine, &BatchEngine::unitStarted, &engine, [&](int port, std::uint64_t nodeId) {
        progress.started(port, nodeId);
        if (json)
            emitJson(QJsonObject{{QStringLiteral("event"), QLatin1String(kRecordUnitStart)},
                                 {QStringLiteral("port"), ports[port].name},
                                 {QStringLiteral("node_id"), protocol::nodeIdText(nodeId)}});
    });
    // The progress display is told first, then the result goes to stdout: with --json the unit's
    // own record, otherwise a line with port, NODE ID, result and milliseconds. Redirecting stdout
    // therefore collects the results without the progress text.
    QObject::connect(&engine, &BatchEngine::unitDone, &engine, [&](const UnitReport& report) {
        progress.done(report);
        if (json) {
            // Works on a copy, so the report's record stays as it was. Its "type" gives way to
            // "event", the key that the other JSON lines use.
            QJsonObject event = report.record;
            event.remove(QStringLiteral("type"));
            event.insert(QStringLiteral("event"), QLatin1String(kRecordUnit));
            emitJson(event);
        } else {
            emitLine(QStringLiteral("%1 %2 %3 %4")
                         .arg(ports[report.port].name, protocol::nodeIdText(report.nodeId),
                              exitName(exitCodeOf(report.result)))
                         .arg(report.durationMs)
                         .toUtf8());
        }
    });
    QObject::connect(&engine, &BatchEngine::logFailed, &engine, [&](const QString& why) {
        progress.message(
            QStringLiteral("quorvix-cli batch: %1; the batch stops, no further module is written").arg(why));
    });

    QEventLoop loop;
    // Holds until the engine reports its own code, so a loop ended in some other way does not pass
    // for success.
    int exitCode = kExitInternal;
    // The only place that ends the loop in this function. The code comes from the engine, and the
    // final counts are read from it before the loop quits.
    QObject::connect(&engine, &BatchEngine::finished, &loop, [&](int code, const QString& reason) {
        exitCode = code;
        const BatchCounts& c = engine.counts();
        progress.message(QStringLiteral("quorvix-cli batch: %1: %2 passed, %3 failed (%4)")
                             .arg(exitName(code))
                             .arg(c.passed)
                             .arg(c.failed)
                             .arg(reason));
        if (json)
            emitJson(QJsonObject{{QStringLiteral("event"), QLatin1String(kRecordBatchEnd)},
                                 {QStringLiteral("passed"), c.passed},
                                 {QStringLiteral("failed"), c.failed},
                                 {QStringLiteral("result"), exitName(code)},
                                 {QStringLiteral("exit_code"), code}});
        loop.quit();
    });
    // Only asks the engine to stop and says which exit code to end with; the loop keeps running
    // until finished arrives. SIGINT leads to kExitInterrupted and the other signal to
    // kExitTerminated.
    const auto onSignal = [&](int signal) {
        progress.message(
            QStringLiteral("quorvix-cli batch: %1: finishing the units in progress")
                .arg(signal == SIGINT ? QStringLiteral("interrupted") : QStringLiteral("terminated")));
        engine.stop(signal == SIGINT ? kExitInterrupted : kExitTerminated);
    };
    // At most one of the two watches is set. Both are declared after the engine and the loop and
    // so are destroyed first, before the objects that their handlers refer to.
    std::optional<SignalWatch> ownWatch;
    std::unique_ptr<QSocketNotifier> givenWatch;
    // A caller that already catches signals passes a handle to wait on and a function that returns
    // the signal, and both are needed. Otherwise this function blocks and watches the signals
    // itself until it returns.
    if (setup.signalHandle >= 0 && setup.caughtSignal) {
        givenWatch = std::make_unique<QSocketNotifier>(setup.signalHandle, QSocketNotifier::Read);
        QObject::connect(givenWatch.get(), &QSocketNotifier::activated, &engine, [&] {
            // Zero means that no signal was caught; the notifier then stays enabled and goes on
            // waiting.
            if (const int signal = setup.caughtSignal()) {
                givenWatch->setEnabled(false); // the first signal decides; the rest stay pending
                onSignal(signal);
            }
        });
    } else {
        ownWatch.emplace();
        ownWatch->onSignal(onSignal);
    }
    engine.start();
    loop.exec();
    return exitCode;
}

// Settles the action and the single file name first, then reads the log once for whichever action
// was chosen. Wrong arguments return kExitUsage, an unreadable log kExitInput.
int runLogVerb(const QStringList& arguments) {
    const auto fail = [](const QString& message) {
        say(QStringLiteral("quorvix-cli log: %1").arg(message));
        return kExitUsage;
    };
    if (arguments.size() == 1 &&
        (arguments[0] == QLatin1String("--help") || arguments[0] == QLatin1String("-h"))) {
        std::fputs(qPrintable(logVerbHelp()), stdout);
        return kExitOk;
    }
    if (arguments.isEmpty())
        return fail(QStringLiteral("give summary, verify or export (see quorvix-cli log --help)"));
    const QString action = arguments[0];
    QStringList rest = arguments.mid(1);
    if (action == QLatin1String("export")) {
        // The option may stand before or after the file name. Only one is removed, so a second
        // --csv beside a file name fails the check for a single file.
        if (!rest.removeOne(QStringLiteral("--csv")))
            return fail(QStringLiteral("export needs --csv"));
    } else if (action != QLatin1String("summary") && action != QLatin1String("verify")) {
        return fail(QStringLiteral("unknown action \"%1\": give summary, verify or export").arg(action));
    }
    if (rest.size() != 1)
        return fail(QStringLiteral("%1 takes one log file").arg(action));
    QString error;
    const std::optional<LogContents> contents = readLog(rest[0], &error);
    if (!contents) {
        say(QStringLiteral("quorvix-cli log: %1").arg(error));
        return kExitInput;
    }
    if (action == QLatin1String("verify")) {
        // Notes and problems go to stderr and the one-line verdict to stdout. Notes alone do not
        // change the exit code, which follows ok().
        const Verification v = verifyLog(*contents);
        for (const QString& note : v.notes)
            say(QStringLiteral("note: %1").arg(note));
        for (const QString& problem : v.problems)
            say(QStringLiteral("problem: %1").arg(problem));
        emitLine(QStringLiteral("%1: %2 records, %3 torn lines, %4")
                     .arg(rest[0])
                     .arg(v.records)
                     .arg(v.notes.size())
                     .arg(v.ok() ? QStringLiteral("sequence and chain intact")
                                 : QStringLiteral("%1 problems").arg(v.problems.size()))
                     .toUtf8());
        return v.ok() ? kExitOk : kExitInput;
    }
    if (action == QLatin1String("summary")) {
        const QByteArray text = summaryText(*contents, historyOf(*contents)).toUtf8();
        std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout);
        return kExitOk;
    }
    // Only export is left at this point, as any other action has returned or been refused above.
    const QByteArray csv = unitsCsv(*contents);
    std::fwrite(csv.constData(), 1, static_cast<std::size_t>(csv.size()), stdout);
    // Rows still in the buffer are written here, so an error in that last write gives
    // kExitInternal and not success.
    return std::fflush(stdout) == 0 ? kExitOk : kExitInternal;
}

} // namespace quorvix::production
