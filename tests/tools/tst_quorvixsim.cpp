/*
 * Runs the simulator as a separate process and talks to it over its pseudo-terminal through
 * QtSerialBackend, as a host program would. A typical test starts a SimProcess, opens ptyPath(),
 * sends a probe, a write frame or a read request, and checks both the bytes that come back and the
 * JSON lines the simulator logs. The log arrives separately from the terminal bytes, so a new line
 * is normally polled for with QTRY_COMPARE before its fields are read. commandLine() uses QProcess
 * directly instead, because it expects runs that end by themselves.
 */
#include "serial/QtSerialBackend.h"
#include "tests/support/PortBytes.h"
#include "tests/support/SimProcess.h"
#include "tools/VirtualModule.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>

using namespace std::chrono_literals;
using quorvix::serial::PortDevice;
using quorvix::serial::QtSerialBackend;
using quorvix::testsupport::SimProcess;
namespace tools = quorvix::tools;

using quorvix::testsupport::probeBytes;
using quorvix::testsupport::readQueuedBytes;
using quorvix::testsupport::receiveBytes;
using quorvix::testsupport::writePort;

namespace {

// The returned array is a deep copy, so it stays valid after the local block is gone.
QByteArray blockBytes(const tools::ModuleParameters& parameters) {
    const tools::ParameterBlock block = tools::encodeBlock(parameters);
    return QByteArray(reinterpret_cast<const char*>(block.data()), tools::kBlockLength);
}

// One command byte followed by the 32-byte block, 33 bytes in all.
QByteArray writeFrame(const tools::ModuleParameters& parameters) {
    return QByteArray(1, char(tools::kWriteCommand)) + blockBytes(parameters);
}

const QByteArray kReadRequest(1, char(tools::kReadCommand));

QString hex(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex());
}

} // namespace

class TestQuorvixSim : public QObject {
    Q_OBJECT

private slots:
    void exchangesAreAnsweredAndLogged();
    void hostMayCloseAndReopen();
    void faults_data();
    void faults();
    void signalsDetachAndAttach();
    void modulesServeInTurn_data();
    void modulesServeInTurn();
    void linkLivesAsLongAsTheSimulator();
    void commandLine();
};

// The three exchanges build on one another: the write changes what the module holds, and the read
// at the end must return those same bytes.
void TestQuorvixSim::exchangesAreAnsweredAndLogged() {
    SimProcess sim;
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    QtSerialBackend backend;
    const auto port = backend.open(sim.ptyPath());
    QVERIFY(port);
    QVERIFY(port->applyLineSettings());

    writePort(*port, probeBytes());
    QCOMPARE(receiveBytes(*port, 1).toHex(), QByteArray("a7"));
    // The answer on the terminal does not prove that the log line has arrived too, so the test
    // waits for it; constFirst() below needs a list that is not empty.
    QTRY_COMPARE(sim.logLines(QStringLiteral("probe")).size(), qsizetype(1));
    const QJsonObject probeLine = sim.logLines(QStringLiteral("probe")).constFirst();
    QCOMPARE(probeLine.value(QStringLiteral("in")).toString(), hex(probeBytes()));
    QCOMPARE(probeLine.value(QStringLiteral("out")).toString(), QStringLiteral("a7"));
    QCOMPARE(probeLine.value(QStringLiteral("module")).toInt(), 1);

    // The settings 4, 7, 5 and 2 differ from the module's start values 3, 9, 3 and 0, so a setting
    // that was not taken over shows up in the log and in the read reply.
    const tools::ModuleParameters written{470000, 4, 7, 5, 2, 12345, 0x123456789012};
    writePort(*port, writeFrame(written));
    QCOMPARE(receiveBytes(*port, tools::kBlockLength).toHex(), blockBytes(written).toHex());
    QTRY_COMPARE(sim.logLines(QStringLiteral("write")).size(), qsizetype(1));
    const QJsonObject writeLine = sim.logLines(QStringLiteral("write")).constFirst();
    QCOMPARE(writeLine.value(QStringLiteral("in")).toString(), hex(writeFrame(written)));
    const QJsonObject params = writeLine.value(QStringLiteral("params")).toObject();
    QCOMPARE(params.value(QStringLiteral("freq_khz")).toInt(), 470000);
    QCOMPARE(params.value(QStringLiteral("rf_rate")).toInt(), 4);
    QCOMPARE(params.value(QStringLiteral("power")).toInt(), 7);
    QCOMPARE(params.value(QStringLiteral("serial_rate")).toInt(), 5);
    QCOMPARE(params.value(QStringLiteral("parity")).toInt(), 2);
    QCOMPARE(params.value(QStringLiteral("net_id")).toInt(), 12345);
    // The NODE ID is logged as a string of twelve hex digits, while the other parameters are
    // logged as numbers.
    QCOMPARE(params.value(QStringLiteral("node_id")).toString(), QStringLiteral("123456789012"));
    QCOMPARE(params.value(QStringLiteral("block")).toString(), hex(blockBytes(written)));

    writePort(*port, kReadRequest);
    QCOMPARE(receiveBytes(*port, tools::kBlockLength).toHex(), blockBytes(written).toHex());
    QTRY_COMPARE(sim.logLines(QStringLiteral("read")).size(), qsizetype(1));
    QCOMPARE(sim.logLines(QStringLiteral("read")).constFirst().value(QStringLiteral("out")).toString(),
             hex(blockBytes(written)));
}

void TestQuorvixSim::hostMayCloseAndReopen() {
    SimProcess sim({QStringLiteral("--quiet-probes")});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    QtSerialBackend backend;
    for (int round = 0; round < 3; ++round) {
        // The port belongs to this round and is destroyed at its end, so the next round opens the
        // same terminal anew. The simulator has to survive the host going away and answer again.
        const auto port = backend.open(sim.ptyPath());
        QVERIFY(port);
        writePort(*port, kReadRequest);
        QCOMPARE(receiveBytes(*port, tools::kBlockLength).size(), qsizetype(tools::kBlockLength));
    }
    QVERIFY(sim.isRunning());
}

void TestQuorvixSim::faults_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected");

    // The four settings 3, 9, 3 and 0 are the module's start values. That is why the last row only
    // has to set the frequency and the two IDs to get this same block as its read reply.
    const tools::ModuleParameters sent{470000, 3, 9, 3, 0, 12345, 0x123456789012};
    const QByteArray echo = blockBytes(sent);
    const QByteArray reply = blockBytes({});

    QByteArray wrongEcho = echo;
    // Byte 3 is the first of the zeros in "470000", so 0x30 becomes 0xCF.
    wrongEcho[3] = char(~wrongEcho[3]);
    QTest::newRow("echo with a wrong byte")
        << QStringList{"--wrong-echo-byte", "3"} << writeFrame(sent) << wrongEcho;
    QTest::newRow("short echo") << QStringList{"--short-echo", "5"} << writeFrame(sent) << echo.left(5);
    QTest::newRow("late echo") << QStringList{"--late-echo-ms", "150"} << writeFrame(sent) << echo;
    // The flood fills the reply up to 300 bytes in total: one answer byte and 299 filler bytes.
    QTest::newRow("flood after a probe")
        << QStringList{"--flood"} << probeBytes() << QByteArray(1, char(0xA7)) + QByteArray(299, char(0x55));
    // The given size counts the reply as well: 32 block bytes and 225 filler bytes make 257.
    QTest::newRow("flood of a given size after a read request")
        << QStringList{"--flood-bytes", "257"} << kReadRequest << reply + QByteArray(225, char(0x55));
    QByteArray badMarker = reply;
    badMarker[31] = 0;
    QTest::newRow("read reply without end marker")
        << QStringList{"--bad-end-marker"} << kReadRequest << badMarker;
    // The frequency is the first six bytes of the block as ASCII digits, so only those are
    // replaced.
    QTest::newRow("read reply below the frequency range")
        << QStringList{"--bad-frequency", "134999"} << kReadRequest << QByteArray("134999") + reply.mid(6);
    // The echo does not give this fault away. It shows only in the parameters the simulator logs,
    // which faults() checks for this option.
    QTest::newRow("echo of a frame whose NODE ID the module keeps")
        << QStringList{"--keep-field", "node_id"} << writeFrame(sent) << echo;
    QByteArray noDigit = reply;
    // Bytes 6 to 9 hold RF rate, power, serial rate and parity as one ASCII digit each. 0x2F lies
    // just below '0' (0x30), so it is the nearest value that is no digit.
    noDigit[7] = char(0x2F);
    QTest::newRow("read reply with a power byte that is no digit")
        << QStringList{"--list-byte", "power=2f"} << kReadRequest << noDigit;
    QTest::newRow("start parameters")
        << QStringList{"--frequency", "470000", "--net-id", "12345", "--node-id", "123456789012"}
        << kReadRequest << echo;
}

void TestQuorvixSim::faults() {
    QFETCH(const QStringList, arguments);
    QFETCH(const QByteArray, request);
    QFETCH(const QByteArray, expected);

    SimProcess sim(arguments);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    QtSerialBackend backend;
    const auto port = backend.open(sim.ptyPath());
    QVERIFY(port);
    writePort(*port, request);
    QCOMPARE(receiveBytes(*port, expected.size()).toHex(), expected.toHex());
    QTRY_COMPARE(sim.logLines().size(), qsizetype(2)); // the attach event and the exchange
    const QJsonObject line = sim.logLines().constLast();
    // The logged reply is compared in full, so surplus bytes after the expected ones fail here
    // even though only expected.size() bytes were asked for above.
    QCOMPARE(line.value(QStringLiteral("out")).toString(), hex(expected));
    // The module kept its start value, NODE ID 1, although the frame carried 123456789012.
    if (arguments.contains(QStringLiteral("--keep-field")))
        QCOMPARE(line.value(QStringLiteral("params")).toObject().value(QStringLiteral("node_id")).toString(),
                 QStringLiteral("000000000001"));
    // Both times are the simulator's own stamps, so the difference is exactly the requested delay,
    // however slowly the test itself runs.
    if (arguments.contains(QStringLiteral("--late-echo-ms")))
        QCOMPARE(line.value(QStringLiteral("due_ms")).toInteger() -
                     line.value(QStringLiteral("t_ms")).toInteger(),
                 150);
}

// Pulls the module with SIGUSR1 and puts it back with SIGUSR2. What was written before must still
// be held afterwards, and a request sent in between must stay unanswered for good.
void TestQuorvixSim::signalsDetachAndAttach() {
    SimProcess sim({QStringLiteral("--no-echo")});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    QtSerialBackend backend;
    const auto port = backend.open(sim.ptyPath());
    QVERIFY(port);

    // A module that does not echo still takes the frame.
    writePort(*port, writeFrame({470000, 3, 9, 3, 0, 7, 7}));
    // The frame must be taken in before the signal goes out, or the module could be detached with
    // the write still unread. With no echo to wait for, the log is the only sign.
    QTRY_COMPARE(sim.logLines(QStringLiteral("write")).size(), qsizetype(1));
    QCOMPARE(sim.logLines(QStringLiteral("write")).constFirst().value(QStringLiteral("out")).toString(),
             QString());

    QVERIFY(sim.sendSignal(SIGUSR1));
    // The signal takes effect at some later moment, so the request has to wait for this line; sent
    // earlier, it could still be answered.
    QTRY_COMPARE(sim.logLines(QStringLiteral("detach")).size(), qsizetype(1));
    writePort(*port, kReadRequest);
    QTRY_COMPARE(sim.logLines(QStringLiteral("unheard")).size(), qsizetype(1));
    QCOMPARE(sim.logLines(QStringLiteral("unheard")).constFirst().value(QStringLiteral("in")).toString(),
             QStringLiteral("cc"));
    QVERIFY(sim.sendSignal(SIGUSR2));
    QTRY_COMPARE(sim.logLines(QStringLiteral("attach")).size(), qsizetype(2)); // at start and now
    // Attaching again must not bring the unheard request back to life: no read is logged and no
    // byte is waiting in the port.
    QCOMPARE(sim.logLines(QStringLiteral("read")).size(), qsizetype(0));
    QCOMPARE(port->queuedBytes(), 0u);

    writePort(*port, kReadRequest);
    const QByteArray reply = receiveBytes(*port, tools::kBlockLength);
    // The frequency from the write before the detach shows that the same module came back with its
    // parameters, not a fresh one at 433920.
    QCOMPARE(reply.left(6), QByteArray("470000"));
    QCOMPARE(sim.logLines(QStringLiteral("read")).size(), qsizetype(1));
}

// Both rows run the same test, so the two spellings have to behave alike.
void TestQuorvixSim::modulesServeInTurn_data() {
    QTest::addColumn<QString>("option");
    QTest::newRow("--modules") << QStringLiteral("--modules");
    QTest::newRow("--batch, its former name, for scripts that still pass it") << QStringLiteral("--batch");
}

// Two modules in turn, each answering for a while, with silence between them and after the last one.
// The host probes every 10 ms like the presence monitor; the timeline starts with the first byte.
void TestQuorvixSim::modulesServeInTurn() {
    QFETCH(QString, option);
    SimProcess sim({option, QStringLiteral("2"), QStringLiteral("--attach-ms"), QStringLiteral("400"),
                    QStringLiteral("--gap-ms"), QStringLiteral("300")});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    QtSerialBackend backend;
    const auto port = backend.open(sim.ptyPath());
    QVERIFY(port);

    // This starts the timeline and gives module 1 parameters that module 2 must not inherit. The
    // echo is fetched before the ticker runs, since the ticker would otherwise read it away.
    writePort(*port, writeFrame({470000, 3, 9, 3, 0, 7, 7}));
    QCOMPARE(receiveBytes(*port, tools::kBlockLength).left(6), QByteArray("470000"));

    QByteArray received;
    int ticks = 0;
    // Declared after port, received and ticks, which the lambda uses by reference, so the timer is
    // destroyed first, also when a failed check leaves the function early.
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] {
        // Reading comes before writing, so a tick collects the answers to earlier probes.
        received += readQueuedBytes(*port);
        writePort(*port, probeBytes());
        ++ticks;
    });
    ticker.start(10);
    // The waiting macros run the event loop, which keeps the ticker probing while the simulator
    // moves from one module to the next.
    QTRY_COMPARE_WITH_TIMEOUT(sim.logLines(QStringLiteral("attach")).size(), qsizetype(2), 5000);
    // Sent once the second attach is logged, so module 2 has to answer it. The ticker collects the
    // reply into received.
    writePort(*port, kReadRequest);
    QTRY_COMPARE_WITH_TIMEOUT(sim.logLines(QStringLiteral("detach")).size(), qsizetype(2), 5000);
    const qsizetype probesAnswered = sim.logLines(QStringLiteral("probe")).size();
    const int ticksAtEnd = ticks;
    // Twenty more ticks, about 200 ms of probing, give a module that was still answering time to
    // add to the probe count.
    QTRY_VERIFY(ticks >= ticksAtEnd + 20);
    ticker.stop();
    QCOMPARE(sim.logLines(QStringLiteral("probe")).size(), probesAnswered); // silence after the last one

    // The second module started with default parameters although the first one had been written.
    QVERIFY(received.contains(blockBytes({})));
    QCOMPARE(sim.logLines(QStringLiteral("write")).constFirst().value(QStringLiteral("module")).toInt(), 1);
    QCOMPARE(sim.logLines(QStringLiteral("read")).constFirst().value(QStringLiteral("module")).toInt(), 2);

    // Each module answered only within its own turn.
    const QList<QJsonObject> events =
        sim.logLines(QStringLiteral("attach")) + sim.logLines(QStringLiteral("detach"));
    // Maps event name plus module number to its time, with keys such as "attach2" or "detach1".
    QHash<QString, qint64> at;
    for (const QJsonObject& e : events)
        at.insert(e.value(QStringLiteral("event")).toString() +
                      QString::number(e.value(QStringLiteral("module")).toInt()),
                  e.value(QStringLiteral("t_ms")).toInteger());
    // If module 2 attaches at 700 ms, for example, module 1 must have left at 400 and module 2
    // must leave at 1100.
    QCOMPARE(at.value(QStringLiteral("detach1")) - at.value(QStringLiteral("attach2")), -300);
    QCOMPARE(at.value(QStringLiteral("detach2")) - at.value(QStringLiteral("attach2")), 400);
    const QList<QJsonObject> probes = sim.logLines(QStringLiteral("probe"));
    QVERIFY(!probes.isEmpty());
    for (const QJsonObject& line : probes) {
        const qint64 t = line.value(QStringLiteral("t_ms")).toInteger();
        const int module = line.value(QStringLiteral("module")).toInt();
        // The turn of module 1 is counted from zero, where the timeline starts, and not from its
        // attach event.
        const qint64 from = module == 1 ? 0 : at.value(QStringLiteral("attach2"));
        const qint64 to = at.value(QStringLiteral("detach") + QString::number(module));
        QVERIFY2(t >= from && t <= to, qPrintable(QStringLiteral("module %1 at %2 ms").arg(module).arg(t)));
    }
    // The loop would also pass if only one module had answered; these two checks require probes
    // from both, in the right order.
    QVERIFY(probes.constFirst().value(QStringLiteral("module")).toInt() == 1);
    QVERIFY(probes.constLast().value(QStringLiteral("module")).toInt() == 2);
}

void TestQuorvixSim::linkLivesAsLongAsTheSimulator() {
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyModule"));
    {
        // The inner block ends the simulator's life before the link is checked again.
        SimProcess sim({QStringLiteral("--link"), link});
        QVERIFY2(sim.start(), qPrintable(sim.errorString()));
        QCOMPARE(QFileInfo(link).symLinkTarget(), sim.ptyPath());
        QtSerialBackend backend;
        const auto port = backend.open(link);
        QVERIFY(port);
        writePort(*port, probeBytes());
        QCOMPARE(receiveBytes(*port, 1).toHex(), QByteArray("a7"));
    }
    // isSymLink() also reports a link whose target is gone, whereas exists() would follow it and
    // miss one that was left behind.
    QVERIFY(!QFileInfo(link).isSymLink());
}

void TestQuorvixSim::commandLine() {
    QProcess help;
    help.start(SimProcess::programPath(), {QStringLiteral("--help")});
    QVERIFY(help.waitForFinished());
    QCOMPARE(help.exitCode(), 0);
    const QString text = QString::fromLocal8Bit(help.readAllStandardOutput());
    for (const char* option : {"--link", "--log", "--modules", "--attach-ms", "--gap-ms", "--late-echo",
                               "--flood", "--keep-field", "--list-byte"})
        QVERIFY2(text.contains(QLatin1String(option)), option);
    // "batch" is the production engine's word; --batch, the former name of --modules, stays out of sight.
    QVERIFY2(!text.contains(QLatin1String("batch"), Qt::CaseInsensitive), qPrintable(text));

    // The program has to refuse these. An echo of 40 bytes is longer than the 32-byte block, hex
    // 100 does not fit into a byte, and --modules together with --batch gives one setting twice.
    for (const QStringList& arguments :
         {QStringList{"--short-echo", "40"}, QStringList{"--keep-field", "colour"},
          QStringList{"--list-byte", "net_id=3a"}, QStringList{"--list-byte", "power=100"},
          QStringList{"--list-byte", "power"}, QStringList{"--modules", "2", "--batch", "2"},
          QStringList{"--next-on-attach"}}) {
        QProcess wrong;
        wrong.start(SimProcess::programPath(), arguments);
        QVERIFY(wrong.waitForFinished());
        QVERIFY2(wrong.exitCode() != 0, qPrintable(arguments.join(' ')));
        QVERIFY(wrong.readAllStandardOutput().isEmpty()); // no terminal was made
    }
}

// Runs the tests under a QCoreApplication, which supplies the event loop for the timer and needs
// no display.
QTEST_GUILESS_MAIN(TestQuorvixSim)
#include "tst_quorvixsim.moc"
