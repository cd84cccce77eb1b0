// quorvix-bench: how long the main window's exchanges take and what they cost, measured on the real code.
//
// The window is built in-process as the program builds it, with the real serial back end, and talks to
// quorvix-sim on a pseudo-terminal; the real program is started from a scratch folder of its own. Each
// figure is printed beside its floor: the waits that the exchange is made of plus the bytes' time on a
// 115200 baud line. A pseudo-terminal has no line time, so a figure may come in just under its floor.
//
// The figures are wall and processor times of a machine that may be busy with other work; they are
// repeated and given as min / median / max, and the load average is printed with them.

#include "app/PortHandle.h"
#include "app/QuorvixApplication.h"
#include "app/Unit1.h"
#include "cli/ModuleLink.h"
#include "core/Exchange.h"
#include "serial/PortDescription.h"
#include "serial/QtSerialBackend.h"
#include "settings/SettingsKeys.h"
#include "tests/support/SimProcess.h"
#include "tests/support/WindowFixture.h"

#include <QCheckBox>
#include <QCommandLineParser>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using quorvix::testsupport::control;
using quorvix::testsupport::SimProcess;
using quorvix::testsupport::WindowFixture;
using Clock = std::chrono::steady_clock;

constexpr double kLineBaudRate = 115200.0;
constexpr int kBitsPerByte = 10; // start bit, 8 data bits, stop bit

namespace core = quorvix::core;

constexpr double msOf(std::chrono::milliseconds wait) {
    return static_cast<double>(wait.count());
}

// The waits of the exchanges, as the window runs them: before the purge, then for the echo or reply; the
// opening's waits before the open and after the line set-up; Timer2 and Timer3.
constexpr double kWriteWaitsMs = msOf(core::kWritePurgeWait + core::kEchoWait);
constexpr double kReadWaitsMs = msOf(core::kReadPurgeWait + core::kReplyWait);
constexpr double kOpenWaitBeforeMs = msOf(core::kOpenWaitBefore);
constexpr double kOpenWaitsMs = kOpenWaitBeforeMs + msOf(core::kOpenWaitAfter);
constexpr double kTickMs = msOf(core::kPresenceTickInterval);
constexpr double kAutoWriteDelayMs = msOf(core::kAutoWriteDelay);
constexpr int kTicksToAutoWriteFromAttach = 7; // the seventh answered tick arms Timer3
// The frame and its echo; the request and its reply.
constexpr int kWriteLineBytes = int(quorvix::protocol::kWriteFrameSize + quorvix::protocol::kBlockSize);
constexpr int kReadLineBytes = 1 + int(quorvix::protocol::kBlockSize);
constexpr std::chrono::milliseconds kCpuWindow = 2s;
constexpr std::chrono::milliseconds kProgramRun = 3s; // the real program's run for its memory figure

double lineTimeMs(int bytes) {
    return bytes * kBitsPerByte * 1000.0 / kLineBaudRate;
}

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Processor time of this process, all threads, user and system, in ms.
double processCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Processor time of another process (utime + stime of /proc/<pid>/stat) in ms; nothing once it is gone.
std::optional<double> otherProcessCpuMs(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.readAll();
    // The command name in parentheses may hold blanks; the fields are counted from after it.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    constexpr int kUtime = 11; // field 14 of the line; field 3 (the state) comes first here
    constexpr int kStime = 12;
    if (fields.size() <= kStime)
        return std::nullopt;
    const double ticks = fields.at(kUtime).toDouble() + fields.at(kStime).toDouble();
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One "Vm...:" line of /proc/<pid>/status, in MiB.
std::optional<double> statusMiB(qint64 pid, const char* key) {
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').constFirst().toDouble() / 1024.0;
    }
    return std::nullopt;
}

// Whether a process has path open (one of its descriptors leads to it).
bool holdsFile(qint64 pid, const QString& path) {
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(pid));
    const QStringList entries = descriptors.entryList(QDir::System | QDir::NoDotAndDotDot);
    return std::any_of(entries.begin(), entries.end(), [&](const QString& entry) {
        return QFile::symLinkTarget(descriptors.filePath(entry)) == path;
    });
}

QString loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.size() >= 3 ? QStringLiteral("%1 %2 %3")
                                    .arg(QString::fromLatin1(fields[0]), QString::fromLatin1(fields[1]),
                                         QString::fromLatin1(fields[2]))
                              : QStringLiteral("?");
}

QString cpuModel() {
    QFile file(QStringLiteral("/proc/cpuinfo"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("model name"))
            return QString::fromLatin1(line.mid(line.indexOf(':') + 1).trimmed());
    }
    return QStringLiteral("?");
}

// Runs the event loop for a while; the thread sleeps in it between events.
void pump(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until done() holds, looking every millisecond; false after the time-out.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (done())
        return true;
    QEventLoop loop;
    QTimer look;
    look.setTimerType(Qt::PreciseTimer);
    look.setInterval(1ms);
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(timeout, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    look.start();
    loop.exec();
    return done();
}

// A round that cannot go on. It unwinds to main(), so that the simulator and the program are stopped on
// the way out.
struct BenchError {
    QString message;
};

[[noreturn]] void fail(const QString& message) {
    throw BenchError{message};
}

// ---------------------------------------------------------------------------------------------------
// The report

struct Figure {
    QString name;
    QString unit;
    std::vector<double> samples;
    std::optional<double> floor;
    int failures = 0; // rounds that did not reach the expected result and are left out of the samples
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

class Report {
public:
    void add(Figure figure) { figures_.push_back(std::move(figure)); }

    void print() const {
        std::printf("%-54s %-6s %3s %9s %9s %9s %9s %6s\n", "figure", "unit", "n", "min", "median", "max",
                    "floor", "ratio");
        for (const Figure& f : figures_) {
            if (f.samples.empty()) {
                std::printf("%-54s %-6s %3d  (no result: %d failed rounds)\n", qPrintable(f.name),
                            qPrintable(f.unit), 0, f.failures);
                continue;
            }
            const auto [low, high] = std::minmax_element(f.samples.begin(), f.samples.end());
            const double mid = median(f.samples);
            QString floorText = QStringLiteral("-");
            QString ratioText = QStringLiteral("-");
            if (f.floor && *f.floor > 0) {
                floorText = QString::number(*f.floor, 'f', 1);
                ratioText = QString::number(mid / *f.floor, 'f', 2);
            }
            QString note;
            if (f.failures > 0)
                note = QStringLiteral("  (%1 failed rounds left out)").arg(f.failures);
            std::printf("%-54s %-6s %3zu %9s %9s %9s %9s %6s%s\n", qPrintable(f.name), qPrintable(f.unit),
                        f.samples.size(), qPrintable(number(*low)), qPrintable(number(mid)),
                        qPrintable(number(*high)), qPrintable(floorText), qPrintable(ratioText),
                        qPrintable(note));
        }
    }

private:
    static QString number(double value) { return QString::number(value, 'f', std::abs(value) < 10 ? 2 : 1); }

    std::vector<Figure> figures_;
};

// ---------------------------------------------------------------------------------------------------
// Watching the window's timers

// Times every presence tick of a window and notes the first answered one. The filter sees the timer
// event before Timer2Timer runs; the slot, connected after the window's own, runs after it. Likewise the
// Timer3 slot runs once the auto-write that Timer3Timer started has ended.
class TimerWatch : public QObject {
public:
    explicit TimerWatch(TForm1& form) : form_(form) {
        form.Timer2->installEventFilter(this);
        connect(form.Timer2, &QTimer::timeout, this, [this] { afterTick(); });
        connect(form.Timer3, &QTimer::timeout, this, [this] { afterAutoWrite(); });
    }

    // Ticks so far, and each one's handler time in microseconds since the last take.
    long ticks() const { return ticks_; }
    std::vector<double> takeTickTimes() { return std::exchange(tickTimes_, {}); }

    // Starts watching for the first answered tick and the first verified auto-write.
    void armAttach() {
        firstAnswer_.reset();
        verifiedWrite_.reset();
        autoWrites_ = 0;
    }
    std::optional<Clock::time_point> firstAnswer() const { return firstAnswer_; }
    std::optional<Clock::time_point> verifiedWrite() const { return verifiedWrite_; }
    int autoWrites() const { return autoWrites_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == form_.Timer2 && event->type() == QEvent::Timer)
            tickStart_ = Clock::now();
        return false;
    }

private:
    void afterTick() {
        const Clock::time_point now = Clock::now();
        ++ticks_;
        tickTimes_.push_back(msBetween(tickStart_, now) * 1000.0);
        if (!firstAnswer_ && form_.Presence.found())
            firstAnswer_ = now;
    }

    void afterAutoWrite() {
        ++autoWrites_;
        if (!verifiedWrite_ && form_.Presence.WrittenSinceFound != 0)
            verifiedWrite_ = Clock::now();
    }

    TForm1& form_;
    Clock::time_point tickStart_;
    long ticks_ = 0;
    std::vector<double> tickTimes_;
    std::optional<Clock::time_point> firstAnswer_;
    std::optional<Clock::time_point> verifiedWrite_;
    int autoWrites_ = 0;
};

// ---------------------------------------------------------------------------------------------------
// In-process figures

bool windowExposed(const TForm1& form) {
    const QWindow* window = form.windowHandle();
    return window != nullptr && window->isExposed();
}

void measureStartup(WindowFixture& fixture, int rounds, Report& report) {
    Figure cold{QStringLiteral("start-up in-process, first (construct+show+exposed)"),
                QStringLiteral("ms"),
                {},
                kOpenWaitsMs};
    Figure warm{QStringLiteral("start-up in-process, later rounds"), QStringLiteral("ms"), {}, kOpenWaitsMs};
    Figure construct{QStringLiteral("  of which constructing TForm1 (later rounds)"),
                     QStringLiteral("ms"),
                     {},
                     kOpenWaitsMs};
    Figure expose{QStringLiteral("  of which show to exposed (later rounds)"), QStringLiteral("ms"), {}, {}};
    for (int round = 0; round <= rounds; ++round) {
        const Clock::time_point start = Clock::now();
        TForm1& form = fixture.create();
        const Clock::time_point built = Clock::now();
        form.show();
        const bool exposed = waitUntil([&] { return windowExposed(form); }, 5s);
        const Clock::time_point end = Clock::now();
        Figure& figure = round == 0 ? cold : warm;
        if (exposed && PortIsOpen()) {
            figure.samples.push_back(msBetween(start, end));
            if (round > 0) {
                construct.samples.push_back(msBetween(start, built));
                expose.samples.push_back(msBetween(built, end));
            }
        } else {
            ++figure.failures;
        }
        fixture.reset();
    }
    report.add(std::move(cold));
    report.add(std::move(warm));
    report.add(std::move(construct));
    report.add(std::move(expose));
}

struct CpuFigures {
    Figure bench;
    Figure sim;
    Figure tickRate;
    Figure tickTime;
};

// Processor time per second of wall time of this process and of the simulator while the window probes,
// in windows of kCpuWindow, with the tick rate and the tick handler's own time.
void measureProbing(const QString& state, TimerWatch& watch, SimProcess& sim, int rounds, Report& report) {
    CpuFigures f{{QStringLiteral("CPU, window probing, %1").arg(state), QStringLiteral("%core"), {}, {}},
                 {QStringLiteral("CPU, quorvix-sim, %1").arg(state), QStringLiteral("%core"), {}, {}},
                 {QStringLiteral("presence ticks per second (nominal 100), %1").arg(state),
                  QStringLiteral("1/s"),
                  {},
                  {}},
                 {QStringLiteral("presence tick handler time, %1").arg(state), QStringLiteral("us"), {}, {}}};
    watch.takeTickTimes();
    for (int round = 0; round < rounds; ++round) {
        const double cpu0 = processCpuMs();
        const std::optional<double> sim0 = otherProcessCpuMs(sim.pid());
        const long ticks0 = watch.ticks();
        const Clock::time_point start = Clock::now();
        pump(kCpuWindow);
        const double wall = msBetween(start, Clock::now());
        f.bench.samples.push_back(100.0 * (processCpuMs() - cpu0) / wall);
        const std::optional<double> sim1 = otherProcessCpuMs(sim.pid());
        if (sim0 && sim1)
            f.sim.samples.push_back(100.0 * (*sim1 - *sim0) / wall);
        f.tickRate.samples.push_back(static_cast<double>(watch.ticks() - ticks0) * 1000.0 / wall);
    }
    f.tickTime.samples = watch.takeTickTimes();
    report.add(std::move(f.bench));
    report.add(std::move(f.sim));
    report.add(std::move(f.tickRate));
    report.add(std::move(f.tickTime));
}

bool moduleSettled(const TForm1& form) {
    return form.Presence.found() && form.Presence.HitCount >= 6 && form.Timer2->isActive();
}

void measureAutoWrite(TForm1& form, TimerWatch& watch, SimProcess& sim, int rounds, Report& report) {
    const double writeFloor = kWriteWaitsMs + lineTimeMs(kWriteLineBytes);
    Figure fromAttach{QStringLiteral("auto-write: attach to verified write"),
                      QStringLiteral("ms"),
                      {},
                      kTicksToAutoWriteFromAttach * kTickMs + kAutoWriteDelayMs + writeFloor};
    Figure fromAnswer{QStringLiteral("auto-write: first answered tick to verified write"),
                      QStringLiteral("ms"),
                      {},
                      (kTicksToAutoWriteFromAttach - 1) * kTickMs + kAutoWriteDelayMs + writeFloor};
    // The module answers the first probe it hears after the attach, and the tick after that probe reads
    // the answer: one to two ticks, depending on where in the tick the attach falls.
    Figure toAnswer{QStringLiteral("auto-write: attach to first answered tick (1-2 ticks)"),
                    QStringLiteral("ms"),
                    {},
                    kTickMs};
    QCheckBox& autoWrite = *control<QCheckBox>(form, "AutoWrite");
    control<QCheckBox>(form, "AddOne_Box")->setChecked(false);
    for (int round = 0; round < rounds; ++round) {
        if (!waitUntil([&] { return !form.Presence.found() && form.Timer2->isActive(); }, 3s))
            fail(QStringLiteral("the detached module is still found"));
        // The wait ends in step with the ticks that noticed the loss; shifting it by a part of a tick
        // from round to round spreads the attach over the whole tick.
        pump(200ms + std::chrono::milliseconds(round * static_cast<int>(kTickMs) / rounds));
        autoWrite.setChecked(true);
        watch.armAttach();
        const Clock::time_point attach = Clock::now();
        sim.sendSignal(SIGUSR2);
        const bool written = waitUntil([&] { return watch.verifiedWrite().has_value(); }, 5s);
        if (written && watch.autoWrites() == 1 && watch.firstAnswer()) {
            fromAttach.samples.push_back(msBetween(attach, *watch.verifiedWrite()));
            fromAnswer.samples.push_back(msBetween(*watch.firstAnswer(), *watch.verifiedWrite()));
            toAnswer.samples.push_back(msBetween(attach, *watch.firstAnswer()));
        } else {
            ++fromAttach.failures;
            ++fromAnswer.failures;
            ++toAnswer.failures;
        }
        autoWrite.setChecked(false);
        sim.sendSignal(SIGUSR1);
    }
    report.add(std::move(fromAttach));
    report.add(std::move(fromAnswer));
    report.add(std::move(toAnswer));
}

// Clicks a transaction's button and times it to its result; also its processor time per second.
void measureTransaction(TForm1& form, WindowFixture& fixture, const char* button, const QString& success,
                        const QString& name, double floor, int rounds, Report& report) {
    Figure time{QStringLiteral("%1: click to result").arg(name), QStringLiteral("ms"), {}, floor};
    Figure cpu{QStringLiteral("CPU, over one %1").arg(name), QStringLiteral("%core"), {}, {}};
    QPushButton* target = control<QPushButton>(form, button);
    for (int round = 0; round < rounds; ++round) {
        if (!waitUntil([&] { return moduleSettled(form); }, 3s))
            fail(QStringLiteral("the module is not found before the %1").arg(name));
        pump(300ms);
        fixture.feedback.clear();
        const double cpu0 = processCpuMs();
        const Clock::time_point start = Clock::now();
        QTest::mouseClick(target, Qt::LeftButton);
        const Clock::time_point end = Clock::now();
        const double cpuMs = processCpuMs() - cpu0;
        const double wall = msBetween(start, end);
        if (form.PanelText(1) == success && fixture.feedback.boxes().empty()) {
            time.samples.push_back(wall);
            cpu.samples.push_back(100.0 * cpuMs / wall);
        } else {
            ++time.failures;
            ++cpu.failures;
        }
    }
    report.add(std::move(time));
    report.add(std::move(cpu));
}

// One DelayMs(300) with the probe stopped, as inside a write: its processor time and its length.
void measureDelay(TForm1& form, int rounds, Report& report) {
    constexpr auto kWait = static_cast<std::uint32_t>(core::kEchoWait.count());
    Figure cpu{QStringLiteral("CPU of one DelayMs(300)"), QStringLiteral("ms"), {}, {}};
    Figure share{QStringLiteral("CPU of one DelayMs(300), share of a core (budget 10)"),
                 QStringLiteral("%core"),
                 {},
                 10.0};
    Figure length{QStringLiteral("DelayMs(300) length"), QStringLiteral("ms"), {}, double(kWait)};
    form.Timer2->stop();
    pump(50ms);
    for (int round = 0; round < rounds; ++round) {
        const double cpu0 = processCpuMs();
        const Clock::time_point start = Clock::now();
        form.DelayMs(kWait);
        const double wall = msBetween(start, Clock::now());
        const double cpuMs = processCpuMs() - cpu0;
        cpu.samples.push_back(cpuMs);
        share.samples.push_back(100.0 * cpuMs / wall);
        length.samples.push_back(wall);
    }
    form.Timer2->start();
    report.add(std::move(cpu));
    report.add(std::move(share));
    report.add(std::move(length));
}

void measureWindow(int rounds, Report& report) {
    SimProcess sim({QStringLiteral("--detached"), QStringLiteral("--quiet-probes")});
    if (!sim.start())
        fail(sim.errorString());
    quorvix::serial::QtSerialBackend backend;
    // The machine's own ports are never listed here: the simulator's terminal is the only port.
    WindowFixture fixture(&backend, {});
    fixture.environment.extraPorts = {sim.ptyPath()};

    measureStartup(fixture, rounds, report);

    TForm1& form = fixture.create();
    form.show();
    if (!waitUntil([&] { return windowExposed(form); }, 5s) || !PortIsOpen())
        fail(QStringLiteral("the window did not come up on %1").arg(sim.ptyPath()));
    TimerWatch watch(form);

    pump(500ms);
    measureProbing(QStringLiteral("no module"), watch, sim, rounds, report);

    measureAutoWrite(form, watch, sim, rounds, report);

    if (!waitUntil([&] { return !form.Presence.found(); }, 3s))
        fail(QStringLiteral("the detached module is still found"));
    sim.sendSignal(SIGUSR2);
    if (!waitUntil([&] { return moduleSettled(form); }, 3s))
        fail(QStringLiteral("the attached module is not found"));
    pump(500ms);
    measureProbing(QStringLiteral("module found"), watch, sim, rounds, report);

    measureTransaction(form, fixture, "Button1", QStringLiteral(" write succeed!!"),
                       QStringLiteral("write transaction"), kWriteWaitsMs + lineTimeMs(kWriteLineBytes),
                       rounds, report);
    measureTransaction(form, fixture, "Button2", QStringLiteral(" read succeed!!"),
                       QStringLiteral("read transaction"), kReadWaitsMs + lineTimeMs(kReadLineBytes), rounds,
                       report);
    measureDelay(form, rounds, report);
    fixture.reset();
}

// ---------------------------------------------------------------------------------------------------
// The command line

// quorvix-cli as a process against quorvix-sim: start to exit of a read and of a write with read-back,
// beside the process's own start and exit (--version) and the bytes' time on the line. Its waits end on
// the answers, so what is left over the process is the presence probe and the settles.
void measureCommandLine(int rounds, Report& report) {
    SimProcess sim({QStringLiteral("--quiet-probes")});
    if (!sim.start())
        fail(sim.errorString());
    const QStringList values{"--freq-mhz", "434.1",       "--air-rate", "19200",    "--power",
                             "max",        "--uart-rate", "115200",     "--parity", "even",
                             "--net-id",   "321",         "--node-id",  "abc"};
    struct Run {
        Figure figure;
        QStringList arguments;
    };
    Run runs[] = {
        {{QStringLiteral("quorvix-cli --version: start to exit"), QStringLiteral("ms"), {}, {}},
         {QStringLiteral("--version")}},
        {{QStringLiteral("quorvix-cli read: start to exit"),
          QStringLiteral("ms"),
          {},
          lineTimeMs(kReadLineBytes)},
         {QStringLiteral("read"), QStringLiteral("-p"), sim.ptyPath()}},
        {{QStringLiteral("quorvix-cli write + read-back: start to exit"),
          QStringLiteral("ms"),
          {},
          lineTimeMs(kWriteLineBytes + kReadLineBytes)},
         QStringList{QStringLiteral("write"), QStringLiteral("-p"), sim.ptyPath()} + values},
    };
    for (int round = 0; round < rounds; ++round) {
        for (Run& run : runs) {
            QProcess process;
            const Clock::time_point start = Clock::now();
            process.start(QStringLiteral(QUORVIX_CLI), run.arguments);
            const bool finished = process.waitForFinished(30000);
            const double wall = msBetween(start, Clock::now());
            if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
                run.figure.samples.push_back(wall);
            else
                ++run.figure.failures;
        }
    }
    for (Run& run : runs)
        report.add(std::move(run.figure));

    // The same exchanges in-process, from the open to the result: what the process adds is its start.
    using quorvix::cli::ModuleLink;
    const double tickMs = double(quorvix::core::kPresenceTickInterval.count());
    const double probeQuietMs = double(quorvix::core::kProbeQuietTime.count());
    const double quietMs = double(quorvix::core::kQuietLineTime.count());
    Figure readInProcess{QStringLiteral("quorvix-cli in-process: open to read result"),
                         QStringLiteral("ms"),
                         {},
                         tickMs + probeQuietMs + lineTimeMs(kReadLineBytes)};
    Figure writeInProcess{QStringLiteral("quorvix-cli in-process: open to verified write"),
                          QStringLiteral("ms"),
                          {},
                          tickMs + probeQuietMs + quietMs + lineTimeMs(kWriteLineBytes + kReadLineBytes)};
    Figure probing{QStringLiteral("  of which open to module found (1 tick + answer)"),
                   QStringLiteral("ms"),
                   {},
                   tickMs};
    quorvix::core::ModuleParameters wanted;
    wanted.freqKHz = 434100;
    quorvix::serial::QtSerialBackend backend;
    for (int round = 0; round < rounds; ++round) {
        for (const bool write : {false, true}) {
            const Clock::time_point start = Clock::now();
            ModuleLink link(backend, nullptr, sim.ptyPath());
            bool ok = link.open().ok() && link.awaitModule(3s).ok();
            const Clock::time_point found = Clock::now();
            quorvix::core::ModuleParameters held;
            ok = ok && (!write || link.write(wanted).ok()) && link.read(&held).ok();
            const double wall = msBetween(start, Clock::now());
            Figure& figure = write ? writeInProcess : readInProcess;
            if (ok) {
                figure.samples.push_back(wall);
                if (write)
                    probing.samples.push_back(msBetween(start, found));
            } else {
                ++figure.failures;
            }
        }
    }
    report.add(std::move(readInProcess));
    report.add(std::move(writeInProcess));
    report.add(std::move(probing));
}

// ---------------------------------------------------------------------------------------------------
// The real program

// A scratch folder with a copy of the program, its settings file naming the simulator's terminal, and a
// runtime folder of its own for the single-instance lock, so that a copy running elsewhere is no bother.
class ProgramCopy {
public:
    ProgramCopy() {
        if (!dir_.isValid())
            fail(QStringLiteral("no scratch folder"));
        program_ = dir_.filePath(QStringLiteral("quorvix"));
        if (!QFile::copy(QStringLiteral(QUORVIX_PROGRAM), program_))
            fail(QStringLiteral("cannot copy %1").arg(QStringLiteral(QUORVIX_PROGRAM)));
        runtime_ = dir_.filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime_);
        QFile::setPermissions(runtime_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void writeSettings(const QString& port) const {
        QFile file(dir_.filePath(QStringLiteral("netsetup.ini")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            fail(QStringLiteral("cannot write the scratch settings file"));
        file.write("[" + quorvix::settings::sectionName() + "]\r\n");
        file.write(QByteArray(quorvix::settings::kKeySetupBox.nameBytes()) + "=" + port.toLocal8Bit() +
                   "\r\n");
    }

    void start(QProcess& process, const QString& port) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.qpa.*=false"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setProgram(program_);
        process.setArguments({QStringLiteral("--extra-port"), port});
        process.start();
    }

private:
    QTemporaryDir dir_;
    QString program_;
    QString runtime_;
};

void measureProgram(int rounds, Report& report) {
    // Up when its window is built and shown and its event loop runs: the first presence tick, which
    // comes one tick after the open's waits, is the first probe the module hears.
    Figure startup{QStringLiteral("start-up, real program: start to first probe"),
                   QStringLiteral("ms"),
                   {},
                   kOpenWaitsMs + kTickMs};
    // The open comes after the first wait of OpenPort; what lies before it is the process's own start.
    Figure opened{
        QStringLiteral("  of which start to port open"), QStringLiteral("ms"), {}, kOpenWaitBeforeMs};
    // The program walks the system's serial ports once at start, for the port list's names and tooltips;
    // here the same walk in-process, to show what one costs on this machine.
    Figure walk{
        QStringLiteral("  one walk of the system's serial ports (in-process)"), QStringLiteral("ms"), {}, {}};
    Figure cpu{QStringLiteral("CPU, real program, module found"), QStringLiteral("%core"), {}, {}};
    Figure peak{QStringLiteral("peak resident memory (VmHWM), real program"), QStringLiteral("MiB"), {}, {}};
    Figure resident{
        QStringLiteral("resident memory (VmRSS) after 3 s, real program"), QStringLiteral("MiB"), {}, {}};
    for (int round = 0; round < rounds; ++round) {
        const Clock::time_point start = Clock::now();
        const QList<quorvix::serial::PortFacts> ports = quorvix::serial::systemPortFacts();
        walk.samples.push_back(msBetween(start, Clock::now()));
    }
    const ProgramCopy copy;
    for (int round = 0; round < rounds; ++round) {
        SimProcess sim;
        if (!sim.start())
            fail(sim.errorString());
        copy.writeSettings(sim.ptyPath());
        QProcess program;
        const Clock::time_point start = Clock::now();
        copy.start(program, sim.ptyPath());
        program.waitForStarted(5000);
        std::optional<Clock::time_point> portOpen;
        const bool probed = waitUntil(
            [&] {
                if (!portOpen && holdsFile(program.processId(), sim.ptyPath()))
                    portOpen = Clock::now();
                return !sim.logLines(QStringLiteral("probe")).isEmpty() ||
                       program.state() == QProcess::NotRunning;
            },
            10s);
        const Clock::time_point up = Clock::now();
        if (!probed || program.state() != QProcess::Running) {
            ++startup.failures;
            ++opened.failures;
            ++cpu.failures;
            ++peak.failures;
            ++resident.failures;
            std::fprintf(stderr, "quorvix-bench: the program did not come up: %s\n",
                         program.readAll().constData());
            program.kill();
            program.waitForFinished(5000);
            continue;
        }
        startup.samples.push_back(msBetween(start, up));
        if (portOpen)
            opened.samples.push_back(msBetween(start, *portOpen));
        else
            ++opened.failures;

        const qint64 pid = program.processId();
        pump(1s);
        const std::optional<double> cpu0 = otherProcessCpuMs(pid);
        const Clock::time_point from = Clock::now();
        pump(std::chrono::duration_cast<std::chrono::milliseconds>(kProgramRun - (Clock::now() - start)));
        const std::optional<double> cpu1 = otherProcessCpuMs(pid);
        if (cpu0 && cpu1)
            cpu.samples.push_back(100.0 * (*cpu1 - *cpu0) / msBetween(from, Clock::now()));
        const QList<QJsonObject> probes = sim.logLines(QStringLiteral("probe"));
        const bool answered =
            !probes.isEmpty() &&
            probes.constLast().value(QStringLiteral("out")).toString() == QStringLiteral("a7");
        if (!answered)
            std::fprintf(stderr, "quorvix-bench: the module did not answer the real program\n");
        if (const auto hwm = statusMiB(pid, "VmHWM"))
            peak.samples.push_back(*hwm);
        if (const auto rss = statusMiB(pid, "VmRSS"))
            resident.samples.push_back(*rss);
        program.terminate();
        if (!program.waitForFinished(5000)) {
            program.kill();
            program.waitForFinished(5000);
        }
    }
    report.add(std::move(startup));
    report.add(std::move(opened));
    report.add(std::move(walk));
    report.add(std::move(cpu));
    report.add(std::move(peak));
    report.add(std::move(resident));
}

} // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    quorvix::app::QuorvixApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvix-bench"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Measures the main window's write, read and auto-write against quorvix-sim on a pseudo-terminal,\n"
        "the processor time of probing and of the waits, and the real program's start-up and memory."));
    parser.addHelpOption();
    const QCommandLineOption roundsOption(QStringLiteral("rounds"),
                                          QStringLiteral("Repeat each figure <n> times (default 5)."),
                                          QStringLiteral("n"), QStringLiteral("5"));
    const QCommandLineOption noProgramOption(QStringLiteral("no-program"),
                                             QStringLiteral("Leave out the real program's figures."));
    parser.addOption(roundsOption);
    parser.addOption(noProgramOption);
    parser.process(app);
    bool ok = false;
    const int rounds = parser.value(roundsOption).toInt(&ok);
    if (!ok || rounds < 1 || rounds > 100) {
        std::fprintf(stderr, "quorvix-bench: --rounds needs a number from 1 to 100\n");
        return 2;
    }

    std::printf(
        "quorvix-bench: %s, %ld cores, %s, Qt %s\n", qPrintable(cpuModel()), sysconf(_SC_NPROCESSORS_ONLN),
        qPrintable(QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::kernelVersion()), qVersion());
    std::printf("load average at start: %s; %d rounds per figure; line floors at %.0f baud, %d bits a byte\n",
                qPrintable(loadAverage()), rounds, kLineBaudRate, kBitsPerByte);
    std::fflush(stdout);

    Report report;
    try {
        measureWindow(rounds, report);
        measureCommandLine(rounds, report);
        if (!parser.isSet(noProgramOption))
            measureProgram(rounds, report);
    } catch (const BenchError& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "quorvix-bench: %s\n", qPrintable(error.message));
        return 1;
    }

    std::printf("\n");
    report.print();
    std::printf("\nload average at end: %s\n", qPrintable(loadAverage()));
    return 0;
}
