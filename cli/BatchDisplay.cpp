/*
 * Turns the signals of a running batch into terminal output. BatchDisplay subscribes to the engine
 * and, if there is one, the unit hook; its lambdas pass what happened to Progress and, with
 * --json, also print an object on stdout. Progress keeps a line of state and counts per port,
 * indexed like the engine's port list, and either redraws them as a block or prints plain lines.
 * The block rests on one count, drawnRows_: draw sets it, clear uses it to find the block's top
 * and resets it, so lasting text has to go out between a clear and a draw.
 */
#include "cli/BatchDisplay.h"

#include "production/LogFormat.h"
#include "production/RecordKinds.h"
#include "protocol/WriteInputs.h"

#include <QFileInfo>
#include <QJsonDocument>

#include <sys/ioctl.h>
#include <unistd.h>

namespace quorvix::cli {

using namespace quorvix::production;

namespace {

// The terminal's size, asked afresh: 80 × 24 when it cannot tell.
winsize terminalSize() {
    // Stderr is asked, not stdout, because the block is drawn there and stdout may well be
    // redirected. A terminal that answers with a zero width or height counts as not knowing its
    // size.
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
        size.ws_col = 80;
        size.ws_row = 24;
    }
    return size;
}

// Gives 0 for an empty list, which happens when the screen is too low to show a single port.
qsizetype widest(const QStringList& texts) {
    qsizetype w = 0;
    for (const QString& t : texts)
        w = std::max(w, t.size());
    return w;
}

// A NODE ID of 0 stands for none, so a unit that ended without one shows a dash.
QString nodeIdOrDash(std::uint64_t nodeId) {
    return nodeId != 0 ? protocol::nodeIdText(nodeId) : QStringLiteral("-");
}

} // namespace

// Keeps a reference to ports, which must outlive this object. lines_ gets one entry per port in
// the same order, so a port number indexes both.
Progress::Progress(VerbContext& context, const std::vector<BatchPort>& ports, bool live)
    : context_(context), ports_(ports), live_(live), lines_(ports.size()) {
    // The rates in the block count from here, so time spent waiting for modules lowers them.
    clock_.start();
    for (std::size_t i = 0; i < ports.size(); ++i)
        lines_[i].state = stateName(PortState::Waiting);
    if (live_)
        draw();
}

void Progress::say(const QString& text) {
    context_.err << text << '\n';
    context_.err.flush();
}

// Adds no newline: cursor movements must not shift the row, and the block brings its own line
// ends.
void Progress::raw(const QString& text) {
    context_.err << text;
    context_.err.flush();
}

// The flush matters on a terminal showing both streams: the line must be out before the block is
// drawn again on stderr, or it would land inside or below it.
void Progress::data(const QString& text) {
    context_.out << text << '\n';
    context_.out.flush();
}

void Progress::state(int port, PortState state) {
    lines_[port].state = stateName(state);
    if (live_)
        redraw();
}

void Progress::started(int port, std::uint64_t nodeId) {
    lines_[port].nodeId = protocol::nodeIdText(nodeId);
    if (live_)
        redraw();
    else
        say(QStringLiteral("%1: writing NODE ID %2").arg(ports_[port].name, lines_[port].nodeId));
}

// Counts the unit and prints it as a lasting line. The block is cleared before anything goes to
// stdout or stderr and drawn again last, so the new text ends up above it. An already programmed
// module takes the early return and changes neither count.
void Progress::done(const UnitReport& report, const QString& line) {
    if (report.result == UnitResult::AlreadyProgrammed) {
        // Neither passed nor failed: a lasting line says which module to put aside.
        if (live_)
            clear();
        if (!line.isEmpty())
            data(line);
        say(QStringLiteral("%1: %2").arg(ports_[report.port].name, report.detail));
        if (live_)
            draw();
        return;
    }
    (report.result == UnitResult::Ok ? lines_[report.port].passed : lines_[report.port].failed) += 1;
    QString text = QStringLiteral("%1: NODE ID %2 %3 in %4 ms")
                       .arg(ports_[report.port].name, nodeIdOrDash(report.nodeId), resultName(report.result))
                       .arg(report.durationMs);
    // The detail is appended rather than passed through arg, so a percent sign with a digit in it
    // stays as it is.
    if (!report.detail.isEmpty())
        text += QStringLiteral(": ") + report.detail;
    if (!live_) {
        say(text);
        if (!line.isEmpty())
            data(line);
        return;
    }
    clear();
    if (!line.isEmpty())
        data(line);
    // In live mode a passed unit gets no sentence on stderr; its stdout line and the count in the
    // block tell of it.
    if (report.result != UnitResult::Ok)
        say(text);
    draw();
}

void Progress::message(const QString& text) {
    if (live_)
        clear();
    say(messagePrefix(context_) + text);
    if (live_)
        draw();
}

// Moves up to the block's first row and blanks its rows one by one. (Not with "erase to the end of the
// screen": tmux and others take that at the top-left corner for a clear screen and push the rows into the
// scrollback, where every old block would then stay.)
void Progress::clear() {
    // No block is on the screen, so moving up would blank lines that belong to something else.
    // This also makes a second clear in a row harmless.
    if (drawnRows_ == 0)
        return;
    // The cursor rests on the row below the block, since each row ends in a newline. With 3 rows
    // it goes up 3 to the first, blanks it and steps down twice, blanking each, and stops on the
    // third; the final move up by 2 returns it to the first row, where the next text starts.
    QString text = QStringLiteral("\r\033[%1A").arg(drawnRows_);
    for (int row = 0; row < drawnRows_; ++row)
        text += row + 1 < drawnRows_ ? QStringLiteral("\033[2K\033[1B") : QStringLiteral("\033[2K");
    // Skipped for a single row because terminals take a movement of 0 as 1, which would put the
    // cursor one row above the block.
    if (drawnRows_ > 1)
        text += QStringLiteral("\033[%1A").arg(drawnRows_ - 1);
    raw(text);
    drawnRows_ = 0;
}

void Progress::redraw() {
    clear();
    draw();
}

QStringList Progress::blockLines(std::size_t shown, int width) const {
    // At least 1 ms is assumed, so that the first drawing does not divide by zero. After 90 s this
    // is 1.5, and 30 finished units show as 20.0/min.
    const double minutes = std::max<double>(clock_.elapsed(), 1) / 60000.0;
    qsizetype nameWidth = 0;
    for (std::size_t i = 0; i < shown; ++i)
        nameWidth = std::max(nameWidth, ports_[i].name.size());
    // What follows the port's name; the rate goes first when the names would not fit with it.
    const auto tailsOf = [&](bool rate) {
        QStringList tails;
        for (std::size_t i = 0; i < shown; ++i) {
            // State and NODE ID are padded to fixed widths so that the columns line up from port
            // to port; the counts are not padded.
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
    // For example, with 79 columns, a 12-character NODE ID, 10 passed and 0 failed, the tail takes
    // 50 columns, or 60 with a rate of 20.0/min. Names of up to 17 characters then fit beside the
    // rate. At 18 the rate is dropped for all ports, and names have 27 columns before they are
    // cut.
    QStringList tails = tailsOf(true);
    if (nameWidth + 2 + widest(tails) > width)
        tails = tailsOf(false);
    // A long port name gives way to the state and the counts: its end is kept, which tells fixtures apart
    // (ttyUSB3, …-port0, …-if01).
    nameWidth = std::min(nameWidth, std::max<qsizetype>(width - widest(tails) - 2, kShortestName));
    QStringList lines;
    for (std::size_t i = 0; i < shown; ++i) {
        // A name is cut only when the limit above came out smaller than it, and that limit is at
        // least kShortestName. So at least 9 characters of its end remain after the dots.
        QString name = ports_[i].name;
        if (name.size() > nameWidth)
            name = QStringLiteral("...") + name.right(nameWidth - 3);
        // On a very narrow terminal the shortest name and the tail together can still be too wide.
        // This last cut keeps one line to one row, which clear relies on.
        lines << (name.leftJustified(nameWidth) + QStringLiteral("  ") + tails[static_cast<qsizetype>(i)])
                     .left(width);
    }
    return lines;
}

// Expects no block on the screen: it overwrites drawnRows_, so rows of an earlier block not
// cleared before would stay for good.
void Progress::draw() {
    const winsize size = terminalSize();
    // One column stays free: a line as wide as the terminal leaves some terminals waiting to wrap.
    const int width = std::max(size.ws_col - 1, 1);
    // The block fits the screen too, or moving up over it would stop at the top.
    const std::size_t fit = std::max(static_cast<int>(size.ws_row) - 2, 1);
    // When the ports do not all fit, one row is given up for the line that counts the rest. With
    // 24 rows and 30 ports, fit is 22, so 21 ports are shown and the last row tells of 9 more. On
    // a terminal of 3 rows or fewer only that last row remains.
    std::size_t shown = lines_.size();
    if (shown > fit)
        shown = fit - 1;
    QStringList rows = blockLines(shown, width);
    if (shown < lines_.size())
        rows << QStringLiteral("and %1 more (a taller terminal shows them)")
                    .arg(counted(static_cast<qint64>(lines_.size() - shown), "port", "ports"))
                    .left(width);
    QString text;
    for (const QString& row : std::as_const(rows))
        text += row + QLatin1Char('\n');
    raw(text);
    drawnRows_ = static_cast<int>(rows.size());
}

// The block is live only on a terminal and without --json. ports_ refers to the engine's own list
// and is handed on to progress_, so it must be initialized before progress_ and unitIds_. The IDs
// are 0 until a port's first unit starts.
BatchDisplay::BatchDisplay(VerbContext& context, BatchSession& session, bool json)
    : context_(context), ports_(session.engine().ports()), json_(json),
      progress_(context, ports_, !json && ::isatty(STDERR_FILENO)), unitIds_(ports_.size()) {
    BatchEngine& engine = session.engine();
    // Printed before the signals are connected, so the start object comes ahead of every event
    // object.
    if (json_)
        printEvent(QJsonObject{{QStringLiteral("event"), QLatin1String(kRecordBatchStart)},
                               {QStringLiteral("batch"), session.batchId()},
                               {QStringLiteral("from"), protocol::nodeIdText(session.startedFrom())},
                               {QStringLiteral("last"), protocol::nodeIdText(session.plan().last)}});
    connectUnits(engine);
    connectPorts(engine);
    connectEnd(engine);
    if (UnitHook* hook = session.hook())
        connectHook(*hook);
}

// The compact form has no line breaks, and those within strings are escaped, so a reader can take
// stdout line by line.
void BatchDisplay::printEvent(const QJsonObject& object) {
    context_.out << QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) << '\n';
    context_.out.flush();
}

void BatchDisplay::connectUnits(BatchEngine& engine) {
    QObject::connect(&engine, &BatchEngine::portStateChanged, &receiver_, [this](int port, PortState state) {
        progress_.state(port, state);
        if (json_)
            printEvent(QJsonObject{{QStringLiteral("event"), QStringLiteral("state")},
                                   {QStringLiteral("port"), ports_[port].name},
                                   {QStringLiteral("state"), stateName(state)}});
    });
    QObject::connect(&engine, &BatchEngine::unitStarted, &receiver_, [this](int port, std::uint64_t nodeId) {
        unitIds_[static_cast<std::size_t>(port)] = nodeId;
        progress_.started(port, nodeId);
        if (json_)
            printEvent(QJsonObject{{QStringLiteral("event"), QLatin1String(kRecordUnitStart)},
                                   {QStringLiteral("port"), ports_[port].name},
                                   {QStringLiteral("node_id"), protocol::nodeIdText(nodeId)}});
    });
    QObject::connect(&engine, &BatchEngine::unitDone, &receiver_, [this](const UnitReport& report) {
        if (!json_) {
            progress_.done(report, QStringLiteral("%1 %2 %3 %4")
                                       .arg(ports_[report.port].name, nodeIdOrDash(report.nodeId),
                                            resultName(report.result))
                                       .arg(report.durationMs));
            return;
        }
        // The empty line keeps plain text off stdout, which carries only JSON objects in this
        // mode.
        progress_.done(report, QString());
        // Works on a copy of the unit's record: the key type gives way to event, and all other
        // fields pass through unchanged.
        QJsonObject event = report.record;
        event.remove(QStringLiteral("type"));
        event.insert(QStringLiteral("event"), QLatin1String(kRecordUnit));
        printEvent(event);
    });
}

void BatchDisplay::connectPorts(BatchEngine& engine) {
    QObject::connect(&engine, &BatchEngine::portLost, &receiver_, [this](int port, const QString& why) {
        const BatchPort& lost = ports_[static_cast<std::size_t>(port)];
        // The by-path name is preferred to the by-id one, and only its last path component is
        // shown. An empty nickname also selects the wording that the port is not opened again.
        const QString nickname = !lost.byPath.isEmpty() ? QFileInfo(lost.byPath).fileName()
                                 : !lost.byId.isEmpty() ? QFileInfo(lost.byId).fileName()
                                                        : QString();
        // All four parts go into one arg call, so a percent sign with a digit in a name or reason
        // is not taken for a placeholder.
        progress_.message(
            QStringLiteral("port lost: %1%2: %3; %4")
                .arg(lost.name, nickname.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(nickname), why,
                     nickname.isEmpty()
                         ? QStringLiteral("it has no by-id or by-path name, so it is not opened again; the "
                                          "other ports go on")
                         : QStringLiteral("it is opened again when the device comes back; the other ports "
                                          "go on")));
        if (json_)
            printEvent(QJsonObject{{QStringLiteral("event"), QLatin1String(kRecordPortLost)},
                                   {QStringLiteral("port"), lost.name},
                                   {QStringLiteral("port_by_path"), lost.byPath},
                                   {QStringLiteral("port_by_id"), lost.byId},
                                   {QStringLiteral("reason"), why}});
    });
    QObject::connect(&engine, &BatchEngine::portBack, &receiver_, [this](int port) {
        const BatchPort& back = ports_[static_cast<std::size_t>(port)];
        progress_.message(QStringLiteral("port back: %1 (%2) was opened again")
                              .arg(back.name, !back.byPath.isEmpty() ? back.byPath : back.byId));
        if (json_)
            printEvent(QJsonObject{{QStringLiteral("event"), QStringLiteral("port-back")},
                                   {QStringLiteral("port"), back.name}});
    });
    // Only the loss is connected here; the return is shown when poolReachability is called with
    // true.
    QObject::connect(&engine, &BatchEngine::poolUnreachable, &receiver_,
                     [this](const QString& why) { poolReachability(false, why); });
}

// The reason appears in the sentence only when the server is unreachable, but the JSON object
// carries it in both cases.
void BatchDisplay::poolReachability(bool reachable, const QString& why) {
    progress_.message(reachable
                          ? QStringLiteral("the pool's server answers again; uploading the station's records")
                          : QStringLiteral("pool unreachable: %1").arg(why));
    if (json_)
        printEvent(QJsonObject{{QStringLiteral("event"), reachable ? QStringLiteral("pool-reachable")
                                                                   : QStringLiteral("pool-unreachable")},
                               {QStringLiteral("error"), why}});
}

void BatchDisplay::connectEnd(BatchEngine& engine) {
    QObject::connect(&engine, &BatchEngine::logFailed, &receiver_, [this](const QString& why) {
        progress_.message(QStringLiteral("%1; the batch stops, no further module is written").arg(why));
    });
    QObject::connect(
        &engine, &BatchEngine::finished, &receiver_, [this, &engine](int code, const QString& reason) {
            // The counts are read when the signal arrives, so they are the final ones. The reason
            // is filled in last, so placeholders within it are not expanded.
            const BatchCounts& c = engine.counts();
            progress_.message(
                QStringLiteral("%1: %2, %3 failed%4%5")
                    .arg(exitName(code), counted(c.passed, "unit passed", "units passed"))
                    .arg(c.failed)
                    .arg(c.alreadyProgrammed > 0
                             ? QStringLiteral(", %1 already programmed").arg(c.alreadyProgrammed)
                             : QString())
                    .arg(reason.isEmpty() ? QString() : QStringLiteral("; ") + reason));
            if (json_)
                printEvent(QJsonObject{{QStringLiteral("event"), QLatin1String(kRecordBatchEnd)},
                                       {QStringLiteral("passed"), c.passed},
                                       {QStringLiteral("failed"), c.failed},
                                       {QStringLiteral("already_programmed"), c.alreadyProgrammed},
                                       {QStringLiteral("result"), exitName(code)},
                                       {QStringLiteral("exit_code"), code}});
        });
}

void BatchDisplay::connectHook(UnitHook& hook) {
    QObject::connect(&hook, &UnitHook::hookDone, &receiver_, [this](const HookReport& report) {
        // A command that succeeded and whose record was written prints nothing.
        if (report.ok() && report.recordError.isEmpty())
            return;
        // The timeout is tested first, then whether there is an exit code at all, not its value.
        // So a command that ended with 0 but whose record failed reads as exited with 0, followed
        // by the record's error.
        QString text = QStringLiteral("the --on-unit command for NODE ID %1 on %2 %3")
                           .arg(protocol::nodeIdText(report.nodeId), report.portName,
                                report.result == QLatin1String("timed-out")
                                    ? QStringLiteral("ran too long and was killed")
                                : report.exitCode ? QStringLiteral("exited with %1").arg(*report.exitCode)
                                : report.ok()     ? QStringLiteral("succeeded")
                                                  : QStringLiteral("failed: %1").arg(report.error));
        if (!report.recordError.isEmpty())
            text += QStringLiteral("; its record could not be written: %1").arg(report.recordError);
        progress_.message(text);
    });
}

} // namespace quorvix::cli
