// Faults that the window meets, each on a real line against quorvix-sim: no module, a module pulled in the
// middle of a write, echoes that are wrong, short or late (also in auto-write mode), a flooded line and
// read replies that must be rejected.
#include "SimRig.h"

#include <QTimer>

#include <csignal>
#include <utility>

using namespace quorvix::testsupport;

namespace {

const QStringList kWriteErrorBox{QStringLiteral("beep error"),
                                 QStringLiteral("application box [Error] write Error!!")};
const QStringList kReadErrorBox{QStringLiteral("beep error"),
                                QStringLiteral("application box [Error] read Error!!")};
const QStringList kNotFoundBox{QStringLiteral("beep error"),
                               QStringLiteral("application box [Error] not found device!!!")};

// Values unlike the simulator's defaults, so that a control taken from a reply would show.
const Entries kTyped{"470.5", 0, 2, 6, 1, "321", "0000000000FE"};

} // namespace

class TestE2eFaults : public QObject {
    Q_OBJECT

private slots:
    void noModuleRefusesWriteAndRead();
    void modulePulledDuringWrite();
    void badEcho_data();
    void badEcho();
    void floodedLineFailsRead();
    void rejectedReadReply_data();
    void rejectedReadReply();
};

void TestE2eFaults::noModuleRefusesWriteAndRead() {
    SimRig rig({QStringLiteral("--detached")});
    const QString error = rig.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The probe goes out and stays unanswered.
    QTRY_VERIFY_WITH_TIMEOUT(rig.sim.logLines(QStringLiteral("unheard")).size() >= 20, kLineTimeoutMs);
    QVERIFY(rig.showsNothingFound());

    kTyped.enterInto(rig.form());
    rig.clickWrite();
    QCOMPARE(rig.feedback(), kNotFoundBox);
    rig.clearFeedback();
    rig.clickRead();
    QCOMPARE(rig.feedback(), kNotFoundBox);

    // In auto-write mode a write with nothing attached is refused on the status line, without a box.
    rig.clearFeedback();
    rig.tick("AutoWrite", true);
    rig.clickWrite();
    QCOMPARE(rig.feedback(), QStringList{QStringLiteral("beep error")});
    QCOMPARE(rig.panel(1), QStringLiteral("write Error!!"));

    // Nothing but probes went out, also after the refusals.
    const qsizetype seen = rig.sim.logLines(QStringLiteral("unheard")).size();
    QTRY_VERIFY_WITH_TIMEOUT(rig.sim.logLines(QStringLiteral("unheard")).size() >= seen + 20, kLineTimeoutMs);
    QCOMPARE(unheardNonProbeBytes(rig.sim), 0);
    QCOMPARE(rig.feedback().size(), qsizetype(1));
    QVERIFY(rig.idle());
}

void TestE2eFaults::modulePulledDuringWrite() {
    // The module answers 100 ms after each request, so the echo is still on its way when it is pulled.
    SimRig rig({QStringLiteral("--latency"), QStringLiteral("100"), QStringLiteral("--quiet-probes")});
    const QString error = rig.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(rig.showsFound(), kFoundTimeoutMs);
    kTyped.enterInto(rig.form());

    // The frame has gone out when the TX pane shows it; the write then waits for the echo, and the module
    // is pulled inside that wait.
    bool pulled = false;
    QObject hook; // ends the hook before the flag goes
    QObject::connect(&rig.widget<QPlainTextEdit>("Memo1"), &QPlainTextEdit::textChanged, &hook,
                     [&rig, &pulled, &hook] {
                         if (std::exchange(pulled, true))
                             return;
                         QTimer::singleShot(0, &hook, [&rig] { rig.sim.sendSignal(SIGUSR1); });
                     });
    rig.clickWrite();

    QVERIFY(pulled);
    QCOMPARE(rig.feedback(), kWriteErrorBox);
    QCOMPARE(rig.panel(1), QStringLiteral(" write Error!!"));
    // No echo came. A probe answer that was already on its way when the module was pulled may have come
    // in behind the purge; nothing else did.
    const QStringList received = rig.rxPane().split(QStringLiteral(", "), Qt::SkipEmptyParts);
    QCOMPARE(received.size(), qsizetype(32));
    for (const QString& byte : received)
        QVERIFY2(byte == QLatin1String("0x00") || byte == QLatin1String("0xa7"), qPrintable(rig.rxPane()));
    QCOMPARE(rig.widget<QLineEdit>("NodeID_BOX").text(), kTyped.nodeId);
    QVERIFY(rig.idle());
    QCOMPARE(rig.sim.logLines(QStringLiteral("detach")).size(), qsizetype(1));

    // Seven unanswered ticks later the module is lost; a write is then refused at once.
    QTRY_VERIFY_WITH_TIMEOUT(rig.showsNothingFound(), kFoundTimeoutMs);
    QVERIFY(!rig.form().Presence.found());
    rig.clearFeedback();
    rig.clickWrite();
    QCOMPARE(rig.feedback(), kNotFoundBox);

    // Plugged back, it is found again.
    QVERIFY(rig.sim.sendSignal(SIGUSR2));
    QTRY_VERIFY_WITH_TIMEOUT(rig.showsFound(), kFoundTimeoutMs);
    QVERIFY(rig.idle());
}

void TestE2eFaults::badEcho_data() {
    QTest::addColumn<QStringList>("fault");
    QTest::addColumn<bool>("echoInTime");

    QTest::newRow("byte 5 of the echo inverted") << QStringList{"--wrong-echo-byte", "5"} << true;
    QTest::newRow("echo of 20 bytes") << QStringList{"--short-echo", "20"} << true;
    // Late enough to miss the 300 ms wait, early enough to come in before an auto-write retry purges the
    // line about 390 ms after the frame. An echo carries nothing that ties it to its frame, so one that
    // comes later can land inside the retry's wait and pass for the retry's own echo.
    QTest::newRow("echo 345 ms late") << QStringList{"--late-echo-ms", "345"} << false;
}

void TestE2eFaults::badEcho() {
    QFETCH(const QStringList, fault);
    QFETCH(const bool, echoInTime);

    SimRig rig(fault);
    const QString error = rig.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(rig.showsFound(), kFoundTimeoutMs);
    rig.tick("AddOne_Box", true);
    kTyped.enterInto(rig.form());

    rig.clickWrite();
    QCOMPARE(rig.feedback(), kWriteErrorBox);
    QCOMPARE(rig.panel(1), QStringLiteral(" write Error!!"));
    QCOMPARE(rig.widget<QLineEdit>("NodeID_BOX").text(), kTyped.nodeId); // not advanced
    QVERIFY(rig.idle());
    QTRY_COMPARE_WITH_TIMEOUT(rig.sim.logLines(QStringLiteral("write")).size(), qsizetype(1), kLineTimeoutMs);
    const QJsonObject write = rig.sim.logLines(QStringLiteral("write")).constFirst();
    QCOMPARE(describeLoggedParams(write),
             QStringLiteral("freq_khz 470500, lists 0/2/6/1, net 321, node 0000000000fe"));
    QCOMPARE(rig.txPane(), trafficLine(hexField(write, "in").mid(1)));
    QCOMPARE(rig.rxPane(), echoInTime ? trafficLine(hexField(write, "out")) : trafficLine({}));

    // In auto-write mode the presence tick starts the write again after each failure, with no box,
    // until the module is lost.
    rig.clearFeedback();
    rig.tick("AutoWrite", true);
    QTRY_VERIFY_WITH_TIMEOUT(rig.sim.logLines(QStringLiteral("write")).size() >= 3, kLineTimeoutMs);
    QVERIFY(rig.sim.sendSignal(SIGUSR1));
    QTRY_VERIFY_WITH_TIMEOUT(rig.showsNothingFound(), kFoundTimeoutMs);
    for (const QString& told : rig.feedback())
        QCOMPARE(told, QStringLiteral("beep error"));
    QCOMPARE(rig.widget<QLineEdit>("NodeID_BOX").text(), kTyped.nodeId);

    // Once it is lost, nothing but probes goes out.
    const qsizetype lost = rig.sim.logLines(QStringLiteral("unheard")).size();
    QTRY_VERIFY_WITH_TIMEOUT(rig.sim.logLines(QStringLiteral("unheard")).size() >= lost + 30, kLineTimeoutMs);
    QCOMPARE(unheardNonProbeBytes(rig.sim, lost), 0);
    QVERIFY(rig.idle());
}

void TestE2eFaults::floodedLineFailsRead() {
    // A second line on which every answer comes padded to 300 bytes.
    SimProcess flooded({QStringLiteral("--flood")});
    QVERIFY2(flooded.start(), qPrintable(flooded.errorString()));
    SimRig rig({QStringLiteral("--quiet-probes")});
    const QString error = rig.start({flooded.ptyPath()});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    rig.pick(rig.sim.ptyPath());
    QTRY_VERIFY_WITH_TIMEOUT(rig.showsFound(), kFoundTimeoutMs);
    kTyped.enterInto(rig.form());

    // The operator moves to the flooded line. The module counts as found until seven ticks go
    // unanswered, and a tick that finds a flood only throws it away.
    rig.pick(flooded.ptyPath());
    QCOMPARE(rig.panel(0), flooded.ptyPath() + QStringLiteral(" Opened"));
    QTRY_VERIFY_WITH_TIMEOUT(flooded.logLines(QStringLiteral("probe")).size() >= 20, kLineTimeoutMs);
    QVERIFY(rig.form().Presence.found());
    const QString rxBefore = rig.rxPane();

    rig.clickRead();
    QCOMPARE(rig.feedback(), kReadErrorBox);
    QCOMPARE(rig.panel(1), QStringLiteral(" read Error!!"));
    QCOMPARE(Entries::of(rig.form()).describe(), kTyped.describe());
    QCOMPARE(rig.rxPane(), rxBefore);
    QTRY_COMPARE_WITH_TIMEOUT(flooded.logLines(QStringLiteral("read")).size(), qsizetype(1), kLineTimeoutMs);
    QCOMPARE(hexField(flooded.logLines(QStringLiteral("read")).constFirst(), "out").size(), 300);
    QVERIFY(rig.idle());

    // The window is still at the operator's service: back on the module's line, a read succeeds.
    rig.pick(rig.sim.ptyPath());
    rig.clearFeedback();
    rig.clickRead();
    QCOMPARE(rig.feedback(), QStringList{QStringLiteral("beep warning")});
    QCOMPARE(rig.panel(1), QStringLiteral(" read succeed!!"));
    QCOMPARE(Entries::of(rig.form()).describe(),
             (Entries{"433.92", 3, 9, 3, 0, "1", "000000000001"}.describe()));
}

void TestE2eFaults::rejectedReadReply_data() {
    QTest::addColumn<QStringList>("fault");

    QTest::newRow("end marker 0x00") << QStringList{"--bad-end-marker"};
    QTest::newRow("frequency 134999 kHz") << QStringList{"--bad-frequency", "134999"};
    QTest::newRow("frequency 650001 kHz") << QStringList{"--bad-frequency", "650001"};
}

void TestE2eFaults::rejectedReadReply() {
    QFETCH(const QStringList, fault);

    SimRig rig(fault + QStringList{QStringLiteral("--quiet-probes")});
    const QString error = rig.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(rig.showsFound(), kFoundTimeoutMs);
    kTyped.enterInto(rig.form());

    rig.clickRead();
    QCOMPARE(rig.feedback(), kReadErrorBox);
    QCOMPARE(rig.panel(1), QStringLiteral(" read Error!!"));
    QCOMPARE(Entries::of(rig.form()).describe(), kTyped.describe());
    QTRY_COMPARE_WITH_TIMEOUT(rig.sim.logLines(QStringLiteral("read")).size(), qsizetype(1), kLineTimeoutMs);
    // The reply did arrive and is shown; it was rejected on its content.
    const QByteArray reply = hexField(rig.sim.logLines(QStringLiteral("read")).constFirst(), "out");
    QCOMPARE(reply.size(), 32);
    QCOMPARE(rig.rxPane(), trafficLine(reply));
    QVERIFY(rig.idle());
    QVERIFY(rig.showsFound());
}

QTEST_MAIN(TestE2eFaults)
#include "tst_e2efaults.moc"
