// The read transaction as the operator meets it: every way out of a read with its beep, box and status
// text, what the RX pane shows, which controls take the module's values, and a cleared list selection
// travelling on into the next write.
#include "WindowTestHelpers.h"

#include <QTest>

using namespace quorvix::testsupport;
using quorvix::tools::ExchangeKind;
using quorvix::tools::ModuleFaults;
using quorvix::tools::ModuleParameters;

namespace {

enum class Line {
    NoPort,   // the system lists no port
    NoModule, // a port with nothing on the other end
    Module,   // a port with a module that is found before the read
};

enum class Reply { Good, None, BadEndMarker, FreqBelowRange, Flood };

// What the RX pane holds after the read.
enum class RxPane { Untouched, Zeros, Reply };

const QString kPort = QStringLiteral("COM3");
const QString kOldLine = QStringLiteral("the line of an earlier exchange");

// Differs from the window's defaults (470, 9600bps, 9 (MAX), 9600bps, Disable, 12345, 123456789012) in
// every field, so a reply that reaches the controls shows in each of them.
ModuleParameters moduleValues() {
    ModuleParameters parameters;
    parameters.freqKHz = 433920;
    parameters.rfRate = 1;
    parameters.power = 4;
    parameters.serialRate = 6;
    parameters.parity = 2;
    parameters.netId = 65535;
    parameters.nodeId = 0xABC;
    return parameters;
}

} // namespace

Q_DECLARE_METATYPE(Line)
Q_DECLARE_METATYPE(Reply)
Q_DECLARE_METATYPE(RxPane)

class TestReadTransaction : public QObject {
    Q_OBJECT

private slots:
    void exits_data();
    void exits();
    void clearedRfRateGoesOutAsFF();
};

void TestReadTransaction::exits_data() {
    QTest::addColumn<Line>("line");
    QTest::addColumn<bool>("expanded");
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QStringList>("feedback");
    QTest::addColumn<QString>("status");
    QTest::addColumn<RxPane>("rxPane");

    const QStringList readError{"beep error", "application box [Error] read Error!!"};

    QTest::newRow("port closed") << Line::NoPort << false << Reply::Good
                                 << QStringList{"beep error",
                                                "application box [Err] Couldn't find serial port!!"}
                                 << QString() << RxPane::Untouched;
    QTest::newRow("no module") << Line::NoModule << false << Reply::Good
                               << QStringList{"beep error", "application box [Error] not found device!!!"}
                               << QString() << RxPane::Untouched;
    QTest::newRow("no module in the expanded view")
        << Line::NoModule << true << Reply::Good
        << QStringList{"beep error", "application box [Error] not found device!!!"} << QString()
        << RxPane::Untouched;
    QTest::newRow("no answer") << Line::Module << false << Reply::None << readError << " read Error!!"
                               << RxPane::Zeros;
    QTest::newRow("wrong end marker")
        << Line::Module << false << Reply::BadEndMarker << readError << " read Error!!" << RxPane::Reply;
    QTest::newRow("frequency 134999 is out of range")
        << Line::Module << false << Reply::FreqBelowRange << readError << " read Error!!" << RxPane::Reply;
    QTest::newRow("more than 256 bytes are purged")
        << Line::Module << false << Reply::Flood << readError << " read Error!!" << RxPane::Untouched;
    QTest::newRow("accepted") << Line::Module << false << Reply::Good << QStringList{"beep warning"}
                              << " read succeed!!" << RxPane::Reply;
}

void TestReadTransaction::exits() {
    QFETCH(Line, line);
    QFETCH(bool, expanded);
    QFETCH(Reply, reply);
    QFETCH(QStringList, feedback);
    QFETCH(QString, status);
    QFETCH(RxPane, rxPane);

    VirtualModuleBackend backend;
    if (line == Line::Module)
        backend.addPort(kPort, moduleValues());
    else if (line == Line::NoModule)
        backend.addEmptyPort(kPort);
    WindowFixture fixture(&backend, line == Line::NoPort ? QStringList() : QStringList{kPort});
    TForm1& form = fixture.create();
    quorvix::tools::VirtualModule* module = backend.module(kPort);
    if (module) {
        QTRY_VERIFY(form.Presence.found());
        ModuleFaults faults;
        faults.badEndMarker = reply == Reply::BadEndMarker;
        if (reply == Reply::FreqBelowRange)
            faults.readFreqKHz = 134999;
        if (reply == Reply::Flood)
            faults.floodLength = 300;
        module->setFaults(faults);
        // Gone, but the read starts before the presence probe could notice.
        module->setAttached(reply != Reply::None);
    }
    if (expanded)
        form.Label15DblClick();
    QCOMPARE(form.ExpandedView(), expanded);
    auto* tx = control<QPlainTextEdit>(form, "Memo1");
    auto* rx = control<QPlainTextEdit>(form, "Memo2");
    tx->setPlainText(kOldLine);
    rx->setPlainText(kOldLine);
    const ParameterControls before = ParameterControls::of(form);
    fixture.feedback.clear();
    std::vector<BusyLook> underBoxes;
    fixture.feedback.setBoxHook([&](const FeedbackEvent&) { underBoxes.push_back(BusyLook::of(form)); });
    DisableCounter disables(control<QPushButton>(form, "Button1"));
    const std::size_t from = backend.record(kPort).operations.size();

    form.Button2Click();

    QCOMPARE(fixture.feedback.sequence(), feedback);
    QCOMPARE(form.PanelText(1), status);
    const bool early = line != Line::Module;
    QCOMPARE(disables.count(), early ? 0 : 1);
    for (const BusyLook& look : underBoxes) {
        // Early exits change nothing; a rejected reply restarts the probe and shows the status before its
        // box, and gives the buttons back only after it.
        QCOMPARE(look.button1Enabled, early);
        QCOMPARE(look.button2Enabled, early);
        QVERIFY(look.timer2Active);
        QCOMPARE(look.status, status);
    }
    QVERIFY(control<QPushButton>(form, "Button1")->isEnabled());
    QVERIFY(control<QPushButton>(form, "Button2")->isEnabled());
    QVERIFY(form.Timer2->isActive());
    QCOMPARE(tx->toPlainText(), kOldLine);

    const PortRecord& record = backend.record(kPort);
    QCOMPARE(record.written(from), early ? QByteArray() : QByteArray(1, '\xCC'));
    switch (rxPane) {
    case RxPane::Untouched:
        QCOMPARE(rx->toPlainText(), kOldLine);
        break;
    case RxPane::Zeros:
        QCOMPARE(rx->toPlainText(), trafficText(QByteArray(32, '\0')));
        break;
    case RxPane::Reply:
        QCOMPARE(rx->toPlainText(), trafficText(lastExchange(*module, ExchangeKind::Read)->bytesOut));
        break;
    }
    if (reply == Reply::Flood) {
        const auto purges = operationsSince(record, from).ofKind(PortOperation::Kind::Purge);
        QCOMPARE(purges.size(), std::size_t(2));
        QCOMPARE(purges.back().scope, quorvix::serial::PurgeScope::Receive);
        // This read did not start the clear timer, so its status stays until something else does.
        QVERIFY(!form.Timer1->isActive());
    }

    const ParameterControls after = ParameterControls::of(form);
    if (feedback == QStringList{"beep warning"}) {
        QCOMPARE(after.freq, QStringLiteral("433.92"));
        QCOMPARE(after.rfRate, 1);
        QCOMPARE(after.powAmp, 4);
        QCOMPARE(after.seriesRate, 6);
        QCOMPARE(after.seriesParity, 2);
        QCOMPARE(after.netId, QStringLiteral("65535"));
        QCOMPARE(after.nodeId, QStringLiteral("000000000ABC"));
        QCOMPARE(form.NetIdValue, 65535);
        QCOMPARE(form.FreqKHz, 433920);
        QVERIFY(form.Timer1->isActive());
    } else {
        QCOMPARE(after.describe(), before.describe());
    }
}

void TestReadTransaction::clearedRfRateGoesOutAsFF() {
    ModuleParameters parameters = moduleValues();
    parameters.rfRate = 7; // byte 6 is 0x37: a digit past the end of the five-item list
    VirtualModuleBackend backend;
    auto& module = backend.addPort(kPort, parameters);
    WindowFixture fixture(&backend, {kPort});
    TForm1& form = fixture.create();
    QTRY_VERIFY(form.Presence.found());

    form.Button2Click();
    QCOMPARE(fixture.feedback.sequence(), QStringList{"beep warning"});
    QCOMPARE(control<QComboBox>(form, "Rf_Rate_Box")->currentIndex(), -1);
    QCOMPARE(control<QComboBox>(form, "Pow_Amp")->currentIndex(), 4);

    form.Button1Click();
    QCOMPARE(fixture.feedback.sequence(), QStringList({"beep warning", "beep warning"}));
    const quorvix::tools::Exchange* write = lastExchange(module, ExchangeKind::Write);
    QVERIFY(write);
    QCOMPARE(static_cast<std::uint8_t>(write->bytesIn.at(1 + 6)), std::uint8_t(0xFF));
    // The rest of the frame carries what the read put into the window.
    QCOMPARE(write->bytesIn.mid(1, 6), QByteArray("433920"));
    QCOMPARE(write->bytesIn.mid(15, 6).toHex(), QByteArray("000000000abc"));
}

QTEST_MAIN(TestReadTransaction)
#include "tst_readtransaction.moc"
