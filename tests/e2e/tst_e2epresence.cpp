// The presence monitor on a real line: the window's probe reaches the module on the pseudo-terminal, the
// answer comes back and the status panels follow the module as it is pulled and plugged back.
#include "SimRig.h"

#include <csignal>

using namespace quorvix::testsupport;

namespace {

QByteArray probePattern() {
    QByteArray bytes;
    for (int i = 0; i < 80; ++i)
        bytes.append('\xAA').append('\xFF');
    return bytes;
}

} // namespace

class TestE2ePresence : public QObject {
    Q_OBJECT

private slots:
    void probeIsAnsweredAndModuleFound();
    void pulledModuleIsLostAndPluggedModuleFoundAgain();
};

void TestE2ePresence::probeIsAnsweredAndModuleFound() {
    SimRig rig;
    const QString error = rig.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(rig.panel(0), rig.sim.ptyPath() + QStringLiteral(" Opened"));

    QTRY_VERIFY_WITH_TIMEOUT(rig.showsFound(), kFoundTimeoutMs);
    QVERIFY(rig.form().Presence.found());

    // Every probe that reached the module is the 160-byte pattern, and each was answered with 0xA7.
    const QList<QJsonObject> probes = rig.sim.logLines(QStringLiteral("probe"));
    QVERIFY(!probes.isEmpty());
    for (const QJsonObject& probe : probes) {
        QCOMPARE(hexField(probe, "in").toHex(), probePattern().toHex());
        QCOMPARE(probe.value(QStringLiteral("out")).toString(), QStringLiteral("a7"));
    }
    // The probe goes on while the module is found; the texts stay.
    const qsizetype seen = probes.size();
    QTRY_VERIFY_WITH_TIMEOUT(rig.sim.logLines(QStringLiteral("probe")).size() >= seen + 20, kLineTimeoutMs);
    QVERIFY(rig.showsFound());
    QVERIFY(rig.feedback().isEmpty());
}

void TestE2ePresence::pulledModuleIsLostAndPluggedModuleFoundAgain() {
    SimRig rig;
    const QString error = rig.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(rig.showsFound(), kFoundTimeoutMs);

    for (int round = 1; round <= 2; ++round) {
        QVERIFY(rig.sim.sendSignal(SIGUSR1));
        QTRY_VERIFY_WITH_TIMEOUT(rig.showsNothingFound(), kFoundTimeoutMs);
        QVERIFY(!rig.form().Presence.found());
        QCOMPARE(rig.form().Presence.HitCount, std::uint8_t{0});
        // The window goes on probing the empty line.
        QTRY_VERIFY_WITH_TIMEOUT(rig.sim.logLines(QStringLiteral("unheard")).size() >= 10 * round,
                                 kLineTimeoutMs);

        QVERIFY(rig.sim.sendSignal(SIGUSR2));
        QTRY_VERIFY_WITH_TIMEOUT(rig.showsFound(), kFoundTimeoutMs);
        QVERIFY(rig.form().Presence.found());
        QCOMPARE(rig.sim.logLines(QStringLiteral("attach")).size(), qsizetype(round + 1));
    }
    QCOMPARE(unheardNonProbeBytes(rig.sim), 0);
    QVERIFY(rig.feedback().isEmpty());
    QVERIFY(rig.idle());
}

QTEST_MAIN(TestE2ePresence)
#include "tst_e2epresence.moc"
