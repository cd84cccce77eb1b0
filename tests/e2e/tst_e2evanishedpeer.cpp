// The far end of the line vanishes in the middle of a session (quorvix-sim killed with SIGKILL, as when an
// adapter is torn out): the window loses the module, keeps ticking, fails a write cleanly and still closes.
#include "SimRig.h"
#include "app/PortHandle.h"

#include <QSignalSpy>
#include <QTimer>

#include <utility>

using namespace quorvix::testsupport;

class TestE2eVanishedPeer : public QObject {
    Q_OBJECT

private slots:
    void windowOutlivesThePeer_data();
    void windowOutlivesThePeer();
};

void TestE2eVanishedPeer::windowOutlivesThePeer_data() {
    QTest::addColumn<bool>("duringWrite");

    QTest::newRow("killed between exchanges") << false;
    QTest::newRow("killed while a write waits for its echo") << true;
}

void TestE2eVanishedPeer::windowOutlivesThePeer() {
    QFETCH(const bool, duringWrite);
    const QStringList writeErrorBox{QStringLiteral("beep error"),
                                    QStringLiteral("application box [Error] write Error!!")};

    SimRig rig({QStringLiteral("--quiet-probes")});
    const QString error = rig.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(rig.showsFound(), kFoundTimeoutMs);
    const Entries typed{"470.5", 0, 2, 6, 1, "321", "0000000000FE"};
    typed.enterInto(rig.form());

    if (duringWrite) {
        // The frame has gone out when the TX pane shows it; the peer dies inside the wait for the echo.
        bool killed = false;
        QObject hook; // ends the hook before the flag goes
        QObject::connect(&rig.widget<QPlainTextEdit>("Memo1"), &QPlainTextEdit::textChanged, &hook,
                         [&rig, &killed, &hook] {
                             if (std::exchange(killed, true))
                                 return;
                             QTimer::singleShot(0, &hook, [&rig] { rig.sim.kill(); });
                         });
        rig.clickWrite();
        QVERIFY(killed);
        QCOMPARE(rig.feedback(), writeErrorBox);
        QCOMPARE(rig.panel(1), QStringLiteral(" write Error!!"));
        QCOMPARE(rig.rxPane(), trafficLine({}));
        rig.clearFeedback();
    } else {
        rig.sim.kill();
    }
    QVERIFY(!rig.sim.isRunning());

    // Nothing answers the probe any more: the module is lost, and the presence timer goes on ticking.
    QTRY_VERIFY_WITH_TIMEOUT(rig.showsNothingFound(), kFoundTimeoutMs);
    QSignalSpy ticks(rig.form().Timer2, &QTimer::timeout);
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 20, kLineTimeoutMs);
    QVERIFY(rig.idle());

    // In the widened view a write goes out without a module and fails cleanly on the dead line.
    rig.widenView();
    QTRY_VERIFY(rig.form().ExpandedView());
    rig.clickWrite();
    QCOMPARE(rig.feedback(), writeErrorBox);
    QCOMPARE(rig.panel(1), QStringLiteral(" write Error!!"));
    QCOMPARE(rig.rxPane(), trafficLine({}));
    QCOMPARE(rig.widget<QLineEdit>("NodeID_BOX").text(), typed.nodeId);
    QVERIFY(rig.idle());
    rig.clearFeedback();
    rig.clickRead();
    QCOMPARE(rig.feedback(), (QStringList{QStringLiteral("beep error"),
                                          QStringLiteral("application box [Error] not found device!!!")}));

    // The window still closes: the settings are saved and the port is closed.
    QVERIFY(rig.form().close());
    QVERIFY(!PortIsOpen());
    const QByteArray saved = rig.fixture.readSettings();
    QVERIFY(saved.contains("NodeID=0000000000FE"));
    QVERIFY(saved.contains("SetupBox=" + rig.sim.ptyPath().toLocal8Bit()));
}

QTEST_MAIN(TestE2eVanishedPeer)
#include "tst_e2evanishedpeer.moc"
