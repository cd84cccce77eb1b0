// The main window's definition and its own behaviour: views, status bar, keyboard, transient status,
// start-up with no port.
#include "WindowFixture.h"
#include "app/Toolkit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

using namespace quorvix::testsupport;

// Each test builds its own form through a local WindowFixture, finds child widgets by object name
// with control<>(), and checks widget state or what fixture.feedback recorded. The fixture gets no
// ports here, so every create() takes the start-up path that ends in the port box. Tests of
// geometry or shortcuts show the form and wait for exposure first; the others read the widgets
// without showing it.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void startsWithNoPortAndSaysSo();
    void viewToggle_data();
    void viewToggle();
    void doubleClickSpotIsBetweenTheGroups();
    void statusPanelsReachTheRightEnd();
    void sidewaysScrollingOnlyInTheNormalView();
    void tabOrderSkipsButtonsAndSerialRate();
    void typingLimits_data();
    void typingLimits();
    void acceleratorsRunTheCommandsOnlyWhileEnabled();
    void transientStatusClearsAtTheEndOfTheRunningCountdown();
    void listsAndDefaultsOfTheDefinition();
};

void TestMainWindow::startsWithNoPortAndSaysSo() {
    WindowFixture fixture;
    TForm1& form = fixture.create();
    // The beep and the box are already recorded, in this order, when create() returns.
    QCOMPARE(fixture.feedback.sequence(),
             QStringList({"beep error", "application box [Err] Couldn't find serial port!!"}));
    auto* setupBox = control<QComboBox>(form, "SetupBox");
    QCOMPARE(setupBox->count(), 0);
    // -1 is Qt's index for no selection, the only one an empty combo box can have.
    QCOMPARE(setupBox->currentIndex(), -1);
    QCOMPARE(form.PanelText(0), QString());
    // Timer2 runs although no port was found, so its tick has to expect a closed port.
    QVERIFY(form.Timer2->isActive());
    QVERIFY(!form.Timer1->isActive());
    QVERIFY(!form.Timer3->isActive());
    // Freq_Box shows 470 when there is no settings file, so this start value is not taken from the
    // box text.
    QCOMPARE(form.FreqKHz, 434000);
    QCOMPARE(form.ProbePattern[0], 0xAA);
    QCOMPARE(form.ProbePattern[1], 0xFF);
    QCOMPARE(form.ProbePattern[1023], 0xFF);
    QCOMPARE(form.windowTitle(), QStringLiteral("Orvane Tools for ADF702x series"));
    // size() leaves out the window frame, whereas the widths in viewToggle() are outer widths.
    QCOMPARE(form.size(), QSize(405, 342));
}

// outerWidth includes the window frame, and 0 means keep the width the form starts with. The 499
// and 500 rows sit on both sides of the limit: 499 still counts as the normal view, 500 already as
// the expanded one.
void TestMainWindow::viewToggle_data() {
    QTest::addColumn<int>("outerWidth");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("expandedBefore");
    QTest::newRow("499 widens to 647") << 499 << 647 << false;
    QTest::newRow("500 narrows to 414") << 500 << 414 << true;
    QTest::newRow("start width widens") << 0 << 647 << false;
}

void TestMainWindow::viewToggle() {
    QFETCH(int, outerWidth);
    QFETCH(int, expected);
    QFETCH(bool, expandedBefore);
    WindowFixture fixture;
    TForm1& form = fixture.create();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The rows give outer widths but setFixedWidth() takes the width without the frame. With a
    // frame of 8 pixels in total, 499 would be set as 491. The frame is measured after exposure
    // because its size may not be known earlier.
    const int frame = form.frameGeometry().width() - form.width();
    if (outerWidth > 0)
        form.setFixedWidth(outerWidth - frame);
    QCOMPARE(form.ExpandedView(), expandedBefore);
    form.Label15DblClick();
    QCOMPARE(form.frameGeometry().width(), expected);
    // The same limit applies after the toggle: 647 reads as expanded, 414 as normal.
    QCOMPARE(form.ExpandedView(), expected >= 500);
    QCOMPARE(form.height(), 342);
}

void TestMainWindow::doubleClickSpotIsBetweenTheGroups() {
    WindowFixture fixture;
    TForm1& form = fixture.create();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* label = control<QLabel>(form, "Label15");
    // The strip between y = 145 and 152 of Panel1, below the RF and Net groups and above the serial one.
    auto* panel = control<QWidget>(form, "Panel1");
    // The point lies inside the strip in Panel1's coordinates, but childAt() and the later
    // mapFrom() need it in the form's.
    const QPoint spot = panel->mapTo(&form, QPoint(205, 148));
    // mouseDClick() sends its events straight to the label, even if another control lies on top.
    // This check is what proves that a real double click at the spot would reach it.
    QCOMPARE(form.childAt(spot), label);
    QTest::mouseDClick(label, Qt::LeftButton, {}, label->mapFrom(&form, spot));
    QTRY_VERIFY(form.ExpandedView());
    QTest::mouseDClick(label, Qt::LeftButton, {}, label->mapFrom(&form, spot));
    QTRY_VERIFY(!form.ExpandedView());
}

void TestMainWindow::statusPanelsReachTheRightEnd() {
    WindowFixture fixture;
    TForm1& form = fixture.create();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* bar = control<QWidget>(form, "StatusBar1");
    // The normal view has to come first, because the toggle is run once and starts from there.
    for (bool expanded : {false, true}) {
        if (expanded)
            form.Label15DblClick();
        QCOMPARE(bar->width(), form.width());
        QCOMPARE(bar->height(), 24);
        // The left edges stay the same in both views, so only the last panel may grow when the
        // form widens.
        const int lefts[] = {0, 80, 180, 275};
        for (int i = 0; i < 4; ++i) {
            auto* panel = control<QLabel>(form, qPrintable(QStringLiteral("StatusPanel%1").arg(i)));
            QCOMPARE(panel->x(), lefts[i]);
            // QRect::right() is x + width - 1, hence the + 1 to compare it with a width.
            if (i == 3)
                QCOMPARE(panel->geometry().right() + 1, bar->width());
        }
    }
}

void TestMainWindow::sidewaysScrollingOnlyInTheNormalView() {
    WindowFixture fixture;
    TForm1& form = fixture.create();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* bar = control<QScrollBar>(form, "HorzScrollBar");
    auto* memo = control<QPlainTextEdit>(form, "Memo1");
    auto* status = control<QWidget>(form, "StatusBar1");
    auto* view = control<QWidget>(form, "ClientView");
    QVERIFY(bar->isVisible());
    QCOMPARE(bar->orientation(), Qt::Horizontal);
    QCOMPARE(bar->geometry().bottom(), form.height() - 1);                     // along the very bottom
    QCOMPARE(status->geometry().bottom() + 1, bar->geometry().top());          // the status bar just above it
    // Mapping the point (width, 0) gives the x of Memo1's right edge in the form. Comparing it
    // with view->width() relies on ClientView starting at x = 0.
    QVERIFY(memo->mapTo(&form, QPoint(memo->width(), 0)).x() > view->width()); // the pane is out of sight
    // The equality below means that the scroll range ends exactly at Memo1's right edge, with no
    // empty space beyond it and nothing cut off.
    bar->setValue(bar->maximum());
    QCOMPARE(memo->mapTo(&form, QPoint(memo->width(), 0)).x(), view->width()); // scrolled into sight
    QVERIFY(form.findChildren<QScrollBar*>().size() >= 1);

    // The bar is still at its maximum here, so the checks below also cover switching views while
    // scrolled sideways.
    form.Label15DblClick();
    QVERIFY(!bar->isVisible());
    // With the scroll bar hidden, the status bar has to move down into its place.
    QCOMPARE(status->geometry().bottom(), form.height() - 1);
    QVERIFY(memo->mapTo(&form, QPoint(memo->width(), 0)).x() <= view->width());
    // findChildren() searches all levels, so scroll bars inside the memos are checked too.
    for (QScrollBar* scroll : form.findChildren<QScrollBar*>())
        QVERIFY(!(scroll->orientation() == Qt::Vertical && scroll->isVisible()));
}

void TestMainWindow::tabOrderSkipsButtonsAndSerialRate() {
    WindowFixture fixture;
    TForm1& form = fixture.create();
    auto* first = control<QWidget>(form, "Rf_Rate_Box");
    QStringList visited;
    QWidget* w = first;
    // Qt's focus chain is a ring that also holds widgets Tab never stops at, so the walk filters
    // it and ends when it is back at Rf_Rate_Box. The limit of 50 names stops a walk that keeps
    // collecting without getting back there.
    do {
        // The mask also accepts policies that contain TabFocus, such as StrongFocus. isVisibleTo()
        // is used because the form is not shown in this test and isVisible() would be false for
        // each child. Widgets without a name are left out.
        if ((w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && w->isEnabled() && w->isVisibleTo(&form) &&
            !w->objectName().isEmpty())
            visited << w->objectName();
        w = w->nextInFocusChain();
    } while (w != first && visited.size() < 50);
    // Button1, Button2 and Series_Rate_Box must be missing here. A control that is added or moved
    // in the tab order changes this list.
    QCOMPARE(visited, QStringList({"Rf_Rate_Box", "Freq_Box", "Pow_Amp", "Series_Parity", "NodeID_BOX",
                                   "NetID_BOX", "AddOne_Box", "SetupBox", "Memo1", "Memo2", "AutoWrite"}));
}

void TestMainWindow::typingLimits_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("limit");
    QTest::newRow("NET ID takes 5") << "NetID_BOX" << 5;
    QTest::newRow("NODE ID takes 12") << "NodeID_BOX" << 12;
    QTest::newRow("frequency takes 8") << "Freq_Box" << 8;
}

void TestMainWindow::typingLimits() {
    QFETCH(QString, box);
    QFETCH(int, limit);
    WindowFixture fixture;
    TForm1& form = fixture.create();
    auto* edit = control<QLineEdit>(form, qPrintable(box));
    // The box starts with a default text, which would use up the limit before the first key.
    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("1234567890123456"));
    // The 16 typed digits exceed each limit, and the surplus keys are dropped: NetID_BOX keeps
    // "12345".
    QCOMPARE(edit->text(), QStringLiteral("1234567890123456").left(limit));
    // The limit holds for typing only; text set by the program stays whole, for example nine
    // digits in NetID_BOX. QLineEdit's maxLength would cut such text, so it cannot replace the
    // present limit.
    const QString longer(limit + 4, QLatin1Char('7'));
    edit->setText(longer);
    QCOMPARE(edit->text(), longer);
    edit->setCursorPosition(edit->text().size());
    // A key typed at the end of an over-long text must be refused without shortening what is
    // there.
    QTest::keyClick(edit, Qt::Key_1);
    QCOMPARE(edit->text(), longer);
}

void TestMainWindow::acceleratorsRunTheCommandsOnlyWhileEnabled() {
    WindowFixture fixture;
    TForm1& form = fixture.create();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Drops the beep and box from start-up so that the counts below begin at zero.
    fixture.feedback.clear();
    // No port: both commands answer with the port box, which shows that they ran.
    QTest::keyClick(&form, Qt::Key_W, Qt::AltModifier);
    // The click lands some time after the key event, so the first box is awaited before the next
    // key is sent.
    QTRY_COMPARE(fixture.feedback.boxes().size(), size_t(1));
    QTest::keyClick(&form, Qt::Key_R, Qt::AltModifier);
    QTRY_COMPARE(fixture.feedback.boxes().size(), size_t(2));
    QCOMPARE(fixture.feedback.boxes().at(0).text, QStringLiteral("Couldn't find serial port!!"));
    QCOMPARE(fixture.feedback.boxes().at(1).text, QStringLiteral("Couldn't find serial port!!"));

    control<QPushButton>(form, "Button1")->setEnabled(false);
    control<QPushButton>(form, "Button2")->setEnabled(false);
    fixture.feedback.clear();
    QTest::keyClick(&form, Qt::Key_W, Qt::AltModifier);
    QTest::keyClick(&form, Qt::Key_R, Qt::AltModifier);
    // Give a click the time it would take to land (about 110 ms offscreen), then make sure none did.
    QTest::qWait(400);
    // events() is checked rather than boxes(), so a beep alone would fail the test as well.
    QVERIFY(fixture.feedback.events().empty());
}

void TestMainWindow::transientStatusClearsAtTheEndOfTheRunningCountdown() {
    WindowFixture fixture;
    TForm1& form = fixture.create();
    QElapsedTimer clock;
    form.ShowTransientStatus(QStringLiteral("first"));
    clock.start();
    // The wait keeps handling events, so the countdown started by the first text goes on running.
    QTRY_VERIFY_WITH_TIMEOUT(clock.elapsed() >= 1000, 2000);
    form.ShowTransientStatus(QStringLiteral(" write succeed!!"));
    const qint64 shownAt = clock.elapsed();
    QCOMPARE(form.PanelText(1), QStringLiteral(" write succeed!!"));
    // The second text comes at about 1000 ms and the countdown ends at about 1200 ms. Had the
    // second call restarted it, the text would stay for about 1200 ms and break the 1000 ms bound
    // below.
    QTRY_COMPARE_WITH_TIMEOUT(form.PanelText(1), QString(), 3000);
    // Cleared by the countdown already running (about 200 ms after the text), not by a fresh one.
    QVERIFY2(clock.elapsed() - shownAt < 1000, qPrintable(QString::number(clock.elapsed() - shownAt)));
    QVERIFY(!form.Timer1->isActive());

    // A text written while Timer1 is stopped, without starting it, stays.
    form.SetPanelText(1, QStringLiteral("stays"));
    // Longer than a whole countdown, so one that was still running would have cleared the text by
    // now.
    QTest::qWait(1400);
    QCOMPARE(form.PanelText(1), QStringLiteral("stays"));
}

void TestMainWindow::listsAndDefaultsOfTheDefinition() {
    WindowFixture fixture;
    TForm1& form = fixture.create();
    // Reads the texts in list order, so the comparisons below check the order as well as the
    // content. The indexes checked further down depend on that order.
    const auto items = [&](const char* name) {
        QStringList texts;
        auto* box = control<QComboBox>(form, name);
        for (int i = 0; i < box->count(); ++i)
            texts << box->itemText(i);
        return texts;
    };
    QCOMPARE(items("Rf_Rate_Box"), QStringList({"1200bps", "2400bps", "4800bps", "9600bps", "19200bps"}));
    QCOMPARE(items("Pow_Amp"), QStringList({"0 (MIN)", "1", "2", "3", "4", "5", "6", "7", "8", "9 (MAX)"}));
    QCOMPARE(items("Series_Rate_Box"), QStringList({"1200bps", "2400bps", "4800bps", "9600bps", "19200bps",
                                                    "38400bps", "57600bps", "115200bps"}));
    QCOMPARE(items("Series_Parity"), QStringList({"Disable", "Odd Parity", "Even Parity"}));
    // No settings file: the values when missing.
    QCOMPARE(control<QLineEdit>(form, "Freq_Box")->text(), QStringLiteral("470"));
    QCOMPARE(control<QLineEdit>(form, "NetID_BOX")->text(), QStringLiteral("12345"));
    QCOMPARE(control<QLineEdit>(form, "NodeID_BOX")->text(), QStringLiteral("123456789012"));
    // Index 3 is "9600bps" in both rate lists, so inserting an entry before it would silently
    // change the default.
    QCOMPARE(control<QComboBox>(form, "Rf_Rate_Box")->currentIndex(), 3);
    QCOMPARE(control<QComboBox>(form, "Pow_Amp")->currentIndex(), 9);
    QCOMPARE(control<QComboBox>(form, "Series_Rate_Box")->currentIndex(), 3);
    QCOMPARE(control<QComboBox>(form, "Series_Parity")->currentIndex(), 0);
    QCOMPARE(control<QLineEdit>(form, "NodeID_BOX")->toolTip(), QStringLiteral(" 1 - FFFFFFFFFFE"));
    QCOMPARE(control<QLineEdit>(form, "NetID_BOX")->toolTip(), QStringLiteral(" 0 - 65535"));
    QVERIFY(!control<QCheckBox>(form, "AutoWrite")->isChecked());
    QVERIFY(!control<QCheckBox>(form, "AddOne_Box")->isChecked());
    // The ampersands make W and R the mnemonics that acceleratorsRunTheCommandsOnlyWhileEnabled()
    // presses with Alt.
    QCOMPARE(control<QPushButton>(form, "Button1")->text(), QStringLiteral("Write &W"));
    QCOMPARE(control<QPushButton>(form, "Button2")->text(), QStringLiteral("Read &R"));
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
