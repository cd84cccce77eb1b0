// The write transaction as the operator meets it: every way out of a write with its beep, box, status
// text and the busy state around the box; the frame that goes over the line and the traffic panes; the
// NODE ID auto-increment.
#include "WindowTestHelpers.h"

#include <QTest>

using namespace quorvix::testsupport;
using quorvix::tools::ExchangeKind;
using quorvix::tools::ModuleFaults;

namespace {

// What sits on the window's port.
enum class Line {
    NoPort,   // the system lists no port
    NoModule, // a port with nothing on the other end: the module is never found
    Module,   // a port with a module that is found before the write
};

// How the module answers a write frame. Rows that never send a frame, or have no module, pass
// Good, and the value then has no effect.
enum class Echo { Good, WrongByte, None, Short, Late, Flood };

// Turns an Echo into the module's fault settings. It starts from default faults and switches on a
// single one, so each row tests one cause of failure; Good returns the defaults, which also clears
// faults set earlier.
ModuleFaults faultsFor(Echo echo) {
    ModuleFaults faults;
    switch (echo) {
    case Echo::Good:
        break;
    case Echo::WrongByte:
        faults.wrongEchoByte = 5;
        break;
    case Echo::None:
        faults.noEcho = true;
        break;
    case Echo::Short:
        // One byte fewer than the 32 that follow the command byte in the 33-byte frame.
        faults.shortEchoLength = 31;
        break;
    case Echo::Late:
        faults.lateEcho = ModuleFaults::kDefaultLateEcho;
        break;
    case Echo::Flood:
        // Above the 256-byte limit named in the flood row, so the write takes its purge path
        // instead of reading an echo.
        faults.floodLength = 300;
        break;
    }
    return faults;
}

const QString kPort = QStringLiteral("COM3");

} // namespace

// Lets QTest carry the enums as column types in addColumn and QFETCH. The macro has to stand at
// global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Line)
Q_DECLARE_METATYPE(Echo)

class TestWriteTransaction : public QObject {
    Q_OBJECT

private slots:
    void exits_data();
    void exits();
    void frameOnTheWire_data();
    void frameOnTheWire();
    void autoIncrement_data();
    void autoIncrement();
};

// Each row streams its values in the order the columns are added here, and QTest checks their
// types as they arrive. A new column therefore needs a value at the same place in every row.
void TestWriteTransaction::exits_data() {
    QTest::addColumn<Line>("line");
    QTest::addColumn<bool>("expanded");
    QTest::addColumn<bool>("autoWrite");
    QTest::addColumn<QString>("netId");
    QTest::addColumn<QString>("nodeId");
    QTest::addColumn<QString>("freq");
    QTest::addColumn<Echo>("echo");
    // The complete sequence in order, so a surplus beep or box fails the row as surely as a
    // missing one.
    QTest::addColumn<QStringList>("feedback");
    // The exact text of panel 1 after the click; an empty string means the write left no status
    // there.
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("busyWhileBoxUp"); // buttons disabled and the probe stopped under the box
    // Counts only frames sent on kPort after the click, so the presence probe's earlier traffic
    // does not matter.
    QTest::addColumn<int>("framesSent");

    const QString net = QStringLiteral("12345");
    const QString node = QStringLiteral("123456789012");
    const QString freq = QStringLiteral("470");
    const QString beepError = QStringLiteral("beep error");
    // Builds the expected record for boxes of the ownerless kind. The other boxes are recorded as
    // application boxes, so a row also pins which kind comes up.
    const auto ownerless = [](const char* text) {
        return QStringLiteral("ownerless box [Err] %1").arg(text);
    };
    const QStringList netIdBox{beepError, ownerless("NetID intput error!!")};
    const QStringList nodeIdBox{beepError, ownerless("NodeID intput error!!")};
    // A text that is no number and a number out of range lead to different boxes: this one for
    // "abc" or an empty field, freqRangeBox for 650.001.
    const QStringList freqTextBox{beepError, ownerless("Freq input Error!!!!")};
    const QStringList freqRangeBox{beepError, "application box [Error] Freq input Error!!"};
    const QStringList writeErrorBox{beepError, "application box [Error] write Error!!"};

    // Early exits: nothing is made busy.
    QTest::newRow("port closed") << Line::NoPort << false << false << net << node << freq << Echo::Good
                                 << QStringList{beepError,
                                                "application box [Err] Couldn't find serial port!!"}
                                 << QString() << false << 0;
    // With AutoWrite ticked the missing module is told by beep and status alone, where the next
    // row gets a box and no status. This status has no leading blank, unlike the one after a
    // failed send, and the comparison is exact.
    QTest::newRow("no module with AutoWrite ticked: status only")
        << Line::NoModule << false << true << net << node << freq << Echo::Good << QStringList{beepError}
        << "write Error!!" << false << 0;
    QTest::newRow("no module") << Line::NoModule << false << false << net << node << freq << Echo::Good
                               << QStringList{beepError, "application box [Error] not found device!!!"}
                               << QString() << false << 0;

    // Conversion errors: the box comes up inside the busy state.
    QTest::newRow("NET ID not an integer") << Line::Module << false << false << "12a" << node << freq
                                           << Echo::Good << netIdBox << QString() << true << 0;
    QTest::newRow("NET ID empty") << Line::Module << false << false << "" << node << freq << Echo::Good
                                  << netIdBox << QString() << true << 0;
    // One above 65535, the largest value that fits the frame's two NET ID bytes; the row with
    // 65535 further down shows the other side of the limit.
    QTest::newRow("NET ID 65536 is out of range") << Line::Module << false << false << "65536" << node << freq
                                                  << Echo::Good << netIdBox << QString() << true << 0;
    QTest::newRow("NET ID -1 is out of range") << Line::Module << false << false << "-1" << node << freq
                                               << Echo::Good << netIdBox << QString() << true << 0;
    QTest::newRow("NODE ID with a blank inside") << Line::Module << false << false << net << "12 34" << freq
                                                 << Echo::Good << nodeIdBox << QString() << true << 0;
    QTest::newRow("NODE ID with a 0x prefix") << Line::Module << false << false << net << "0x12" << freq
                                              << Echo::Good << nodeIdBox << QString() << true << 0;
    // Together with the twelve zeros below, this marks the ends of the range: FFFFFFFFFFFE and 1
    // are accepted in later rows, while the values just beyond them are refused.
    QTest::newRow("NODE ID all ones is rejected")
        << Line::Module << false << false << net << "FFFFFFFFFFFF" << freq << Echo::Good << nodeIdBox
        << QString() << true << 0;
    QTest::newRow("NODE ID twelve zeros is rejected")
        << Line::Module << false << false << net << "000000000000" << freq << Echo::Good << nodeIdBox
        << QString() << true << 0;
    QTest::newRow("frequency of letters") << Line::Module << false << false << net << node << "abc"
                                          << Echo::Good << freqTextBox << QString() << true << 0;
    QTest::newRow("frequency empty") << Line::Module << false << false << net << node << "" << Echo::Good
                                     << freqTextBox << QString() << true << 0;
    // Just past the upper limit: 650 itself is accepted below, as is 135 at the lower end.
    QTest::newRow("frequency 650.001 is out of range")
        << Line::Module << false << false << net << node << "650.001" << Echo::Good << freqRangeBox
        << QString() << true << 0;
    QTest::newRow("frequency 134.9 is out of range")
        << Line::Module << false << false << net << node << "134.9" << Echo::Good << freqRangeBox << QString()
        << true << 0;

    // The echo decides.
    QTest::newRow("echo with a wrong byte")
        << Line::Module << false << false << net << node << freq << Echo::WrongByte << writeErrorBox
        << " write Error!!" << true << 1;
    // No box comes up, so busyWhileBoxUp is never looked at and its false says nothing about the
    // busy state. The good rows below are the same.
    QTest::newRow("echo with a wrong byte in auto-write mode: no box")
        << Line::Module << false << true << net << node << freq << Echo::WrongByte << QStringList{beepError}
        << " write Error!!" << false << 1;
    QTest::newRow("no echo") << Line::Module << false << false << net << node << freq << Echo::None
                             << writeErrorBox << " write Error!!" << true << 1;
    QTest::newRow("echo of 31 bytes") << Line::Module << false << false << net << node << freq << Echo::Short
                                      << writeErrorBox << " write Error!!" << true << 1;
    QTest::newRow("echo after the wait") << Line::Module << false << false << net << node << freq
                                         << Echo::Late << writeErrorBox << " write Error!!" << true << 1;
    // Ends like a missing echo as far as the operator can tell; exits() looks at the port's
    // operations to see that the bytes were purged and not read.
    QTest::newRow("more than 256 bytes after the wait are purged")
        << Line::Module << false << false << net << node << freq << Echo::Flood << writeErrorBox
        << " write Error!!" << true << 1;
    QTest::newRow("good echo") << Line::Module << false << false << net << node << freq << Echo::Good
                               << QStringList{"beep warning"} << " write succeed!!" << false << 1;
    // Pairs the lowest frequency and NET ID with the highest NODE ID; the next row does the
    // reverse, so two rows cover both ends of all three ranges.
    QTest::newRow("frequency 135 and NET ID 0 are accepted")
        << Line::Module << false << false << "0"
        << "FFFFFFFFFFFE"
        << "135" << Echo::Good << QStringList{"beep warning"} << " write succeed!!" << false << 1;
    QTest::newRow("frequency 650 and NET ID 65535 are accepted")
        << Line::Module << false << false << "65535"
        << "1"
        << "650" << Echo::Good << QStringList{"beep warning"} << " write succeed!!" << false << 1;

    // The expanded view skips the port and module checks.
    QTest::newRow("expanded view with no port fails at the send")
        << Line::NoPort << true << false << net << node << freq << Echo::Good << writeErrorBox
        << " write Error!!" << true << 0;
    // The port exists, so the frame does go out and is counted; with nobody to echo it, the write
    // then fails like any unanswered one.
    QTest::newRow("expanded view with no module sends the frame")
        << Line::NoModule << true << false << net << node << freq << Echo::Good << writeErrorBox
        << " write Error!!" << true << 1;
    // There is no port either, yet the box is about the frequency: the input is checked before the
    // send is tried.
    QTest::newRow("expanded view still checks the input")
        << Line::NoPort << true << false << net << node << "abc" << Echo::Good << freqTextBox << QString()
        << true << 0;
}

// Sets up the line, the view, the input and the echo for one row, clicks Button1 once, and then
// checks feedback, status, the look under each box, the state afterwards and the traffic on the
// port.
void TestWriteTransaction::exits() {
    QFETCH(Line, line);
    QFETCH(bool, expanded);
    QFETCH(bool, autoWrite);
    QFETCH(QString, netId);
    QFETCH(QString, nodeId);
    QFETCH(QString, freq);
    QFETCH(Echo, echo);
    QFETCH(QStringList, feedback);
    QFETCH(QString, status);
    QFETCH(bool, busyWhileBoxUp);
    QFETCH(int, framesSent);

    VirtualModuleBackend backend;
    if (line == Line::Module)
        backend.addPort(kPort);
    else if (line == Line::NoModule)
        backend.addEmptyPort(kPort);
    // The backend and the window's port list are set up separately and must agree: a NoPort row
    // leaves both empty.
    WindowFixture fixture(&backend, line == Line::NoPort ? QStringList() : QStringList{kPort});
    TForm1& form = fixture.create();
    // Only rows with a module may wait here; on the others the module is never found and the wait
    // would time out.
    if (line == Line::Module)
        QTRY_VERIFY(form.Presence.found());
    if (expanded)
        form.Label15DblClick();
    QCOMPARE(form.ExpandedView(), expanded);
    // Faults go in only after the module was found, so they act on the write under test and not on
    // its detection. Rows without a module have nothing to set.
    if (auto* module = backend.module(kPort))
        module->setFaults(faultsFor(echo));
    control<QLineEdit>(form, "NetID_BOX")->setText(netId);
    control<QLineEdit>(form, "NodeID_BOX")->setText(nodeId);
    control<QLineEdit>(form, "Freq_Box")->setText(freq);
    control<QCheckBox>(form, "AutoWrite")->setChecked(autoWrite);
    // Cleared last, so the sequence compared below holds only what the click caused.
    fixture.feedback.clear();
    std::vector<BusyLook> underBoxes;
    // Takes a snapshot while the box is up and leaves the comparing for later: a QCOMPARE that
    // fails inside a lambda returns only from the lambda, and the test would run on.
    fixture.feedback.setBoxHook([&](const FeedbackEvent&) { underBoxes.push_back(BusyLook::of(form)); });
    DisableCounter disables(control<QPushButton>(form, "Button1"));
    // Marks where the port's record stands before the click, so that operationsSince can leave out
    // everything the presence probe did.
    const std::size_t before = backend.record(kPort).operations.size();

    form.Button1Click();

    QCOMPARE(fixture.feedback.sequence(), feedback);
    QCOMPARE(form.PanelText(1), status);
    // Runs once for each box, and not at all in rows without one.
    for (const BusyLook& look : underBoxes) {
        QCOMPARE(look.button1Enabled, !busyWhileBoxUp);
        QCOMPARE(look.button2Enabled, !busyWhileBoxUp);
        QCOMPARE(look.timer2Active, !busyWhileBoxUp);
        // A failed send shows its status before its box; the other boxes leave the status alone.
        QCOMPARE(look.status, status);
    }
    // The expanded view skips the port and module checks, so the same line then goes on into the
    // busy state.
    const bool early = (line == Line::NoPort || line == Line::NoModule) && !expanded;
    // Exactly one disabling for every write that gets past the early checks, good or failed; this
    // also covers rows where no box lets the busy state be seen.
    QCOMPARE(disables.count(), early ? 0 : 1);
    // Whichever way it ended, the window is ready for the next command.
    QVERIFY(control<QPushButton>(form, "Button1")->isEnabled());
    QVERIFY(control<QPushButton>(form, "Button2")->isEnabled());
    // The probe must be running again, or a module that is removed or attached later would go
    // unnoticed.
    QVERIFY(form.Timer2->isActive());

    const PortRecord sent = operationsSince(backend.record(kPort), before);
    QCOMPARE(writeFramesSent(sent).size(), framesSent);
    if (early)
        QVERIFY(sent.ofKind(PortOperation::Kind::Purge).empty());
    // The expected value is derived from the row's feedback: a lone warning beep stands for a good
    // write and gives 1, anything else gives 0.
    QCOMPARE(form.Presence.WrittenSinceFound, std::uint8_t(feedback == QStringList{"beep warning"} ? 1 : 0));
    // Both parts are needed: a purge alone could be the one before the send, so the last purge
    // must have the Receive scope and no read may have taken place.
    if (echo == Echo::Flood && framesSent == 1) {
        const auto purges = sent.ofKind(PortOperation::Kind::Purge);
        QVERIFY(!purges.empty());
        QCOMPARE(purges.back().scope, quorvix::serial::PurgeScope::Receive);
        QVERIFY(sent.ofKind(PortOperation::Kind::Read).empty());
    }
}

// Each row names a slice of the frame: at is the offset from the command byte, bytes what must
// stand there. Everything outside the slice goes unchecked, except in the first row, which covers
// all 33 bytes.
void TestWriteTransaction::frameOnTheWire_data() {
    QTest::addColumn<QString>("nodeId");
    QTest::addColumn<QString>("freq");
    QTest::addColumn<bool>("clearRfRate");
    QTest::addColumn<int>("at");
    QTest::addColumn<QByteArray>("bytes");

    // Read from the left: the command byte, then the frequency at offset 1 as the digits 470000,
    // four bytes from offset 7, two zero bytes, NET ID 12345 as 3039 at offset 13, and the NODE ID
    // at offset 15. Eleven zero bytes and a closing D2 fill it up to 33.
    QTest::newRow("the defaults give the whole frame")
        << "123456789012"
        << "470" << false << 0
        << hexBytes("C3 343730303030 33393330 0000 3039 123456789012 0000000000000000000000 D2");
    // The number is right-aligned in its six bytes, so a short entry gets zeros in front.
    QTest::newRow("NODE ID abc is taken as ABC") << "abc"
                                                 << "470" << false << 15 << hexBytes("00 00 00 00 0A BC");
    // The frequency goes out times 1000 as six ASCII digits: 434.1 becomes 434100.
    QTest::newRow("434.1 is sent as 434100") << "1"
                                             << "434.1" << false << 1 << QByteArray("434100");
    // The exact product would be 256001; the last digit is lost on the way, and this row holds the
    // frame to that result.
    QTest::newRow("256.001 is cut to 256000") << "1"
                                              << "256.001" << false << 1 << QByteArray("256000");
    // No selection is index -1, whose low byte is FF. The three bytes after it keep the values
    // they have in the default frame.
    QTest::newRow("RF rate list with no selection sends 0xFF")
        << "1"
        << "470" << true << 7 << hexBytes("FF 39 33 30");
}

void TestWriteTransaction::frameOnTheWire() {
    QFETCH(QString, nodeId);
    QFETCH(QString, freq);
    QFETCH(bool, clearRfRate);
    QFETCH(int, at);
    QFETCH(QByteArray, bytes);

    VirtualModuleBackend backend;
    auto& module = backend.addPort(kPort);
    WindowFixture fixture(&backend, {kPort});
    TForm1& form = fixture.create();
    QTRY_VERIFY(form.Presence.found());
    control<QLineEdit>(form, "NodeID_BOX")->setText(nodeId);
    control<QLineEdit>(form, "Freq_Box")->setText(freq);
    if (clearRfRate)
        control<QComboBox>(form, "Rf_Rate_Box")->setCurrentIndex(-1);
    // Text the write has to replace: if it were appended to instead, the comparison of the TX pane
    // below would fail.
    control<QPlainTextEdit>(form, "Memo1")->setPlainText(QStringLiteral("typed\nby hand"));

    form.Button1Click();

    // Feedback is not cleared after the module was found, so this also shows that finding it makes
    // no sound and opens no box.
    QCOMPARE(fixture.feedback.sequence(), QStringList{"beep warning"});
    const quorvix::tools::Exchange* write = lastExchange(module, ExchangeKind::Write);
    QVERIFY(write);
    QCOMPARE(write->bytesIn.size(), 33);
    // Compared as spaced hex so that a failure prints readable bytes.
    QCOMPARE(write->bytesIn.mid(at, bytes.size()).toHex(' '), bytes.toHex(' '));
    // The TX pane shows the block without the command byte, the RX pane the echo.
    QCOMPARE(control<QPlainTextEdit>(form, "Memo1")->toPlainText(), trafficText(write->bytesIn.mid(1)));
    // The echo is shown whole, with no byte left out.
    QCOMPARE(control<QPlainTextEdit>(form, "Memo2")->toPlainText(), trafficText(write->bytesOut));
}

void TestWriteTransaction::autoIncrement_data() {
    QTest::addColumn<QString>("nodeId");
    QTest::addColumn<bool>("echoGood");
    QTest::addColumn<QString>("after");

    // Adding one gives FFFFFFFFFFFF, which a write refuses, as it does zero, so the count goes on
    // at 1.
    QTest::newRow("FFFFFFFFFFFE wraps to 000000000001") << "FFFFFFFFFFFE" << true << "000000000001";
    // The count is hexadecimal: F plus one is 10, padded to twelve digits.
    QTest::newRow("F becomes 000000000010") << "F" << true << "000000000010";
    QTest::newRow("lower case abc becomes 000000000ABD") << "abc" << true << "000000000ABD";
    // The entry is not even rewritten in upper case or padded, so the same NODE ID can be tried
    // again.
    QTest::newRow("a failed write leaves the text") << "abc" << false << "abc";
}

// Writes once with AddOne_Box ticked and compares the NODE ID box; after a good write it writes
// again, to see that the new text is what really goes to the module.
void TestWriteTransaction::autoIncrement() {
    QFETCH(QString, nodeId);
    QFETCH(bool, echoGood);
    QFETCH(QString, after);

    VirtualModuleBackend backend;
    auto& module = backend.addPort(kPort);
    WindowFixture fixture(&backend, {kPort});
    TForm1& form = fixture.create();
    QTRY_VERIFY(form.Presence.found());
    module.setFaults(faultsFor(echoGood ? Echo::Good : Echo::WrongByte));
    control<QCheckBox>(form, "AddOne_Box")->setChecked(true);
    auto* box = control<QLineEdit>(form, "NodeID_BOX");
    box->setText(nodeId);

    form.Button1Click();

    QCOMPARE(box->text(), after);
    QCOMPARE(form.PanelText(1),
             echoGood ? QStringLiteral(" write succeed!!") : QStringLiteral(" write Error!!"));
    if (echoGood) {
        // The next write sends the advanced NODE ID.
        form.Button1Click();
        // Compared with after and not with the box, because the second good write has already
        // moved the box on by one more.
        QCOMPARE(module.parameters().nodeId, after.toULongLong(nullptr, 16));
    }
}

QTEST_MAIN(TestWriteTransaction)
#include "tst_writetransaction.moc"
