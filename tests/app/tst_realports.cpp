// Picks in the port list with the real serial back end, on pseudo-terminals served by quorvix-sim.
#include "SimProcess.h"
#include "WindowFixture.h"
#include "serial/PortAccess.h"
#include "serial/QtSerialBackend.h"

#include <QComboBox>
#include <QProcess>
#include <QTest>
#include <QTimer>

using namespace quorvix::testsupport;

namespace {

void pick(TForm1& form, const QString& name) {
    auto* list = control<QComboBox>(form, "SetupBox");
    const int index = list->findText(name);
    list->setCurrentIndex(index);
    emit list->activated(index);
}

} // namespace

class TestRealPorts : public QObject {
    Q_OBJECT

private slots:
    void heldPortIsRefusedAndAFreeOneOpens();
};

void TestRealPorts::heldPortIsRefusedAndAFreeOneOpens() {
    SimProcess free;
    SimProcess held;
    QVERIFY2(free.start(), qPrintable(free.errorString()));
    QVERIFY2(held.start(), qPrintable(held.errorString()));

    // Another program holds the second terminal.
    QProcess holder;
    holder.start(QStringLiteral("flock"), {held.ptyPath(), QStringLiteral("sleep"), QStringLiteral("60")});
    QVERIFY(holder.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QProcess probe;
            probe.start(QStringLiteral("flock"), {"-n", held.ptyPath(), "true"});
            probe.waitForFinished(5000);
            return probe.exitCode() != 0;
        }(),
        10000);

    quorvix::serial::QtSerialBackend backend;
    WindowFixture fix(&backend);
    fix.environment.extraPorts = {free.ptyPath(), held.ptyPath()};
    // The free terminal is the saved port, whichever of the two sorts first.
    fix.writeSettings("[\xBB\xF9\xB1\xBE\xB2\xCE\xCA\xFD]\r\nSetupBox=" + free.ptyPath().toLocal8Bit() +
                      "\r\n");
    TForm1& form = fix.create();
    QVERIFY(PortIsOpen());
    const QString freeOpened = free.ptyPath() + QStringLiteral(" Opened");
    QCOMPARE(form.PanelText(0), freeOpened);
    QTRY_COMPARE_WITH_TIMEOUT(form.PanelText(2), QStringLiteral("Found device!"), 10000);

    fix.feedback.clear();
    pick(form, held.ptyPath());
    QCOMPARE(fix.feedback.sequence(),
             QStringList({"beep error", "application box [Err] open serial port error!!"}));
    QVERIFY(!PortIsOpen());
    QCOMPARE(form.PanelText(0), QStringLiteral(" "));
    QVERIFY(!form.Timer2->isActive());

    // A later pick of the free port opens it again and the probe runs: the module is found anew. Picking
    // the port that is open works too, since every pick closes first.
    fix.feedback.clear();
    pick(form, free.ptyPath());
    pick(form, free.ptyPath());
    QVERIFY(fix.feedback.events().empty());
    QVERIFY(PortIsOpen());
    QCOMPARE(form.PanelText(0), freeOpened);
    QVERIFY(form.Timer2->isActive());
    const qsizetype probesBefore = free.logLines(QStringLiteral("probe")).size();
    QTRY_VERIFY_WITH_TIMEOUT(free.logLines(QStringLiteral("probe")).size() > probesBefore + 5, 10000);

    holder.kill();
    holder.waitForFinished();
}

QTEST_MAIN(TestRealPorts)
#include "tst_realports.moc"
