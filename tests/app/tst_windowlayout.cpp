// The window under the installed faces: every label's text fits the rectangle the window's design gives
// it and no control runs into a neighbour; the status panels and the port list keep their widths and
// show their whole text as a tooltip.
#include "WindowFixture.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace quorvix::testsupport;

namespace {

// The controls an operator sees and reads, in the coordinates of the content area.
struct Placed {
    QWidget* widget;
    // Taken with mapTo, so two controls that sit in different group boxes can be compared
    // directly.
    QRect rect;
};

// Walks every descendant of content and keeps the leaf controls. Group boxes and other plain
// containers are left out on purpose: a container's rectangle always meets those of its own
// children, so noControlOverlapsAnother would fail on each of them.
QList<Placed> visibleControls(QWidget& content) {
    QList<Placed> placed;
    const QList<QWidget*> all = content.findChildren<QWidget*>();
    for (QWidget* w : all) {
        // QAbstractButton takes in push buttons and check boxes alike, so neither needs a cast of
        // its own.
        const bool control = qobject_cast<QLabel*>(w) || qobject_cast<QLineEdit*>(w) ||
                             qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractButton*>(w) ||
                             qobject_cast<QPlainTextEdit*>(w);
        // Parts of a control (a line edit inside a combo box, a viewport) belong to that control.
        if (!control || !w->isVisibleTo(&content) || qobject_cast<QComboBox*>(w->parentWidget()) ||
            qobject_cast<QPlainTextEdit*>(w->parentWidget()))
            continue;
        placed.append({w, QRect(w->mapTo(&content, QPoint(0, 0)), w->size())});
    }
    return placed;
}

// The text's extent in the label's font, as the label draws it.
QSize textSize(const QLabel& label) {
    // The 10000 x 10000 rectangle is only a limit too large to matter, so the result is the text's
    // own extent. The alignment carries no word-wrap flag, so a line breaks only at a newline in
    // the text.
    return label.fontMetrics()
        .boundingRect(QRect(0, 0, 10000, 10000), int(label.alignment()), label.text())
        .size();
}

} // namespace

class TestWindowLayout : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void everyLabelFitsItsRectangle();
    void noControlOverlapsAnother();
    void groupTitlesAndCheckBoxesFit();
    void statusPanelsShowTheirWholeTextAsTooltip_data();
    void statusPanelsShowTheirWholeTextAsTooltip();
    void portListTooltipsHoldTheWholeNameAndItsFacts();
    void windowCarriesTheProgramsIcon();

private:
    // Built anew by init() for every test and every data row, so a text or a choice set by one row
    // can't reach the next.
    std::unique_ptr<WindowFixture> fix_;
    // Borrowed: it points at the window that fix_ created and is valid only between init() and
    // cleanup().
    TForm1* form_ = nullptr;
};

void TestWindowLayout::init() {
    // One port comes from the system's list and one from extraPorts below.
    // portListTooltipsHoldTheWholeNameAndItsFacts counts on exactly these two.
    fix_ = std::make_unique<WindowFixture>(nullptr, QStringList{QStringLiteral("ttyUSB0")});
    fix_->environment.extraPorts = {QStringLiteral("/dev/pts/17")};
    // Only ttyUSB0 gets a description. The empty string for the other port lets the tooltip test
    // cover an entry whose tooltip is its name alone.
    fix_->environment.portDescription = [](const QString& name, const QList<quorvix::serial::PortFacts>&) {
        return name == QLatin1String("ttyUSB0")
                   ? QStringLiteral("FT232R USB UART\nUSB serial number: A10K5Z3Q\nVID:PID 0403:6001")
                   : QString();
    };
    form_ = &fix_->create();
    form_->show();
    // The tests measure real geometry, so they wait for the window to be on screen. If this fails,
    // Qt Test skips the test function but still calls cleanup().
    QVERIFY(QTest::qWaitForWindowExposed(form_));
}

void TestWindowLayout::cleanup() {
    fix_.reset();
    form_ = nullptr;
}

// Compares each label's measured text with the space inside its frame, then checks the label
// against its parent, since a label wide enough for its text can still be cut off by a smaller
// container.
void TestWindowLayout::everyLabelFitsItsRectangle() {
    auto* content = control<QWidget>(*form_, "Content");
    QVERIFY(content);
    int checked = 0;
    for (const Placed& p : visibleControls(*content)) {
        auto* label = qobject_cast<QLabel*>(p.widget);
        if (!label)
            continue;
        const QSize text = textSize(*label);
        // contentsRect leaves out the frame and margins, where no text is drawn; the label's full
        // size would promise too much room.
        const QRect room = label->contentsRect();
        QVERIFY2(text.width() <= room.width() && text.height() <= room.height(),
                 qPrintable(QStringLiteral("%1 \"%2\" needs %3x%4 in %5 %6px, has %7x%8")
                                .arg(label->objectName(), label->text())
                                .arg(text.width())
                                .arg(text.height())
                                .arg(label->font().family())
                                .arg(label->font().pixelSize())
                                .arg(room.width())
                                .arg(room.height())));
        // The label lies inside its container, which would otherwise cut it off.
        QVERIFY2(label->parentWidget()->rect().contains(label->geometry()), qPrintable(label->objectName()));
        ++checked;
    }
    // Guards against an empty pass: if the lookup found no labels, the loop would check nothing
    // and the test would still succeed.
    QVERIFY(checked >= 12);
}

// Tests every pair once. Rectangles that merely touch pass: one covering x 0 to 9 and a neighbour
// starting at x 10 share no pixel, while a neighbour starting at x 9 fails.
void TestWindowLayout::noControlOverlapsAnother() {
    auto* content = control<QWidget>(*form_, "Content");
    const QList<Placed> placed = visibleControls(*content);
    for (qsizetype i = 0; i < placed.size(); ++i) {
        for (qsizetype j = i + 1; j < placed.size(); ++j) {
            QVERIFY2(!placed[i].rect.intersects(placed[j].rect),
                     qPrintable(QStringLiteral("%1 overlaps %2")
                                    .arg(placed[i].widget->objectName(), placed[j].widget->objectName())));
        }
    }
}

void TestWindowLayout::groupTitlesAndCheckBoxesFit() {
    for (QGroupBox* group : form_->findChildren<QGroupBox*>()) {
        const int title = group->fontMetrics().horizontalAdvance(group->title());
        // The title needs 16 px beyond its own text, so a title 84 px wide asks for a box of at
        // least 100 px.
        QVERIFY2(title + 16 <= group->width(), qPrintable(group->objectName()));
    }
    for (QCheckBox* box : form_->findChildren<QCheckBox*>()) {
        // sizeHint counts the indicator and its spacing as well as the text, so measuring the text
        // alone would not be enough.
        QVERIFY2(box->sizeHint().width() <= box->width(), qPrintable(QStringLiteral("%1 needs %2, has %3")
                                                                         .arg(box->objectName())
                                                                         .arg(box->sizeHint().width())
                                                                         .arg(box->width())));
    }
}

void TestWindowLayout::statusPanelsShowTheirWholeTextAsTooltip_data() {
    QTest::addColumn<int>("panel");
    QTest::addColumn<QString>("text");
    QTest::newRow("0: a long port name") << 0 << QStringLiteral("/dev/serial/by-id/usb-FTDI_A10K5Z3Q Opened");
    QTest::newRow("0: a pseudo-terminal") << 0 << QStringLiteral("/dev/pts/1 Opened");
    QTest::newRow("1: result") << 1 << QStringLiteral(" write succeed!!");
    QTest::newRow("2: device") << 2 << QStringLiteral("Found device!");
    QTest::newRow("3: model") << 3 << QStringLiteral("Model: QZ480/490 series");
}

void TestWindowLayout::statusPanelsShowTheirWholeTextAsTooltip() {
    QFETCH(const int, panel);
    QFETCH(const QString, text);
    auto* label = control<QLabel>(*form_, qPrintable(QStringLiteral("StatusPanel%1").arg(panel)));
    QVERIFY(label);
    // Read before the text changes; the comparison below then shows that a long text did not
    // stretch the panel.
    const int width = label->width();
    form_->SetPanelText(panel, text);
    QCOMPARE(label->text(), text);
    QCOMPARE(label->toolTip(), text);
    QCOMPARE(label->width(), width);
    // Clearing the panel has to clear the tooltip too, or the old text would stay behind under an
    // empty panel.
    form_->SetPanelText(panel, QString());
    QVERIFY(label->toolTip().isEmpty());
}

void TestWindowLayout::portListTooltipsHoldTheWholeNameAndItsFacts() {
    auto* list = control<QComboBox>(*form_, "SetupBox");
    QCOMPARE(list->count(), 2);
    QCOMPARE(list->width(), 72);
    QCOMPARE(list->itemText(0), QStringLiteral("/dev/pts/17"));
    QCOMPARE(list->itemData(0, Qt::ToolTipRole).toString(), QStringLiteral("/dev/pts/17"));
    QCOMPARE(list->itemText(1), QStringLiteral("ttyUSB0"));
    // The name comes first, then a newline and the description that init() supplies, unchanged.
    QCOMPARE(list->itemData(1, Qt::ToolTipRole).toString(),
             QStringLiteral("ttyUSB0\nFT232R USB UART\nUSB serial number: A10K5Z3Q\nVID:PID 0403:6001"));
    // The closed list shows the chosen entry's tooltip, and follows the choice.
    QCOMPARE(list->currentIndex(), 0);
    QCOMPARE(list->toolTip(), QStringLiteral("/dev/pts/17"));
    // setCurrentIndex does not emit activated(), so the tooltip has to follow the index itself and
    // not only a pick by the user.
    list->setCurrentIndex(1);
    QCOMPARE(list->toolTip(), list->itemData(1, Qt::ToolTipRole).toString());
}

void TestWindowLayout::windowCarriesTheProgramsIcon() {
    const QIcon icon = form_->windowIcon();
    QVERIFY(!icon.isNull());
    // availableSizes lists what the icon really holds, whereas pixmap(32, 32) may be scaled from
    // another size; the two checks are therefore not the same.
    QVERIFY(icon.availableSizes().contains(QSize(48, 48)));
    QVERIFY(!icon.pixmap(32, 32).isNull());
}

// The Q_OBJECT class is defined in a .cpp file, so the .moc include below must stay after it to
// supply the meta-object code.
QTEST_MAIN(TestWindowLayout)
#include "tst_windowlayout.moc"
