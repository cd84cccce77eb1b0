// The batch engine in-process, on scripted modules the test plugs in and pulls: which failed NODE IDs
// are handed out again, the end of a range with a module still waiting, a stop that lets the unit in
// progress finish, a module that stays attached, and modules found holding a NODE ID the log records,
// which are never written again.

#include "core/ModuleParameters.h"
#include "production/BatchEngine.h"
#include "production/Ledger.h"
#include "production/LogFormat.h"
#include "production/LogHistory.h"
#include "production/LogWriter.h"
#include "production/RecordKinds.h"
#include "protocol/ParameterBlock.h"
#include "protocol/WriteInputs.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <set>

using namespace quorvix;
using namespace quorvix::production;

namespace {

// A module as the test scripts it.
struct ScriptedModule {
    bool takesWrites = true; // a module that refuses the frame keeps its old block
    bool wrongEcho = false;  // byte 3 of the echo inverted
    bool echoes = true;      // false: the frame gets no answer at all
    bool answersReads = true;
    bool answersReadsAfterWrite = true; // false: silent to reads once a frame came
    bool badEndMarker = false;          // the read reply ends with 0x00
    int garbledReplies = 0;             // so many of the next read replies end with 0x00
    int garbledReadBacks = 0;           // so many of the read replies after a write end with 0x00
    bool silentAfterFrame = false;      // takes the frame, then answers neither with an echo nor a read reply
    bool answersProbes = true;          // a module that stays attached but leaves probes unanswered
    std::array<std::uint8_t, protocol::kBlockSize> block{};
    int writes = 0;
    int reads = 0;

    explicit ScriptedModule(std::uint64_t nodeId = 0x77, core::ModuleParameters s = {}) {
        s.nodeId = nodeId;
        std::array<std::uint8_t, core::kTxBufferSize> frame{};
        core::buildWriteFrame(frame.data(), s);
        std::memcpy(block.data(), frame.data() + 1, block.size());
    }
    std::uint64_t nodeId() const {
        std::array<std::uint8_t, core::kRxBufferSize> rx{};
        std::memcpy(rx.data(), block.data(), block.size());
        rx[protocol::kEndMarkerOffset] = protocol::kEndMarker;
        return core::parametersFromReply(rx.data())->nodeId;
    }
};

// Which module sits in the fixture of each port name; none means the port is silent.
using Fixtures = std::map<QString, ScriptedModule*>;
// The ports whose device has gone (a pulled adapter); a by-path name given to the backend leads to the port
// of the same name without its "by-path-" prefix.
using Gone = std::set<QString>;
const QString kByPath = QStringLiteral("by-path-");
// Called with a port's name and how many probes it has carried, as each probe goes out and before the
// module in its fixture hears it: a test changes the fixture at an exact probe.
using ProbeHook = std::function<void(const QString& port, int probe)>;

class ScriptedPort final : public serial::PortDevice {
public:
    ScriptedPort(Fixtures& fixtures, Gone& gone, const ProbeHook& onProbe, QString name)
        : fixtures_(fixtures), gone_(gone), onProbe_(onProbe), name_(std::move(name)) {}
    bool isGone() override { return gone_.count(name_) != 0; }
    bool applyLineSettings() override { return true; }
    void purge(serial::PurgeScope) override { out_.clear(); }
    std::uint32_t queuedBytes() override { return static_cast<std::uint32_t>(out_.size()); }
    void readQueued(std::uint8_t* buffer, std::uint32_t count) override {
        count = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(out_.size()));
        std::memcpy(buffer, out_.constData(), count);
        out_.remove(0, count);
    }
    void writeBytes(const std::uint8_t* buffer, std::uint32_t count) override {
        if (count == protocol::kProbeLength && onProbe_)
            onProbe_(name_, ++probes_);
        ScriptedModule* module = fixtures_[name_];
        if (!module || isGone())
            return;
        if (count == protocol::kProbeLength) {
            if (module->answersProbes)
                out_ += char(protocol::kProbeAnswer);
        } else if (count == protocol::kWriteFrameSize && buffer[0] == protocol::kWriteCommand) {
            ++module->writes;
            std::array<std::uint8_t, protocol::kBlockSize> echo{};
            std::memcpy(echo.data(), buffer + 1, echo.size());
            if (module->takesWrites)
                module->block = echo;
            if (module->wrongEcho)
                echo[3] ^= 0xFF;
            if (module->echoes && !module->silentAfterFrame)
                out_ += QByteArray(reinterpret_cast<const char*>(echo.data()), echo.size());
        } else if (count == 1 && buffer[0] == protocol::kReadCommand) {
            ++module->reads;
            if (!module->answersReads || (module->writes > 0 && !module->answersReadsAfterWrite) ||
                (module->silentAfterFrame && module->writes > 0))
                return;
            auto reply = module->block;
            const bool afterWrite = module->writes > 0 && module->garbledReadBacks > 0;
            const bool garbled = module->badEndMarker || module->garbledReplies > 0 || afterWrite;
            if (module->garbledReplies > 0)
                --module->garbledReplies;
            else if (afterWrite)
                --module->garbledReadBacks;
            reply[protocol::kEndMarkerOffset] = garbled ? 0 : protocol::kEndMarker;
            out_ += QByteArray(reinterpret_cast<const char*>(reply.data()), reply.size());
        }
    }
    void setRts() override {}
    void clearRts() override {}

private:
    Fixtures& fixtures_;
    Gone& gone_;
    const ProbeHook& onProbe_;
    QString name_;
    QByteArray out_;
    int probes_ = 0;
};

class ScriptedBackend final : public serial::PortBackend {
public:
    ScriptedBackend(Fixtures& fixtures, Gone& gone, const ProbeHook& onProbe)
        : fixtures_(fixtures), gone_(gone), onProbe_(onProbe) {}
    std::unique_ptr<serial::PortDevice> open(const QString& name) override {
        const QString port = name.startsWith(kByPath) ? name.mid(kByPath.size()) : name;
        opened << name;
        if (gone_.count(port) != 0)
            return nullptr;
        return std::make_unique<ScriptedPort>(fixtures_, gone_, onProbe_, port);
    }
    QStringList opened;

private:
    Fixtures& fixtures_;
    Gone& gone_;
    const ProbeHook& onProbe_;
};

struct Harness {
    QTemporaryDir dir;
    Fixtures fixtures;
    Gone gone;
    ProbeHook onProbe;
    ScriptedBackend backend{fixtures, gone, onProbe};
    bool byPath = false; // the ports have by-path names, so a lost one is looked for again
    FileLedger ledger;
    Ledger* through = nullptr; // the ledger the engine sees, when not the file itself
    std::unique_ptr<BatchEngine> engine;
    std::unique_ptr<QSignalSpy> done;
    std::unique_ptr<QSignalSpy> finished;

    QString logPath() const { return dir.filePath("log.jsonl"); }

    bool start(int ports, std::uint64_t first, std::uint64_t last, bool reuse, bool resume = false) {
        QString error;
        if (ledger.open(logPath(), {first, last, resume, false}, &error) != FileLedger::Opening::Ok)
            return false;
        BatchEngine::Options options;
        options.reuseFailedIds = reuse;
        options.batchId = QStringLiteral("test");
        engine = std::make_unique<BatchEngine>(through ? *through : ledger, backend, options);
        std::vector<BatchPort> list;
        for (int i = 0; i < ports; ++i)
            list.push_back({QStringLiteral("port%1").arg(i),
                            {},
                            {},
                            byPath ? kByPath + QStringLiteral("port%1").arg(i) : QString()});
        if (!engine->openPorts(list, &error))
            return false;
        done = std::make_unique<QSignalSpy>(engine.get(), &BatchEngine::unitDone);
        finished = std::make_unique<QSignalSpy>(engine.get(), &BatchEngine::finished);
        engine->start();
        return true;
    }
    UnitReport report(int i) const { return done->at(i).at(0).value<UnitReport>(); }
    std::vector<QJsonObject> records(const char* type) const {
        QString error;
        std::vector<QJsonObject> found;
        if (const auto log = readLog(logPath(), &error))
            for (const LogRecord& r : log->records)
                if (r.type() == QLatin1String(type))
                    found.push_back(r.record);
        return found;
    }
};

// Appends records of an earlier batch (or of another writer) to the log at path; each unit record names
// the unit-start before it. Gives the seq of the last unit-start.
struct EarlierUnit {
    std::uint64_t nodeId = 0;
    QString result; // "ok", "verify-mismatch", …; empty: started and no result
};
std::uint64_t appendEarlier(const QString& path, const std::vector<EarlierUnit>& units) {
    LogWriter writer;
    QString error;
    if (!writer.open(path, &error))
        return 0;
    std::uint64_t startSeq = 0;
    for (const EarlierUnit& unit : units) {
        QJsonObject written;
        const QString id = protocol::nodeIdText(unit.nodeId);
        if (!writer.append(
                {{"type", kRecordUnitStart}, {"batch", "earlier"}, {"node_id", id}, {"attempt", 1}}, &error,
                &written))
            return 0;
        startSeq = static_cast<std::uint64_t>(written.value("seq").toInteger());
        if (!unit.result.isEmpty() && !writer.append({{"type", kRecordUnit},
                                                      {"batch", "earlier"},
                                                      {"node_id", id},
                                                      {"result", unit.result},
                                                      {"start_seq", static_cast<qint64>(startSeq)}},
                                                     &error))
            return 0;
    }
    return startSeq;
}

// The file ledger seen through a shared pool: a look-up is answered when the test says so, or waits for
// the pool's server while it is away; everything else goes to the file.
class DeferredLedger final : public Ledger {
public:
    explicit DeferredLedger(FileLedger& file) : file_(file) {}
    bool append(const QJsonObject& record, QString* error, QJsonObject* stored = nullptr) override {
        return file_.append(record, error, stored);
    }
    std::optional<Reservation> reserve(UnitStartFacts unitStart, QString* error) override {
        return file_.reserve(std::move(unitStart), error);
    }
    void release(std::uint64_t nodeId) override { file_.release(nodeId); }
    std::vector<std::uint64_t> reserved() const override { return file_.reserved(); }
    bool usedUp() const override { return file_.usedUp(); }
    const LogContents& contents() const override { return file_.contents(); }
    const LogHistory& history() const override { return file_.history(); }
    std::uint64_t first() const override { return file_.first(); }
    std::uint64_t last() const override { return file_.last(); }
    void requestLookUp(std::uint64_t nodeId, LookUpDone done) override {
        ++asked;
        if (serverAway) {
            done(LookUpAnswer{LookUpAnswer::Kind::PoolWait, {}, QStringLiteral("the server is away")});
            return;
        }
        if (hold) {
            pending.push_back(std::move(done));
            return;
        }
        if (pooled)
            done(LookUpAnswer{LookUpAnswer::Kind::Answered, *pooled, {}});
        else
            file_.requestLookUp(nodeId, std::move(done));
    }

    bool serverAway = false;
    bool hold = false;
    std::optional<IdStanding> pooled; // what the pool says of any ID, once the server answers
    std::vector<LookUpDone> pending;
    int asked = 0;

private:
    FileLedger& file_;
};

} // namespace

Q_DECLARE_METATYPE(quorvix::production::UnitReport)

class TestBatchEngine : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<UnitReport>(); }

    // A failed unit's NODE ID goes to the next module only when the failed one surely does not hold it.
    void failedIdsAreReusedOnlyWhenNotHeld_data() {
        QTest::addColumn<bool>("reuse");
        QTest::addColumn<bool>("echoes");
        QTest::addColumn<bool>("takesWrites");
        QTest::addColumn<bool>("answersReads");
        QTest::addColumn<quint64>("nextId");
        QTest::addColumn<int>("nextAttempt");
        QTest::newRow("wrong echo, module kept its old NODE ID: reused")
            << true << true << false << true << quint64{0x10} << 2;
        QTest::newRow("wrong echo, module took the NODE ID: burned")
            << true << true << true << true << quint64{0x11} << 1;
        QTest::newRow("wrong echo, old NODE ID, --on-fail burn: burned")
            << false << true << false << true << quint64{0x11} << 1;
        // Without an answer to the frame nothing shows that the module read afterwards is the one that
        // took it (it may have been pulled and another plugged in).
        QTest::newRow("no echo, a module with another NODE ID read: burned")
            << true << false << false << true << quint64{0x11} << 1;
        QTest::newRow("no echo, module took the NODE ID: burned")
            << true << false << true << true << quint64{0x11} << 1;
        QTest::newRow("wrong echo, no read reply: burned")
            << true << true << false << false << quint64{0x11} << 1;
    }
    void failedIdsAreReusedOnlyWhenNotHeld() {
        QFETCH(bool, reuse);
        QFETCH(bool, echoes);
        QFETCH(bool, takesWrites);
        QFETCH(bool, answersReads);
        QFETCH(quint64, nextId);
        QFETCH(int, nextAttempt);
        Harness h;
        QVERIFY(h.start(1, 0x10, 0x20, reuse));
        ScriptedModule faulty;
        faulty.wrongEcho = true;
        faulty.echoes = echoes;
        faulty.takesWrites = takesWrites;
        faulty.answersReadsAfterWrite = answersReads;
        h.fixtures["port0"] = &faulty;
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 1, 10000);
        QCOMPARE(h.report(0).result, UnitResult::WriteFailed);
        QCOMPARE(h.report(0).nodeId, std::uint64_t{0x10});
        QCOMPARE(h.report(0).released, nextAttempt == 2);

        h.fixtures["port0"] = nullptr;
        QTRY_COMPARE_WITH_TIMEOUT(h.engine->state(0), PortState::Waiting, 10000);
        ScriptedModule good;
        h.fixtures["port0"] = &good;
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 2, 10000);
        QCOMPARE(h.report(1).result, UnitResult::Ok);
        QCOMPARE(h.report(1).nodeId, std::uint64_t{nextId});
        QCOMPARE(h.report(1).attempt, nextAttempt);
        QCOMPARE(good.nodeId(), std::uint64_t{nextId});
        QCOMPARE(faulty.writes, 1); // still attached all along, never written twice
    }

    // Whoever hears of a unit (--json, a hook, an MES) is told its record as the log holds it: with the
    // "seq" and "prev" of its line, which follows its unit-start.
    void reportCarriesTheUnitRecordAsStored() {
        Harness h;
        QVERIFY(h.start(1, 0x10, 0x20, true));
        ScriptedModule good;
        h.fixtures["port0"] = &good;
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 1, 10000);
        const UnitReport report = h.report(0);
        QString error;
        const std::optional<LogContents> log = readLog(h.logPath(), &error);
        QVERIFY2(log, qPrintable(error));
        const auto unit = std::find_if(log->records.begin(), log->records.end(), [](const LogRecord& r) {
            return r.type() == QLatin1String(kRecordUnit);
        });
        QVERIFY(unit != log->records.end() && unit != log->records.begin());
        QCOMPARE(report.record, unit->record);
        QCOMPARE(static_cast<std::uint64_t>(report.record.value("seq").toInteger()), unit->seq());
        QCOMPARE(report.record.value("prev").toString(), std::prev(unit)->hash);
        QCOMPARE(std::prev(unit)->type(), QLatin1String(kRecordUnitStart));
    }

    // One NODE ID left, modules on two ports: one is written, the other waits, and the batch ends with
    // id-exhausted once the first is done.
    void rangeUsedUpWithAModuleWaiting() {
        Harness h;
        QVERIFY(h.start(2, 0x5, 0x5, true));
        ScriptedModule a, b;
        h.fixtures["port0"] = &a;
        h.fixtures["port1"] = &b;
        QTRY_COMPARE_WITH_TIMEOUT(h.finished->size(), 1, 10000);
        QCOMPARE(h.finished->at(0).at(0).toInt(), kExitIdExhausted);
        QCOMPARE(h.done->size(), 1);
        QCOMPARE(a.writes + b.writes, 1);
    }

    // A range used up with every module done ends the batch by itself with 0; a module left attached
    // was written once.
    void rangeUsedUpEndsTheBatch() {
        Harness h;
        QVERIFY(h.start(2, 0x1, 0x2, true));
        ScriptedModule a, b;
        h.fixtures["port0"] = &a;
        h.fixtures["port1"] = &b;
        QTRY_COMPARE_WITH_TIMEOUT(h.finished->size(), 1, 10000);
        QCOMPARE(h.finished->at(0).at(0).toInt(), kExitOk);
        QCOMPARE(a.writes, 1);
        QCOMPARE(b.writes, 1);
        QVERIFY(a.nodeId() != b.nodeId());
    }

    // A stop while a module's presence is still being confirmed (it was read on its first answer) ends
    // the batch at once with the stop's code: the module gets no unit and is not written.
    void stopWhileAModuleIsConfirmedEndsWithoutItsUnit() {
        Harness h;
        ScriptedModule a;
        h.fixtures["port0"] = &a;
        bool stopAsked = false;
        h.onProbe = [&](const QString&, int probe) {
            if (probe == 3 && !stopAsked) {
                stopAsked = true;
                QTimer::singleShot(0, h.engine.get(), [&h] { h.engine->stop(kExitInterrupted); });
            }
        };
        QVERIFY(h.start(1, 0x1, 0x9, true));
        QTRY_COMPARE_WITH_TIMEOUT(h.finished->size(), 1, 10000);
        QVERIFY(stopAsked);
        QCOMPARE(a.reads, 1);
        QCOMPARE(h.finished->at(0).at(0).toInt(), kExitInterrupted);
        QCOMPARE(h.done->size(), 0);
        QCOMPARE(a.writes, 0);
        QVERIFY(h.records(kRecordUnitStart).empty());
    }

    // A stop while a unit is in progress lets it finish and record, then ends with the stop's code.
    void stopLetsTheUnitInProgressFinish() {
        Harness h;
        QVERIFY(h.start(1, 0x1, 0x9, true));
        QSignalSpy started(h.engine.get(), &BatchEngine::unitStarted);
        ScriptedModule a;
        h.fixtures["port0"] = &a;
        QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, 10000);
        h.engine->stop(kExitInterrupted);
        QCOMPARE(h.finished->size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(h.finished->size(), 1, 10000);
        QCOMPARE(h.finished->at(0).at(0).toInt(), kExitInterrupted);
        QCOMPARE(h.done->size(), 1);
        QCOMPARE(h.report(0).result, UnitResult::Ok);
        QCOMPARE(a.nodeId(), std::uint64_t{1});
        QString error;
        const auto log = readLog(h.dir.filePath("log.jsonl"), &error);
        QVERIFY(log);
        QCOMPARE(log->records.back().type(), QLatin1String(kRecordBatchEnd));
        QCOMPARE(log->records.back().record.value("result").toString(), QStringLiteral("interrupted"));
    }
    // A module that holds a NODE ID the log records (passed or failed, in any range, by this process or
    // by another writer after the batch started, or named only by a cut-short line) is read, not written,
    // and reported already-programmed under that ID; the batch goes on with the next module.
    // A module whose NODE ID only the pool's server can tell about waits (PoolWait), not written, and asks
    // again until the server answers; the answer decides. Pulled while it waits, it is forgotten, and the
    // next module is read afresh.
    void moduleWaitsForThePoolToTellAboutItsId() {
        constexpr std::uint64_t kHeld = 0x500;
        Harness h;
        DeferredLedger pool(h.ledger);
        h.through = &pool;
        pool.serverAway = true;
        QVERIFY(h.start(1, 0x10, 0x20, true));
        ScriptedModule moved(kHeld);
        h.fixtures["port0"] = &moved;
        QTRY_COMPARE_WITH_TIMEOUT(h.engine->state(0), PortState::PoolWait, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(pool.asked >= 3, 10000); // asked again on the ticks
        QCOMPARE(moved.writes, 0);
        QCOMPARE(h.done->size(), 0);
        QVERIFY(h.records(kRecordUnitStart).empty());

        // Pulled while it waits: forgotten. A new module that also cannot be checked waits in turn.
        h.fixtures["port0"] = nullptr;
        QTRY_COMPARE_WITH_TIMEOUT(h.engine->state(0), PortState::Waiting, 10000);
        ScriptedModule again(kHeld);
        h.fixtures["port0"] = &again;
        QTRY_COMPARE_WITH_TIMEOUT(h.engine->state(0), PortState::PoolWait, 10000);

        IdStanding elsewhere;
        elsewhere.kind = IdStanding::Kind::Recorded;
        elsewhere.passed = true;
        elsewhere.station = QStringLiteral("bench-a");
        elsewhere.poolState = QStringLiteral("passed");
        pool.pooled = elsewhere;
        pool.serverAway = false;
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 1, 10000);
        QCOMPARE(h.report(0).result, UnitResult::AlreadyProgrammed);
        QCOMPARE(h.report(0).nodeId, kHeld);
        QVERIFY2(h.report(0).detail.contains("station \"bench-a\""), qPrintable(h.report(0).detail));
        QCOMPARE(again.writes + moved.writes, 0);
        QVERIFY(h.records(kRecordUnitStart).empty());
    }

    // The answer to a look-up comes later on the loop: meanwhile the port sends nothing and the batch
    // does not end; an answer that comes after the engine is gone touches nothing.
    void lookUpAnsweredLater() {
        Harness h;
        DeferredLedger pool(h.ledger);
        h.through = &pool;
        pool.hold = true;
        QVERIFY(h.start(1, 0x10, 0x20, true));
        ScriptedModule fresh;
        h.fixtures["port0"] = &fresh;
        QTRY_COMPARE_WITH_TIMEOUT(pool.pending.size(), std::size_t{1}, 10000);
        QTest::qWait(300);
        QCOMPARE(pool.pending.size(), std::size_t{1}); // not asked twice while the first is on its way
        QCOMPARE(fresh.writes, 0);
        h.engine->stop(kExitOk);
        QTest::qWait(100);
        QCOMPARE(h.finished->size(), 0); // the unit in progress holds the end
        pool.pending.front()(LookUpAnswer{});
        QTRY_COMPARE_WITH_TIMEOUT(h.finished->size(), 1, 10000);
        QCOMPARE(fresh.writes, 0); // stopping: no new unit after the answer

        Harness late;
        DeferredLedger gone(late.ledger);
        late.through = &gone;
        gone.hold = true;
        QVERIFY(late.start(1, 0x10, 0x20, true));
        ScriptedModule waiting;
        late.fixtures["port0"] = &waiting;
        QTRY_COMPARE_WITH_TIMEOUT(gone.pending.size(), std::size_t{1}, 10000);
        late.done.reset();
        late.finished.reset();
        late.engine.reset();
        gone.pending.front()(LookUpAnswer{});
        QTest::qWait(200);
        QCOMPARE(waiting.writes, 0);
    }

    void moduleHoldingARecordedIdIsNotWritten_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("passed");
        QTest::newRow("passed in an earlier batch, outside the range") << "earlier ok" << true;
        QTest::newRow("failed in an earlier batch") << "earlier verify-mismatch" << false;
        QTest::newRow("named only by a cut-short line") << "torn" << false;
        QTest::newRow("passed by another writer after the batch started") << "other ok" << true;
    }
    void moduleHoldingARecordedIdIsNotWritten() {
        QFETCH(QString, how);
        QFETCH(bool, passed);
        constexpr std::uint64_t kHeld = 0x500;
        Harness h;
        if (how.startsWith("earlier")) {
            QVERIFY(appendEarlier(h.logPath(), {{kHeld, how.section(' ', 1)}}) != 0);
        } else if (how == "torn") {
            QVERIFY(appendEarlier(h.logPath(), {{0x501, "ok"}}) != 0);
            QFile file(h.logPath());
            QVERIFY(file.open(QIODevice::Append));
            file.write("{\"type\":\"unit-start\",\"node_id\":\"000000000500\",\"att");
        }
        QVERIFY(h.start(1, 0x10, 0x20, true));
        if (how.startsWith("other"))
            QVERIFY(appendEarlier(h.logPath(), {{kHeld, how.section(' ', 1)}}) != 0);

        ScriptedModule programmed(kHeld);
        h.fixtures["port0"] = &programmed;
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 1, 10000);
        const UnitReport report = h.report(0);
        QCOMPARE(report.result, UnitResult::AlreadyProgrammed);
        QCOMPARE(report.nodeId, kHeld);
        QVERIFY2(report.durationMs >= 0 && report.durationMs < 5000,
                 qPrintable(QString::number(report.durationMs)));
        QVERIFY(!report.released);
        QVERIFY2(report.detail.contains(passed ? "as passed" : "not passed"), qPrintable(report.detail));
        QCOMPARE(programmed.writes, 0);
        QCOMPARE(programmed.nodeId(), kHeld);
        QCOMPARE(report.record.value("result").toString(), QStringLiteral("already-programmed"));
        QCOMPARE(report.record.value("exit_code").toInt(), kExitOk);
        QCOMPARE(report.record.value("frame_sent").toBool(), false);
        QVERIFY(!report.record.contains("start_seq"));
        for (const QJsonObject& start : h.records(kRecordUnitStart))
            QVERIFY(start.value("batch").toString() != QStringLiteral("test")); // nothing reserved
        QCOMPARE(h.engine->counts().alreadyProgrammed, 1);
        QCOMPARE(h.engine->counts().passed + h.engine->counts().failed, 0);

        // Left attached it is not looked at again; the next module is written with the range's first ID.
        QTest::qWait(200);
        QCOMPARE(h.done->size(), 1);
        h.fixtures["port0"] = nullptr;
        QTRY_COMPARE_WITH_TIMEOUT(h.engine->state(0), PortState::Waiting, 10000);
        ScriptedModule fresh;
        h.fixtures["port0"] = &fresh;
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 2, 10000);
        QCOMPARE(h.report(1).result, UnitResult::Ok);
        QCOMPARE(fresh.nodeId(), std::uint64_t{0x10});
        // A written unit's time runs from the read of what the module held to its record.
        QVERIFY2(h.report(1).durationMs >= kBatchSettleWait.count() * 3 && h.report(1).durationMs < 5000,
                 qPrintable(QString::number(h.report(1).durationMs)));
        QCOMPARE(programmed.writes, 0);
    }

    // A module that holds the NODE ID of a unit that was started and got no result (the batch was killed
    // after the frame) is read back and that unit recorded from what it holds, under that ID and naming
    // that unit-start, with no second write; the log then has no unit left without result.
    void openUnitIsRecordedFromTheModule_data() {
        QTest::addColumn<bool>("matches");
        QTest::newRow("holds the profile: passed") << true;
        QTest::newRow("holds another NET ID: verify-mismatch, the ID stays taken") << false;
    }
    void openUnitIsRecordedFromTheModule() {
        QFETCH(bool, matches);
        constexpr std::uint64_t kOpen = 0x12;
        Harness h;
        const std::uint64_t startSeq = appendEarlier(h.logPath(), {{0x10, "ok"}, {0x11, "ok"}, {kOpen, ""}});
        QVERIFY(startSeq != 0);
        QVERIFY(h.start(1, 0x10, 0x20, true, true));
        core::ModuleParameters held;
        if (!matches)
            held.netId = 4321;
        ScriptedModule interrupted(kOpen, held);
        h.fixtures["port0"] = &interrupted;
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 1, 10000);
        const UnitReport report = h.report(0);
        QCOMPARE(report.result, matches ? UnitResult::Ok : UnitResult::VerifyMismatch);
        QCOMPARE(report.nodeId, kOpen);
        QVERIFY(!report.released);
        QCOMPARE(interrupted.writes, 0);
        QCOMPARE(report.record.value("node_id").toString(), QStringLiteral("000000000012"));
        QCOMPARE(report.record.value("start_seq").toInteger(), static_cast<qint64>(startSeq));
        QCOMPARE(report.record.value("read_back").toObject().value("net_id").toInt(), matches ? 1 : 4321);
        QVERIFY(h.records(kRecordUnitStart).size() == 3); // no reservation of its own
        QString error;
        const auto log = readLog(h.logPath(), &error);
        QVERIFY(log);
        QVERIFY(historyOf(*log).openUnits.empty());

        // The next module gets the ID after the highest the log holds, never the open unit's.
        h.fixtures["port0"] = nullptr;
        QTRY_COMPARE_WITH_TIMEOUT(h.engine->state(0), PortState::Waiting, 10000);
        ScriptedModule fresh;
        h.fixtures["port0"] = &fresh;
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 2, 10000);
        QCOMPARE(fresh.nodeId(), std::uint64_t{0x13});
        QCOMPARE(interrupted.writes, 0);
    }

    // A module plugged in a second time, on the same fixture or on another, is given no second NODE ID. On
    // the same fixture it is the module of that port's last unit (its NODE ID says so): it gets no second
    // unit either. On another, the log knows its NODE ID: already programmed.
    void modulePluggedTwiceGetsOneId_data() {
        QTest::addColumn<QString>("secondPort");
        QTest::newRow("same port: recognised") << "port0";
        QTest::newRow("another port: already programmed") << "port1";
    }
    void modulePluggedTwiceGetsOneId() {
        QFETCH(QString, secondPort);
        Harness h;
        QVERIFY(h.start(2, 0x10, 0x20, true));
        QSignalSpy recognised(h.engine.get(), &BatchEngine::moduleRecognised);
        ScriptedModule module;
        h.fixtures["port0"] = &module;
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 1, 10000);
        QCOMPARE(h.report(0).result, UnitResult::Ok);
        h.fixtures["port0"] = nullptr;
        QTRY_COMPARE_WITH_TIMEOUT(h.engine->state(0), PortState::Waiting, 10000);
        const int readsBefore = module.reads;
        h.fixtures[secondPort] = &module;
        if (secondPort == QLatin1String("port0")) {
            QTRY_COMPARE_WITH_TIMEOUT(recognised.size(), 1, 10000);
            QCOMPARE(module.reads, readsBefore + 1);
            QCOMPARE(h.engine->state(0), PortState::Done);
            QCOMPARE(h.done->size(), 1);
            QCOMPARE(module.writes, 1);
            QCOMPARE(h.records(kRecordUnitStart).size(), std::size_t{1});
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 2, 10000);
        QCOMPARE(h.report(1).result, UnitResult::AlreadyProgrammed);
        QCOMPARE(h.report(1).nodeId, std::uint64_t{0x10});
        QCOMPARE(module.writes, 1);
        QCOMPARE(module.nodeId(), std::uint64_t{0x10});
        QCOMPARE(h.records(kRecordUnitStart).size(), std::size_t{1});
    }

    // A module whose read reply is missing or malformed is asked once more after the line is purged: a
    // reply garbled once (an exchange cut short) is no reason to leave a module unwritten. One that stays
    // unreadable could hold any NODE ID: it is not written, no ID is reserved for it, and its unit is
    // recorded as read-failed with no ID, telling the operator how to look at it and bring it back.
    void moduleThatCannotBeReadIsNotWritten_data() {
        QTest::addColumn<bool>("answers");
        QTest::addColumn<int>("garbled"); // replies that end with 0x00; -1: all of them
        QTest::addColumn<bool>("written");
        QTest::newRow("no read reply: read-failed") << false << 0 << false;
        QTest::newRow("malformed read replies: read-failed") << true << -1 << false;
        QTest::newRow("first reply malformed, the second good: written") << true << 1 << true;
    }
    void moduleThatCannotBeReadIsNotWritten() {
        QFETCH(bool, answers);
        QFETCH(int, garbled);
        QFETCH(bool, written);
        Harness h;
        QVERIFY(h.start(1, 0x10, 0x20, true));
        ScriptedModule mute;
        mute.answersReads = answers;
        mute.badEndMarker = garbled < 0;
        mute.garbledReplies = std::max(garbled, 0);
        h.fixtures["port0"] = &mute;
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 1, 10000);
        const UnitReport report = h.report(0);
        if (written) {
            QCOMPARE(report.result, UnitResult::Ok);
            QCOMPARE(report.nodeId, std::uint64_t{0x10});
            QCOMPARE(mute.writes, 1);
            QCOMPARE(mute.nodeId(), std::uint64_t{0x10});
            return;
        }
        QCOMPARE(report.result, UnitResult::ReadFailed);
        QCOMPARE(report.nodeId, std::uint64_t{0});
        QVERIFY2(report.detail.contains("not written"), qPrintable(report.detail));
        QVERIFY2(report.detail.contains("quorvix-cli read -p"), qPrintable(report.detail));
        QVERIFY2(report.detail.contains("plugged in again"), qPrintable(report.detail));
        QCOMPARE(mute.writes, 0);
        QCOMPARE(mute.reads, 2);
        QVERIFY(h.records(kRecordUnitStart).empty());
        QVERIFY(report.record.value("node_id").isNull());
        QVERIFY(report.record.value("params").toObject().value("node_id").isNull());
        QCOMPARE(report.record.value("result").toString(), QStringLiteral("read-failed"));
        QCOMPARE(h.engine->counts().failed, 1);
        QString error;
        const auto log = readLog(h.logPath(), &error);
        QVERIFY(log);
        QCOMPARE(historyOf(*log).batches.at(0).failed, 1);
    }

    // Contacts that bounce as a module goes in (it answers, falls silent, answers again) hold its write
    // back. The module is read on its first answer, while its presence is still being confirmed, but a
    // silence drops that read: the module is read again once the probes have been answered again, so a
    // module swapped for another during the silence is judged by its own read. The frame never follows
    // the silence on the strength of the read before it.
    void bouncingContactsHoldTheWriteBack_data() {
        QTest::addColumn<int>("silentProbes");
        QTest::addColumn<bool>("swapped");
        QTest::newRow("silent for 3 probes, not lost") << 3 << false;
        QTest::newRow("silent for 10 probes, lost and found again") << 10 << false;
        QTest::newRow("another module, holding a recorded NODE ID, after 2 silent probes") << 2 << true;
    }
    void bouncingContactsHoldTheWriteBack() {
        QFETCH(int, silentProbes);
        QFETCH(bool, swapped);
        constexpr std::uint64_t kRecorded = 0x500;
        constexpr int kFirstAnswers = 2;
        Harness h;
        QVERIFY(appendEarlier(h.logPath(), {{kRecorded, "ok"}}) != 0);
        ScriptedModule first;
        ScriptedModule second(kRecorded);
        ScriptedModule* afterSilence = swapped ? &second : &first;
        int answeredInARow = 0;
        int answeredInARowAtFrame = -1;
        h.onProbe = [&](const QString&, int probe) {
            // No probe goes out during a unit: the first one after the frame sees the count it followed.
            if (first.writes + second.writes > 0 && answeredInARowAtFrame < 0)
                answeredInARowAtFrame = answeredInARow;
            ScriptedModule* attached = probe <= kFirstAnswers                  ? &first
                                       : probe <= kFirstAnswers + silentProbes ? nullptr
                                                                               : afterSilence;
            h.fixtures["port0"] = attached;
            answeredInARow = attached ? answeredInARow + 1 : 0;
        };
        QVERIFY(h.start(1, 0x10, 0x20, true));
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(answeredInARowAtFrame >= 0 || swapped, 10000);
        QVERIFY2(first.reads >= 1, "the module was not read on its first answers");
        if (swapped) {
            QCOMPARE(h.report(0).result, UnitResult::AlreadyProgrammed);
            QCOMPARE(h.report(0).nodeId, kRecorded);
            QCOMPARE(first.writes, 0);
            QCOMPARE(second.writes, 0);
            return;
        }
        QCOMPARE(h.report(0).result, UnitResult::Ok);
        QCOMPARE(first.writes, 1);
        // The read on the first answers, the read once the probes were answered again, the read-back.
        QCOMPARE(first.reads, 3);
        QVERIFY2(answeredInARowAtFrame >= 3, qPrintable(QString::number(answeredInARowAtFrame)));
    }

    // The read-back after the write, garbled once (the module's adapter held up by a busy PC), is asked for
    // again and the unit passes; garbled every time, the unit is read-failed after the second request.
    void readBackIsAskedAgain_data() {
        QTest::addColumn<int>("garbled");
        QTest::addColumn<bool>("passes");
        QTest::newRow("garbled once: passes") << 1 << true;
        QTest::newRow("garbled twice: read-failed") << 2 << false;
    }
    void readBackIsAskedAgain() {
        QFETCH(int, garbled);
        QFETCH(bool, passes);
        Harness h;
        QVERIFY(h.start(1, 0x10, 0x20, true));
        ScriptedModule module;
        module.garbledReadBacks = garbled;
        h.fixtures["port0"] = &module;
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 1, 10000);
        QCOMPARE(module.writes, 1);
        QCOMPARE(module.reads, 3); // the check, the read-back and the read-back asked again
        QCOMPARE(h.report(0).result, passes ? UnitResult::Ok : UnitResult::ReadFailed);
        if (!passes)
            QVERIFY2(h.report(0).detail.contains("also when asked again"), qPrintable(h.report(0).detail));
    }

    // A module that stays in its fixture after its unit but leaves the probes unanswered for a while (a
    // starved adapter) is lost to the probes and found again: it holds the NODE ID its port just left it
    // with, so it is that module, and it gets no second unit. A different module plugged in after a real
    // removal is handled as any new one.
    void moduleFoundAgainAfterSilenceGetsNoSecondUnit_data() {
        QTest::addColumn<int>("silenceMs");
        QTest::addColumn<bool>("alreadyProgrammed");
        QTest::newRow("passed, silent 100 ms") << 100 << false;
        QTest::newRow("passed, silent 300 ms") << 300 << false;
        QTest::newRow("passed, silent 500 ms") << 500 << false;
        QTest::newRow("already programmed, silent 500 ms") << 500 << true;
    }
    void moduleFoundAgainAfterSilenceGetsNoSecondUnit() {
        QFETCH(int, silenceMs);
        QFETCH(bool, alreadyProgrammed);
        Harness h;
        if (alreadyProgrammed)
            QVERIFY(appendEarlier(h.logPath(), {{0x500, "ok"}}) != 0);
        QVERIFY(h.start(1, 0x10, 0x20, true));
        QSignalSpy states(h.engine.get(), &BatchEngine::portStateChanged);
        QSignalSpy recognised(h.engine.get(), &BatchEngine::moduleRecognised);
        ScriptedModule module(alreadyProgrammed ? 0x500 : 0x77);
        h.fixtures["port0"] = &module;
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 1, 10000);
        QCOMPARE(h.report(0).result, alreadyProgrammed ? UnitResult::AlreadyProgrammed : UnitResult::Ok);
        QTRY_COMPARE_WITH_TIMEOUT(h.engine->state(0), PortState::Done, 10000);
        const int readsBefore = module.reads;

        module.answersProbes = false;
        states.clear();
        QTimer::singleShot(silenceMs, [&module] { module.answersProbes = true; });
        // Lost to the probes (the silence is many ticks long), then found and read again.
        QTRY_VERIFY_WITH_TIMEOUT(!recognised.isEmpty(), 20000);
        QCOMPARE(recognised.at(0).at(1).value<std::uint64_t>(), alreadyProgrammed ? 0x500 : 0x10);
        QCOMPARE(h.engine->state(0), PortState::Done);
        QVERIFY(module.reads > readsBefore);
        QCOMPARE(h.done->size(), 1);
        QCOMPARE(module.writes, alreadyProgrammed ? 0 : 1);
        std::size_t units = 0;
        for (const QJsonObject& unit : h.records(kRecordUnit))
            units += unit.value("batch").toString() == QLatin1String("test") ? 1 : 0;
        QCOMPARE(units, std::size_t{1});

        // Pulled for real, and a new module in its place: found and written with the next NODE ID.
        h.fixtures["port0"] = nullptr;
        QTRY_COMPARE_WITH_TIMEOUT(h.engine->state(0), PortState::Waiting, 10000);
        ScriptedModule next(0x78);
        h.fixtures["port0"] = &next;
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 2, 10000);
        QCOMPARE(h.report(1).result, UnitResult::Ok);
        QCOMPARE(h.report(1).nodeId, std::uint64_t{alreadyProgrammed ? 0x10u : 0x11u});
        QCOMPARE(next.writes, 1);
        // And the first module plugged back in after it is no longer the port's last: it is looked up
        // again, and the log knows its NODE ID.
        h.fixtures["port0"] = nullptr;
        QTRY_COMPARE_WITH_TIMEOUT(h.engine->state(0), PortState::Waiting, 10000);
        h.fixtures["port0"] = &module;
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 3, 10000);
        QCOMPARE(h.report(2).result, UnitResult::AlreadyProgrammed);
        QCOMPARE(module.writes, alreadyProgrammed ? 0 : 1);
    }

    // A port whose device goes away (a pulled USB adapter) is told at once: state Lost, a port-lost record
    // naming it, and a unit it cut off recorded as cut off by the lost port, not as a missing echo. The
    // other ports go on; a port with a by-path name is opened again when its device comes back; when every
    // port is lost, the batch ends with exit 4.
    void lostPortIsToldAndTheOthersGoOn_data() {
        QTest::addColumn<QString>("when"); // "waiting" or "unit"
        QTest::addColumn<bool>("byPath");
        QTest::newRow("lost while waiting") << "waiting" << false;
        QTest::newRow("lost mid-unit, after the frame") << "unit" << false;
        QTest::newRow("lost while waiting, by-path name comes back") << "waiting" << true;
    }
    void lostPortIsToldAndTheOthersGoOn() {
        QFETCH(QString, when);
        QFETCH(bool, byPath);
        Harness h;
        h.byPath = byPath;
        QVERIFY(h.start(2, 0x10, 0x20, true));
        QSignalSpy lost(h.engine.get(), &BatchEngine::portLost);
        QSignalSpy back(h.engine.get(), &BatchEngine::portBack);
        ScriptedModule silent;
        silent.silentAfterFrame = true; // the unit waits for its echo, then its read-back, when the port goes
        if (when == QLatin1String("unit")) {
            h.fixtures["port1"] = &silent;
            QTRY_VERIFY_WITH_TIMEOUT(silent.writes == 1, 10000);
            QVERIFY(h.engine->state(1) == PortState::Writing || h.engine->state(1) == PortState::Reading);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(h.backend.opened.size() == 2 && h.engine->state(1) == PortState::Waiting,
                                     10000);
        }
        h.gone.insert(QStringLiteral("port1"));
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, 10000);
        QCOMPARE(lost.at(0).at(0).toInt(), 1);
        QCOMPARE(h.engine->state(1), PortState::Lost);
        const std::vector<QJsonObject> records = h.records(kRecordPortLost);
        QCOMPARE(records.size(), std::size_t{1});
        QCOMPARE(records[0].value("port").toString(), QStringLiteral("port1"));
        QVERIFY(!records[0].value("reason").toString().isEmpty());
        if (when == QLatin1String("unit")) {
            QCOMPARE(h.done->size(), 1);
            const UnitReport cut = h.report(0);
            QCOMPARE(cut.result, UnitResult::Port);
            QVERIFY2(cut.detail.contains("cut off by the lost port"), qPrintable(cut.detail));
            QVERIFY2(!cut.detail.contains("echo"), qPrintable(cut.detail));
            QVERIFY(!cut.released); // the frame went out: the module may hold the ID
            QCOMPARE(records[0].value("unit").toInt(), cut.unit);
        } else {
            QVERIFY(h.done->isEmpty());
            QVERIFY(!records[0].contains("unit"));
        }

        // The other port goes on.
        ScriptedModule good(0x79);
        h.fixtures["port0"] = &good;
        QTRY_VERIFY_WITH_TIMEOUT(!h.done->isEmpty() && h.report(h.done->size() - 1).port == 0, 10000);
        QCOMPARE(h.report(h.done->size() - 1).result, UnitResult::Ok);

        if (byPath) {
            // The same device under its by-path name: opened again, and it programs modules again.
            h.gone.erase(QStringLiteral("port1"));
            QTRY_COMPARE_WITH_TIMEOUT(back.size(), 1, 10000);
            QCOMPARE(h.engine->state(1), PortState::Waiting);
            QVERIFY(h.backend.opened.contains(kByPath + QStringLiteral("port1")));
            ScriptedModule again(0x7A);
            h.fixtures["port1"] = &again;
            QTRY_COMPARE_WITH_TIMEOUT(again.writes, 1, 10000);
            return;
        }
        // Without a lasting name the port is not opened again (a bare device name can come back as
        // another device); once the last port goes too, the batch ends with exit 4.
        QVERIFY(!h.backend.opened.contains(kByPath + QStringLiteral("port1")));
        h.gone.insert(QStringLiteral("port0"));
        QTRY_COMPARE_WITH_TIMEOUT(h.finished->size(), 1, 10000);
        QCOMPARE(h.finished->at(0).at(0).toInt(), kExitPort);
        QCOMPARE(h.records(kRecordPortLost).size(), std::size_t{2});
        const std::vector<QJsonObject> ends = h.records(kRecordBatchEnd);
        QCOMPARE(ends.size(), std::size_t{1});
        QCOMPARE(ends[0].value("result").toString(), QStringLiteral("port"));
    }

    // Passed and already-programmed units only: the batch ends with 0 once the range is used up, and the
    // batch-end record and the log's summary count the already-programmed unit apart.
    void alreadyProgrammedIsNoFailure() {
        Harness h;
        QVERIFY(appendEarlier(h.logPath(), {{0x500, "ok"}}) != 0);
        QVERIFY(h.start(2, 0x10, 0x10, true));
        ScriptedModule programmed(0x500);
        h.fixtures["port0"] = &programmed;
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 1, 10000);
        ScriptedModule fresh;
        h.fixtures["port1"] = &fresh;
        QTRY_COMPARE_WITH_TIMEOUT(h.finished->size(), 1, 10000);
        QCOMPARE(h.finished->at(0).at(0).toInt(), kExitOk);
        const std::vector<QJsonObject> ends = h.records(kRecordBatchEnd);
        QCOMPARE(ends.size(), std::size_t{1});
        QCOMPARE(ends[0].value("passed").toInt(), 1);
        QCOMPARE(ends[0].value("failed").toInt(), 0);
        QCOMPARE(ends[0].value("already_programmed").toInt(), 1);
        QCOMPARE(ends[0].value("result").toString(), QStringLiteral("ok"));
        QString error;
        const auto log = readLog(h.logPath(), &error);
        QVERIFY(log);
        const QString summary = summaryText(*log, historyOf(*log));
        QVERIFY2(summary.contains("units passed 1, failed 0, started without result 0, already programmed 1"),
                 qPrintable(summary));
    }
};

QTEST_GUILESS_MAIN(TestBatchEngine)
#include "tst_batchengine.moc"
