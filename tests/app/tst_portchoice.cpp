// The port list, the start-up choice, picks in the list and the opening of a port with its waits.
#include "FakePort.h"
#include "WindowFixture.h"
#include "app/PortHandle.h"
#include "serial/PortDescription.h"

#include <QComboBox>
#include <QTest>
#include <QTimer>

using namespace quorvix::testsupport;
using Kind = PortOperation::Kind;

namespace {

// Keeps the list's own order, so comparing the result also checks the sorting.
QStringList items(const TForm1& form) {
    QStringList names;
    auto* list = control<QComboBox>(form, "SetupBox");
    for (int i = 0; i < list->count(); ++i)
        names << list->itemText(i);
    return names;
}

// Picks entry index of the port list as the operator does: the list's activated signal.
void pick(TForm1& form, int index) {
    auto* list = control<QComboBox>(form, "SetupBox");
    list->setCurrentIndex(index);
    // setCurrentIndex() does not emit activated(), which Qt keeps for choices by the user, so it
    // is emitted here. The tests read the outcome as soon as pick() returns, so an opening and its
    // waits have to run inside this call.
    emit list->activated(index);
}

// Keeps the order of the record but leaves out other kinds of operation, so that unrelated port
// traffic cannot upset a comparison.
std::vector<Kind> kinds(const PortRecord& record) {
    std::vector<Kind> result;
    for (const PortOperation& op : record.operations)
        if (op.kind == Kind::Open || op.kind == Kind::Close || op.kind == Kind::ApplyLineSettings)
            result.push_back(op.kind);
    return result;
}

} // namespace

// VirtualModuleBackend stands in for the ports and records what is done to each, while the names
// given to WindowFixture are those the form finds. Faults and environment hooks have to be set
// before create(), which already fills the list and opens the first entry. The backend is declared
// before the fixture so that it is destroyed after it. PortIsOpen() takes no form: it tells
// whether the program has a port open at all.
class TestPortChoice : public QObject {
    Q_OBJECT

private slots:
    void listIsSortedAndTheFirstEntryOpened();
    void extraPortsAreListedAndOpenedByPath();
    void namesAndTooltipsComeFromOneWalk();
    void heldPortThenFreePort();
    void refusedLineSettingsStillOpen();
    void eachPickClosesFirst();
    void pickDuringAnOpeningIsCarriedOutAfterIt();
    void closeInsideAnOpeningLeavesThePortClosed();
    void delayMsHandlesEventsAndZeroReturnsAtOnce();
};

void TestPortChoice::listIsSortedAndTheFirstEntryOpened() {
    VirtualModuleBackend ports;
    for (const char* name : {"COM3", "COM10", "COM1"})
        ports.addPort(QString::fromLatin1(name));
    // The names are given out of order so that the sorted list cannot come from their original
    // order.
    WindowFixture fix(&ports, {"COM3", "COM10", "COM1"});
    TForm1& form = fix.create();
    // The order is by text, not by number: COM10 comes before COM3 because '1' sorts before '3'.
    QCOMPARE(items(form), QStringList({"COM1", "COM10", "COM3"}));
    // Only the first entry is tried at start-up; the others are not probed.
    QCOMPARE(ports.openAttempts(), QStringList{"COM1"});
    QCOMPARE(form.PanelText(0), QStringLiteral("COM1 Opened"));
    QVERIFY(PortIsOpen());
    QVERIFY(ports.record("COM1").rts);
    QCOMPARE(form.Presence.RtsTicks, 0);
    QVERIFY(form.Timer2->isActive());
    QVERIFY(fix.feedback.events().empty());
}

void TestPortChoice::extraPortsAreListedAndOpenedByPath() {
    VirtualModuleBackend ports;
    ports.addPort(QStringLiteral("/dev/pts/7"));
    ports.addPort(QStringLiteral("ttyS0"));
    WindowFixture fix(&ports, {"ttyS0"});
    // '/' sorts before 't', so the extra port becomes the first entry and thereby the start-up
    // choice.
    fix.environment.extraPorts = {QStringLiteral("/dev/pts/7")};
    TForm1& form = fix.create();
    QCOMPARE(items(form), QStringList({"/dev/pts/7", "ttyS0"}));
    QCOMPARE(ports.openAttempts(), QStringList{"/dev/pts/7"});
    QCOMPARE(form.PanelText(0), QStringLiteral("/dev/pts/7 Opened"));
}

// The system's ports are walked once at start: the names and every entry's tooltip come from that one
// answer, however many entries the list has.
void TestPortChoice::namesAndTooltipsComeFromOneWalk() {
    WindowFixture fix;
    int walks = 0;
    QList<quorvix::serial::PortFacts> answer;
    // The ports are out of order here too, so a tooltip matched by its place in the walk would
    // land on the wrong entry.
    for (const char* name : {"ttyUSB1", "ttyUSB0", "ttyACM0"}) {
        quorvix::serial::PortFacts facts;
        facts.name = QString::fromLatin1(name);
        facts.systemLocation = QStringLiteral("/nonexistent/") + facts.name;
        facts.description = QStringLiteral("FT232R USB UART");
        facts.serialNumber = QStringLiteral("SN-") + facts.name;
        answer.append(facts);
    }
    fix.environment.systemPorts = [&] {
        ++walks;
        return answer;
    };
    QStringList describedFrom;
    fix.environment.portDescription = [&](const QString& name,
                                          const QList<quorvix::serial::PortFacts>& ports) {
        // If a description is asked for with any list other than the walk's answer, the name gets
        // a suffix, and the comparison with items(form) below fails and shows which entry it was.
        describedFrom << (ports == answer ? name : name + QStringLiteral(" from another list"));
        return quorvix::serial::portDescriptionLines(name, ports, QStringLiteral("/nonexistent"))
            .join(QLatin1Char('\n'));
    };
    // This port is not in the walk's answer, so its tooltip can hold nothing but its name.
    fix.environment.extraPorts = {QStringLiteral("/dev/pts/7")};
    TForm1& form = fix.create();
    QCOMPARE(walks, 1);
    QCOMPARE(items(form), QStringList({"/dev/pts/7", "ttyACM0", "ttyUSB0", "ttyUSB1"}));
    // One description per entry, in list order: four calls, yet still a single walk.
    QCOMPARE(describedFrom, items(form));
    auto* list = control<QComboBox>(form, "SetupBox");
    // Entry 3 is ttyUSB1, which came first in the walk, so the tooltip has followed its name
    // through the sorting.
    QCOMPARE(list->itemData(3, Qt::ToolTipRole).toString(),
             QStringLiteral("ttyUSB1\nFT232R USB UART\nUSB serial number: SN-ttyUSB1"));
    QCOMPARE(list->itemData(0, Qt::ToolTipRole).toString(), QStringLiteral("/dev/pts/7"));
}

void TestPortChoice::heldPortThenFreePort() {
    VirtualModuleBackend ports;
    ports.addPort(QStringLiteral("COM1"));
    ports.addPort(QStringLiteral("COM2"));
    // Only COM2 is held, so start-up can still open COM1 and the failure comes with the pick.
    ports.setHeldByAnotherProgram(QStringLiteral("COM2"), true);
    WindowFixture fix(&ports, {"COM1", "COM2"});
    TForm1& form = fix.create();
    fix.feedback.clear();

    pick(form, 1);
    // A failed opening leaves a single space, unlike a start without ports, where the panel is
    // empty.
    QCOMPARE(form.PanelText(0), QStringLiteral(" "));
    QCOMPARE(fix.feedback.sequence(),
             QStringList({"beep error", "application box [Err] open serial port error!!"}));
    QVERIFY(!PortIsOpen());
    // A failed opening leaves Timer2 stopped, while a start without any port leaves it running.
    QVERIFY(!form.Timer2->isActive());
    // The old port is closed before the new one is tried and is not reopened after the failure, so
    // no port is open at all.
    QVERIFY(!ports.record("COM1").open);

    fix.feedback.clear();
    // The failure must not block later picks: a port that can be opened brings back the status
    // text and Timer2.
    pick(form, 0);
    QCOMPARE(form.PanelText(0), QStringLiteral("COM1 Opened"));
    QVERIFY(PortIsOpen());
    QVERIFY(form.Timer2->isActive());
    QVERIFY(fix.feedback.events().empty());
}

void TestPortChoice::refusedLineSettingsStillOpen() {
    VirtualModuleBackend ports;
    ports.addPort(QStringLiteral("COM4"));
    ports.setRefusesLineSettings(QStringLiteral("COM4"), true);
    WindowFixture fix(&ports, {"COM4"});
    TForm1& form = fix.create();
    // Refused line settings are reported but do not undo the opening, so the port stays open and
    // Timer2 runs, unlike after a refused open.
    QCOMPARE(fix.feedback.sequence(),
             QStringList({"beep error", "application box [Err] serial port setup error!!"}));
    QVERIFY(PortIsOpen());
    QVERIFY(form.Timer2->isActive());
    QCOMPARE(form.PanelText(0), QStringLiteral("COM4 Opened"));
}

void TestPortChoice::eachPickClosesFirst() {
    VirtualModuleBackend ports;
    ports.addPort(QStringLiteral("COM1"));
    WindowFixture fix(&ports, {"COM1"});
    TForm1& form = fix.create();
    // A marker text, so that the empty panel checked below proves that the opening cleared it.
    form.SetPanelText(2, QStringLiteral("Found device!"));
    pick(form, 0); // the port that is already open
    // The first two entries come from start-up. Picking the port that is already open is not
    // skipped: it is closed, opened and set up again.
    QCOMPARE(kinds(ports.record("COM1")), std::vector<Kind>({Kind::Open, Kind::ApplyLineSettings, Kind::Close,
                                                             Kind::Open, Kind::ApplyLineSettings}));
    QCOMPARE(form.PanelText(0), QStringLiteral("COM1 Opened"));
    QCOMPARE(form.PanelText(2), QString()); // an opening clears the device panels
    QCOMPARE(ports.record("COM1").opens, 2);
}

void TestPortChoice::pickDuringAnOpeningIsCarriedOutAfterIt() {
    VirtualModuleBackend ports;
    for (const char* name : {"COM1", "COM2", "COM3"})
        ports.addPort(QString::fromLatin1(name));
    WindowFixture fix(&ports, {"COM1", "COM2", "COM3"});
    TForm1& form = fix.create();

    // The operator picks COM2, and while its opening waits (20 ms before the open, 50 ms after), picks
    // COM3 and then, inside the 50 ms wait, COM2 again.
    QTimer::singleShot(5, &form, [&] { pick(form, 2); });
    QTimer::singleShot(40, &form, [&] { pick(form, 1); });
    pick(form, 1);

    // Openings never overlap: at most one port was open at any moment, the newest pick is the one open,
    // and the status names the port that is really open.
    int openNow = 0;
    int most = 0;
    std::vector<std::pair<quorvix::tools::TimePoint, int>> changes;
    // Each port has its own record, so the changes are merged and sorted by time to count open
    // ports across all three.
    for (const char* name : {"COM1", "COM2", "COM3"}) {
        for (const PortOperation& op : ports.record(QString::fromLatin1(name)).operations) {
            if (op.kind == Kind::Open)
                changes.emplace_back(op.time, +1);
            else if (op.kind == Kind::Close)
                changes.emplace_back(op.time, -1);
        }
    }
    // At equal times a close (-1) sorts before an open (+1). Otherwise closing one port and
    // opening the next within one clock tick would count as two open ports.
    std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) {
        return a.first < b.first || (a.first == b.first && a.second < b.second);
    });
    // The steps should be +1 and -1 for COM1, +1 and -1 for COM2 and +1 for COM2 again, which
    // gives a peak of 1 and ends at 1.
    for (const auto& change : changes) {
        openNow += change.second;
        most = std::max(most, openNow);
    }
    QCOMPARE(most, 1);
    QCOMPARE(openNow, 1);
    QVERIFY(ports.record("COM2").open);
    QVERIFY(!ports.record("COM3").open);
    QCOMPARE(form.PanelText(0), QStringLiteral("COM2 Opened"));
    // COM3 is never tried because the later pick of COM2 replaced it while waiting. COM2 appears
    // twice: the running opening finishes first, then the waiting pick closes and reopens it.
    QCOMPARE(ports.openAttempts(), QStringList({"COM1", "COM2", "COM2"}));
    QVERIFY(form.Timer2->isActive());
    fix.reset();
    QVERIFY(!ports.record("COM2").open); // nothing left open with nothing to close it
}

void TestPortChoice::closeInsideAnOpeningLeavesThePortClosed() {
    VirtualModuleBackend ports;
    ports.addPort(QStringLiteral("COM1"));
    ports.addPort(QStringLiteral("COM2"));
    WindowFixture fix(&ports, {"COM1", "COM2"});
    TForm1& form = fix.create();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The operator picks COM2 and closes the window while its opening waits before the open.
    QTimer::singleShot(5, &form, [&] { QVERIFY(form.close()); });
    pick(form, 1);
    QVERIFY(!PortIsOpen());
    QCOMPARE(ports.record("COM2").opens, 0);
    QVERIFY(!form.Timer2->isActive());
    // The list already shows COM2, but the saved choice is COM1, the last port that was really
    // opened.
    QVERIFY(fix.readSettings().contains("\r\nSetupBox=COM1\r\n"));

    // Closed after the open, inside the wait that follows it: the close closes the port, and the probe
    // is not started again.
    TForm1& second = fix.create();
    second.show();
    QVERIFY(QTest::qWaitForWindowExposed(&second));
    // 40 ms is past the 20 ms wait and the open, and inside the 50 ms wait.
    QTimer::singleShot(40, &second, [&] { QVERIFY(second.close()); });
    pick(second, 1);
    QVERIFY(!PortIsOpen());
    // The opening goes on after its wait although the window is closed, so it must check for that
    // before starting Timer2.
    QVERIFY(!second.Timer2->isActive());
    QCOMPARE(ports.record("COM2").opens, 1);
}

void TestPortChoice::delayMsHandlesEventsAndZeroReturnsAtOnce() {
    WindowFixture fix;
    TForm1& form = fix.create();
    // Stopped so that its ticks do not run during the waits measured here.
    form.Timer2->stop();
    bool ticked = false;
    QTimer::singleShot(20, &form, [&] { ticked = true; });
    form.DelayMs(150);
    QVERIFY(ticked); // handled during the wait, not after it

    bool handled = false;
    // A zero timer is due at once but fires only when events are handled, so it shows whether
    // DelayMs(0) handled any.
    QTimer::singleShot(0, &form, [&] { handled = true; });
    form.DelayMs(0);
    QVERIFY(!handled);
    // Proves that the timer was really pending and would have fired had DelayMs(0) handled events.
    QTRY_VERIFY(handled);
}

QTEST_MAIN(TestPortChoice)
#include "tst_portchoice.moc"
