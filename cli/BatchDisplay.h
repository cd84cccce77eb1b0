#pragma once

#include "cli/Verb.h"
#include "production/BatchSession.h"

#include <QElapsedTimer>
#include <QObject>

#include <cstdint>
#include <vector>

// What `batch` prints while the batch runs: words for people on stderr, data on stdout (a line per unit,
// or with --json one JSON object per event), each line flushed at once.
namespace quorvix::cli {

// Progress for people on stderr. On a terminal: a block of one line per port (state, current NODE ID,
// passed, failed, units per minute), redrawn in place. The block never wraps, so the rows it moves up
// over are exactly the rows it drew: the terminal's width is asked before each redraw (a resize shows at
// the next one) and each line is cut to fit. Lasting lines (each unit on stdout, failures, messages) are
// printed above it: the block is cleared first and drawn again after them. Elsewhere (a pipe, a log
// file, --json): one line per event, nothing redrawn.
class Progress {
public:
    Progress(VerbContext& context, const std::vector<production::BatchPort>& ports, bool live);

    void state(int port, production::PortState state);
    void started(int port, std::uint64_t nodeId);
    // A unit's result; data (when not empty) is its line for stdout.
    void done(const production::UnitReport& report, const QString& data);
    // A lasting line for people, after the verb's name.
    void message(const QString& text);

private:
    struct Line {
        QString state;
        QString nodeId = QStringLiteral("-");
        int passed = 0;
        int failed = 0;
    };

    // One line on stderr, as it is.
    void say(const QString& text);
    void raw(const QString& text);
    void data(const QString& text);
    void clear();
    void redraw();
    void draw();
    // The lines of the block, names cut to fit width; the rate is left out when the names would not fit.
    QStringList blockLines(std::size_t shown, int width) const;

    static constexpr qsizetype kShortestName = 12;

    VerbContext& context_;
    const std::vector<production::BatchPort>& ports_;
    bool live_;
    std::vector<Line> lines_;
    int drawnRows_ = 0;
    QElapsedTimer clock_;
};

// The batch's events as the command line shows them: Progress for people and, with --json, one object per
// event on stdout.
class BatchDisplay {
public:
    // Shows every event of the session's engine (and of its hook) from now on. Call after the session
    // opened.
    BatchDisplay(VerbContext& context, production::BatchSession& session, bool json);

    // A lasting line for people.
    void message(const QString& text) { progress_.message(text); }
    // The NODE ID of the unit in progress on a port, or of its last one.
    std::uint64_t nodeIdOn(std::size_t port) const { return unitIds_[port]; }
    // The pool's server went away or came back.
    void poolReachability(bool reachable, const QString& why);

private:
    // One event as one JSON object on stdout.
    void printEvent(const QJsonObject& object);
    void connectUnits(production::BatchEngine& engine);
    void connectPorts(production::BatchEngine& engine);
    void connectEnd(production::BatchEngine& engine);
    void connectHook(production::UnitHook& hook);

    VerbContext& context_;
    const std::vector<production::BatchPort>& ports_;
    bool json_;
    Progress progress_;
    std::vector<std::uint64_t> unitIds_; // each port's unit in progress or last
    // The receiving end of every connection: gone first, so that nothing the session still says while it
    // ends (its hooks killed, its engine stopped) reaches a display that is gone.
    QObject receiver_;
};

} // namespace quorvix::cli
