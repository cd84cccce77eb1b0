// The batch as a real process against several quorvix-sim instances on pseudo-terminals: every module
// written once with its own NODE ID and recorded; kills at many moments with resumes that never give an
// ID twice, also with the modules held in their fixtures through every kill, where no module is written
// twice; a batch started again on a programmed module; faults of the modules and of the log, each with
// its unit result and exit code.

#include "core/ModuleParameters.h"
#include "production/LogHistory.h"
#include "production/LogFormat.h"
#include "production/LogVerifier.h"
#include "production/LogWriter.h"
#include "production/RecordKinds.h"
#include "tests/support/CliProcess.h"
#include "tests/support/LogRecords.h"
#include "tests/support/SampleParameters.h"
#include "tests/support/SimProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <map>
#include <memory>
#include <set>

#include <QRegularExpression>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace quorvix;
using namespace quorvix::production;
using testsupport::CliProcess;
using testsupport::idOf;
using testsupport::readLog;
using testsupport::recordsOf;
using testsupport::SimProcess;
using testsupport::Sims;
using testsupport::startSim;
using testsupport::writtenIds;

namespace {

constexpr int kFinishMs = 90'000;

// The batches' profile: the sample parameters with a NET ID of its own, checked on every module written.
QString writeProfile(const QTemporaryDir& dir) {
    core::ModuleParameters parameters = testsupport::sampleParameters();
    parameters.netId = 1234;
    return testsupport::writeSampleProfile(dir, QStringLiteral("bench"), parameters);
}

// Sends signal to a running process; a process that already ended has no pid (0), and kill(0, …) would
// signal the test's own process group.
void signalProcess(const QProcess& process, int signal) {
    if (const qint64 pid = process.processId(); pid > 0)
        ::kill(static_cast<pid_t>(pid), signal);
}

int runLog(const QStringList& arguments, QByteArray* out = nullptr, QByteArray* err = nullptr) {
    return testsupport::runCliStatus(QStringList{QStringLiteral("log")} + arguments, out, err, 30000);
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList batchArguments(const QString& profile, const Sims& sims, const QString& log, const QString& start,
                           const QStringList& extra) {
    QStringList arguments{"batch", "--profile", profile, "--node-id-start", start, "--log", log, "--json"};
    for (const auto& sim : sims)
        arguments << "-p" << sim->ptyPath();
    return arguments + extra;
}

// The unit events of one run on one port.
QList<QJsonObject> unitEvents(const QList<QJsonObject>& events, const QString& port) {
    QList<QJsonObject> units;
    for (const QJsonObject& event : events)
        if (event.value("event").toString() == QLatin1String(kRecordUnit) &&
            event.value("port").toString() == port)
            units << event;
    return units;
}

// How many state events of a run after the first `from` name state, on port (any port when empty).
int stateEvents(const QList<QJsonObject>& events, qsizetype from, const QString& state,
                const QString& port = {}) {
    int count = 0;
    for (qsizetype i = from; i < events.size(); ++i)
        if (events[i].value("event").toString() == QLatin1String("state") &&
            events[i].value("state").toString() == state &&
            (port.isEmpty() || events[i].value("port").toString() == port))
            ++count;
    return count;
}

// The state a port was last reported in.
QString lastState(const QList<QJsonObject>& events, const QString& port) {
    QString state;
    for (const QJsonObject& event : events)
        if (event.value("event").toString() == QLatin1String("state") &&
            event.value("port").toString() == port)
            state = event.value("state").toString();
    return state;
}

// A terminal as far as the batch's live display drives one: printable characters that wrap at the right
// margin, CR, LF, cursor up and down, erase in line, and erase in display, which at the top-left corner
// pushes the screen into the scrollback (as tmux does). The scrollback and the screen are one list of
// rows; each row knows whether it continues the row before it (a wrap).
class TerminalModel {
public:
    TerminalModel(int columns, int rows) : columns_(columns), rows_(rows) { ensure(); }

    void feed(const QString& text) {
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text[i];
            if (c == QLatin1Char('\r')) {
                col_ = 0;
            } else if (c == QLatin1Char('\n')) {
                lineFeed(false);
            } else if (c == QChar(0x1b) && i + 1 < text.size() && text[i + 1] == QLatin1Char('[')) {
                qsizetype end = i + 2;
                while (end < text.size() && (text[end].isDigit() || text[end] == QLatin1Char(';')))
                    ++end;
                if (end >= text.size())
                    break;
                const int n = text.mid(i + 2, end - i - 2).toInt();
                control(text[end].toLatin1(), n);
                i = end;
            } else if (c.unicode() >= 0x20) {
                if (col_ >= columns_)
                    lineFeed(true);
                QString& line = lines_[row_];
                if (line.size() < col_)
                    line = line.leftJustified(col_);
                line.replace(col_, 1, c);
                ++col_;
            }
        }
    }

    // The logical lines from the top of the scrollback (rows joined where they wrapped), with whether
    // each one wrapped; trailing spaces and empty rows at the end left out.
    std::vector<std::pair<QString, bool>> lines() const {
        std::vector<std::pair<QString, bool>> result;
        for (std::size_t r = 0; r < lines_.size(); ++r) {
            if (continued_[r] && !result.empty()) {
                result.back().first += lines_[r];
                result.back().second = true;
            } else {
                result.push_back({lines_[r], false});
            }
        }
        for (auto& line : result)
            while (line.first.endsWith(QLatin1Char(' ')))
                line.first.chop(1);
        while (!result.empty() && result.back().first.isEmpty())
            result.pop_back();
        return result;
    }

private:
    void ensure() {
        while (lines_.size() <= static_cast<std::size_t>(row_)) {
            lines_.emplace_back();
            continued_.push_back(false);
        }
    }
    void lineFeed(bool wrap) {
        ++row_;
        col_ = wrap ? 0 : col_;
        if (row_ >= top_ + rows_)
            top_ = row_ - rows_ + 1;
        ensure();
        if (wrap)
            continued_[row_] = true;
    }
    void control(char final, int n) {
        const int count = std::max(n, 1);
        switch (final) {
        case 'A':
            row_ = std::max(top_, row_ - count);
            break;
        case 'B':
            row_ = std::min(top_ + rows_ - 1, row_ + count);
            ensure();
            break;
        case 'K':
            if (n == 2)
                lines_[row_].clear();
            else
                lines_[row_].truncate(col_);
            continued_[row_] = continued_[row_] && n != 2 && col_ > 0;
            break;
        case 'J':
            if (n == 0 && row_ == top_ && col_ == 0) {
                top_ = row_ = static_cast<int>(lines_.size());
                ensure();
                break;
            }
            lines_[row_].truncate(col_);
            for (std::size_t r = static_cast<std::size_t>(row_) + 1; r < lines_.size(); ++r) {
                lines_[r].clear();
                continued_[r] = false;
            }
            break;
        default:
            break;
        }
    }

    int columns_;
    int rows_;
    std::vector<QString> lines_;
    std::vector<bool> continued_;
    int top_ = 0;
    int row_ = 0;
    int col_ = 0;
};

} // namespace

class TestBatchProcess : public QObject {
    Q_OBJECT

private slots:
    // Three ports at once, three modules each: every module written exactly once, each with its own NODE
    // ID, the simulators and the log agreeing unit by unit; the same range again is refused.
    void threePortsWriteEveryModuleOnce() {
        QTemporaryDir dir;
        const QString profile = writeProfile(dir);
        const QString log = dir.filePath("production.jsonl");
        Sims sims;
        for (int i = 0; i < 3; ++i) {
            sims.push_back(startSim({"--modules", "3", "--attach-ms", "700", "--gap-ms", "300"}));
            QVERIFY(sims.back());
        }
        CliProcess run(batchArguments(profile, sims, log, "100",
                                      {"--count", "9", "--operator", "ann", "--station", "s1"}));
        QVERIFY(run.finish());
        QVERIFY2(run.exitCode() == 0, qPrintable(run.errors()));

        const LogContents contents = readLog(log);
        QVERIFY(contents.torn.empty());
        const std::vector<QJsonObject> units = recordsOf(contents, kRecordUnit);
        QCOMPARE(units.size(), std::size_t{9});
        QSet<std::uint64_t> all;
        for (const auto& sim : sims) {
            const QList<QJsonObject> writes = sim->logLines("write");
            QCOMPARE(writes.size(), 3);
            QSet<int> modules;
            for (const QJsonObject& w : writes)
                modules.insert(w.value("module").toInt());
            QCOMPARE(modules, (QSet<int>{1, 2, 3})); // each module once
            std::vector<std::uint64_t> logged;
            for (const QJsonObject& u : units)
                if (u.value("port").toString() == sim->ptyPath()) {
                    QCOMPARE(u.value("result").toString(), QStringLiteral("ok"));
                    QCOMPARE(u.value("read_back").toObject().value("node_id"), u.value("node_id"));
                    logged.push_back(idOf(u.value("node_id")));
                }
            QCOMPARE(writtenIds(*sim), logged);
            for (const QJsonObject& w : writes) {
                const QJsonObject params = w.value("params").toObject();
                QCOMPARE(params.value("freq_khz").toInteger(), 434100);
                QCOMPARE(params.value("net_id").toInt(), 1234);
            }
            for (std::uint64_t id : logged)
                all.insert(id);
        }
        QSet<std::uint64_t> expected;
        for (std::uint64_t id = 0x100; id < 0x109; ++id)
            expected.insert(id);
        QCOMPARE(all, expected);

        const std::vector<QJsonObject> starts = recordsOf(contents, kRecordBatchStart);
        QCOMPARE(starts.size(), std::size_t{1});
        QCOMPARE(starts[0].value("operator").toString(), QStringLiteral("ann"));
        QCOMPARE(starts[0].value("profile").toObject().value("sha256").toString().size(), 64);
        const std::vector<QJsonObject> ends = recordsOf(contents, kRecordBatchEnd);
        QCOMPARE(ends.size(), std::size_t{1});
        QCOMPARE(ends[0].value("passed").toInt(), 9);
        QCOMPARE(runLog({"verify", log}), 0);
        {
            // An edited copy fails verification.
            QFile original(log);
            QVERIFY(original.open(QIODevice::ReadOnly));
            QByteArray bytes = original.readAll();
            bytes.replace("\"node_id\":\"000000000104\"", "\"node_id\":\"000000000199\"");
            QFile edited(dir.filePath("edited.jsonl"));
            QVERIFY(edited.open(QIODevice::WriteOnly));
            edited.write(bytes);
            edited.close();
            QCOMPARE(runLog({"verify", edited.fileName()}), 3);
        }
        QByteArray summary;
        QCOMPARE(runLog({"summary", log}, &summary), 0);
        QVERIFY2(summary.contains("units passed 9, failed 0, started without result 0"), summary.constData());
        QByteArray csv;
        QCOMPARE(runLog({"export", "--csv", log}, &csv), 0);
        QCOMPARE(csv.count('\n'), 10);

        // The same start again: refused before anything is sent.
        CliProcess again(batchArguments(profile, sims, log, "100", {"--count", "9"}));
        QVERIFY(again.finish());
        QCOMPARE(again.exitCode(), 2);
        QVERIFY2(again.errors().contains("--resume"), qPrintable(again.errors()));
        for (const auto& sim : sims)
            QCOMPARE(sim->logLines("write").size(), 3);
    }

    // Several batch processes on one log and one range, started together (two fixtures, or a batch
    // started twice by mistake): every NODE ID goes to one module only, across all of them.
    void processesSharingALogNeverGiveAnIdTwice_data() {
        QTest::addColumn<int>("processes");
        QTest::newRow("two processes") << 2;
        QTest::newRow("four processes") << 4;
    }
    void processesSharingALogNeverGiveAnIdTwice() {
        QFETCH(int, processes);
        constexpr int kModules = 3;
        QTemporaryDir dir;
        const QString profile = writeProfile(dir);
        const QString log = dir.filePath("production.jsonl");
        Sims sims;
        for (int i = 0; i < processes; ++i) {
            // The modules of all fixtures come at about the same moments, so the reservations meet.
            sims.push_back(
                startSim({"--modules", QString::number(kModules), "--attach-ms", "600", "--gap-ms", "150"}));
            QVERIFY(sims.back());
        }
        std::vector<std::unique_ptr<CliProcess>> runs;
        for (int i = 0; i < processes; ++i) {
            Sims one;
            QStringList arguments{"batch",   "--profile",
                                  profile,   "--node-id-start",
                                  "0x200", // hexadecimal, as every NODE ID; the 0x is taken too
                                  "--count", QString::number(processes * kModules + 4),
                                  "--log",   log,
                                  "--json",  "--resume",
                                  "-p",      sims[static_cast<std::size_t>(i)]->ptyPath()};
            runs.push_back(std::make_unique<CliProcess>(arguments));
        }
        for (const auto& sim : sims)
            QTRY_VERIFY_WITH_TIMEOUT(sim->logLines("detach").size() >= kModules, 60000);
        for (const auto& run : runs)
            signalProcess(run->process(), SIGTERM);
        for (const auto& run : runs) {
            QVERIFY(run->finish());
            QVERIFY2(run->exitCode() == 143, qPrintable(run->errors()));
        }

        std::map<std::uint64_t, int> written;
        for (const auto& sim : sims) {
            QCOMPARE(sim->logLines("write").size(), kModules);
            for (std::uint64_t id : writtenIds(*sim))
                ++written[id];
        }
        for (const auto& [id, times] : written)
            QVERIFY2(times == 1,
                     qPrintable(QStringLiteral("NODE ID %1 written %2 times").arg(id, 0, 16).arg(times)));
        QCOMPARE(written.size(), static_cast<std::size_t>(processes * kModules));
        const LogContents contents = readLog(log);
        QVERIFY(verifyLog(contents).ok());
        std::map<std::uint64_t, int> started;
        for (const QJsonObject& u : recordsOf(contents, kRecordUnitStart))
            ++started[idOf(u.value("node_id"))];
        for (const auto& [id, times] : started)
            QVERIFY2(times == 1,
                     qPrintable(QStringLiteral("NODE ID %1 reserved %2 times").arg(id, 0, 16).arg(times)));
    }

    // SIGKILL at many moments (waiting, just after the write-ahead record, just after the frame went out,
    // at odd times), each followed by a resume: no NODE ID is ever written twice, every ID a module took
    // is in the log as started or passed, and every unit the program reported has its record.
    void killedAndResumedNeverGivesAnIdTwice() {
        QTemporaryDir dir;
        const QString profile = writeProfile(dir);
        const QString log = dir.filePath("production.jsonl");
        Sims sims;
        for (int i = 0; i < 3; ++i) {
            sims.push_back(startSim({"--modules", "12", "--attach-ms", "450", "--gap-ms", "200"}));
            QVERIFY(sims.back());
        }
        const QStringList arguments =
            batchArguments(profile, sims, log, "1000", {"--count", "500", "--resume"});
        QList<QJsonObject> reported;
        int killedWithOpenUnit = 0;
        std::size_t openBefore = 0;
        constexpr int kKills = 14;
        for (int i = 0; i < kKills; ++i) {
            CliProcess run(arguments);
            QVERIFY(run.process().waitForStarted());
            testsupport::waitForKillMoment(run.process(), testsupport::killMoment(i),
                                           std::chrono::milliseconds(60 + (i * 137) % 700), log, sims,
                                           std::chrono::milliseconds(8000));
            run.process().kill();
            QVERIFY(run.finish());
            reported += run.events();
            const std::size_t open = historyOf(readLog(log)).openUnits.size();
            killedWithOpenUnit += open > openBefore ? 1 : 0;
            openBefore = open;
        }
        // The last run goes on until every simulator has had its modules, then ends on SIGTERM.
        {
            CliProcess run(arguments);
            QVERIFY(run.process().waitForStarted());
            for (const auto& sim : sims)
                QTRY_VERIFY2_WITH_TIMEOUT(
                    sim->logLines("detach").size() >= 12,
                    qPrintable(
                        QStringLiteral("%1 detaches, last line %2")
                            .arg(sim->logLines("detach").size())
                            .arg(QString::fromUtf8(
                                QJsonDocument(sim->logLines().constLast()).toJson(QJsonDocument::Compact)))),
                    60000);
            QTest::qWait(100);
            signalProcess(run.process(), SIGTERM);
            QVERIFY(run.finish());
            QVERIFY2(run.exitCode() == 143, qPrintable(run.errors()));
            reported += run.events();
        }

        const LogContents contents = readLog(log);
        const Verification verification = verifyLog(contents);
        QVERIFY2(verification.ok(),
                 qPrintable(verification.problems.empty() ? QString() : verification.problems[0]));
        const LogHistory history = historyOf(contents);
        std::map<std::uint64_t, int> written;
        for (const auto& sim : sims)
            for (std::uint64_t id : writtenIds(*sim))
                ++written[id];
        QVERIFY(written.size() >= 10); // modules attached while no batch ran are missed
        for (const auto& [id, times] : written) {
            QVERIFY2(times == 1,
                     qPrintable(QStringLiteral("NODE ID %1 written %2 times").arg(id, 0, 16).arg(times)));
            const bool inLog =
                history.ids.contains(id) ||
                std::find(history.tornIds.begin(), history.tornIds.end(), id) != history.tornIds.end();
            QVERIFY2(inLog, qPrintable(QStringLiteral("NODE ID %1 is not in the log").arg(id, 0, 16)));
        }
        QSet<QString> recorded;
        for (const QJsonObject& u : recordsOf(contents, kRecordUnit))
            recorded.insert(u.value("batch").toString() + u.value("node_id").toString());
        int reportedUnits = 0;
        for (const QJsonObject& event : reported)
            if (event.value("event").toString() == QLatin1String(kRecordUnit)) {
                ++reportedUnits;
                QVERIFY(
                    recorded.contains(event.value("batch").toString() + event.value("node_id").toString()));
            }
        qInfo("%d kills, %d left a unit without result, %zu NODE IDs written, %d units reported, %zu torn "
              "lines",
              kKills, killedWithOpenUnit, written.size(), reportedUnits, contents.torn.size());
        QVERIFY(reportedUnits > 0);
    }

    // SIGKILL with every module held in its fixture through the kill and a resume at once, at each moment
    // of a unit (waiting or reading the module, just after the write-ahead record, just after the frame
    // reached the module, after the echo, after the unit record): the resumed batch finds each module where
    // it was; none is written twice, none gets a second NODE ID, and the log has one passed unit per module.
    void killedWithModulesAttachedProgramsEachOnce() {
        QTemporaryDir dir;
        const QString profile = writeProfile(dir);
        const QString log = dir.filePath("production.jsonl");
        constexpr int kKills = 20;
        constexpr int kModules = kKills + 1; // per port: one set of modules per kill, and the last
        Sims sims;
        for (int i = 0; i < 3; ++i) {
            sims.push_back(startSim({"--modules", QString::number(kModules), "--next-on-attach"}));
            QVERIFY(sims.back());
        }
        const QStringList arguments =
            batchArguments(profile, sims, log, "1000", {"--count", "500", "--resume"});
        const auto simWrites = [&] { return testsupport::writeCount(sims); };
        // The resumed run has a result for the module in every fixture.
        const auto settled = [&](CliProcess& run) {
            const QList<QJsonObject> events = run.events();
            for (const auto& sim : sims)
                if (unitEvents(events, sim->ptyPath()).isEmpty())
                    return false;
            return true;
        };

        auto run = std::make_unique<CliProcess>(arguments);
        QVERIFY(run->process().waitForStarted());
        std::map<int, int> killsAt;
        for (int i = 0; i < kKills; ++i) {
            const qint64 logSize = QFileInfo(log).size();
            const std::size_t writesBefore = simWrites();
            const qsizetype eventsBefore = run->events().size();
            // 0: after a while (waiting, or reading the module); 1: once a write-ahead record is on disk;
            // 2: once a frame reached a module; 3: once an echo came back (the port reads the module back);
            // 4: once a unit record is on disk.
            const int moment = i % 5;
            const int delayMs = (i * 53) % 160;
            const QDeadlineTimer deadline(10000);
            QElapsedTimer clock;
            clock.start();
            bool reached = false;
            while (!reached && !deadline.hasExpired() && run->process().state() != QProcess::NotRunning) {
                QTest::qWait(1);
                if (moment == 0)
                    reached = clock.elapsed() >= delayMs;
                else if (moment == 1)
                    reached = testsupport::logEndsWith(log, logSize, kRecordUnitStart);
                else if (moment == 2)
                    reached = simWrites() > writesBefore;
                else if (moment == 3)
                    reached = stateEvents(run->events(), eventsBefore, "reading") > 0;
                else
                    reached = testsupport::logEndsWith(log, logSize, kRecordUnit);
            }
            QVERIFY2(reached, qPrintable(QStringLiteral("kill %1: moment %2 never came: %3")
                                             .arg(i)
                                             .arg(moment)
                                             .arg(run->errors())));
            ++killsAt[moment];
            run->process().kill();
            QVERIFY(run->finish());

            // At once, with the same modules in the fixtures.
            run = std::make_unique<CliProcess>(arguments);
            QVERIFY(run->process().waitForStarted());
            QTRY_VERIFY2_WITH_TIMEOUT(settled(*run), qPrintable(run->errors()), 30000);

            // The next modules: each pulled, and plugged in once the batch has seen its fixture empty.
            const qsizetype eventsAtPull = run->events().size();
            for (const auto& sim : sims)
                QVERIFY(sim->sendSignal(SIGUSR1));
            for (const auto& sim : sims)
                QTRY_VERIFY_WITH_TIMEOUT(
                    stateEvents(run->events(), eventsAtPull, "waiting", sim->ptyPath()) > 0, 10000);
            for (const auto& sim : sims)
                QVERIFY(sim->sendSignal(SIGUSR2));
        }
        // Should a module go unwritten, which modules each fixture saw written and what its port did last.
        const auto whatHappened = [&] {
            QStringList lines;
            for (const auto& sim : sims) {
                QStringList modules;
                for (const QJsonObject& write : sim->logLines("write"))
                    modules << QString::number(write.value("module").toInt());
                QStringList states;
                for (const QJsonObject& event : run->events())
                    if (event.value("port").toString() == sim->ptyPath())
                        states << event.value("state").toString(event.value("event").toString());
                lines << QStringLiteral("%1: modules written %2; last events %3")
                             .arg(sim->ptyPath(), modules.join(','), states.mid(states.size() - 8).join(' '));
            }
            return lines.join('\n') + QStringLiteral("\nstderr: ") + run->errors();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(simWrites() >= std::size_t{3 * kModules}, qPrintable(whatHappened()),
                                  60000);
        // The last modules' units on disk, then the batch ends.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                int passed = 0;
                for (const QJsonObject& u : recordsOf(readLog(log), kRecordUnit))
                    passed += u.value("result").toString() == QLatin1String("ok") ? 1 : 0;
                return passed >= 3 * kModules;
            }(),
            30000);
        signalProcess(run->process(), SIGTERM);
        QVERIFY(run->finish());
        QVERIFY2(run->exitCode() == 143, qPrintable(run->errors()));

        // Each module was written once, and no NODE ID went to two modules.
        std::map<std::uint64_t, int> written;
        for (const auto& sim : sims) {
            std::map<int, int> writesOf;
            for (const QJsonObject& write : sim->logLines("write")) {
                ++writesOf[write.value("module").toInt()];
                ++written[idOf(write.value("params").toObject().value("node_id"))];
            }
            for (const auto& [module, times] : writesOf)
                QVERIFY2(times == 1, qPrintable(QStringLiteral("module %1 on %2 written %3 times")
                                                    .arg(module)
                                                    .arg(sim->ptyPath())
                                                    .arg(times)));
            QCOMPARE(writesOf.size(), std::size_t{kModules});
        }
        for (const auto& [id, times] : written)
            QVERIFY2(times == 1,
                     qPrintable(QStringLiteral("NODE ID %1 written %2 times").arg(id, 0, 16).arg(times)));

        // The log: one passed unit per module, each under the NODE ID its module took; an
        // already-programmed unit only for an ID that passed; no unit left open on an ID a module holds.
        const LogContents contents = readLog(log);
        QVERIFY(verifyLog(contents).ok());
        std::map<std::uint64_t, int> passed;
        std::set<std::uint64_t> already;
        int completed = 0;
        for (const QJsonObject& u : recordsOf(contents, kRecordUnit)) {
            const QString result = u.value("result").toString();
            if (result == QLatin1String("ok"))
                ++passed[idOf(u.value("node_id"))];
            else if (result == QLatin1String("already-programmed"))
                already.insert(idOf(u.value("node_id")));
            else
                QFAIL(qPrintable(
                    QStringLiteral("unit %1: %2 (%3)")
                        .arg(u.value("node_id").toString(), result, u.value("detail").toString())));
            completed += u.value("frame_sent").toBool() || result != QLatin1String("ok") ? 0 : 1;
        }
        QCOMPARE(passed.size(), written.size());
        for (const auto& [id, times] : written)
            QVERIFY2(passed.contains(id) && passed[id] == 1,
                     qPrintable(QStringLiteral("NODE ID %1 passed %2 times").arg(id, 0, 16).arg(passed[id])));
        for (std::uint64_t id : already)
            QVERIFY(passed.contains(id));
        for (const OpenUnit& open : historyOf(contents).openUnits)
            QVERIFY2(
                !written.contains(open.nodeId),
                qPrintable(QStringLiteral("NODE ID %1 is on a module and open").arg(open.nodeId, 0, 16)));
        qInfo("%d kills (waiting %d, write-ahead %d, frame %d, echo %d, result %d); %zu modules written once "
              "each; %d units recorded from a module after a kill, %zu modules found already programmed",
              kKills, killsAt[0], killsAt[1], killsAt[2], killsAt[3], killsAt[4], written.size(), completed,
              already.size());
    }

    // The same module left in its fixture and the batch started again: the second run writes nothing and
    // reports it as already programmed; with only passed and already-programmed units it exits 0.
    void batchStartedTwiceLeavesAProgrammedModuleAlone() {
        QTemporaryDir dir;
        const QString profile = writeProfile(dir);
        const QString log = dir.filePath("production.jsonl");
        Sims sims;
        sims.push_back(startSim({}));
        sims.push_back(startSim({"--detached"}));
        QVERIFY(sims[0] && sims[1]);
        const QString left = sims[0]->ptyPath();
        const QStringList arguments = batchArguments(profile, sims, log, "100", {"--count", "2", "--resume"});

        {
            CliProcess first(arguments);
            QTRY_VERIFY_WITH_TIMEOUT(!unitEvents(first.events(), left).isEmpty(), 30000);
            QCOMPARE(unitEvents(first.events(), left)[0].value("result").toString(), QStringLiteral("ok"));
            signalProcess(first.process(), SIGTERM);
            QVERIFY(first.finish());
            QCOMPARE(first.exitCode(), 143);
        }
        QCOMPARE(writtenIds(*sims[0]), std::vector<std::uint64_t>{0x100});

        CliProcess second(arguments);
        QTRY_VERIFY_WITH_TIMEOUT(!unitEvents(second.events(), left).isEmpty(), 30000);
        const QJsonObject unit = unitEvents(second.events(), left)[0];
        QCOMPARE(unit.value("result").toString(), QStringLiteral("already-programmed"));
        QCOMPARE(unit.value("node_id").toString(), QStringLiteral("000000000100"));
        QCOMPARE(unit.value("frame_sent").toBool(), false);
        QVERIFY2(second.errors().contains("already programmed as 000000000100"), qPrintable(second.errors()));
        // The range's other NODE ID goes to a new module, and the batch ends by itself.
        QVERIFY(sims[1]->sendSignal(SIGUSR2));
        QVERIFY(second.finish());
        QVERIFY2(second.exitCode() == 0, qPrintable(second.errors()));
        QCOMPARE(writtenIds(*sims[0]), std::vector<std::uint64_t>{0x100});
        QCOMPARE(writtenIds(*sims[1]), std::vector<std::uint64_t>{0x101});
        const QList<QJsonObject> events = second.events();
        QCOMPARE(events.constLast().value("event").toString(), QLatin1String(kRecordBatchEnd));
        QCOMPARE(events.constLast().value("already_programmed").toInt(), 1);

        const std::vector<QJsonObject> ends = recordsOf(readLog(log), kRecordBatchEnd);
        QCOMPARE(ends.size(), std::size_t{2});
        QCOMPARE(ends[1].value("passed").toInt(), 1);
        QCOMPARE(ends[1].value("failed").toInt(), 0);
        QCOMPARE(ends[1].value("already_programmed").toInt(), 1);
        QCOMPARE(ends[1].value("result").toString(), QStringLiteral("ok"));
        QByteArray summary;
        QCOMPARE(runLog({"summary", log}, &summary), 0);
        QVERIFY2(summary.contains("units passed 1, failed 0, started without result 0, already programmed 1"),
                 summary.constData());
    }

    // Each fault of a module or of the log: the unit's result, the batch's exit code, what the module
    // took, and a log that stays valid.
    void faults_data() {
        QTest::addColumn<QStringList>("simArguments");
        // A fault of the log; or "vanish": the module is pulled mid-write; or "stop": SIGTERM once the unit
        // is recorded, when it used up no NODE ID and so cannot end the batch.
        QTest::addColumn<QString>("logFault");
        QTest::addColumn<QString>("result"); // of the one unit; empty when no unit record is expected
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<int>("simWrites");
        QTest::addColumn<bool>("released");

        QTest::newRow("never echoes") << QStringList{"--no-echo"} << ""
                                      << "write-failed" << 7 << 1 << false;
        QTest::newRow("echoes wrong") << QStringList{"--wrong-echo-byte", "3"} << ""
                                      << "write-failed" << 7 << 1 << false;
        QTest::newRow("vanishes mid-write") << QStringList{"--late-echo-ms", "280"} << "vanish"
                                            << "write-failed" << 7 << 1 << false;
        // What a module that cannot be read holds is unknown, a recorded NODE ID too: it is not written.
        QTest::newRow("bad read reply: not written") << QStringList{"--bad-end-marker"} << "stop"
                                                     << "read-failed" << 143 << 0 << false;
        // A parity byte that is a digit but past its list: judged as the command line's read judges it.
        QTest::newRow("parity byte past its list: not written")
            << QStringList{"--list-byte", "parity=33"} << "stop"
            << "read-failed" << 143 << 0 << false;
        QTest::newRow("unwritable log") << QStringList{} << "unwritable"
                                        << "" << 11 << 0 << false;
        QTest::newRow("log disk full before the write") << QStringList{} << "full-before"
                                                        << "" << 11 << 0 << false;
        QTest::newRow("log disk full before the result") << QStringList{} << "full-after"
                                                         << "" << 11 << 1 << false;
    }
    void faults() {
        QFETCH(QStringList, simArguments);
        QFETCH(QString, logFault);
        QFETCH(QString, result);
        QFETCH(int, exitCode);
        QFETCH(int, simWrites);
        QFETCH(bool, released);
        QTemporaryDir dir;
        const QString profile = writeProfile(dir);
        QString log = dir.filePath("production.jsonl");
        Sims sims;
        sims.push_back(
            startSim(QStringList{"--modules", "2", "--attach-ms", "900", "--gap-ms", "300"} + simArguments));
        QVERIFY(sims.back());

        std::optional<qint64> sizeLimit;
        if (logFault == "unwritable") {
            log = dir.path(); // a folder where the file should be
        } else if (logFault.startsWith("full")) {
            // The sizes of the records come from a first run against a module of its own.
            QTemporaryDir scratch;
            const QString scratchLog = scratch.filePath("sizes.jsonl");
            Sims reference;
            reference.push_back(startSim({"--modules", "1", "--attach-ms", "900"}));
            QVERIFY(reference.back());
            CliProcess sizing(batchArguments(profile, reference, scratchLog, "1", {"--count", "1"}));
            QVERIFY(sizing.finish());
            QCOMPARE(sizing.exitCode(), 0);
            QFile file(scratchLog);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QList<QByteArray> lines = file.readAll().split('\n');
            const qint64 batchStart = lines[0].size() + 1;
            const qint64 unitStart = lines[1].size() + 1;
            const qint64 unit = lines[2].size() + 1;
            sizeLimit =
                logFault == "full-before" ? batchStart + unitStart / 2 : batchStart + unitStart + unit / 2;
        }

        QStringList arguments = batchArguments(profile, sims, log, "1", {"--count", "1"});
        QString program = CliProcess::programPath();
        if (sizeLimit) {
            // A full disk: the file size limit of the batch's process (SIGXFSZ is ignored there).
            arguments.prepend(program);
            arguments.prepend(QStringLiteral("--fsize=%1").arg(*sizeLimit));
            program = QStringLiteral("prlimit");
        }
        CliProcess run(arguments, program);
        QProcess* process = &run.process();
        QVERIFY(process->waitForStarted());
        if (logFault == "vanish") {
            QTRY_VERIFY_WITH_TIMEOUT(!sims[0]->logLines("write").isEmpty(), 20000);
            QVERIFY(sims[0]->sendSignal(SIGUSR1));
        }
        if (logFault == "stop") {
            QTRY_VERIFY_WITH_TIMEOUT(!unitEvents(run.events(), sims[0]->ptyPath()).isEmpty(), 30000);
            signalProcess(*process, SIGTERM);
        }
        // A batch that fails its only unit ends by itself: the range is used up.
        QVERIFY(process->waitForFinished(kFinishMs));
        const QString errors = run.errors();
        QVERIFY2(process->exitStatus() == QProcess::NormalExit && process->exitCode() == exitCode,
                 qPrintable(QStringLiteral("exit %1: %2").arg(process->exitCode()).arg(errors)));
        const QList<QJsonObject> events = run.events();

        QCOMPARE(sims[0]->logLines("write").size(), simWrites);
        if (logFault == "unwritable" || logFault.startsWith("full")) {
            QVERIFY2(errors.contains("production log"), qPrintable(errors));
            if (logFault == "unwritable")
                return;
        }
        // log-failed names the module to check: written, or surely not.
        if (logFault == "full-after")
            QVERIFY2(errors.contains(QStringLiteral("unit 1 (NODE ID 000000000001 on %1) has no unit record: "
                                                    "check the module on %1")
                                         .arg(sims[0]->ptyPath())),
                     qPrintable(errors));
        if (logFault == "full-before")
            QVERIFY2(
                errors.contains(QStringLiteral("the module on %1 was not written").arg(sims[0]->ptyPath())),
                qPrintable(errors));
        const LogContents contents = readLog(log);
        if (logFault.startsWith("full")) {
            // The append the full disk cut short ends the log until the next append acknowledges it.
            QVERIFY(!verifyLog(contents).ok());
            LogWriter next;
            QString error;
            QVERIFY2(next.open(log, &error) &&
                         next.append({{"type", kRecordBatchStart}, {"batch", "next"}}, &error),
                     qPrintable(error));
            const Verification mended = verifyLog(readLog(log));
            QVERIFY2(mended.ok(), qPrintable(mended.ok() ? QString() : mended.problems.front()));
        } else {
            QVERIFY(verifyLog(contents).ok());
        }
        const std::vector<QJsonObject> units = recordsOf(contents, kRecordUnit);
        int reportedUnits = 0;
        for (const QJsonObject& event : events)
            reportedUnits += event.value("event").toString() == QLatin1String(kRecordUnit) ? 1 : 0;
        if (result.isEmpty()) {
            QVERIFY(units.empty());
            QCOMPARE(reportedUnits, 0); // nothing reported without its record
            if (logFault == "full-after") {
                // The module was written; its write-ahead record names the ID, and the log says to check it.
                const LogHistory history = historyOf(contents);
                QCOMPARE(history.openUnits.size(), std::size_t{1});
                QCOMPARE(writtenIds(*sims[0]), std::vector<std::uint64_t>{history.openUnits[0].nodeId});
                QCOMPARE(contents.torn.size(), std::size_t{1});
            }
            return;
        }
        QCOMPARE(units.size(), std::size_t{1});
        QCOMPARE(reportedUnits, 1);
        QCOMPARE(units[0].value("result").toString(), result);
        if (logFault != "stop")
            QCOMPARE(units[0].value("exit_code").toInt(), exitCode);
        QCOMPARE(units[0].value("id_released").toBool(), released);
        QVERIFY(!units[0].value("detail").toString().isEmpty());
        const std::vector<QJsonObject> ends = recordsOf(contents, kRecordBatchEnd);
        QCOMPARE(ends.size(), std::size_t{1});
        QCOMPARE(ends[0].value("exit_code").toInt(), exitCode);
    }

    // `log verify` on files that are no log, on a real batch's log with its end cut, edited or removed
    // (the last two seen only against the head kept with `log head`), and on a log whose torn end a
    // resumed batch acknowledged.
    void logVerifyTellsAnIntactLogFromOneThatIsNot() {
        QTemporaryDir dir;
        const QString profile = writeProfile(dir);
        const QString log = dir.filePath("production.jsonl");
        Sims sims;
        sims.push_back(startSim({"--modules", "2", "--attach-ms", "700", "--gap-ms", "300"}));
        QVERIFY(sims.back());
        CliProcess run(batchArguments(profile, sims, log, "100", {"--count", "2"}));
        QVERIFY(run.finish());
        QVERIFY2(run.exitCode() == 0, qPrintable(run.errors()));
        QByteArray head;
        QCOMPARE(runLog({"head", log}, &head), 0);
        head = head.trimmed();
        QCOMPARE(head, QByteArray::number(readLog(log).records.back().seq()) + ':' +
                           readLog(log).records.back().hash.toLatin1());
        const QByteArray bytes = readFile(log);
        QList<QByteArray> lines = bytes.split('\n');
        lines.removeLast(); // after the last newline
        const QByteArray last = lines.takeLast();
        const QByteArray body = lines.join('\n') + '\n';

        struct Case {
            const char* name;
            QByteArray bytes;
            bool withHead;
            int exitCode;
        };
        QByteArray edited = last;
        edited.replace("\"reason\":\"", "\"reason\":\"(checked) ");
        const std::vector<Case> cases{
            {"the log as written", bytes, false, 0},
            {"the log as written, against its head", bytes, true, 0},
            {"an empty file", QByteArray(), false, 3},
            {"a README", "# Line 4\n\nModules for the north site.\n", false, 3},
            {"a binary", readFile(CliProcess::programPath()).first(64 * 1024), false, 3},
            {"the profile", readFile(profile), false, 3},
            {"the last line cut short", body + last.first(last.size() / 2), false, 3},
            {"the last line cut, its newline kept", body + last.first(last.size() / 2) + '\n', false, 3},
            {"the last line edited, against its head", body + edited + '\n', true, 3},
            {"the last line removed, against its head", body, true, 3},
        };
        for (const Case& c : cases) {
            const QString path = dir.filePath(QStringLiteral("case.jsonl"));
            QVERIFY(writeFile(path, c.bytes));
            QStringList arguments{"verify", path};
            if (c.withHead)
                arguments << "--head" << QString::fromLatin1(head);
            QByteArray out;
            QByteArray err;
            const int exitCode = runLog(arguments, &out, &err);
            QVERIFY2(exitCode == c.exitCode,
                     qPrintable(QStringLiteral("%1: exit %2: %3").arg(c.name).arg(exitCode).arg(err)));
            QCOMPARE(out.contains("intact"), c.exitCode == 0);
        }
        // Without the head, the chain cannot see an edit or a removal at the end.
        QVERIFY(writeFile(dir.filePath("removed.jsonl"), body));
        QCOMPARE(runLog({"verify", dir.filePath("removed.jsonl")}), 0);

        // A kill during the last append: the log ends torn until a resumed batch acknowledges the part.
        QVERIFY(writeFile(log, body + last.first(last.size() / 2)));
        QCOMPARE(runLog({"verify", log}), 3);
        QCOMPARE(runLog({"head", log}), 3);
        Sims next;
        next.push_back(startSim({"--modules", "1", "--attach-ms", "700"}));
        QVERIFY(next.back());
        CliProcess resumed(batchArguments(profile, next, log, "100", {"--count", "3", "--resume"}));
        QVERIFY(resumed.finish());
        QVERIFY2(resumed.exitCode() == 0, qPrintable(resumed.errors()));
        QByteArray err;
        QCOMPARE(runLog({"verify", log}, nullptr, &err), 0);
        QVERIFY2(err.contains("acknowledged by the record on line"), err.constData());
        QCOMPARE(writtenIds(*next[0]), std::vector<std::uint64_t>{0x102});
    }

    // The live display in a terminal of 80 and of 132 columns, with port names too long for a line at 80:
    // no row of the block wraps, the scrollback holds each unit's line once, and only the last block
    // remains (no stale rows above it).
    void liveDisplayFitsTheTerminal_data() {
        QTest::addColumn<int>("columns");
        QTest::newRow("80 columns") << 80;
        QTest::newRow("132 columns") << 132;
    }
    void liveDisplayFitsTheTerminal() {
        QFETCH(int, columns);
        constexpr int kRows = 40;
        constexpr int kModules = 2;
        QTemporaryDir dir(QStringLiteral("/tmp/qv-XXXXXX")); // a short path: the unit lines fit 80 columns
        const QString profile = writeProfile(dir);
        const QString log = dir.filePath("production.jsonl");
        Sims sims;
        QStringList arguments{"batch", "--profile", profile, "--node-id-start", "100", "--count",
                              "6",     "--log",     log};
        for (int i = 1; i <= 3; ++i) {
            const QString link = dir.filePath(QStringLiteral("bench-left-position-%1-serial-adapter").arg(i));
            sims.push_back(startSim({"--modules", QString::number(kModules), "--attach-ms", "700", "--gap-ms",
                                     "300", "--link", link}));
            QVERIFY(sims.back());
            arguments << "-p" << link;
        }

        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(master >= 0);
        const auto closeMaster = qScopeGuard([master] { ::close(master); });
        QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
        const QString terminal = QString::fromLocal8Bit(::ptsname(master));
        const winsize size{static_cast<unsigned short>(kRows), static_cast<unsigned short>(columns), 0, 0};
        QCOMPARE(::ioctl(master, TIOCSWINSZ, &size), 0);
        // Held open here too, so that the master reads the last bytes after the batch has closed its end.
        const int slave = ::open(QFile::encodeName(terminal).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(slave >= 0);
        const auto closeSlave = qScopeGuard([slave] { ::close(slave); });

        QByteArray screen;
        QSocketNotifier notifier(master, QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(master, buffer, sizeof buffer)) > 0)
                screen.append(buffer, n);
        });
        QProcess batch;
        batch.setStandardInputFile(QProcess::nullDevice());
        batch.setStandardOutputFile(terminal, QIODevice::Append);
        batch.setStandardErrorFile(terminal, QIODevice::Append);
        batch.start(CliProcess::programPath(), arguments);
        QVERIFY(batch.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(batch.state() == QProcess::NotRunning, kFinishMs);
        QCOMPARE(batch.exitCode(), 0);
        // The last bytes may still be on their way through the terminal: the final block ends the output.
        QTRY_VERIFY_WITH_TIMEOUT(screen.count("stopped") >= 3 && screen.endsWith('\n'), 10000);

        TerminalModel model(columns, kRows);
        model.feed(QString::fromUtf8(screen));
        static const QRegularExpression unitLine(QStringLiteral("^\\S+ ([0-9A-F]{12}) ok \\d+$"));
        QStringList ids;
        int blockRows = 0;
        int messages = 0;
        QStringList all;
        const auto lines = model.lines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto& [text, wrapped] = lines[i];
            all << text;
            if (const QRegularExpressionMatch m = unitLine.match(text); m.hasMatch()) {
                ids << m.captured(1);
            } else if (text.contains(QLatin1String("  passed "))) {
                QVERIFY2(!wrapped, qPrintable(QStringLiteral("a block row wrapped: ") + text));
                QVERIFY2(text.size() < columns, qPrintable(text));
                QVERIFY2(text.contains(QLatin1String("stopped")) && i + 3 >= lines.size(),
                         qPrintable(QStringLiteral("a stale block row: ") + text));
                ++blockRows;
            } else if (text.startsWith(QLatin1String("quorvix-cli batch: ok"))) {
                ++messages;
            } else {
                QFAIL(qPrintable(QStringLiteral("an unexpected row: \"%1\"").arg(text)));
            }
        }
        const QString scrollback = all.join(QLatin1Char('\n'));
        QCOMPARE(blockRows, 3);
        QVERIFY2(messages == 1, qPrintable(scrollback));
        ids.sort();
        QCOMPARE(ids, (QStringList{"000000000100", "000000000101", "000000000102", "000000000103",
                                   "000000000104", "000000000105"}));
        if (columns == 80) // the names were cut to fit, their ends kept
            QVERIFY2(scrollback.contains(QLatin1String("...")), qPrintable(scrollback));
    }

    // Two modules and one NODE ID: one is written, and id-exhausted names the port whose module waits.
    void idExhaustedNamesThePortThatWaits() {
        QTemporaryDir dir;
        const QString profile = writeProfile(dir);
        Sims sims;
        for (int i = 0; i < 2; ++i) {
            sims.push_back(startSim({"--modules", "1", "--attach-ms", "3000"}));
            QVERIFY(sims.back());
        }
        CliProcess run(
            batchArguments(profile, sims, dir.filePath("production.jsonl"), "100", {"--count", "1"}));
        QVERIFY(run.finish());
        QVERIFY2(run.exitCode() == 10, qPrintable(run.errors()));
        const std::size_t waiting = sims[0]->logLines("write").isEmpty() ? 0 : 1;
        QCOMPARE(sims[1 - waiting]->logLines("write").size(), 1);
        QVERIFY2(
            run.errors().contains(
                QStringLiteral("the module on %1 waits for an ID: remove it").arg(sims[waiting]->ptyPath())),
            qPrintable(run.errors()));
        QVERIFY2(run.errors().contains("id-exhausted: 1 unit passed, 0 failed;"), qPrintable(run.errors()));
    }

    // Ctrl-C once the frame went out: the operator is told that the module may hold the new NODE ID, the
    // unit finishes and is recorded, and the batch ends with 130.
    void interruptAfterTheFrameSaysTheNodeIdMayHaveChanged() {
        QTemporaryDir dir;
        const QString profile = writeProfile(dir);
        const QString log = dir.filePath("production.jsonl");
        Sims sims;
        // The echo comes late (within the wait for it), so the unit is still in progress after its frame.
        sims.push_back(startSim({"--modules", "2", "--attach-ms", "1500", "--late-echo-ms", "250"}));
        QVERIFY(sims.back());
        CliProcess run(batchArguments(profile, sims, log, "100", {"--count", "5"}));
        QVERIFY(run.process().waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(!sims[0]->logLines("write").isEmpty(), 30000);
        signalProcess(run.process(), SIGINT);
        QVERIFY(run.finish());
        const QString errors = run.errors();
        QVERIFY2(run.exitCode() == 130, qPrintable(errors));
        QVERIFY2(errors.contains(
                     QStringLiteral("%1: the frame with NODE ID 000000000100 ").arg(sims[0]->ptyPath())) &&
                     errors.contains("so its NODE ID may have changed: leave it attached until its result is "
                                     "printed"),
                 qPrintable(errors));
        QVERIFY2(errors.contains("interrupted: finishing 1 unit in progress"), qPrintable(errors));
        QVERIFY2(errors.contains("interrupted: 1 unit passed, 0 failed\n"), qPrintable(errors));
        const std::vector<QJsonObject> units = recordsOf(readLog(log), kRecordUnit);
        QCOMPARE(units.size(), std::size_t{1});
        QCOMPARE(units[0].value("node_id").toString(), QStringLiteral("000000000100"));
    }

    // A fixture's device goes away (its simulator killed: the terminal's far end closes, as when a USB
    // adapter is pulled), while the port waits or in the middle of a unit: the batch says so at once on
    // stderr and in its events, records it, records a unit it cut off as cut off by the lost port, and
    // goes on with the other port; once that one goes too, it ends with exit 4.
    void lostPortIsToldAndTheLastEndsTheBatch_data() {
        QTest::addColumn<bool>("midUnit");
        QTest::newRow("lost while waiting") << false;
        QTest::newRow("lost in the middle of a unit") << true;
    }
    void lostPortIsToldAndTheLastEndsTheBatch() {
        QFETCH(bool, midUnit);
        QTemporaryDir dir;
        const QString profile = writeProfile(dir);
        const QString log = dir.filePath("production.jsonl");
        Sims sims;
        sims.push_back(startSim({"--modules", "3", "--next-on-attach"}));
        // No echo and a late read-back: the unit is in progress for half a second after its unit-start.
        sims.push_back(
            startSim(midUnit ? QStringList{"--no-echo", "--latency", "150"} : QStringList{"--detached"}));
        for (const auto& sim : sims)
            QVERIFY(sim);
        const QString lostPort = sims[1]->ptyPath();
        CliProcess run(batchArguments(profile, sims, log, "100", {"--count", "20"}));
        QVERIFY(run.process().waitForStarted());
        const auto sawUnitStart = [&](const QString& port) {
            for (const QJsonObject& event : run.events())
                if (event.value("event").toString() == QLatin1String(kRecordUnitStart) &&
                    event.value("port").toString() == port)
                    return true;
            return false;
        };
        if (midUnit) {
            QTRY_VERIFY_WITH_TIMEOUT(sawUnitStart(lostPort), 30000);
            // Held still while the device goes, so that the loss surely comes in the middle of the unit.
            signalProcess(run.process(), SIGSTOP);
            QVERIFY(unitEvents(run.events(), lostPort).isEmpty());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!unitEvents(run.events(), sims[0]->ptyPath()).isEmpty(), 30000);
        }
        sims[1]->kill();
        signalProcess(run.process(), SIGCONT);
        QTRY_VERIFY_WITH_TIMEOUT(run.sawEvent(QLatin1String(kRecordPortLost)), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(run.errors().contains(QStringLiteral("port lost: %1").arg(lostPort)), 30000);
        const QList<QJsonObject> cut = unitEvents(run.events(), lostPort);
        QCOMPARE(cut.size(), midUnit ? 1 : 0);
        if (midUnit) {
            QCOMPARE(cut[0].value("result").toString(), QStringLiteral("port"));
            QVERIFY2(cut[0].value("detail").toString().contains("cut off by the lost port"),
                     qPrintable(cut[0].value("detail").toString()));
        }
        QCOMPARE(stateEvents(run.events(), 0, QStringLiteral("port lost"), lostPort), 1);

        // The other port goes on: its next module, plugged in once the port saw the last one go, is written.
        const QString other = sims[0]->ptyPath();
        QTRY_COMPARE_WITH_TIMEOUT(lastState(run.events(), other), QStringLiteral("remove module"), 30000);
        const qsizetype unitsBefore = unitEvents(run.events(), other).size();
        QVERIFY(sims[0]->sendSignal(SIGUSR1));
        QTRY_COMPARE_WITH_TIMEOUT(lastState(run.events(), other), QStringLiteral("waiting"), 30000);
        QVERIFY(sims[0]->sendSignal(SIGUSR2));
        QTRY_VERIFY_WITH_TIMEOUT(unitEvents(run.events(), sims[0]->ptyPath()).size() > unitsBefore, 30000);

        // The last port goes: the batch ends with exit 4.
        sims[0]->kill();
        QVERIFY(run.finish());
        const QString errors = run.errors();
        QVERIFY2(run.exitCode() == 4, qPrintable(errors));
        const LogContents contents = readLog(log);
        const std::vector<QJsonObject> lost = recordsOf(contents, kRecordPortLost);
        QCOMPARE(lost.size(), std::size_t{2});
        QCOMPARE(lost[0].value("port").toString(), lostPort);
        QCOMPARE(recordsOf(contents, kRecordBatchEnd).at(0).value("result").toString(),
                 QStringLiteral("port"));
        QCOMPARE(runLog({"verify", log}), 0);
        QByteArray summary;
        QCOMPARE(runLog({"summary", log}, &summary), 0);
        QVERIFY2(summary.contains("port lost"), summary.constData());
    }

    // A module stays in its fixture after its unit while the batch is held up (stopped for a while, as a
    // busy PC does) or the module leaves the probes unanswered for as long (a starved adapter): no second
    // unit for it. A different module plugged in after a real removal is then written as any new one.
    void heldUpBatchOrSilentModuleGivesNoSecondUnit_data() {
        QTest::addColumn<QString>("pause"); // "batch" or "module"
        QTest::addColumn<int>("ms");
        for (const int ms : {100, 300, 500}) {
            QTest::addRow("batch stopped %d ms", ms) << "batch" << ms;
            QTest::addRow("module silent %d ms", ms) << "module" << ms;
        }
    }
    void heldUpBatchOrSilentModuleGivesNoSecondUnit() {
        QFETCH(QString, pause);
        QFETCH(int, ms);
        QTemporaryDir dir;
        const QString profile = writeProfile(dir);
        const QString log = dir.filePath("production.jsonl");
        QStringList simArguments{"--modules", "2", "--next-on-attach"};
        if (pause == QLatin1String("module"))
            simArguments << "--probe-silence-after-read-back" << QString::number(ms);
        Sims sims;
        // Probes logged: the test counts the answers the module gave after its unit.
        sims.push_back(std::make_unique<SimProcess>(simArguments));
        QVERIFY2(sims[0]->start(), qPrintable(sims[0]->errorString()));
        const QString port = sims[0]->ptyPath();
        CliProcess run(batchArguments(profile, sims, log, "100", {"--count", "2"}));
        QVERIFY(run.process().waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(unitEvents(run.events(), port).size(), 1, 30000);
        QCOMPARE(unitEvents(run.events(), port)[0].value("result").toString(), QStringLiteral("ok"));

        const auto answeredProbes = [&] {
            int answered = 0;
            for (const QJsonObject& probe : sims[0]->logLines("probe"))
                answered += probe.value("module").toInt() == 1 && !probe.value("out").toString().isEmpty();
            return answered;
        };
        const int answeredBefore = answeredProbes();
        if (pause == QLatin1String("batch")) {
            signalProcess(run.process(), SIGSTOP);
            QTest::qWait(ms); // the stall itself
            signalProcess(run.process(), SIGCONT);
        }
        // A second unit, if one came, would follow a loss (7 unanswered ticks) and a find (7 answered
        // ticks) within a fraction of this: 150 answered probes, one and a half seconds of probing.
        QTRY_VERIFY_WITH_TIMEOUT(answeredProbes() >= answeredBefore + 150, 60000);
        QCOMPARE(unitEvents(run.events(), port).size(), 1);
        QCOMPARE(sims[0]->logLines("write").size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(lastState(run.events(), port), QStringLiteral("remove module"), 30000);

        // A real removal, and a new module in its place: written with the next NODE ID, and the batch
        // ends with its range used up.
        const int waitingBefore = stateEvents(run.events(), 0, QStringLiteral("waiting"), port);
        QVERIFY(sims[0]->sendSignal(SIGUSR1));
        QTRY_VERIFY_WITH_TIMEOUT(
            stateEvents(run.events(), 0, QStringLiteral("waiting"), port) > waitingBefore, 30000);
        QVERIFY(sims[0]->sendSignal(SIGUSR2));
        QVERIFY(run.finish());
        QVERIFY2(run.exitCode() == 0, qPrintable(run.errors()));
        const QList<QJsonObject> units = unitEvents(run.events(), port);
        QCOMPARE(units.size(), 2);
        QCOMPARE(units[1].value("result").toString(), QStringLiteral("ok"));
        QCOMPARE(writtenIds(*sims[0]), (std::vector<std::uint64_t>{0x100, 0x101}));
    }
};

QTEST_GUILESS_MAIN(TestBatchProcess)
#include "tst_batchprocess.moc"
