// The batch engine in-process, on scripted modules the test plugs in and pulls: which failed NODE IDs
// are handed out again, the end of a range with a module still waiting, a stop that lets the unit in
// progress finish, and a module that stays attached.

#include "core/ModuleSettings.h"
#include "production/BatchEngine.h"
#include "production/Ledger.h"
#include "protocol/ParameterBlock.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <cstring>
#include <map>

using namespace quorvix;
using namespace quorvix::production;

namespace {

// A module as the test scripts it.
struct ScriptedModule {
    bool takesWrites = true; // a module that refuses the frame keeps its old block
    bool wrongEcho = false;  // byte 3 of the echo inverted
    std::array<std::uint8_t, protocol::kBlockSize> block{};
    int writes = 0;

    explicit ScriptedModule(std::uint64_t nodeId = 0x77) {
        core::ModuleSettings s;
        s.nodeId = nodeId;
        std::array<std::uint8_t, core::kTxBufferSize> frame{};
        protocol::buildWriteFrame(frame.data(), core::toParameterValues(s));
        std::memcpy(block.data(), frame.data() + 1, block.size());
    }
    std::uint64_t nodeId() const {
        std::array<std::uint8_t, core::kRxBufferSize> rx{};
        std::memcpy(rx.data(), block.data(), block.size());
        rx[protocol::kEndMarkerOffset] = protocol::kEndMarker;
        return core::settingsFromReply(rx.data())->nodeId;
    }
};

// The modules attached to each port name; none means the port is silent.
using Bench = std::map<QString, ScriptedModule*>;

class ScriptedPort final : public serial::PortDevice {
public:
    ScriptedPort(Bench& bench, QString name) : bench_(bench), name_(std::move(name)) {}
    bool applyLineSettings() override { return true; }
    void purge(serial::PurgeScope) override { out_.clear(); }
    std::uint32_t queuedBytes() override { return static_cast<std::uint32_t>(out_.size()); }
    void readQueued(std::uint8_t* buffer, std::uint32_t count) override {
        count = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(out_.size()));
        std::memcpy(buffer, out_.constData(), count);
        out_.remove(0, count);
    }
    void writeBytes(const std::uint8_t* buffer, std::uint32_t count) override {
        ScriptedModule* module = bench_[name_];
        if (!module)
            return;
        if (count == protocol::kProbeLength) {
            out_ += char(protocol::kProbeAnswer);
        } else if (count == protocol::kWriteFrameSize && buffer[0] == protocol::kWriteCommand) {
            ++module->writes;
            std::array<std::uint8_t, protocol::kBlockSize> echo{};
            std::memcpy(echo.data(), buffer + 1, echo.size());
            if (module->takesWrites)
                module->block = echo;
            if (module->wrongEcho)
                echo[3] ^= 0xFF;
            out_ += QByteArray(reinterpret_cast<const char*>(echo.data()), echo.size());
        } else if (count == 1 && buffer[0] == protocol::kReadCommand) {
            auto reply = module->block;
            reply[protocol::kEndMarkerOffset] = protocol::kEndMarker;
            out_ += QByteArray(reinterpret_cast<const char*>(reply.data()), reply.size());
        }
    }
    void setRts() override {}
    void clearRts() override {}

private:
    Bench& bench_;
    QString name_;
    QByteArray out_;
};

class ScriptedBackend final : public serial::PortBackend {
public:
    explicit ScriptedBackend(Bench& bench) : bench_(bench) {}
    std::unique_ptr<serial::PortDevice> open(const QString& name) override {
        return std::make_unique<ScriptedPort>(bench_, name);
    }

private:
    Bench& bench_;
};

struct Harness {
    QTemporaryDir dir;
    Bench bench;
    ScriptedBackend backend{bench};
    FileLedger ledger;
    std::unique_ptr<BatchEngine> engine;
    std::unique_ptr<QSignalSpy> done;
    std::unique_ptr<QSignalSpy> finished;

    bool start(int ports, std::uint64_t first, std::uint64_t last, bool reuse) {
        QString error;
        if (ledger.open(dir.filePath("log.jsonl"), {first, last, false, false}, &error) !=
            FileLedger::Opening::Ok)
            return false;
        BatchEngine::Options options;
        options.reuseFailedIds = reuse;
        options.batchId = QStringLiteral("test");
        engine = std::make_unique<BatchEngine>(ledger, backend, options);
        std::vector<BatchPort> list;
        for (int i = 0; i < ports; ++i)
            list.push_back({QStringLiteral("port%1").arg(i), {}, {}, {}});
        if (!engine->openPorts(list, &error))
            return false;
        done = std::make_unique<QSignalSpy>(engine.get(), &BatchEngine::unitDone);
        finished = std::make_unique<QSignalSpy>(engine.get(), &BatchEngine::finished);
        engine->start();
        return true;
    }
    UnitReport report(int i) const { return done->at(i).at(0).value<UnitReport>(); }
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
        QTest::addColumn<bool>("takesWrites");
        QTest::addColumn<quint64>("nextId");
        QTest::addColumn<int>("nextAttempt");
        QTest::newRow("wrong echo, module kept its old NODE ID: reused")
            << true << false << quint64{0x10} << 2;
        QTest::newRow("wrong echo, module took the NODE ID: burned") << true << true << quint64{0x11} << 1;
        QTest::newRow("wrong echo, old NODE ID, --on-fail burn: burned")
            << false << false << quint64{0x11} << 1;
    }
    void failedIdsAreReusedOnlyWhenNotHeld() {
        QFETCH(bool, reuse);
        QFETCH(bool, takesWrites);
        QFETCH(quint64, nextId);
        QFETCH(int, nextAttempt);
        Harness h;
        QVERIFY(h.start(1, 0x10, 0x20, reuse));
        ScriptedModule faulty;
        faulty.wrongEcho = true;
        faulty.takesWrites = takesWrites;
        h.bench["port0"] = &faulty;
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 1, 10000);
        QCOMPARE(h.report(0).result, UnitResult::WriteFailed);
        QCOMPARE(h.report(0).nodeId, std::uint64_t{0x10});
        QCOMPARE(h.report(0).released, reuse && !takesWrites);

        h.bench["port0"] = nullptr;
        QTRY_COMPARE_WITH_TIMEOUT(h.engine->state(0), PortState::Waiting, 10000);
        ScriptedModule good;
        h.bench["port0"] = &good;
        QTRY_COMPARE_WITH_TIMEOUT(h.done->size(), 2, 10000);
        QCOMPARE(h.report(1).result, UnitResult::Ok);
        QCOMPARE(h.report(1).nodeId, std::uint64_t{nextId});
        QCOMPARE(h.report(1).attempt, nextAttempt);
        QCOMPARE(good.nodeId(), std::uint64_t{nextId});
        QCOMPARE(faulty.writes, 1); // still attached all along, never written twice
    }

    // One NODE ID left, modules on two ports: one is written, the other waits, and the batch ends with
    // id-exhausted once the first is done.
    void rangeUsedUpWithAModuleWaiting() {
        Harness h;
        QVERIFY(h.start(2, 0x5, 0x5, true));
        ScriptedModule a, b;
        h.bench["port0"] = &a;
        h.bench["port1"] = &b;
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
        h.bench["port0"] = &a;
        h.bench["port1"] = &b;
        QTRY_COMPARE_WITH_TIMEOUT(h.finished->size(), 1, 10000);
        QCOMPARE(h.finished->at(0).at(0).toInt(), kExitOk);
        QCOMPARE(a.writes, 1);
        QCOMPARE(b.writes, 1);
        QVERIFY(a.nodeId() != b.nodeId());
    }

    // A stop while a unit is in progress lets it finish and record, then ends with the stop's code.
    void stopLetsTheUnitInProgressFinish() {
        Harness h;
        QVERIFY(h.start(1, 0x1, 0x9, true));
        QSignalSpy started(h.engine.get(), &BatchEngine::unitStarted);
        ScriptedModule a;
        h.bench["port0"] = &a;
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
};

QTEST_GUILESS_MAIN(TestBatchEngine)
#include "tst_batchengine.moc"
