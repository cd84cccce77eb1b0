// The production view's layout at 1024×600 with 1, 3 and 8 tiles, under the installed faces: the tiles
// fill the window without overlapping, no control runs into another, every text fits or shows whole in
// its tooltip, and the tiles grow with the window.
#include "RecordingFeedback.h"
#include "app/production/PortTile.h"
#include "app/production/ProductionWindow.h"
#include "app/widgets/ElidedLabel.h"
#include "serial/PortDescription.h"
#include "serial/PortDevice.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvix;
using app::ElidedLabel;
using app::PortTile;
using app::ProductionWindow;
using app::TileLook;

namespace {

// Opens nothing: every tile of a start on it says why its port cannot be used.
class NoPorts : public serial::PortBackend {
public:
    // A null device makes startBatch() return false, yet the tiles are still created, so the
    // layout can be tested without hardware.
    std::unique_ptr<serial::PortDevice> open(const QString&) override { return nullptr; }
};

// Long texts of every kind a tile shows, the widest NODE ID, and counts in the thousands.
void fillLong(PortTile& tile, int index) {
    // The remainder of index by 4 picks the result, so with 8 tiles each case appears twice (tiles
    // 1 and 5 are both Ok), with 3 tiles the WriteFailed case is absent, and a single tile shows
    // the mismatch with the longest detail.
    production::UnitReport report;
    report.port = index;
    report.unit = 4711;
    // Twelve hex digits, the full width of a NODE ID; tilesFitAt1024x600 expects it back as
    // FFFFFFFFFFFE.
    report.nodeId = 0xFFFFFFFFFFFEull;
    switch (index % 4) {
    case 0:
        report.result = production::UnitResult::VerifyMismatch;
        report.detail =
            QStringLiteral("the module holds freq_khz 433.920 MHz instead of 434.100 MHz, air_rate "
                           "9600bps instead of 4800bps, net_id 1 instead of 1234");
        break;
    case 1:
        report.result = production::UnitResult::Ok;
        break;
    case 2:
        report.result = static_cast<production::UnitResult>(99); // a result of a newer engine
        report.detail = QStringLiteral("the module already holds a NODE ID of this range");
        break;
    default:
        report.result = production::UnitResult::WriteFailed;
        report.detail = QStringLiteral("the echo was short (17 of 32 bytes)");
        break;
    }
    // Tiles 2 and 6, whose enum value has no name in this code, carry their result as a word in
    // the record.
    report.record = QJsonObject{{"result", index % 4 == 2 ? "already-programmed" : "verify-mismatch"}};
    for (int i = 0; i < 3; ++i)
        tile.unitDone(report);
    // The hook report follows the unit reports, so the tile has to find room for a long result and
    // a long hook failure at the same time.
    production::HookReport hook;
    hook.nodeId = report.nodeId;
    hook.result = QStringLiteral("failed");
    hook.exitCode = 2;
    hook.stderrTail = QStringLiteral("print-label: the printer at 10.0.0.77 did not answer within 5 s, "
                                     "the label for this unit was not printed\n");
    tile.hookDone(hook);
}

struct Placed {
    QWidget* widget;
    QRect rect;
};

// The visible controls of parent in window coordinates; parts of a control (a list's viewport) belong to
// it.
QList<Placed> controlsIn(QWidget& window, QWidget& parent) {
    QList<Placed> placed;
    for (QWidget* w : parent.findChildren<QWidget*>()) {
        // Plain containers are left out: they enclose their controls, so comparing them would
        // report overlaps that are intended.
        const bool control = qobject_cast<QLabel*>(w) || qobject_cast<QLineEdit*>(w) ||
                             qobject_cast<QAbstractButton*>(w) || qobject_cast<QListWidget*>(w);
        // isVisibleTo() asks whether the widget shows whenever the window does, which drops the
        // controls on the page of the stack that is not current.
        if (!control || !w->isVisibleTo(&window) || qobject_cast<QListWidget*>(w->parentWidget()))
            continue;
        // An empty label draws no text, so it may share its place with another control.
        if (auto* label = qobject_cast<QLabel*>(w); label && label->text().isEmpty())
            continue;
        // Window coordinates make controls with different parents comparable.
        placed.append({w, QRect(w->mapTo(&window, QPoint(0, 0)), w->size())});
    }
    return placed;
}

QString describe(const QWidget* w) {
    QString text = w->objectName();
    if (const auto* label = qobject_cast<const QLabel*>(w))
        text += QStringLiteral(" \"%1\"").arg(label->text());
    if (const auto* button = qobject_cast<const QAbstractButton*>(w))
        text += QStringLiteral(" \"%1\"").arg(button->text());
    return text;
}

// Every text fits its rectangle, or it is cut and its tooltip holds it whole.
void checkTexts(QWidget& window) {
    // A failed QVERIFY2 returns from this helper only. The test is marked as failed, but the
    // calling function goes on with its next statement.
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&window) || label->text().isEmpty())
            continue;
        if (auto* elided = qobject_cast<ElidedLabel*>(label)) {
            // For an ElidedLabel, text() is what is drawn and fullText() is what was set. The
            // tooltip is compared with the full text, and the width check below then applies to
            // the drawn text, since even a shortened text must fit its label.
            if (elided->isElided())
                QVERIFY2(elided->toolTip() == elided->fullText(), qPrintable(describe(label)));
            QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->contentsRect().width(),
                     qPrintable(describe(label)));
            continue;
        }
        const QRect room = label->contentsRect();
        // The height is extended by 10000 while the width stays, so that wrapped text breaks at
        // the label's real width and reports the height it needs. A label 200 wide and 20 high is
        // measured in 200x10020; if its text wraps to 32 pixels, 32 > 20 and it does not fit.
        const QRect needed = label->fontMetrics().boundingRect(
            room.adjusted(0, 0, 0, 10000),
            int(label->alignment()) | Qt::TextShowMnemonic | (label->wordWrap() ? Qt::TextWordWrap : 0),
            label->text());
        const bool fits = needed.width() <= room.width() && needed.height() <= room.height();
        // A plain label does not shorten its text, so the tooltip is compared with text() itself.
        QVERIFY2(fits || label->toolTip() == label->text(),
                 qPrintable(QStringLiteral("%1 needs %2x%3, has %4x%5")
                                .arg(describe(label))
                                .arg(needed.width())
                                .arg(needed.height())
                                .arg(room.width())
                                .arg(room.height())));
    }
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(&window))
            continue;
        // A button has no tooltip way out here: it must be at least as large as its style's
        // minimum for its text and icon.
        QVERIFY2(button->width() >= button->minimumSizeHint().width() &&
                     button->height() >= button->minimumSizeHint().height(),
                 qPrintable(describe(button)));
    }
}

void checkNoOverlap(QWidget& window, QWidget& parent) {
    const QList<Placed> placed = controlsIn(window, parent);
    const QRect inside = window.rect();
    for (int i = 0; i < placed.size(); ++i) {
        // QRect::contains() accepts a control that touches the window's edge; one pixel beyond it
        // fails.
        QVERIFY2(inside.contains(placed[i].rect),
                 qPrintable(describe(placed[i].widget) + " leaves the window"));
        // Starting at i + 1 compares each pair once: three controls give 0-1, 0-2 and 1-2.
        for (int j = i + 1; j < placed.size(); ++j) {
            // A control placed inside another one lies over it by design, so such pairs are
            // skipped whichever of the two comes first.
            if (placed[i].widget->isAncestorOf(placed[j].widget) ||
                placed[j].widget->isAncestorOf(placed[i].widget))
                continue;
            // Neighbours may touch: a control covering x 0 to 99 does not intersect one that
            // starts at x 100.
            QVERIFY2(!placed[i].rect.intersects(placed[j].rect),
                     qPrintable(describe(placed[i].widget) + " overlaps " + describe(placed[j].widget)));
        }
    }
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name without that ending. Each test builds its own window, backend and options,
// so no state passes from one to the next.
class TestProductionLayout : public QObject {
    Q_OBJECT

private slots:
    void tilesFitAt1024x600_data();
    void tilesFitAt1024x600();
    void setupPageFitsAt1024x600();
    void stateWordsAreWholeAtEightTiles_data();
    void stateWordsAreWholeAtEightTiles();
};

void TestProductionLayout::tilesFitAt1024x600_data() {
    QTest::addColumn<int>("ports");
    QTest::newRow("1 tile") << 1;
    QTest::newRow("3 tiles") << 3;
    QTest::newRow("8 tiles") << 8;
}

void TestProductionLayout::tilesFitAt1024x600() {
    QFETCH(int, ports);
    QTemporaryDir dir;
    // The file name and the profile name are long on purpose, as are the operator, station and log
    // path below: together they fill the window's texts to a demanding length.
    QFile profile(dir.filePath("a-profile-with-a-rather-long-name-for-line-four.json"));
    QVERIFY(profile.open(QIODevice::WriteOnly));
    profile.write(
        R"({"format": "quorvix-profile", "version": 1, "name": "line 4, bench 2, customer order 2026-0117",
        "params": {"freq_khz": 434100, "air_rate": 4, "power": 9, "uart_rate": 7, "parity": 2, "net_id": 65535,
        "node_id": "000000000001"}})");
    // Closing writes out the buffered text, so the window finds the complete profile when it opens
    // the file by its path.
    profile.close();
    NoPorts backend;
    testsupport::RecordingFeedback feedback;
    app::FormEnvironment environment;
    environment.ports = &backend;
    // No system ports are listed, so the tiles come from options.ports alone and not from the
    // machine running the test.
    environment.systemPorts = [] { return QList<serial::PortFacts>(); };
    environment.feedback = &feedback;
    environment.openFailureReason = [](const QString& name) {
        return QStringLiteral(
                   "%1 is in use by quorvix (pid 123456): close that program, or pick another port.")
            .arg(name);
    };
    app::ProductionOptions options;
    options.profilePath = profile.fileName();
    // The index is put into the serial number, which gives each tile a distinct and long port
    // name, such as one with A10K5Z30 for the first.
    for (int i = 0; i < ports; ++i)
        options.ports
            << QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5Z3%1-if00-port0").arg(i);
    options.nodeIdStart = QStringLiteral("A00000000001");
    options.count = QStringLiteral("100000");
    options.logPath = dir.filePath("a/rather/deep/folder/of/the/production/server/line4-2026-01-17.jsonl");
    options.operatorName = QStringLiteral("Annemarie Vanderhoeven-Oyelaran");
    options.station = QStringLiteral("bench 2, line 4, hall B");

    ProductionWindow window(environment, options);
    window.resize(1024, 600);
    window.show();
    // Geometry is read only once the window is exposed, because layouts may not have their final
    // sizes before that.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(!window.startBatch()); // nothing opens here: every tile says why
    QCOMPARE(window.tiles().size(), ports);
    for (int i = 0; i < ports; ++i)
        fillLong(*window.tiles()[i], i);
    // Handles the layout requests that the new texts have posted, so that the checks below measure
    // the settled positions.
    QApplication::processEvents();
    // A layout that needed more room than 1024x600 would enlarge the window, so an unchanged size
    // shows that the content's minimum fits.
    QCOMPARE(window.size(), QSize(1024, 600));
    // Page 1 holds the tiles and page 0 the setup; the failed start must still have switched to
    // the tiles.
    QCOMPARE(window.findChild<QStackedWidget*>("Pages")->currentIndex(), 1);

    // Each tile inside the tile area, none over another, each at least readable in size.
    const QWidget* area = window.findChild<QWidget*>("Tiles");
    // The area and the tiles are both mapped to window coordinates, since their own positions are
    // relative to different parents.
    const QRect areaRect(area->mapTo(&window, QPoint(0, 0)), area->size());
    for (int i = 0; i < ports; ++i) {
        const PortTile* tile = window.tiles()[i];
        const QRect r(tile->mapTo(&window, QPoint(0, 0)), tile->size());
        QVERIFY2(areaRect.contains(r), qPrintable(QString::number(i)));
        QVERIFY2(r.width() >= 200 && r.height() >= 170,
                 qPrintable(QStringLiteral("tile %1 is %2x%3").arg(i).arg(r.width()).arg(r.height())));
        for (int j = i + 1; j < ports; ++j)
            QVERIFY(!r.intersects(
                QRect(window.tiles()[j]->mapTo(&window, QPoint(0, 0)), window.tiles()[j]->size())));
    }
    // Passing the window as the parent too compares controls across tiles and with those around
    // them, not just within one tile.
    checkNoOverlap(window, window);
    checkTexts(window);
    for (const PortTile* tile : window.tiles()) {
        const auto* nodeId = tile->findChild<QLabel*>("TileNodeId");
        QCOMPARE(nodeId->text(), QStringLiteral("FFFFFFFFFFFE"));
        // checkTexts accepts a text that is cut when its tooltip is complete; the NODE ID has to
        // fit without that help.
        QVERIFY(nodeId->fontMetrics().horizontalAdvance(nodeId->text()) <= nodeId->contentsRect().width());
        // Large enough to read from a metre away.
        QVERIFY2(nodeId->font().pixelSize() >= 18, qPrintable(QString::number(nodeId->font().pixelSize())));
    }

    // The tiles grow with the window, and so does the NODE ID.
    const QSize before = window.tiles()[0]->size();
    // Taken before the resize, as the comparison needs the old values.
    const int fontBefore = window.tiles()[0]->findChild<QLabel*>("TileNodeId")->font().pixelSize();
    window.resize(1600, 1000);
    QApplication::processEvents();
    // The window system may deliver the new size late, so this retries while handling events. The
    // font is compared only after the tile has grown.
    QTRY_VERIFY(window.tiles()[0]->width() > before.width() && window.tiles()[0]->height() > before.height());
    QVERIFY(window.tiles()[0]->findChild<QLabel*>("TileNodeId")->font().pixelSize() > fontBefore);
    checkNoOverlap(window, window);
    checkTexts(window);
}

void TestProductionLayout::setupPageFitsAt1024x600() {
    NoPorts backend;
    testsupport::RecordingFeedback feedback;
    app::FormEnvironment environment;
    environment.ports = &backend;
    // Eight ports, ttyUSB0 to ttyUSB7, fill the list on the setup page.
    environment.systemPorts = [] {
        QList<serial::PortFacts> ports;
        for (int i = 0; i < 8; ++i) {
            serial::PortFacts facts;
            facts.name = QStringLiteral("ttyUSB%1").arg(i);
            ports << facts;
        }
        return ports;
    };
    // The last character of the port name ends the serial number, so ttyUSB3 gives A10K5Z33, the
    // value looked for in the tooltip at the end.
    environment.portDescription = [](const QString& name, const QList<serial::PortFacts>&) {
        return QStringLiteral("FT232R USB UART\nUSB serial number: A10K5Z3%1\nVID:PID 0403:6001")
            .arg(name.right(1));
    };
    environment.feedback = &feedback;
    app::ProductionOptions options;
    // A profile that cannot be read puts a message in ProfileError as soon as the window is up,
    // before anything is clicked.
    options.profilePath = QStringLiteral("/nonexistent/profile.json");
    ProductionWindow window(environment, options);
    window.resize(1024, 600);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.findChild<QStackedWidget*>("Pages")->currentIndex(), 0);
    QVERIFY(!window.findChild<QLabel*>("ProfileError")->text().isEmpty());
    // The click is refused and fills SetupError, so the page is measured with both messages taking
    // up room.
    window.findChild<QPushButton*>("StartButton")->click();
    QVERIFY(!window.findChild<QLabel*>("SetupError")->text().isEmpty());
    QApplication::processEvents();
    QCOMPARE(window.size(), QSize(1024, 600));
    checkNoOverlap(window, window);
    checkTexts(window);
    // Every port's facts are in its tooltip.
    const auto* list = window.findChild<QListWidget*>("PortList");
    QCOMPARE(list->count(), 8);
    // Item 3 must describe ttyUSB3, which also shows that the list keeps the order of systemPorts.
    QVERIFY(list->item(3)->toolTip().contains("USB serial number: A10K5Z33"));
}

void TestProductionLayout::stateWordsAreWholeAtEightTiles_data() {
    QTest::addColumn<int>("width");
    // The height is 600 in both rows; only the width available to the state words changes.
    QTest::newRow("1024x600") << 1024;
    QTest::newRow("1280x600") << 1280;
}

// At 8 tiles, the smallest a tile gets, every state a tile can be in reads whole from a metre away (no
// word cut, no tooltip needed), before and after the batch ends; a module that got no NODE ID shows none;
// a failed hook stands out; and the banner above the tiles is a whole line high.
void TestProductionLayout::stateWordsAreWholeAtEightTiles() {
    QFETCH(int, width);
    QTemporaryDir dir;
    NoPorts backend;
    testsupport::RecordingFeedback feedback;
    app::FormEnvironment environment;
    environment.ports = &backend;
    environment.systemPorts = [] { return QList<serial::PortFacts>(); };
    environment.feedback = &feedback;
    app::ProductionOptions options;
    QFile profile(dir.filePath("p.json"));
    QVERIFY(profile.open(QIODevice::WriteOnly));
    profile.write(R"({"format": "quorvix-profile", "version": 1, "name": "line 4", "params": {"freq_khz":
        434100, "air_rate": 4, "power": 9, "uart_rate": 7, "parity": 2, "net_id": 1, "node_id": "000000000001"}})");
    profile.close();
    options.profilePath = profile.fileName();
    for (int i = 0; i < 8; ++i)
        options.ports
            << QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5Z3%1-if00-port0").arg(i);
    options.nodeIdStart = QStringLiteral("A00000000001");
    options.count = QStringLiteral("100000");
    options.logPath = dir.filePath("line4.jsonl");
    ProductionWindow window(environment, options);
    window.resize(width, 600);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(!window.startBatch());
    QCOMPARE(window.tiles().size(), 8);
    const QList<PortTile*> tiles = window.tiles();
    // The failed start has left its reason on each tile, so the tiles are reset before they are
    // given the states to be measured.
    for (PortTile* tile : tiles)
        tile->reset();

    using production::PortState;
    using production::UnitResult;
    // The record's word comes from resultName(), so that it agrees with the enum value in the
    // report.
    const auto result = [](UnitResult r, std::uint64_t id) {
        production::UnitReport report;
        report.result = r;
        report.nodeId = id;
        report.record = QJsonObject{{"result", production::resultName(r)}};
        report.detail = QStringLiteral("a reason");
        return report;
    };
    tiles[0]->unitDone(result(UnitResult::Ok, 0xA00000000001));
    tiles[1]->unitDone(result(UnitResult::VerifyMismatch, 0xA00000000002));
    tiles[2]->unitDone(result(UnitResult::AlreadyProgrammed, 0xA00000000003));
    // A failed read yields no NODE ID, which is passed as 0; the tile must then show twelve
    // dashes, as checked below.
    tiles[3]->unitDone(result(UnitResult::ReadFailed, 0));
    tiles[4]->portStateChanged(PortState::NoId);
    tiles[5]->portStateChanged(PortState::PoolWait);
    tiles[6]->portLost(QStringLiteral("its device went away"));
    tiles[7]->ledgerUnreachable(QStringLiteral("the disk is full"));
    production::HookReport hook;
    hook.result = QStringLiteral("failed");
    hook.exitCode = 2;
    // Sent after the Ok result of the same tile, so its state word must stay whole with a failed
    // hook beside it.
    tiles[0]->hookDone(hook);
    QApplication::processEvents();

    // Stricter than checkTexts: a shortened state fails even if its tooltip is complete. The
    // argument names the phase in the failure message, since the same check runs twice.
    const auto checkWhole = [&](const char* when) {
        for (PortTile* tile : tiles) {
            const auto* state = tile->findChild<ElidedLabel*>("TileState");
            QVERIFY2(!state->isElided(),
                     qPrintable(QStringLiteral("%1: \"%2\" is cut to \"%3\" in %4 px")
                                    .arg(QLatin1String(when), state->fullText(), state->text())
                                    .arg(state->contentsRect().width())));
        }
    };
    checkWhole("running");
    // Every tile gets Stopped, including the lost one and the one whose ledger is unreachable,
    // because the end of a batch may change the state words and their lengths.
    for (PortTile* tile : tiles)
        tile->portStateChanged(PortState::Stopped);
    QApplication::processEvents();
    checkWhole("after the batch");

    // Checked after the stop, so the batch's end must neither fill in a NODE ID nor clear the hook
    // failure.
    QCOMPARE(tiles[3]->nodeIdText(), QStringLiteral("------------"));
    QVERIFY(tiles[0]->hookFailed());
    QVERIFY(tiles[0]->findChild<ElidedLabel*>("TileHook")->font().bold());

    const auto* banner = window.findChild<ElidedLabel*>("Banner");
    QVERIFY(banner->isVisibleTo(&window));
    // The margin counts at top and bottom: a 16 pixel line with a margin of 4 needs 16 + 2 * 4 =
    // 24 pixels.
    QVERIFY2(banner->height() >= banner->fontMetrics().height() + 2 * banner->margin(),
             qPrintable(QStringLiteral("the banner is %1 px high for a %2 px line")
                            .arg(banner->height())
                            .arg(banner->fontMetrics().height())));
}

// With Qt Widgets in use, this main creates a QApplication, which the windows need. The moc file
// is included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestProductionLayout)
#include "tst_productionlayout.moc"
