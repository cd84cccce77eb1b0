// quorvix-sim: one virtual radio module on a pseudo-terminal, for trying the program without hardware
// and for the end-to-end tests. It prints the terminal's path as its first line and serves until it is
// told to stop with SIGINT or SIGTERM.

#include "tools/VirtualModule.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using quorvix::tools::ModuleClock;
using quorvix::tools::ModuleFaults;
using quorvix::tools::ModuleParameters;
using quorvix::tools::TimePoint;
using quorvix::tools::VirtualModule;

// Upper limit on one wait in the main loop; signals and host bytes end the wait sooner.
constexpr auto kIdlePoll = 1000ms;
// Back-off when the pseudo-terminal reports a hang-up, so that such a state cannot make the loop spin.
constexpr auto kHangupPause = 20ms;

// The checked command line. ModuleSequence keeps a reference to it, so it must outlive the
// sequence.
struct Options {
    QString link;
    QString logPath;
    bool quietProbes = false;
    std::chrono::milliseconds latency = VirtualModule::kDefaultLatency;
    bool startDetached = false;
    ModuleFaults faults;
    ModuleParameters parameters;
    int moduleCount = 0; // --modules: plugged in one after another; 0 is one module and no timeline
    std::chrono::milliseconds attachTime = 3000ms;
    std::chrono::milliseconds gapTime = 1000ms;
    bool nextOnAttach = false;
    int hostPaced = 0; // --host-paced: probes that end a module's turn and a gap; 0 is the clock's timeline
};

// Ends the process with status 2. std::exit does not unwind the stack, so destructors of the
// callers' local objects do not run.
[[noreturn]] void fail(const QString& message) {
    std::fprintf(stderr, "quorvix-sim: %s\n", qPrintable(message));
    std::exit(2);
}

// The whole value must parse and lie within both bounds, which are included. An option without a
// default has to be tested with isSet first, because a missing value would be refused here as
// well.
long long numberOption(const QCommandLineParser& parser, const QString& name, long long low, long long high,
                       int base = 10) {
    bool ok = false;
    const long long value = parser.value(name).toLongLong(&ok, base);
    if (!ok || value < low || value > high)
        fail(QStringLiteral("--%1 needs a number from %2 to %3").arg(name).arg(low).arg(high));
    return value;
}

// Reads each option into Options and refuses combinations that contradict each other, so the rest
// of the program can use the values without checking them again.
Options parseOptions(const QCoreApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Serves one virtual radio module on a pseudo-terminal. The first line printed\n"
                       "is the terminal's path, to be opened by the program like any serial port.\n"
                       "Each exchange is logged as one JSON line: {\"t_ms\", \"module\", \"kind\":\n"
                       "probe|write|read, \"in\", \"out\" (hex), \"due_ms\", and for a write \"params\"};\n"
                       "attach and detach show as {\"event\": \"attach\"|\"detach\"}, bytes that came\n"
                       "while the module was detached as {\"event\": \"unheard\", \"in\"}.\n"
                       "SIGUSR1 detaches the module, SIGUSR2 attaches it again; SIGINT or SIGTERM\n"
                       "ends the simulator, which then removes its link."));
    parser.addHelpOption();
    const QList<QCommandLineOption> options{
        {QStringLiteral("link"), QStringLiteral("Make a symlink to the terminal at <path>."),
         QStringLiteral("path")},
        {QStringLiteral("log"), QStringLiteral("Write the JSON log to <file> instead of stderr."),
         QStringLiteral("file")},
        {QStringLiteral("quiet-probes"),
         QStringLiteral("Leave probes, and bytes unheard while detached, out of the log.")},
        {QStringLiteral("latency"), QStringLiteral("Answer <ms> after a request (default 2)."),
         QStringLiteral("ms"), QStringLiteral("2")},
        {QStringLiteral("detached"), QStringLiteral("Start with the module detached: it stays silent.")},
        {QStringLiteral("frequency"), QStringLiteral("Start with this RF frequency in kHz (default 433920)."),
         QStringLiteral("khz")},
        {QStringLiteral("net-id"), QStringLiteral("Start with this NET ID (default 1)."),
         QStringLiteral("n")},
        {QStringLiteral("node-id"), QStringLiteral("Start with this NODE ID, hexadecimal (default 1)."),
         QStringLiteral("hex")},
        {QStringLiteral("no-echo"), QStringLiteral("Fault: take write frames but never echo them.")},
        {QStringLiteral("wrong-echo-byte"), QStringLiteral("Fault: invert byte <k> (0-31) of each echo."),
         QStringLiteral("k")},
        {QStringLiteral("short-echo"), QStringLiteral("Fault: echo only the first <n> bytes (0-31)."),
         QStringLiteral("n")},
        {QStringLiteral("late-echo"), QStringLiteral("Fault: echo 400 ms after the frame.")},
        {QStringLiteral("late-echo-ms"), QStringLiteral("Fault: echo <ms> after the frame."),
         QStringLiteral("ms")},
        {QStringLiteral("flood"), QStringLiteral("Fault: pad every answer to 300 bytes.")},
        {QStringLiteral("flood-bytes"), QStringLiteral("Fault: pad every answer to <n> bytes."),
         QStringLiteral("n")},
        {QStringLiteral("bad-end-marker"),
         QStringLiteral("Fault: end the read reply with 0x00 instead of 0xD2.")},
        {QStringLiteral("bad-frequency"),
         QStringLiteral("Fault: report <khz> (such as 134999) in the read reply."), QStringLiteral("khz")},
        {QStringLiteral("keep-field"),
         QStringLiteral("Fault: echo each write frame whole, but keep the old value of <field> (freq_khz, "
                        "air_rate, power, uart_rate, parity, net_id or node_id)."),
         QStringLiteral("field")},
        {QStringLiteral("list-byte"),
         QStringLiteral("Fault: put byte <hex> in place of a list field's digit in the read reply, as "
                        "air_rate=3a (air_rate, power, uart_rate or parity)."),
         QStringLiteral("field=hex")},
        {QStringLiteral("probe-silence-after-read-back"),
         QStringLiteral("Fault: leave probes unanswered for <ms> after the read reply that follows each "
                        "write, while staying attached."),
         QStringLiteral("ms")},
        {QStringLiteral("modules"),
         QStringLiteral(
             "Plug in <n> modules one after another, each with fresh default parameters. The timeline "
             "starts with the first byte from the host."),
         QStringLiteral("n")},
        {QStringLiteral("attach-ms"),
         QStringLiteral("With --modules: each module answers for <ms> (default 3000)."), QStringLiteral("ms"),
         QStringLiteral("3000")},
        {QStringLiteral("gap-ms"),
         QStringLiteral("With --modules: silence of <ms> between modules (default 1000)."),
         QStringLiteral("ms"), QStringLiteral("1000")},
        {QStringLiteral("host-paced"),
         QStringLiteral(
             "With --modules: no clock; each module stays until it has taken a write frame and then "
             "answered <n> probes, and the next goes in once <n> probes went unheard. The modules "
             "come only as fast as the host takes them, and wait while no host probes."),
         QStringLiteral("n")},
        {QStringLiteral("next-on-attach"),
         QStringLiteral(
             "With --modules: no timeline; each module stays until SIGUSR1 pulls it, and SIGUSR2 then plugs "
             "in the next one (with --detached, the first SIGUSR2 plugs in the first).")},
    };
    parser.addOptions(options);
    // The former name of --modules, kept for the scripts that still pass it.
    QCommandLineOption formerModules(QStringLiteral("batch"), QString(), QStringLiteral("n"));
    formerModules.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(formerModules);
    // Prints the help or an error and exits by itself for --help and unknown options, so the lines
    // below see known options alone.
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        fail(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().constFirst()));

    // 86,400,000 ms, the limit for the durations below; it also fits a 32-bit int.
    constexpr long long kDay = 24LL * 3600 * 1000;
    Options o;
    o.link = parser.value(QStringLiteral("link"));
    o.logPath = parser.value(QStringLiteral("log"));
    o.quietProbes = parser.isSet(QStringLiteral("quiet-probes"));
    o.latency = std::chrono::milliseconds(numberOption(parser, QStringLiteral("latency"), 0, kDay));
    o.startDetached = parser.isSet(QStringLiteral("detached"));
    // The upper bound matches the six digits of the block, so no leading digit is lost when the
    // frequency is encoded.
    if (parser.isSet(QStringLiteral("frequency")))
        o.parameters.freqKHz =
            static_cast<std::uint32_t>(numberOption(parser, QStringLiteral("frequency"), 0, 999999));
    if (parser.isSet(QStringLiteral("net-id")))
        o.parameters.netId =
            static_cast<std::uint16_t>(numberOption(parser, QStringLiteral("net-id"), 0, 0xFFFF));
    // Parsed as hexadecimal and limited to the 48 bits that the block has room for.
    if (parser.isSet(QStringLiteral("node-id")))
        o.parameters.nodeId = static_cast<std::uint64_t>(
            numberOption(parser, QStringLiteral("node-id"), 0, 0xFFFFFFFFFFFFLL, 16));
    o.faults.noEcho = parser.isSet(QStringLiteral("no-echo"));
    if (parser.isSet(QStringLiteral("wrong-echo-byte")))
        o.faults.wrongEchoByte =
            static_cast<int>(numberOption(parser, QStringLiteral("wrong-echo-byte"), 0, 31));
    // At most 31, so the echo is shorter than the full 32 bytes.
    if (parser.isSet(QStringLiteral("short-echo")))
        o.faults.shortEchoLength =
            static_cast<int>(numberOption(parser, QStringLiteral("short-echo"), 0, 31));
    if (parser.isSet(QStringLiteral("late-echo")))
        o.faults.lateEcho = ModuleFaults::kDefaultLateEcho;
    // Read after --late-echo, so the explicit time wins over the 400 ms when both are given.
    if (parser.isSet(QStringLiteral("late-echo-ms")))
        o.faults.lateEcho =
            std::chrono::milliseconds(numberOption(parser, QStringLiteral("late-echo-ms"), 0, kDay));
    if (parser.isSet(QStringLiteral("flood")))
        o.faults.floodLength = ModuleFaults::kDefaultFloodLength;
    // Likewise overrides --flood. The least value, 1, pads nothing, since an answer that is sent
    // without --short-echo has at least one byte.
    if (parser.isSet(QStringLiteral("flood-bytes")))
        o.faults.floodLength =
            static_cast<int>(numberOption(parser, QStringLiteral("flood-bytes"), 1, 1 << 20));
    o.faults.badEndMarker = parser.isSet(QStringLiteral("bad-end-marker"));
    if (parser.isSet(QStringLiteral("bad-frequency")))
        o.faults.readFreqKHz =
            static_cast<std::uint32_t>(numberOption(parser, QStringLiteral("bad-frequency"), 0, 999999));
    if (parser.isSet(QStringLiteral("probe-silence-after-read-back")))
        o.faults.probeSilenceAfterReadBack = std::chrono::milliseconds(
            numberOption(parser, QStringLiteral("probe-silence-after-read-back"), 0, kDay));
    if (parser.isSet(QStringLiteral("keep-field"))) {
        // An unknown name gives an empty optional, which would otherwise look like the fault being
        // switched off; hence the check that follows.
        o.faults.keptField = quorvix::tools::moduleFieldNamed(parser.value(QStringLiteral("keep-field")));
        if (!o.faults.keptField)
            fail(QStringLiteral("--keep-field needs one of freq_khz, air_rate, power, uart_rate, parity, "
                                "net_id, node_id"));
    }
    if (parser.isSet(QStringLiteral("list-byte"))) {
        // For "air_rate=3a" the parts are the field and the hexadecimal byte 0x3A. value() returns
        // a default for a missing part, so both can be read before the number of parts is checked.
        const QStringList parts = parser.value(QStringLiteral("list-byte")).split(QLatin1Char('='));
        const auto field = quorvix::tools::moduleFieldNamed(parts.value(0));
        bool ok = false;
        const uint byte = parts.value(1).toUInt(&ok, 16);
        // The order matters: field must be known to hold a value before it is dereferenced for
        // isListField. A second equals sign makes three parts and is refused too.
        if (parts.size() != 2 || !field || !quorvix::tools::isListField(*field) || !ok || byte > 0xFF)
            fail(QStringLiteral("--list-byte needs <field>=<hex> with air_rate, power, uart_rate or parity "
                                "and a byte 00 to ff, as air_rate=3a"));
        o.faults.replyListByte = ModuleFaults::ListByte{*field, static_cast<std::uint8_t>(byte)};
    }
    // Refused because the loop below would otherwise let the second name silently override the
    // first.
    if (parser.isSet(QStringLiteral("modules")) && parser.isSet(QStringLiteral("batch")))
        fail(QStringLiteral("--batch is the former name of --modules: give only --modules"));
    for (const QString& name : {QStringLiteral("modules"), QStringLiteral("batch")})
        if (parser.isSet(name))
            o.moduleCount = static_cast<int>(numberOption(parser, name, 1, 100000));
    // At least 1 ms, so each period of the timeline has a positive length and its turns move
    // forward in time. The gap may be 0, which puts the next module in at the moment the last one
    // goes out.
    o.attachTime = std::chrono::milliseconds(numberOption(parser, QStringLiteral("attach-ms"), 1, kDay));
    o.gapTime = std::chrono::milliseconds(numberOption(parser, QStringLiteral("gap-ms"), 0, kDay));
    o.nextOnAttach = parser.isSet(QStringLiteral("next-on-attach"));
    if (o.nextOnAttach && o.moduleCount == 0)
        fail(QStringLiteral("--next-on-attach needs --modules"));
    if (parser.isSet(QStringLiteral("host-paced")))
        o.hostPaced = static_cast<int>(numberOption(parser, QStringLiteral("host-paced"), 1, 100000));
    // Signals, the clock and the host's probes are three different ways of changing modules;
    // pacing by the host cannot be mixed with changing them by signal.
    if (o.hostPaced > 0 && (o.moduleCount == 0 || o.nextOnAttach))
        fail(QStringLiteral("--host-paced needs --modules, and no --next-on-attach"));
    return o;
}

// Sole owner of a file descriptor, closed on destruction; -1 stands for none. Copying is deleted
// because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept {
        // The swap hands the old descriptor to the temporary on the right, whose destructor then
        // closes it.
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor() {
        // 0 is a valid descriptor, so it is closed as well.
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The host's end of the pseudo-terminal. The simulator keeps a descriptor of that end open itself: while
// no one has it open the master side reports a hang-up on every poll and data written into it is lost,
// so without it a host that closes and reopens the port would leave a broken or spinning simulator.
struct Terminal {
    Descriptor master;
    Descriptor slave;
    QString path;
};

// Opens both ends and puts them in raw mode. It returns null at the first step that fails; the
// descriptors stored so far are closed with the half-built Terminal.
std::unique_ptr<Terminal> openTerminal() {
    auto terminal = std::make_unique<Terminal>();
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of this process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return nullptr;
    // Stored at once, so that each early return below closes it.
    terminal->master = Descriptor(master);
    // The other end cannot be opened until its access rights are set and it is unlocked.
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return nullptr;
    const char* name = ::ptsname(master);
    if (name == nullptr)
        return nullptr;
    // Copied because ptsname returns a buffer that a later call may overwrite.
    terminal->path = QString::fromLocal8Bit(name);
    const int slave = ::open(name, O_RDWR | O_NOCTTY);
    if (slave < 0)
        return nullptr;
    terminal->slave = Descriptor(slave);

    // Raw mode on the line, so that every byte value passes unchanged in both directions: no echo of the
    // host's bytes back to it, no CR/LF mapping, no XON/XOFF (0x11/0x13), no special characters.
    for (int fd : {slave, master}) {
        termios tio{};
        // Starts from the current settings, since cfmakeraw and cfsetspeed change parts of the
        // structure and leave the rest.
        if (::tcgetattr(fd, &tio) != 0)
            return nullptr;
        ::cfmakeraw(&tio);
        ::cfsetspeed(&tio, B115200);
        if (::tcsetattr(fd, TCSANOW, &tio) != 0)
            return nullptr;
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // With the master non-blocking, a full terminal makes a write in the main loop return EAGAIN
    // instead of stopping the loop, which would leave signals unanswered.
    return terminal;
}

// Writes one compact JSON object per line, with times in milliseconds since an origin that the
// caller passes in.
class Log {
public:
    Log(const QString& path, bool quietProbes) : quietProbes_(quietProbes) {
        // Without a path the log goes to stderr and stays apart from stdout, which carries the
        // terminal's path.
        if (path.isEmpty()) {
            if (!file_.open(stderr, QIODevice::WriteOnly))
                fail(QStringLiteral("cannot write to stderr"));
        } else {
            file_.setFileName(path);
            // Truncate discards the log of an earlier run under the same name.
            if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate))
                fail(QStringLiteral("cannot write the log %1: %2").arg(path, file_.errorString()));
        }
    }

    void write(QJsonObject line, TimePoint origin, TimePoint time) {
        // The line was passed by value, so adding the time does not touch the caller's object.
        line.insert(QStringLiteral("t_ms"), msSince(origin, time));
        file_.write(QJsonDocument(line).toJson(QJsonDocument::Compact));
        file_.write("\n");
        // Flushed for each line, so that a test or a person following the log sees an exchange as
        // soon as it is written.
        file_.flush();
    }

    // t_ms is when the request was complete and due_ms when its answer is released: a read at 1500
    // ms with the default latency shows 1500 and 1502. A probe left unanswered still has a due_ms,
    // but its "out" is empty.
    void exchange(const quorvix::tools::Exchange& e, int module, TimePoint origin) {
        if (e.kind == quorvix::tools::ExchangeKind::Probe && quietProbes_)
            return;
        QJsonObject line{
            {QStringLiteral("module"), module},
            {QStringLiteral("kind"), quorvix::tools::exchangeKindName(e.kind)},
            {QStringLiteral("in"), QString::fromLatin1(e.bytesIn.toHex())},
            {QStringLiteral("out"), QString::fromLatin1(e.bytesOut.toHex())},
            {QStringLiteral("due_ms"), msSince(origin, e.replyDue)},
        };
        if (e.blockAfter) {
            // Decoded from the block held after the write, not from the received frame, so with
            // --keep-field the parameters show the old value while "in" shows the one sent.
            const ModuleParameters p = quorvix::tools::decodeBlock(*e.blockAfter);
            line.insert(
                QStringLiteral("params"),
                QJsonObject{
                    {QStringLiteral("freq_khz"), static_cast<qint64>(p.freqKHz)},
                    {QStringLiteral("rf_rate"), p.rfRate},
                    {QStringLiteral("power"), p.power},
                    {QStringLiteral("serial_rate"), p.serialRate},
                    {QStringLiteral("parity"), p.parity},
                    {QStringLiteral("net_id"), p.netId},
                    {QStringLiteral("node_id"), QStringLiteral("%1").arg(p.nodeId, 12, 16, QLatin1Char('0'))},
                    {QStringLiteral("block"),
                     QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(e.blockAfter->data()),
                                                    quorvix::tools::kBlockLength)
                                             .toHex())},
                });
        }
        write(line, origin, e.time);
    }

    // The time need not be the present: advance passes the moment at which a turn was planned.
    void event(const QString& name, int module, TimePoint origin, TimePoint time) {
        write(QJsonObject{{QStringLiteral("event"), name}, {QStringLiteral("module"), module}}, origin, time);
    }

    // Bytes from the host that no module heard (it was detached). Mostly probes, so quiet with them.
    void unheard(QByteArrayView bytes, int module, TimePoint origin, TimePoint time) {
        if (quietProbes_)
            return;
        write(QJsonObject{{QStringLiteral("event"), QStringLiteral("unheard")},
                          {QStringLiteral("module"), module},
                          {QStringLiteral("in"), QString::fromLatin1(bytes.toByteArray().toHex())}},
              origin, time);
    }

private:
    static qint64 msSince(TimePoint origin, TimePoint time) {
        // duration_cast drops the fraction, so 2.9 ms is logged as 2.
        return std::chrono::duration_cast<std::chrono::milliseconds>(time - origin).count();
    }

    QFile file_;
    bool quietProbes_;
};

// The module on the line, or with --modules the one whose turn it is. The timeline of turns starts with
// the first byte from the host, so a slow host start does not eat into the first module's time.
class ModuleSequence {
public:
    // Begins with module 1. The options and the log are held by reference and must outlive the
    // sequence.
    ModuleSequence(const Options& options, Log& log, TimePoint origin)
        : options_(options), log_(log), origin_(origin) {
        module_ = makeModule();
        if (options_.startDetached)
            module_->setAttached(false);
        // Stays false with --detached, so that with --next-on-attach the first SIGUSR2 plugs in
        // module 1 instead of moving on to module 2.
        plugged_ = module_->isAttached();
        log_.event(module_->isAttached() ? QStringLiteral("attach") : QStringLiteral("detach"), index_,
                   origin_, origin_);
    }

    void receive(QByteArrayView bytes, TimePoint now) {
        // Set once, by the first bytes received, and then left alone; the turns are reckoned from
        // it.
        if (options_.moduleCount > 0 && !timelineStart_)
            timelineStart_ = now;
        // Turns that have come due are taken first, so the bytes reach the module that is on the
        // line at this moment.
        advance(now);
        // A detached module drops its input without logging it, so the bytes are recorded here.
        if (!module_->isAttached())
            log_.unheard(bytes, index_, origin_, now);
        module_->receive(bytes, now);
        // Must come before flushLog, because pace counts the exchanges still in the module's log
        // and flushLog empties it.
        if (options_.hostPaced > 0)
            pace(bytes, now);
        flushLog();
    }

    QByteArray takeOutput(TimePoint now) {
        // Turns come first here too: an answer that was not collected before its module's turn
        // ended is dropped with the detach.
        advance(now);
        return module_->takeOutput(now);
    }

    void setAttached(bool attached, TimePoint now) {
        // A repeated signal changes nothing and leaves no line in the log.
        if (attached == module_->isAttached())
            return;
        // Without plugged_, a module that has not yet been on the line would be skipped.
        if (attached && options_.nextOnAttach && plugged_) {
            // The module that was pulled stays out; the next one goes in, if there is one.
            if (index_ == options_.moduleCount)
                return;
            // With three modules, SIGUSR1 followed by SIGUSR2 moves from 1 to 2. The new module is
            // attached from the start, so setAttached is not called for it.
            ++index_;
            module_ = makeModule();
            log_.event(QStringLiteral("attach"), index_, origin_, now);
            return;
        }
        // Once true it stays true for this module. Outside --next-on-attach the same module comes
        // back, with the parameters last written to it.
        plugged_ = plugged_ || attached;
        module_->setAttached(attached);
        log_.event(attached ? QStringLiteral("attach") : QStringLiteral("detach"), index_, origin_, now);
    }

    // The next moment at which something is due: an answer, or a turn of the timeline.
    std::optional<TimePoint> nextEvent() const {
        std::optional<TimePoint> next = module_->nextDue();
        // The earlier of the two wins, so the main loop wakes in time for either.
        if (const auto turn = nextTurn(); turn && (!next || *turn < *next))
            next = turn;
        return next;
    }

private:
    // Each module starts from the command line's parameters and faults, so nothing written to the
    // one before carries over.
    std::unique_ptr<VirtualModule> makeModule() const {
        auto module = std::make_unique<VirtualModule>(options_.parameters);
        module->setFaults(options_.faults);
        module->setLatency(options_.latency);
        return module;
    }

    std::chrono::milliseconds period() const { return options_.attachTime + options_.gapTime; }

    // Gives the end of the current module's time, or of the gap after it. There is no such moment
    // in the other modes, before the first host byte or after the last module.
    std::optional<TimePoint> nextTurn() const {
        if (options_.moduleCount == 0 || options_.nextOnAttach || options_.hostPaced > 0 || !timelineStart_ ||
            finished_)
            return std::nullopt;
        // With the defaults a period is 4000 ms, so module 2 starts at 4000 ms, leaves at 7000 ms,
        // and its gap ends at 8000 ms. Reckoning from the common start keeps late wake-ups from
        // adding up.
        const TimePoint turnStart = *timelineStart_ + period() * (index_ - 1);
        return inGap_ ? turnStart + period() : turnStart + options_.attachTime;
    }

    void advance(TimePoint now) {
        // One call may catch up on several turns. With the defaults, a first call at 4500 ms
        // detaches module 1, attaches module 2, and stops because the next turn is at 7000 ms.
        while (const auto turn = nextTurn()) {
            if (*turn > now)
                break;
            if (!inGap_) {
                inGap_ = true;
                module_->setAttached(false);
                // Logged at the planned moment, so the log shows the timeline and not the delay of
                // the loop.
                log_.event(QStringLiteral("detach"), index_, origin_, *turn);
                // After the last module nextTurn gives nothing, which ends this loop and leaves
                // the line silent.
                finished_ = index_ == options_.moduleCount;
            } else {
                inGap_ = false;
                ++index_;
                // index_ was raised first, so that the event below carries the new module's
                // number.
                module_ = makeModule();
                log_.event(QStringLiteral("attach"), index_, origin_, *turn);
            }
        }
    }

    // --host-paced: the module's turn ends once it has taken a write and answered the probes after it; the
    // gap ends once the host's probes have gone unheard.
    void pace(QByteArrayView bytes, TimePoint now) {
        const int enough = options_.hostPaced;
        if (module_->isAttached()) {
            // receive flushes the log after each chunk, so it holds the exchanges of the present
            // chunk and none is counted twice. They are in order of arrival, so a probe ahead of
            // the write does not count.
            for (const auto& exchange : module_->log()) {
                if (exchange.kind == quorvix::tools::ExchangeKind::Write)
                    pacedWritten_ = true;
                else if (exchange.kind == quorvix::tools::ExchangeKind::Probe && pacedWritten_ &&
                         !exchange.bytesOut.isEmpty())
                    ++pacedCount_;
            }
            if (pacedWritten_ && pacedCount_ >= enough) {
                // Flushed before the detach event, so that the exchanges which ended the turn
                // stand before it in the log.
                flushLog();
                module_->setAttached(false);
                log_.event(QStringLiteral("detach"), index_, origin_, now);
                finished_ = index_ == options_.moduleCount;
                // The same counter now counts bytes in the gap and has to start from zero.
                pacedCount_ = 0;
            }
            // The chunk that ends a turn does not count towards the gap as well.
            return;
        }
        if (finished_)
            return;
        // A detached module recognises no probes, so the gap is measured in raw bytes, whatever
        // they are.
        pacedCount_ += static_cast<int>(bytes.size());
        // With --host-paced 3 the next module goes in after 480 unheard bytes. The largest setting
        // gives 16,000,000, which fits an int.
        if (pacedCount_ >= enough * quorvix::tools::kProbeLength) {
            ++index_;
            // The chunk that ends the gap has already been dropped, so the new module hears from
            // the next chunk on.
            module_ = makeModule();
            log_.event(QStringLiteral("attach"), index_, origin_, now);
            pacedWritten_ = false;
            pacedCount_ = 0;
        }
    }

    // Labels the exchanges with index_, so it must run before the index moves on to another
    // module.
    void flushLog() {
        for (const auto& exchange : module_->takeLog())
            log_.exchange(exchange, index_, origin_);
    }

    const Options& options_;
    Log& log_;
    TimePoint origin_;
    std::unique_ptr<VirtualModule> module_;
    // Counts from 1, as in the log, so the last module is the one whose index equals moduleCount.
    int index_ = 1;
    std::optional<TimePoint> timelineStart_;
    bool inGap_ = false; // between two modules of the timeline, whatever the signals did meanwhile
    bool finished_ = false;
    bool plugged_ = false;      // the current module has been attached (--next-on-attach)
    bool pacedWritten_ = false; // --host-paced: the current module has taken a write
    int pacedCount_ = 0;        // --host-paced: probes answered after it, or bytes unheard in the gap
};

// Limits the wait to 0..1000 ms, so a moment already past gives 0.
int pollTimeout(std::optional<TimePoint> next, TimePoint now) {
    if (!next)
        return static_cast<int>(kIdlePoll.count());
    // Rounded up: 1.2 ms waits 2 ms. Rounding down would wake the loop before the answer is due
    // and make it spin with a timeout of 0 for the rest.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    return static_cast<int>(std::clamp<std::chrono::milliseconds>(wait, 0ms, kIdlePoll).count());
}

} // namespace

// Sets up signals, log, terminal and link, prints the path, then serves from a single loop. With
// one thread handling both signals and bytes, the modules need no locking.
int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvix-sim"));
    const Options options = parseOptions(app);

    // Blocking these signals keeps their default action, which would end the process, from
    // running; they wait to be read from signalfd as ordinary input for poll.
    sigset_t handled;
    sigemptyset(&handled);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
        sigaddset(&handled, s);
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);
    const Descriptor signalFd(::signalfd(-1, &handled, SFD_CLOEXEC));
    if (signalFd.get() < 0)
        fail(QStringLiteral("cannot watch signals"));
    // A host that goes away while an answer is being written must not end the simulator.
    std::signal(SIGPIPE, SIG_IGN);

    // Zero point for the times in the log.
    const TimePoint origin = ModuleClock::now();
    Log log(options.logPath, options.quietProbes);
    const std::unique_ptr<Terminal> terminal = openTerminal();
    if (!terminal)
        fail(QStringLiteral("cannot set up a pseudo-terminal: %1")
                 .arg(QString::fromLocal8Bit(std::strerror(errno))));

    if (!options.link.isEmpty()) {
        const QFileInfo existing(options.link);
        // Tested before exists(), which follows links and reports false for one whose terminal is
        // gone. A leftover link is replaced, but a real file or directory is left alone.
        if (existing.isSymLink())
            QFile::remove(options.link);
        else if (existing.exists())
            fail(QStringLiteral("%1 exists and is not a symlink").arg(options.link));
        if (::symlink(terminal->path.toLocal8Bit().constData(), options.link.toLocal8Bit().constData()) != 0)
            fail(QStringLiteral("cannot make the link %1").arg(options.link));
    }

    // Printed after the link is made, so whoever waits for this line can open either name.
    std::printf("%s\n", qPrintable(terminal->path));
    // Output into a pipe is buffered in blocks, so without the flush a waiting test would not see
    // the path.
    std::fflush(stdout);

    ModuleSequence modules(options, log, origin);

    QByteArray pendingOut; // answer bytes the terminal could not take yet
    // While this is set, the master is neither polled nor written to.
    std::optional<TimePoint> hangupUntil;
    bool running = true;
    // Each round sends what is due, sleeps until the next event or input, then handles a signal
    // and after it the host's bytes.
    while (running) {
        TimePoint now = ModuleClock::now();
        if (hangupUntil && *hangupUntil <= now)
            hangupUntil.reset();
        // Appended behind what is left of earlier answers, so that a partial write does not change
        // the order of the bytes.
        pendingOut += modules.takeOutput(now);
        if (!pendingOut.isEmpty() && !hangupUntil) {
            const ssize_t n = ::write(terminal->master.get(), pendingOut.constData(), pendingOut.size());
            // A partial write keeps the rest for a later round. EAGAIN and EINTR keep everything,
            // while other errors discard the pending bytes.
            if (n > 0)
                pendingOut.remove(0, n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                pendingOut.clear();
        }

        std::optional<TimePoint> next = modules.nextEvent();
        // The end of the pause counts as an event, or the loop could sleep on for up to a second.
        if (hangupUntil && (!next || *hangupUntil < *next))
            next = hangupUntil;
        // poll ignores a negative descriptor, so during a pause the signals alone are watched.
        pollfd fds[2] = {{signalFd.get(), POLLIN, 0}, {-1, 0, 0}};
        if (!hangupUntil) {
            fds[1].fd = terminal->master.get();
            // POLLOUT is asked for only with bytes pending; a terminal ready for writing would
            // otherwise end each poll at once.
            fds[1].events = static_cast<short>(POLLIN | (pendingOut.isEmpty() ? 0 : POLLOUT));
        }
        // An interrupted poll is not an error: revents is still 0 from the initialisation, so the
        // checks below do nothing and the loop goes round again.
        if (::poll(fds, 2, pollTimeout(next, now)) < 0 && errno != EINTR) {
            std::fprintf(stderr, "quorvix-sim: poll failed: %s\n", std::strerror(errno));
            running = false;
        }
        // Read again because poll may have slept for up to a second, and the bytes below must
        // carry the time they arrived.
        now = ModuleClock::now();

        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            // Takes one signal per round; a further one leaves the descriptor readable and is
            // handled in the next round.
            if (::read(signalFd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGUSR1 || info.ssi_signo == SIGUSR2)
                    modules.setAttached(info.ssi_signo == SIGUSR2, now);
                else
                    running = false;
            }
        }
        // Handled after the signals, so bytes found in the same round as a SIGUSR1 already meet a
        // detached module.
        if (fds[1].revents & POLLIN) {
            // A longer burst is read in pieces over several rounds. The parser keeps its state
            // between them, so a request may be split anywhere.
            char buffer[4096];
            const ssize_t n = ::read(terminal->master.get(), buffer, sizeof buffer);
            if (n > 0)
                modules.receive(QByteArrayView(buffer, n), now);
        }
        // Input is drained first: as long as there is something to read, a hang-up does not start
        // the pause.
        if ((fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN))
            hangupUntil = now + kHangupPause;
    }

    // The link is removed only if it still leads to this terminal, so one that another simulator
    // has since put in its place survives.
    if (!options.link.isEmpty() && QFileInfo(options.link).symLinkTarget() == terminal->path)
        QFile::remove(options.link);
    return 0;
}
