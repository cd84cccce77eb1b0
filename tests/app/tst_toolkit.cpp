/*
 * Tests the widget-toolkit layer of the application: text and number conversions, timer and combo
 * box helpers, an edit field with a typing limit, and how exceptions and message boxes reach the
 * user. One application object built in main serves the whole run, and a function ending in _data
 * supplies the rows for the test named without that ending. Tests of thrown errors install a
 * RecordingFeedback on the application and compare the recorded boxes. Tests of real boxes go
 * through observeBox, which looks at the box from timers while the call under test is still
 * waiting. The default locale and the application's error display are shared by the tests, so
 * cleanup resets both.
 */
#include "app/QuorvixApplication.h"
#include "app/SystemFeedback.h"
#include "app/Toolkit.h"
#include "app/widgets/TypingLimitEdit.h"
#include "tests/support/RecordingFeedback.h"

#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>
#include <stdexcept>

using quorvix::app::Beep;
using quorvix::app::BoxKind;
using quorvix::app::QuorvixApplication;
using quorvix::app::SystemFeedback;
using quorvix::app::ToolkitError;
using quorvix::app::TypingLimitEdit;
using quorvix::testsupport::RecordingFeedback;

namespace {

// The cast is unchecked and rests on main having built a QuorvixApplication; under a plain
// QApplication the result would be undefined behaviour.
QuorvixApplication* application() {
    return static_cast<QuorvixApplication*>(QCoreApplication::instance());
}

// Gives the first visible message box among the top-level widgets, or null when none is up. The
// visibility check matters because a box that is closed but not yet destroyed is still in the
// list.
QMessageBox* visibleMessageBox() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) {
            return box;
        }
    }
    return nullptr;
}

// What a real box looked like while it was up, taken by a timer that then presses its OK button.
struct ObservedBox {
    bool seen = false;
    // Equals the value the ownerless test expects, so a comparison with it means something only
    // after seen or closed has been checked.
    Qt::WindowModality modality = Qt::NonModal;
    bool isActiveModal = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString caption;
    QString text;
    qsizetype buttonCount = 0;
    // Ticks of the 5 ms ticker between first sight of the box and the press of OK; they show that
    // the event loop went on running behind the box.
    int ticksWhileUp = 0;
    // Stays 0 when the box blocks the other window and becomes 1 when the click gets through.
    int clicksTakenByOtherWindow = 0;
    // Set just before OK is pressed, so it stays false if the call under test returns while its
    // box is still up.
    bool closed = false;
};

// A window of the application with one button, standing in for the main window while a box is up.
class OtherWindow {
public:
    // The window is shown here because windowHandle() is null until the native window exists, and
    // clickButton needs it. Callers still wait for exposure before they click.
    OtherWindow() {
        auto* layout = new QVBoxLayout(&window);
        button = new QPushButton(QStringLiteral("Write &W"), &window);
        layout->addWidget(button);
        window.resize(200, 80);
        window.show();
    }
    // A click through the window system, which is where modality blocks input.
    void clickButton() {
        // The button is a direct child of the window, so its geometry is already in the
        // coordinates the window handle expects.
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, button->geometry().center());
    }

    // Owns the layout and the button through Qt's parent relation; the raw button pointer is valid
    // as long as this object lives.
    QWidget window;
    QPushButton* button = nullptr;
};

// Runs show() while a 10 ms timer watches for the box, clicks the other window and lets a ticker run
// while the box is up, then presses OK.
ObservedBox observeBox(OtherWindow& other, const std::function<void()>& show) {
    // The caller's show() has to wait in an event loop of its own, since that is where both timers
    // fire. If it returns early, the local timers are destroyed with this function and the result
    // keeps closed == false. The lambdas capture locals by reference, which holds because the
    // timers are locals as well.
    ObservedBox observed;
    QSignalSpy clicks(other.button, &QPushButton::clicked);
    QTimer ticker;
    ticker.setInterval(5);
    int ticks = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start();
    int ticksAtFirstSight = 0;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QMessageBox* box = visibleMessageBox();
        if (box == nullptr) {
            return;
        }
        // The first sight only takes the snapshot and makes the test click; closing is left to a
        // later poll, so that the box stays up long enough for the ticker to be counted.
        if (!observed.seen) {
            observed.seen = true;
            observed.modality = box->windowModality();
            observed.isActiveModal = QApplication::activeModalWidget() == box;
            observed.icon = box->icon();
            observed.caption = box->windowTitle();
            observed.text = box->text();
            observed.buttonCount = box->buttons().size();
            ticksAtFirstSight = ticks;
            // Done while the box is up and counted straight after, so a click taken by the other
            // window can't be confused with one after the box has closed.
            other.clickButton();
            observed.clicksTakenByOtherWindow = int(clicks.count());
            return;
        }
        // Waits for three ticks after first sight: a box first seen at tick 4 is closed at tick 7
        // at the earliest, about 15 ms later.
        if (ticks - ticksAtFirstSight < 3) {
            return;
        }
        observed.ticksWhileUp = ticks - ticksAtFirstSight;
        observed.closed = true;
        // Stopped before the click, which ends the box, so that no further poll runs on a box that
        // is going away.
        poll.stop();
        // Relies on the box having a standard OK button; for a box without one, button() returns
        // null.
        box->button(QMessageBox::Ok)->click();
    });
    poll.start();
    show();
    return observed;
}

} // namespace

class TstToolkit : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void conversionFailuresName_data();
    void conversionFailuresName();
    void conversionsUseLocaleSeparator();
    void errorBoxText_data();
    void errorBoxText();

    void enablingRunningTimerKeepsCountdown();
    void enablingStoppedTimerStartsFullInterval();
    void setItemIndex_data();
    void setItemIndex();

    void typingStopsAtLimit_data();
    void typingStopsAtLimit();
    void deletingAndReplacingWorkPastLimit();
    void otherInputIsCutToRoom_data();
    void otherInputIsCutToRoom();

    void errorFromTimerIsShownAndLoopGoesOn_data();
    void errorFromTimerIsShownAndLoopGoesOn();
    void errorFromClickIsShown();
    void errorDuringErrorBoxGetsItsOwnBox();
    void failingErrorDisplayIsContained();

    void applicationBoxIsModal_data();
    void applicationBoxIsModal();
    void ownerlessBoxWaitsWithoutBlocking();
    void beepWithoutSoundDeviceReturns();

private:
    // The default locale as it was before the tests; conversionsUseLocaleSeparator replaces the
    // default for the whole process.
    QLocale originalLocale_;
};

// Runs once before the first test, while the default locale is still untouched.
void TstToolkit::initTestCase() {
    originalLocale_ = QLocale();
}

// Runs after each test function and each data row, including failed ones, which leave their
// function early. The recorders given to setErrorDisplay are locals of the tests, so the
// application must not keep pointing at one after its test has returned.
void TstToolkit::cleanup() {
    QLocale::setDefault(originalLocale_);
    application()->setErrorDisplay(nullptr);
}

// The messages quote the input as it was given, so empty text shows as two adjacent quotes.
// 2147483648 is one more than the largest 32-bit signed integer, 2147483647, and has to be refused
// rather than wrapped.
void TstToolkit::conversionFailuresName_data() {
    QTest::addColumn<bool>("floating");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::newRow("letters are no integer") << false << "abc"
                                            << "'abc' is not a valid integer value";
    QTest::newRow("empty text is no integer") << false << ""
                                              << "'' is not a valid integer value";
    QTest::newRow("integer past 32 bits") << false << "2147483648"
                                          << "'2147483648' is not a valid integer value";
    QTest::newRow("letters are no float") << true << "abc"
                                          << "'abc' is not a valid floating point value";
    QTest::newRow("empty text is no float") << true << ""
                                            << "'' is not a valid floating point value";
}

// The result of the conversion is dropped because the exception is what counts. An exception of
// another type is not caught here and fails the test too.
void TstToolkit::conversionFailuresName() {
    QFETCH(bool, floating);
    QFETCH(QString, text);
    QFETCH(QString, message);
    try {
        if (floating) {
            quorvix::app::StrToFloat(text);
        } else {
            quorvix::app::StrToInt(text);
        }
        QFAIL("the conversion did not fail");
    } catch (const ToolkitError& error) {
        QCOMPARE(error.message(), message);
        // what() has to carry the same text as message(), encoded as UTF-8.
        QCOMPARE(QString::fromUtf8(error.what()), message);
    }
}

void TstToolkit::conversionsUseLocaleSeparator() {
    // A leading blank is accepted.
    QCOMPARE(quorvix::app::StrToInt(QStringLiteral(" -12")), -12);
    // The value lies far outside 32 bits, so the parameter has to be a wider integer type.
    QCOMPARE(quorvix::app::IntToStr(-281474976710654), QStringLiteral("-281474976710654"));

    // Both directions follow the default locale at the time of the call. German uses a comma as
    // decimal separator and the point for grouping digits, so "433.92" must fail here although it
    // converts under the C locale below.
    QLocale::setDefault(QLocale(QLocale::German));
    QCOMPARE(quorvix::app::StrToFloat(QStringLiteral("433,92")), 433.92);
    QCOMPARE(quorvix::app::FloatToStr(433.92), QStringLiteral("433,92"));
    QVERIFY_THROWS_EXCEPTION(ToolkitError, quorvix::app::StrToFloat(QStringLiteral("433.92")));

    QLocale::setDefault(QLocale::c());
    QCOMPARE(quorvix::app::StrToFloat(QStringLiteral("433.92")), 433.92);
    QCOMPARE(quorvix::app::FloatToStr(433.92), QStringLiteral("433.92"));
}

// The rows pin one rule: a full stop is added when the last character sorts after '.', which is
// 0x2E. So '5' (0x35), '/' (0x2F) and 'ü' (0xFC) get one, while '!' (0x21), the single quote
// (0x27), ')' (0x29) and '.' itself do not. Empty text has no last character and stays empty.
void TstToolkit::errorBoxText_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter gets a full stop") << "abc"
                                             << "abc.";
    QTest::newRow("digit gets a full stop") << "error 5"
                                            << "error 5.";
    QTest::newRow("quote sorts before the stop") << "'x' is not a valid integer value'"
                                                 << "'x' is not a valid integer value'";
    QTest::newRow("full stop stays single") << "done."
                                            << "done.";
    QTest::newRow("closing parenthesis sorts before the stop") << "(1)"
                                                               << "(1)";
    QTest::newRow("exclamation marks sort before the stop") << "write Error!!"
                                                            << "write Error!!";
    QTest::newRow("slash sorts after the stop") << "a/"
                                                << "a/.";
    QTest::newRow("non-ASCII letter sorts after the stop")
        << QString::fromUtf8("ü") << QString::fromUtf8("ü.");
    QTest::newRow("empty text stays empty") << ""
                                            << "";
}

void TstToolkit::errorBoxText() {
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(quorvix::app::errorBoxText(message), shown);
}

void TstToolkit::enablingRunningTimerKeepsCountdown() {
    QTimer timer;
    timer.setInterval(400);
    QSignalSpy ticks(&timer, &QTimer::timeout);
    timer.start();
    // Lets at least half of the 400 ms pass, so that a restart would be visible in the remaining
    // time. An inactive timer reports -1, which the lower bound keeps from counting as a short
    // remainder.
    QTRY_VERIFY(timer.remainingTime() >= 0 && timer.remainingTime() <= 200);
    // On a slow machine the repeating timer may already have fired during the wait, so the later
    // check counts from here instead of from zero.
    const qsizetype ticksBefore = ticks.count();

    quorvix::app::SetTimerEnabled(timer, true);
    QVERIFY(timer.isActive());
    // A restart would have put the countdown back near 400 ms.
    QVERIFY(timer.remainingTime() <= 200);
    QTRY_COMPARE(ticks.count(), ticksBefore + 1);

    quorvix::app::SetTimerEnabled(timer, false);
    QVERIFY(!timer.isActive());
    // Disabling a stopped timer has to leave it stopped.
    quorvix::app::SetTimerEnabled(timer, false);
    QVERIFY(!timer.isActive());
}

void TstToolkit::enablingStoppedTimerStartsFullInterval() {
    QTimer timer;
    timer.setInterval(400);
    QSignalSpy ticks(&timer, &QTimer::timeout);
    quorvix::app::SetTimerEnabled(timer, true);
    QVERIFY(timer.isActive());
    // A freshly started countdown is near 400 ms; a value above 200 tells it from one that was
    // already part way through.
    QVERIFY(timer.remainingTime() > 200);
    QTRY_COMPARE(ticks.count(), 1);
}

// The box in the test has three items, so 0 to 2 are valid and 3 is the first index past the end.
// Anything outside that range must end as -1, no selection, even when an item was selected before.
void TstToolkit::setItemIndex_data() {
    QTest::addColumn<int>("initial");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("expected");
    QTest::newRow("valid index selects its item") << 0 << 2 << 2;
    QTest::newRow("the same index again") << 2 << 2 << 2;
    QTest::newRow("minus one clears the selection") << 1 << -1 << -1;
    QTest::newRow("index past the end clears the selection") << 1 << 3 << -1;
    QTest::newRow("far negative index clears the selection") << 1 << -7 << -1;
}

void TstToolkit::setItemIndex() {
    QFETCH(int, initial);
    QFETCH(int, index);
    QFETCH(int, expected);
    QComboBox box;
    box.addItems({QStringLiteral("Disable"), QStringLiteral("Odd Parity"), QStringLiteral("Even Parity")});
    box.setCurrentIndex(initial);
    int handlerCalls = 0;
    // Qt emits activated when the user picks an item, not when code sets the index. The count must
    // stay 0, so that filling in a form from code doesn't run handlers meant for the user's
    // choice.
    connect(&box, &QComboBox::activated, &box, [&handlerCalls] { ++handlerCalls; });

    quorvix::app::SetItemIndex(box, index);
    QCOMPARE(box.currentIndex(), expected);
    QCOMPARE(handlerCalls, 0);
}

// The limit holds for typing, not for text set by code: nine characters set under a limit of 5
// stay whole, yet take no further key. With "12" already there and a limit of 5, room for three is
// left, so "34567" adds "345". A limit of 0 means no limit.
void TstToolkit::typingStopsAtLimit_data() {
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");
    QTest::newRow("NET ID stops at 5") << 5 << ""
                                       << "6553599"
                                       << "65535";
    QTest::newRow("NODE ID stops at 12") << 12 << ""
                                         << "FFFFFFFFFFFE01"
                                         << "FFFFFFFFFFFE";
    QTest::newRow("frequency stops at 8") << 8 << ""
                                          << "433.920001"
                                          << "433.9200";
    QTest::newRow("typing fills the room after a short code-set text") << 5 << "12"
                                                                       << "34567"
                                                                       << "12345";
    QTest::newRow("code-set text at the limit takes no more") << 5 << "12345"
                                                              << "6"
                                                              << "12345";
    QTest::newRow("code-set text past the limit takes no more") << 5 << "123456789"
                                                                << "0"
                                                                << "123456789";
    QTest::newRow("no limit") << 0 << ""
                              << "0123456789abcdef"
                              << "0123456789abcdef";
}

// setProperty returns true only for a property declared on the class; for an unknown name it would
// add a dynamic property and return false. Checking the result thus catches a renamed property,
// which would otherwise leave a form's limit without effect.
void TstToolkit::typingStopsAtLimit() {
    QFETCH(int, limit);
    QFETCH(QString, initial);
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    TypingLimitEdit edit;
    // The way uic sets it on a promoted widget.
    QVERIFY(edit.setProperty("typingLimit", limit));
    edit.setText(initial);
    // Text set by code must arrive uncut, even when it is longer than the limit.
    QCOMPARE(edit.text(), initial);

    QTest::keyClicks(&edit, typed);
    QCOMPARE(edit.text(), expected);
}

// Takes one field through a chain of edits in which each step starts from the text the previous
// one left: nine characters down to seven by deleting, then replacements with and without room.
void TstToolkit::deletingAndReplacingWorkPastLimit() {
    TypingLimitEdit edit;
    edit.setTypingLimit(5);
    edit.setText(QStringLiteral("123456789"));

    QTest::keyClick(&edit, Qt::Key_Backspace);
    QCOMPARE(edit.text(), QStringLiteral("12345678"));
    QTest::keyClick(&edit, Qt::Key_Home);
    QTest::keyClick(&edit, Qt::Key_Delete);
    QCOMPARE(edit.text(), QStringLiteral("2345678"));

    // Replacing two of seven characters would still leave the text past the limit.
    edit.setSelection(0, 2);
    // Five characters would remain outside the selection, which is the whole limit, so the key is
    // refused and the selected two must not be deleted either.
    QTest::keyClicks(&edit, QStringLiteral("x"));
    QCOMPARE(edit.text(), QStringLiteral("2345678"));

    edit.selectAll();
    // With everything selected nothing remains, so the first key replaces the text and the next
    // four fill the limit; "f" and "g" are dropped.
    QTest::keyClicks(&edit, QStringLiteral("abcdefg"));
    QCOMPARE(edit.text(), QStringLiteral("abcde"));

    // At the limit a selection makes room for what replaces it.
    edit.setSelection(3, 2);
    // Three characters remain and leave room for two: X replaces "de", Y takes the last place and
    // Z is refused.
    QTest::keyClicks(&edit, QStringLiteral("XYZ"));
    QCOMPARE(edit.text(), QStringLiteral("abcXY"));
}

// The ways text can enter the field other than by typing characters; each of them has to respect
// the limit as well.
enum class InputPath { CtrlV, ShiftInsert, ContextMenu, InputMethod, Drop };

// Every path gets the same two rows. Under a limit of 5, "12" leaves room for three, so "abcdefgh"
// is cut to "abc"; the six characters of "123456" are already past the limit and must stay as they
// are.
void TstToolkit::otherInputIsCutToRoom_data() {
    QTest::addColumn<InputPath>("path");
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QString>("expected");
    const struct {
        const char* name;
        InputPath path;
    } paths[] = {
        {"Ctrl+V", InputPath::CtrlV},
        {"Shift+Insert", InputPath::ShiftInsert},
        {"context menu paste", InputPath::ContextMenu},
        {"input method commit", InputPath::InputMethod},
        {"drop", InputPath::Drop},
    };
    for (const auto& entry : paths) {
        QTest::addRow("%s is cut to the room left", entry.name) << entry.path << "12"
                                                                << "12abc";
        QTest::addRow("%s is refused past the limit", entry.name) << entry.path << "123456"
                                                                  << "123456";
    }
}

void TstToolkit::otherInputIsCutToRoom() {
    QFETCH(InputPath, path);
    QFETCH(QString, initial);
    QFETCH(QString, expected);
    const QString inserted = QStringLiteral("abcdefgh");
    TypingLimitEdit edit;
    edit.setTypingLimit(5);
    // A fixed size gives the drop a known target near the right edge, at x = 118, beyond the short
    // text, so the dropped text goes to its end.
    edit.resize(120, 24);
    edit.setText(initial);

    switch (path) {
    case InputPath::CtrlV:
        QGuiApplication::clipboard()->setText(inserted);
        QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
        break;
    case InputPath::ShiftInsert:
        QGuiApplication::clipboard()->setText(inserted);
        QTest::keyClick(&edit, Qt::Key_Insert, Qt::ShiftModifier);
        break;
    case InputPath::ContextMenu: {
        // Filled before the menu opens, because a line edit's standard menu enables Paste
        // according to the clipboard, and triggering a disabled action does nothing.
        QGuiApplication::clipboard()->setText(inserted);
        QContextMenuEvent request(QContextMenuEvent::Keyboard, QPoint(5, 5), edit.mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(&edit, &request);
        // Found as a child of the edit, which requires the menu to be still open when sendEvent
        // returns.
        auto* menu = edit.findChild<QMenu*>();
        QVERIFY(menu != nullptr);
        QAction* pasteAction = nullptr;
        for (QAction* action : menu->actions()) {
            // Compared by its beginning because Qt may append a tab and the shortcut to the text.
            // The match also needs Qt's untranslated English menu texts.
            if (action->text().startsWith(QStringLiteral("&Paste"))) {
                pasteAction = action;
            }
        }
        QVERIFY(pasteAction != nullptr);
        pasteAction->trigger();
        menu->close();
        break;
    }
    case InputPath::InputMethod: {
        // A commit string reaches the field without key events, so a limit that looked only at key
        // presses would miss it.
        QInputMethodEvent commit;
        commit.setCommitString(inserted);
        QApplication::sendEvent(&edit, &commit);
        break;
    }
    case InputPath::Drop: {
        QMimeData data;
        data.setText(inserted);
        const QPoint end(edit.width() - 2, edit.height() / 2);
        // A drop is preceded by an enter event, which the field must accept. The mime data is a
        // local that both events point to, so it has to outlive them.
        QDragEnterEvent enter(end, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&edit, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(end), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&edit, &drop);
        break;
    }
    }
    QCOMPARE(edit.text(), expected);
}

// What a handler may throw: the toolkit's own error, a standard exception, or a value that is
// neither.
enum class Thrown { Toolkit, Standard, Unknown };

// The thrown texts have no full stop; the box text rule adds it. A thrown value without a message
// gives empty text, which gets no stop, so the expected entry ends after the caption's blank.
void TstToolkit::errorFromTimerIsShownAndLoopGoesOn_data() {
    QTest::addColumn<Thrown>("thrown");
    QTest::addColumn<QString>("shown");
    QTest::newRow("toolkit error shows its message")
        << Thrown::Toolkit << "error box [Quorvix] Invalid value.";
    QTest::newRow("standard exception shows what()") << Thrown::Standard << "error box [Quorvix] disk full.";
    QTest::newRow("anything else shows an empty box") << Thrown::Unknown << "error box [Quorvix] ";
}

void TstToolkit::errorFromTimerIsShownAndLoopGoesOn() {
    QFETCH(Thrown, thrown);
    QFETCH(QString, shown);
    RecordingFeedback feedback;
    application()->setErrorDisplay(&feedback);

    QTimer failing;
    connect(&failing, &QTimer::timeout, this, [&failing, thrown] {
        // Stopped before throwing, since a timer with interval 0 would fire again at once and
        // record further boxes.
        failing.stop();
        switch (thrown) {
        case Thrown::Toolkit:
            throw ToolkitError(QStringLiteral("Invalid value"));
        case Thrown::Standard:
            throw std::runtime_error("disk full");
        case Thrown::Unknown:
            throw 42;
        }
    });
    failing.start(0);
    bool laterTimerFired = false;
    // Fires only if the event loop survived the exception, which is the second half of what this
    // test checks.
    QTimer::singleShot(50, this, [&laterTimerFired] { laterTimerFired = true; });

    QTRY_VERIFY(laterTimerFired);
    QCOMPARE(feedback.sequence(), QStringList{shown});
}

// Clicks twice to show that an exception leaving the handler keeps neither the button nor the
// application from handling the next click. Each failure must produce its own box, even with
// identical text.
void TstToolkit::errorFromClickIsShown() {
    RecordingFeedback feedback;
    application()->setErrorDisplay(&feedback);
    QPushButton button(QStringLiteral("Read &R"));
    int clicks = 0;
    connect(&button, &QPushButton::clicked, this, [&clicks] {
        ++clicks;
        throw ToolkitError(QStringLiteral("'' is not a valid integer value"));
    });

    QTest::mouseClick(&button, Qt::LeftButton);
    QTest::mouseClick(&button, Qt::LeftButton);
    QCOMPARE(clicks, 2);
    QCOMPARE(feedback.sequence(),
             QStringList(2, QStringLiteral("error box [Quorvix] '' is not a valid integer value.")));
}

void TstToolkit::errorDuringErrorBoxGetsItsOwnBox() {
    RecordingFeedback feedback;
    application()->setErrorDisplay(&feedback);
    int deepestNesting = 0;
    // While the first box is up, a timer handler fails as well; its box opens on top of the first.
    feedback.addNextBoxHook([&](const auto&) {
        // Scheduled from inside the first box's hook, so it fires in the event loop that the wait
        // below runs while that box is still open. A failure of that wait leaves just the lambda,
        // but the checks at the end would still notice it.
        QTimer::singleShot(0, [] { throw ToolkitError(QStringLiteral("second")); });
        QTRY_COMPARE(feedback.boxes().size(), std::size_t{2});
    });
    // Serves the second box and runs while both are open, so it should read 2.
    feedback.addNextBoxHook([&](const auto&) { deepestNesting = feedback.openBoxes(); });
    QTimer::singleShot(0, [] { throw ToolkitError(QStringLiteral("first")); });

    // The first handler returns only after its hook, and with it the second box, has finished.
    // Both boxes are therefore closed when this wait ends, and openBoxes() can be compared with 0
    // without waiting.
    QTRY_COMPARE(feedback.boxes().size(), std::size_t{2});
    QCOMPARE(deepestNesting, 2);
    QCOMPARE(feedback.openBoxes(), 0);
    QCOMPARE(feedback.sequence(), (QStringList{QStringLiteral("error box [Quorvix] first."),
                                               QStringLiteral("error box [Quorvix] second.")}));
}

// Here the display itself throws while showing an error. The application has to turn that into a
// warning instead of letting it escape or trying to show another box, and the loop must go on.
void TstToolkit::failingErrorDisplayIsContained() {
    RecordingFeedback feedback;
    application()->setErrorDisplay(&feedback);
    feedback.setBoxHook([](const auto&) { throw std::runtime_error("display broken"); });
    // Also a check: QTest fails the test if this exact warning does not appear. It carries the
    // text as shown in the box, with its full stop.
    QTest::ignoreMessage(QtWarningMsg, "The error display failed while showing: Invalid value.");

    QTimer::singleShot(0, [] { throw ToolkitError(QStringLiteral("Invalid value")); });
    bool laterTimerFired = false;
    QTimer::singleShot(50, this, [&laterTimerFired] { laterTimerFired = true; });

    QTRY_VERIFY(laterTimerFired);
    // The box is in the record although its hook threw, and there is no second entry for the
    // display's own failure.
    QCOMPARE(feedback.sequence(), QStringList{QStringLiteral("error box [Quorvix] Invalid value.")});
}

// The error display takes no caption, so that row leaves it empty and expects "Quorvix", and its
// text gains a full stop. The plain message box has to show text and caption unchanged.
void TstToolkit::applicationBoxIsModal_data() {
    QTest::addColumn<bool>("asErrorBox");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("shownText");
    QTest::addColumn<QString>("shownCaption");
    QTest::newRow("application message box") << false << "Couldn't find serial port!!"
                                             << "Err"
                                             << "Couldn't find serial port!!"
                                             << "Err";
    QTest::newRow("error display") << true << "Access is denied"
                                   << ""
                                   << "Access is denied."
                                   << "Quorvix";
}

void TstToolkit::applicationBoxIsModal() {
    QFETCH(bool, asErrorBox);
    QFETCH(QString, text);
    QFETCH(QString, caption);
    QFETCH(QString, shownText);
    QFETCH(QString, shownCaption);
    OtherWindow other;
    // The click in observeBox goes through the window system, so the window must be on screen
    // before the box appears.
    QVERIFY(QTest::qWaitForWindowExposed(&other.window));
    SystemFeedback feedback;

    const ObservedBox box = observeBox(other, [&] {
        if (asErrorBox) {
            feedback.errorBox(text);
        } else {
            feedback.messageBox(BoxKind::Application, text, caption);
        }
    });
    QVERIFY(box.seen);
    QVERIFY(box.closed);
    QCOMPARE(box.modality, Qt::ApplicationModal);
    QVERIFY(box.isActiveModal);
    QCOMPARE(box.clicksTakenByOtherWindow, 0);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.caption, shownCaption);
    QCOMPARE(box.text, shownText);
    QCOMPARE(box.buttonCount, 1);
    // A modal box blocks input to the other window but must not stop the application's timers.
    QVERIFY(box.ticksWhileUp >= 3);
    QCOMPARE(visibleMessageBox(), nullptr);

    // The same click reaches the window once the box is gone.
    QSignalSpy clicks(other.button, &QPushButton::clicked);
    // Guards the zero above: without it, a click that simply missed the button would look like one
    // blocked by the box.
    other.clickButton();
    QCOMPARE(clicks.count(), 1);
}

// The counterpart of the modal case: the call waits until the box is closed, yet the other window
// goes on taking input, so the click made while the box is up counts as 1.
void TstToolkit::ownerlessBoxWaitsWithoutBlocking() {
    OtherWindow other;
    QVERIFY(QTest::qWaitForWindowExposed(&other.window));
    SystemFeedback feedback;

    const ObservedBox box = observeBox(other, [&] {
        feedback.messageBox(BoxKind::Ownerless, QStringLiteral("NODE ID error"), QStringLiteral("Error"));
    });
    // The call came back only after the poll had pressed OK.
    QVERIFY(box.closed);
    QCOMPARE(box.modality, Qt::NonModal);
    QVERIFY(!box.isActiveModal);
    QCOMPARE(box.clicksTakenByOtherWindow, 1);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.caption, QStringLiteral("Error"));
    QCOMPARE(box.text, QStringLiteral("NODE ID error"));
    QCOMPARE(box.buttonCount, 1);
    QVERIFY(box.ticksWhileUp >= 3);
    QCOMPARE(visibleMessageBox(), nullptr);
}

void TstToolkit::beepWithoutSoundDeviceReturns() {
    SystemFeedback feedback;
    // Twice each: the second call takes the path where the first one gave up or succeeded.
    for (int round = 0; round < 2; ++round) {
        // Checks that the call comes back without an exception, with or without a sound device;
        // whether a sound was heard is not tested.
        QVERIFY_THROWS_NO_EXCEPTION(feedback.beep(Beep::Error));
        QVERIFY_THROWS_NO_EXCEPTION(feedback.beep(Beep::Warning));
    }
}

int main(int argc, char** argv) {
    // notify() belongs to the application object, and there is one per process: the tests run under it.
    QuorvixApplication app(argc, argv);
    TstToolkit test;
    // The result is nonzero when tests failed and becomes the exit code of the process. The
    // application is declared before the test object and so outlives it.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_toolkit.moc"
