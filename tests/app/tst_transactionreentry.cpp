// What arrives inside a write's or a read's waits: an auto-write tick (refused: no nested write), the
// window's close (settings saved, port closed, the exchange ends silently with every timer stopped) and
// a pick in the port list (the transaction goes on against the new port).
#include "WindowTestHelpers.h"

#include "app/PortHandle.h"

#include <QFile>
#include <QTest>

using namespace quorvix::testsupport;
using quorvix::tools::ExchangeKind;

namespace {

const QString kPort = QStringLiteral("COM3");
const QString kOtherPort = QStringLiteral("COM4");

enum class Command { Write, Read };

// When the interruption comes: before the transaction's first wait has run (a zero-time event posted
// before the click), or right after its request has gone out.
enum class When { FirstWait, AfterRequest };

} // namespace

Q_DECLARE_METATYPE(Command)
Q_DECLARE_METATYPE(When)

class TestTransactionReentry : public QObject {
    Q_OBJECT

private slots:
    void autoWriteTickInsideATransaction_data();
    void autoWriteTickInsideATransaction();
    void closeInsideAWait_data();
    void closeInsideAWait();
    void portPickInsideAWrite_data();
    void portPickInsideAWrite();

private:
    static void run(TForm1& form, Command command) {
        if (command == Command::Write)
            form.Button1Click();
        else
            form.Button2Click();
    }
};

void TestTransactionReentry::autoWriteTickInsideATransaction_data() {
    QTest::addColumn<Command>("command");
    QTest::addColumn<bool>("armedBeforeClick"); // else the tick is handled right after the request
    QTest::newRow("Timer3 armed just before Read") << Command::Read << true;
    QTest::newRow("Timer3 armed just before Write") << Command::Write << true;
    QTest::newRow("auto-write tick inside the read's reply wait") << Command::Read << false;
    QTest::newRow("auto-write tick inside the write's echo wait") << Command::Write << false;
}

void TestTransactionReentry::autoWriteTickInsideATransaction() {
    QFETCH(Command, command);
    QFETCH(bool, armedBeforeClick);
    VirtualModuleBackend backend;
    auto& module = backend.addPort(kPort);
    WindowFixture fixture(&backend, {kPort});
    TForm1& form = fixture.create();
    QTRY_VERIFY(form.Presence.found());
    fixture.feedback.clear();

    bool ticked = false;
    AfterSent inside(backend, kPort,
                     command == Command::Write ? AfterSent::writeFrame() : AfterSent::readRequest(), [&] {
                         if (!armedBeforeClick) {
                             ticked = true;
                             form.Timer3Timer();
                         }
                     });
    if (armedBeforeClick)
        form.Timer3->start();
    run(form, command);
    if (armedBeforeClick) {
        // The 50 ms tick fell inside the transaction's waits and was taken (the handler stops the timer).
        ticked = !form.Timer3->isActive();
    }
    QVERIFY(ticked);
    QVERIFY(inside.fired());

    QCOMPARE(exchangeCount(module, ExchangeKind::Write), command == Command::Write ? 1 : 0);
    QCOMPARE(exchangeCount(module, ExchangeKind::Read), command == Command::Read ? 1 : 0);
    QCOMPARE(writeFramesSent(backend.record(kPort)).size(), command == Command::Write ? 1 : 0);
    QCOMPARE(fixture.feedback.sequence(), QStringList{"beep warning"});
    QCOMPARE(form.PanelText(1), command == Command::Write ? QStringLiteral(" write succeed!!")
                                                          : QStringLiteral(" read succeed!!"));
    QVERIFY(control<QPushButton>(form, "Button1")->isEnabled());
    QVERIFY(form.Timer2->isActive());
}

void TestTransactionReentry::closeInsideAWait_data() {
    QTest::addColumn<Command>("command");
    QTest::addColumn<When>("when");
    QTest::newRow("close inside the write's first wait") << Command::Write << When::FirstWait;
    QTest::newRow("close inside the write's echo wait") << Command::Write << When::AfterRequest;
    QTest::newRow("close inside the read's first wait") << Command::Read << When::FirstWait;
    QTest::newRow("close inside the read's reply wait") << Command::Read << When::AfterRequest;
}

void TestTransactionReentry::closeInsideAWait() {
    QFETCH(Command, command);
    QFETCH(When, when);
    VirtualModuleBackend backend;
    auto& module = backend.addPort(kPort);
    WindowFixture fixture(&backend, {kPort});
    TForm1& form = fixture.create();
    QTRY_VERIFY(form.Presence.found());
    // An earlier good read leaves a valid reply in the receive buffer and starts the clear timer.
    form.Button2Click();
    QCOMPARE(fixture.feedback.sequence(), QStringList{"beep warning"});
    auto* netId = control<QLineEdit>(form, "NetID_BOX");
    netId->setText(QStringLiteral("777"));
    fixture.feedback.clear();
    QVERIFY(!QFile::exists(fixture.settingsPath()));

    bool closedInside = false;
    bool portOpenAfterClose = true;
    const auto closeWindow = [&] {
        closedInside = form.close();
        portOpenAfterClose = PortIsOpen();
    };
    std::unique_ptr<AfterSent> afterRequest;
    if (when == When::FirstWait)
        QTimer::singleShot(0, &form, closeWindow);
    else
        afterRequest = std::make_unique<AfterSent>(
            backend, kPort, command == Command::Write ? AfterSent::writeFrame() : AfterSent::readRequest(),
            closeWindow);

    run(form, command);

    QVERIFY(closedInside);
    QVERIFY(!portOpenAfterClose);
    QVERIFY(QFile::exists(fixture.settingsPath()));
    QVERIFY(fixture.readSettings().contains("NetID=777"));
    QVERIFY(!PortIsOpen());
    QVERIFY(!backend.record(kPort).open);
    // Ended as a failed exchange, telling no one: no beep, no box, no status, no stale reply taken.
    QCOMPARE(fixture.feedback.sequence(), QStringList());
    QCOMPARE(netId->text(), QStringLiteral("777"));
    QVERIFY(!form.Timer1->isActive());
    QVERIFY(!form.Timer2->isActive());
    QVERIFY(!form.Timer3->isActive());
    QCOMPARE(exchangeCount(module, ExchangeKind::Write),
             command == Command::Write && when == When::AfterRequest ? 1 : 0);
}

void TestTransactionReentry::portPickInsideAWrite_data() {
    QTest::addColumn<When>("when");
    QTest::addColumn<QString>("frameGoesTo");
    QTest::newRow("pick inside the first wait: the frame goes to the new port")
        << When::FirstWait << kOtherPort;
    QTest::newRow("pick inside the echo wait: the echo is lost with the old port")
        << When::AfterRequest << kPort;
}

void TestTransactionReentry::portPickInsideAWrite() {
    QFETCH(When, when);
    QFETCH(QString, frameGoesTo);
    VirtualModuleBackend backend;
    auto& module = backend.addPort(kPort);
    backend.addEmptyPort(kOtherPort);
    WindowFixture fixture(&backend, {kPort, kOtherPort});
    TForm1& form = fixture.create();
    QTRY_VERIFY(form.Presence.found());
    fixture.feedback.clear();

    auto* setupBox = control<QComboBox>(form, "SetupBox");
    const auto pick = [&] {
        setupBox->setCurrentIndex(setupBox->findText(kOtherPort));
        emit setupBox->activated(setupBox->currentIndex());
    };
    std::unique_ptr<AfterSent> afterRequest;
    if (when == When::FirstWait)
        QTimer::singleShot(0, &form, pick);
    else
        afterRequest = std::make_unique<AfterSent>(backend, kPort, AfterSent::writeFrame(), pick);

    form.Button1Click();

    QCOMPARE(form.PanelText(0), kOtherPort + QStringLiteral(" Opened"));
    QVERIFY(PortIsOpen());
    QVERIFY(backend.record(kOtherPort).open);
    QVERIFY(!backend.record(kPort).open);
    QCOMPARE(writeFramesSent(backend.record(kPort)).size(), frameGoesTo == kPort ? 1 : 0);
    QCOMPARE(writeFramesSent(backend.record(kOtherPort)).size(), frameGoesTo == kOtherPort ? 1 : 0);
    QCOMPARE(exchangeCount(module, ExchangeKind::Write), frameGoesTo == kPort ? 1 : 0);
    // Nothing answers on the new port, so the write fails as any unanswered one does.
    QCOMPARE(fixture.feedback.sequence(),
             QStringList({"beep error", "application box [Error] write Error!!"}));
    QCOMPARE(form.PanelText(1), QStringLiteral(" write Error!!"));
    QVERIFY(control<QPushButton>(form, "Button1")->isEnabled());
    QVERIFY(control<QPushButton>(form, "Button2")->isEnabled());
    QVERIFY(form.Timer2->isActive());
}

QTEST_MAIN(TestTransactionReentry)
#include "tst_transactionreentry.moc"
