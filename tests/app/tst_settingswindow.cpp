// The settings file as the main window loads it at construction and saves it at close.
#include "FakePort.h"
#include "WindowFixture.h"
#include "app/PortHandle.h"
#include "app/QuorvixApplication.h"
#include "app/Startup.h"
#include "tests/support/DiskLimits.h"
#include "tests/support/StderrCapture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

using namespace quorvix::testsupport;

namespace {

// Kept as raw bytes, not as a QString, so the tests write and compare the file exactly as it lies
// on disk. The brackets are included; a test adds only the line break and its keys.
const QByteArray kSection = QByteArray("[\xBB\xF9\xB1\xBE\xB2\xCE\xCA\xFD]");

// A fixture that cannot be opened comes back as an empty array, so it shows up as a failed
// comparison with the saved text instead of a message of its own.
QByteArray fixture(const QString& name) {
    QFile file(QStringLiteral(QUORVIX_TEST_DATA_DIR "/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Finds the box by its object name. As usual in Qt, -1 means that no item is selected.
int index(const TForm1& form, const char* name) {
    return control<QComboBox>(form, name)->currentIndex();
}
QString text(const TForm1& form, const char* name) {
    return control<QLineEdit>(form, name)->text();
}

} // namespace

// Qt Test runs the private slots in the order declared here, and a slot ending in _data supplies
// the rows for the slot of the same name. Each test builds its own WindowFixture and writes the
// settings before calling create(), because the window reads them while it is constructed. After a
// close, the test compares the bytes on disk.
class TestSettingsWindow : public QObject {
    Q_OBJECT

private slots:
    void freshFileAfterTheFirstClose();
    void someKeysPresent();
    void indexesNamingNoItemLeaveNoSelectionAndSaveMinusOne();
    void textsArePlacedWholeAndUnchecked();
    void emptyListIndexStopsTheStart();
    void savedPortIsChosenCaseSensitively_data();
    void savedPortIsChosenCaseSensitively();
    void closingWithoutAnOpenPortSavesCom1();
    void closingWithTheThirdPortOpenSavesItsName();
    void handEditedFileKeepsEverythingElse();
    void reEncodedFileIsReadAndSavedInPlace_data();
    void reEncodedFileIsReadAndSavedInPlace();
    void readOnlyFileKeepsTheWindowOpen();
    void advancedNodeIdIsSavedAtOnce();
    void failedSaveAfterAnAdvanceDoesNotStopTheOperator();
    void closeWithoutRoomIsRefused_data();
    void closeWithoutRoomIsRefused();
    void sessionEndWhileTheCloseErrorBoxIsUp();
};

void TestSettingsWindow::freshFileAfterTheFirstClose() {
    WindowFixture fix;
    TForm1& form = fix.create();
    QVERIFY(!QFile::exists(fix.settingsPath())); // start-up only reads
    QVERIFY(form.close());
    // A whole-file comparison also pins the key order, the line ends and the default values, which
    // separate contains() checks would not.
    QCOMPARE(fix.readSettings(), fixture(QStringLiteral("fresh_netsetup.ini")));
}

void TestSettingsWindow::someKeysPresent() {
    WindowFixture fix;
    // Only two keys are given. The five checks after them show that a missing key falls back to
    // its own default without disturbing the keys that were read.
    fix.writeSettings(kSection + "\r\nNetID=77\r\nRfRate=1\r\n");
    TForm1& form = fix.create();
    QCOMPARE(text(form, "NetID_BOX"), QStringLiteral("77"));
    QCOMPARE(index(form, "Rf_Rate_Box"), 1);
    QCOMPARE(text(form, "Freq_Box"), QStringLiteral("470"));
    QCOMPARE(text(form, "NodeID_BOX"), QStringLiteral("123456789012"));
    QCOMPARE(index(form, "Pow_Amp"), 9);
    QCOMPARE(index(form, "Series_Rate_Box"), 3);
    QCOMPARE(index(form, "Series_Parity"), 0);
}

void TestSettingsWindow::indexesNamingNoItemLeaveNoSelectionAndSaveMinusOne() {
    WindowFixture fix;
    // Two indexes lie past the end of their lists, one is already -1, and the last is a valid
    // index written in hexadecimal after a space. 0x7 has to select item 7 and not count as
    // malformed.
    fix.writeSettings(kSection + "\r\nRfRate=7\r\nSeriesParity=3\r\nPowAmp=-1\r\nSeriesRate= 0x7\r\n");
    TForm1& form = fix.create();
    QCOMPARE(index(form, "Rf_Rate_Box"), -1);
    QCOMPARE(control<QComboBox>(form, "Rf_Rate_Box")->currentText(), QString());
    QCOMPARE(index(form, "Series_Parity"), -1);
    QCOMPARE(index(form, "Pow_Amp"), -1);
    QCOMPARE(index(form, "Series_Rate_Box"), 7);
    QVERIFY(form.close());
    // The close saves the current selection, not the number that was read: RfRate=7 selected
    // nothing, so it comes back as -1, and 0x7 comes back as plain decimal 7.
    const QByteArray saved = fix.readSettings();
    QVERIFY(saved.contains("\r\nRfRate=-1\r\n"));
    QVERIFY(saved.contains("\r\nSeriesParity=-1\r\n"));
    QVERIFY(saved.contains("\r\nPowAmp=-1\r\n"));
    QVERIFY(saved.contains("\r\nSeriesRate=7\r\n"));

    // The next start reads the saved -1 back as no selection again.
    TForm1& again = fix.create();
    QCOMPARE(index(again, "Rf_Rate_Box"), -1);
}

void TestSettingsWindow::textsArePlacedWholeAndUnchecked() {
    WindowFixture fix;
    // The node ID has 16 characters where the default has 12. NetID is present but empty, which
    // must give an empty box and not the default that a missing key would give.
    fix.writeSettings(kSection + "\r\nFrqBox=abcdefghijk\r\nNodeID=1234567890ABCDEF\r\nNetID=\r\n");
    TForm1& form = fix.create();
    QCOMPARE(text(form, "Freq_Box"), QStringLiteral("abcdefghijk"));
    QCOMPARE(text(form, "NodeID_BOX"), QStringLiteral("1234567890ABCDEF"));
    QCOMPARE(text(form, "NetID_BOX"), QString());
    // Only the port box of the empty port list was shown: no complaint about the texts.
    QCOMPARE(fix.feedback.boxes().size(), size_t(1));
    QCOMPARE(fix.feedback.boxes().front().text, QStringLiteral("Couldn't find serial port!!"));
}

// An empty value is harmless for a text box but fatal for a list index: it cannot be converted to
// an integer, and the start ends there.
void TestSettingsWindow::emptyListIndexStopsTheStart() {
    WindowFixture fix;
    const QByteArray original = kSection + "\r\nNetID=42\r\nPowAmp=\r\n";
    fix.writeSettings(original);
    auto* app = qobject_cast<quorvix::app::QuorvixApplication*>(QCoreApplication::instance());
    QVERIFY(app);
    // The application object outlives this test while the fixture does not, so the display is set
    // only around the start and reset to null afterwards.
    app->setErrorDisplay(&fix.feedback);
    // Goes through runMainWindow instead of the fixture's create(), because the handling of an
    // error during the start is what is tested. The result is 0 even though no window came up.
    QCOMPARE(quorvix::app::runMainWindow(*app, fix.environment), 0);
    app->setErrorDisplay(nullptr);
    QCOMPARE(fix.feedback.sequence(), QStringList({"error box [Quorvix] '' is not a valid integer value."}));
    // A window that fails during construction must leave nothing behind: neither the global
    // pointer nor a top-level widget.
    QCOMPARE(Form1, nullptr);
    for (QWidget* window : QApplication::topLevelWidgets())
        QVERIFY(!qobject_cast<TForm1*>(window));
    // The start that failed must not write defaults over the value that stopped it; the user can
    // still correct the file by hand.
    QCOMPARE(fix.readSettings(), original);
}

void TestSettingsWindow::savedPortIsChosenCaseSensitively_data() {
    QTest::addColumn<QByteArray>("saved");
    QTest::addColumn<QString>("opened");
    QTest::newRow("saved COM3 is chosen") << QByteArray("COM3") << "COM3";
    // Differs from the listed name only in case. A comparison that ignored case would open COM3
    // here and fail this row.
    QTest::newRow("saved com3 is not") << QByteArray("com3") << "COM1";
    QTest::newRow("saved port that is gone") << QByteArray("COM9") << "COM1";
}

void TestSettingsWindow::savedPortIsChosenCaseSensitively() {
    QFETCH(QByteArray, saved);
    QFETCH(QString, opened);
    VirtualModuleBackend ports;
    ports.addPort(QStringLiteral("COM1"));
    ports.addPort(QStringLiteral("COM3"));
    // COM3 is handed over before COM1, yet the rows without a match expect COM1, so the fallback
    // is not simply the first name given here.
    WindowFixture fix(&ports, {QStringLiteral("COM3"), QStringLiteral("COM1")});
    fix.writeSettings(kSection + "\r\nSetupBox=" + saved + "\r\n");
    TForm1& form = fix.create();
    QCOMPARE(control<QComboBox>(form, "SetupBox")->currentText(), opened);
    QCOMPARE(form.PanelText(0), opened + QStringLiteral(" Opened"));
    // The exact list also proves that no other port was opened on the way to the expected one.
    QCOMPARE(ports.openAttempts(), QStringList{opened});
}

// The saved name follows the open port, not the text in the box. The port is called ttyUSB0 so
// that the two differ: the box shows ttyUSB0, but with nothing open the file gets COM1.
void TestSettingsWindow::closingWithoutAnOpenPortSavesCom1() {
    VirtualModuleBackend ports;
    ports.addPort(QStringLiteral("ttyUSB0"));
    // The port stays in the list but cannot be opened, which gives a selected name without an open
    // port.
    ports.setHeldByAnotherProgram(QStringLiteral("ttyUSB0"), true);
    WindowFixture fix(&ports, {QStringLiteral("ttyUSB0")});
    TForm1& form = fix.create();
    QVERIFY(!PortIsOpen());
    QCOMPARE(control<QComboBox>(form, "SetupBox")->currentText(), QStringLiteral("ttyUSB0"));
    QVERIFY(form.close());
    QVERIFY(fix.readSettings().contains("\r\nSetupBox=COM1\r\n"));
}

void TestSettingsWindow::closingWithTheThirdPortOpenSavesItsName() {
    VirtualModuleBackend ports;
    for (const char* name : {"COM1", "COM2", "COM3"})
        ports.addPort(QString::fromLatin1(name));
    WindowFixture fix(&ports, {"COM1", "COM2", "COM3"});
    TForm1& form = fix.create();
    auto* list = control<QComboBox>(form, "SetupBox");
    // Index 2 is the third entry, COM3. The index is set first, then the change handler is called
    // directly, as if the user had picked the item.
    list->setCurrentIndex(2);
    form.SetupBoxChange();
    QCOMPARE(form.PanelText(0), QStringLiteral("COM3 Opened"));
    QVERIFY(form.close());
    // Without an open port the close would have saved COM1, so the name must be taken before the
    // close releases the port.
    QVERIFY(fix.readSettings().contains("\r\nSetupBox=COM3\r\n"));
    QVERIFY(!PortIsOpen());
}

void TestSettingsWindow::handEditedFileKeepsEverythingElse() {
    WindowFixture fix;
    // Each oddity here has a check below: a SetupBox key in a foreign section, a key in other case
    // with spaces around it, a comment and an unknown key inside the section, a quoted number, a
    // bare line feed among CR LF endings, and a last line without an ending.
    const QByteArray edited = "; bench 4, do not touch\r\n"
                              "[Other]\r\nSetupBox=keep me\r\n\r\n" +
                              kSection +
                              "\r\n  netid = 4711 \r\n; a comment in the section\r\nOperator=Li\r\n"
                              "RFRATE=\"2\"\n\r\n[Tail]\r\nx=1";
    fix.writeSettings(edited);
    TForm1& form = fix.create();
    QCOMPARE(text(form, "NetID_BOX"), QStringLiteral("4711"));
    QCOMPARE(index(form, "Rf_Rate_Box"), 2);
    QVERIFY(form.close());
    const QByteArray saved = fix.readSettings();
    // The close also saves a SetupBox value. The one under [Other] has the same key name and must
    // not be taken for it.
    QVERIFY(saved.startsWith("; bench 4, do not touch\r\n[Other]\r\nSetupBox=keep me\r\n\r\n" + kSection));
    QVERIFY(saved.contains("; a comment in the section\r\nOperator=Li\r\n"));
    QVERIFY(saved.contains("\r\n[Tail]\r\nx=1"));
    // The value did not change, so the key keeps its lower case and the spaces around the equals
    // sign.
    QVERIFY(saved.contains("netid = 4711"));
    // The quotes are dropped on saving, but the key keeps the capitals of the file and is not
    // added a second time as RfRate.
    QVERIFY(saved.contains("RFRATE=2"));
    // This key was missing from the file, so the close adds it with its default, exactly once.
    QCOMPARE(saved.count("SeriesParity=0\r\n"), 1);
    // Saving the same values again leaves the file as it is.
    TForm1& again = fix.create();
    QVERIFY(again.close());
    QCOMPARE(fix.readSettings(), saved);
}

void TestSettingsWindow::reEncodedFileIsReadAndSavedInPlace_data() {
    // The head is everything before the first line break: an optional byte-order mark and the
    // section line. The test appends the same keys to each head.
    QTest::addColumn<QByteArray>("head");
    const QByteArray utf8Section = "[\xE5\x9F\xBA\xE6\x9C\xAC\xE5\x8F\x82\xE6\x95\xB0]";
    QTest::newRow("the section line re-saved in UTF-8") << utf8Section;
    QTest::newRow("a byte-order mark before the GB2312 section") << QByteArray("\xEF\xBB\xBF" + kSection);
    QTest::newRow("a byte-order mark and the UTF-8 section") << QByteArray("\xEF\xBB\xBF" + utf8Section);
}

// A file that a text editor saved as UTF-8 keeps the window's values: they are read, and the close saves
// into that same section, its line and the mark left as they were, with no second section.
void TestSettingsWindow::reEncodedFileIsReadAndSavedInPlace() {
    QFETCH(QByteArray, head);
    WindowFixture fix;
    fix.writeSettings(head + "\r\nNetID=77\r\nRfRate=1\r\nNodeID=00000000ABCD\r\n");
    TForm1& form = fix.create();
    QCOMPARE(text(form, "NetID_BOX"), QStringLiteral("77"));
    QCOMPARE(index(form, "Rf_Rate_Box"), 1);
    QCOMPARE(text(form, "NodeID_BOX"), QStringLiteral("00000000ABCD"));
    // Changing one value shows that the save really reaches the section, instead of leaving the
    // file untouched.
    control<QLineEdit>(form, "NetID_BOX")->setText(QStringLiteral("78"));
    QVERIFY(form.close());
    const QByteArray saved = fix.readSettings();
    // Checks the start of the file as one piece: NetID is replaced where it stood, the other two
    // keys keep their places, and the first missing key, SetupBox, follows directly after them.
    QVERIFY2(saved.startsWith(head + "\r\nNetID=78\r\nRfRate=1\r\nNodeID=00000000ABCD\r\nSetupBox=COM1\r\n"),
             saved.constData());
    // Counting the bracket finds a second section in either encoding, which a search for one
    // spelling of its name could miss.
    QCOMPARE(saved.count('['), 1);
    TForm1& again = fix.create();
    QCOMPARE(text(again, "NetID_BOX"), QStringLiteral("78"));
}

void TestSettingsWindow::readOnlyFileKeepsTheWindowOpen() {
    VirtualModuleBackend ports;
    ports.addPort(QStringLiteral("COM1"));
    WindowFixture fix(&ports, {"COM1"});
    TForm1& form = fix.create();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY(form.close());
    // The first close has to come before this, since it creates the file that is now made
    // read-only.
    QFile::setPermissions(fix.settingsPath(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    const QByteArray before = fix.readSettings();

    TForm1& second = fix.create();
    // Shown and exposed first, so that the later isVisible() check says something about the
    // refused close.
    second.show();
    QVERIFY(QTest::qWaitForWindowExposed(&second));
    control<QLineEdit>(second, "NetID_BOX")->setText(QStringLiteral("999"));
    // Drops whatever the start reported, so that the sequence below holds only what the close
    // shows.
    fix.feedback.clear();
    QVERIFY(!second.close());
    QCOMPARE(
        fix.feedback.sequence(),
        QStringList{QStringLiteral("error box [Quorvix] Unable to write to %1.").arg(fix.settingsPath())});
    // A refused close must leave the window fully working, so nothing may be shut down before the
    // save has succeeded: the port stays open and Timer2 keeps running.
    QVERIFY(second.isVisible());
    QVERIFY(PortIsOpen());
    QVERIFY(second.Timer2->isActive());
    QCOMPARE(fix.readSettings(), before);
    QVERIFY(!second.close()); // every later close tries again
    QCOMPARE(fix.feedback.boxes().size(), size_t(2));

    // The same window tries again. The 999 typed before the refusals is still in the box and
    // reaches the file now.
    QFile::setPermissions(fix.settingsPath(), QFile::ReadOwner | QFile::WriteOwner);
    QVERIFY(second.close());
    QVERIFY(fix.readSettings().contains("\r\nNetID=999\r\n"));
    QVERIFY(!PortIsOpen());
}

// A good write that advances the NODE ID saves the file at once, with the text the close would save; a
// write that advances nothing, and a failed one, leave the saving to the close.
void TestSettingsWindow::advancedNodeIdIsSavedAtOnce() {
    VirtualModuleBackend ports;
    ports.addPort(QStringLiteral("COM1"));
    WindowFixture fix(&ports, {"COM1"});
    TForm1& form = fix.create();
    // The module is found while the event loop runs, so the test waits for it before the first
    // write.
    QTRY_VERIFY(form.Presence.found());
    control<QLineEdit>(form, "NodeID_BOX")->setText(QStringLiteral("00000000A001"));
    form.Button1Click();
    QCOMPARE(form.PanelText(1), QStringLiteral(" write succeed!!"));
    // The box for advancing is not checked yet, so this good write changes no node ID and creates
    // no file.
    QVERIFY(!QFile::exists(fix.settingsPath()));

    // With the box checked, the next click writes A001 and moves the text on to A002. The file
    // gets A002, the ID to be written next, so a restart does not use A001 twice.
    control<QCheckBox>(form, "AddOne_Box")->setChecked(true);
    form.Button1Click();
    QCOMPARE(form.PanelText(1), QStringLiteral(" write succeed!!"));
    QCOMPARE(text(form, "NodeID_BOX"), QStringLiteral("00000000A002"));
    const QByteArray saved = fix.readSettings();
    QVERIFY2(saved.contains("\r\nNodeID=00000000A002\r\n"), saved.constData());

    // The lambda is called on the spot to build the faults in one expression. Without an echo the
    // next write fails, although the box for advancing is still checked.
    ports.module(QStringLiteral("COM1"))->setFaults([] {
        quorvix::tools::ModuleFaults faults;
        faults.noEcho = true;
        return faults;
    }());
    // The changed NetID is a marker: if the failed write saved the file, 999 would appear in it
    // and the comparison below would fail.
    control<QLineEdit>(form, "NetID_BOX")->setText(QStringLiteral("999"));
    form.Button1Click();
    QCOMPARE(form.PanelText(1), QStringLiteral(" write Error!!"));
    QCOMPARE(fix.readSettings(), saved);

    // Puts back the NetID that the file already holds. The failed write did not advance the node
    // ID, so every value matches the file again.
    control<QLineEdit>(form, "NetID_BOX")->setText(QStringLiteral("12345"));
    QVERIFY(form.close());
    QCOMPARE(fix.readSettings(), saved); // the close had nothing left to change
}

// A save after an advance that fails tells why in panel 1 and on stderr and shows no box: the operator goes
// on writing. The close still saves, and is refused while it cannot.
void TestSettingsWindow::failedSaveAfterAnAdvanceDoesNotStopTheOperator() {
    VirtualModuleBackend ports;
    ports.addPort(QStringLiteral("COM1"));
    WindowFixture fix(&ports, {"COM1"});
    // Creates the settings file with its defaults, so that there is something to make read-only.
    QVERIFY(fix.create().close());
    QVERIFY(
        QFile::setPermissions(fix.settingsPath(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    const QByteArray before = fix.readSettings();

    TForm1& form = fix.create();
    QTRY_VERIFY(form.Presence.found());
    control<QCheckBox>(form, "AddOne_Box")->setChecked(true);
    control<QLineEdit>(form, "NodeID_BOX")->setText(QStringLiteral("00000000A001"));
    fix.feedback.clear();
    QByteArray errors;
    {
        // The capture covers only the two clicks, so each line counted below comes from a save
        // after an advance.
        StderrCapture capture;
        form.Button1Click();
        form.Button1Click();
        errors = capture.finish();
    }
    const QString reason =
        QStringLiteral("Unable to write to %1: the file is read-only").arg(fix.settingsPath());
    // The write to the module did succeed, so the panel still begins with the success text; the
    // reason for the failed save only follows it.
    QVERIFY2(form.PanelText(1).startsWith(QStringLiteral(" write succeed!! ")),
             qPrintable(form.PanelText(1)));
    QVERIFY2(form.PanelText(1).contains(reason), qPrintable(form.PanelText(1)));
    QVERIFY(!form.Timer1->isActive()); // the reason stays until the next result
    // Two clicks give two failed saves, and each has to be reported; the second must not be
    // swallowed as a repeat.
    QCOMPARE(QString::fromLocal8Bit(errors).count(QStringLiteral("quorvix: ") + reason + QLatin1Char('\n')),
             2);
    // The first click writes A001 and shows A002, the second writes A002 and shows A003. The box
    // is therefore one ahead of the module, and the failed saves do not hold the count back.
    QCOMPARE(text(form, "NodeID_BOX"), QStringLiteral("00000000A003"));
    QCOMPARE(ports.module(QStringLiteral("COM1"))->parameters().nodeId, quint64{0xA002});
    QCOMPARE(fix.feedback.boxes().size(), size_t(0));
    QCOMPARE(fix.readSettings(), before);

    // The same failure that was silent after an advance does show a box at the close, because here
    // the values would be lost.
    QVERIFY(!form.close());
    QCOMPARE(fix.feedback.boxes().size(), size_t(1));
    QFile::setPermissions(fix.settingsPath(), QFile::ReadOwner | QFile::WriteOwner);
    QVERIFY(form.close());
    QVERIFY(fix.readSettings().contains("\r\nNodeID=00000000A003\r\n"));
}

void TestSettingsWindow::closeWithoutRoomIsRefused_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    // The expected reasons come from the system's own error texts, so the rows do not depend on
    // how the platform words them.
    QTest::newRow("a file size limit") << "limit" << qt_error_string(EFBIG);
    QTest::newRow("a full filesystem") << "tmpfs" << qt_error_string(ENOSPC);
}

// A disk with no room for the new text: the close is refused as for a read-only file, the reason goes to
// stderr beside the box, the old file keeps every byte and no temporary is left; with room again, the
// next close saves.
void TestSettingsWindow::closeWithoutRoomIsRefused() {
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    VirtualModuleBackend ports;
    ports.addPort(QStringLiteral("COM1"));
    WindowFixture fix(&ports, {"COM1"});
    PrivateMount mount;
    // The mount has to come before the first close, because mounting over the directory would hide
    // a file already saved there. Where mounting is not possible, only this row is skipped.
    if (kind == "tmpfs" && !mount.mountTmpfs(fix.settingsDirectory(), 64 * 1024))
        QSKIP(qPrintable(mount.why()));
    QVERIFY(fix.create().close());
    const QByteArray before = fix.readSettings();
    QVERIFY(before.contains("\r\nNetID=12345\r\n"));

    TForm1& form = fix.create();
    control<QLineEdit>(form, "NetID_BOX")->setText(QStringLiteral("999"));
    // entryList() sorts by name by default, so filler goes in front of netsetup.ini in the
    // expected list.
    QStringList entries{"netsetup.ini"};
    if (kind == "tmpfs") {
        // Filled only after the first save and the new window, so that only the close under test
        // meets the full disk.
        QVERIFY(fillFilesystem(fix.settingsDirectory(), "filler"));
        entries.prepend("filler");
    }
    fix.feedback.clear();
    QByteArray errors;
    {
        // Half the old size is too little for the new text, which differs only in a NetID two
        // characters shorter: an old file of 200 bytes would give a limit of 100 for about 198.
        // The other row sets no limit. Leaving the block lifts it again for the last close.
        FileSizeLimit limit(kind == "limit" ? static_cast<rlim_t>(before.size() / 2) : RLIM_INFINITY);
        QVERIFY(limit.isActive());
        StderrCapture capture;
        QVERIFY(!form.close());
        errors = capture.finish();
    }
    QCOMPARE(
        fix.feedback.sequence(),
        QStringList{QStringLiteral("error box [Quorvix] Unable to write to %1.").arg(fix.settingsPath())});
    const QString stderrText = QString::fromLocal8Bit(errors);
    // The box names only the file; the system's reason appears on stderr. The two parts are
    // checked separately, so other words may stand between them.
    QVERIFY2(
        stderrText.startsWith(QStringLiteral("quorvix: Unable to write to %1: ").arg(fix.settingsPath())) &&
            stderrText.contains(reason),
        qPrintable(stderrText));
    QCOMPARE(fix.readSettings(), before);
    // Hidden entries are listed too, so that a leftover temporary with a leading dot would also be
    // noticed.
    QCOMPARE(QDir(fix.settingsDirectory()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
             entries);
    QVERIFY(PortIsOpen());
    QVERIFY(form.Timer2->isActive());

    // Only this row has to make room again by hand; the size limit ended with its block.
    if (kind == "tmpfs")
        QVERIFY(QFile::remove(QDir(fix.settingsDirectory()).filePath("filler")));
    QVERIFY(form.close());
    QVERIFY(fix.readSettings().contains("\r\nNetID=999\r\n"));
    QVERIFY(!PortIsOpen());
}

// The session ends (a signal, a logout) while a refused close shows its error box: the program ends without
// waiting for the box, the port is released, the timers stop, and the file keeps its old text.
void TestSettingsWindow::sessionEndWhileTheCloseErrorBoxIsUp() {
    VirtualModuleBackend ports;
    ports.addPort(QStringLiteral("COM1"));
    WindowFixture fix(&ports, {"COM1"});
    QVERIFY(fix.create().close());
    QFile::setPermissions(fix.settingsPath(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    const QByteArray before = fix.readSettings();

    TForm1& form = fix.create();
    control<QLineEdit>(form, "NetID_BOX")->setText(QStringLiteral("999"));
    fix.feedback.clear();
    bool portOpenDuringBox = false;
    // The hook runs while the error box is up, which is when the session has to end. It only
    // stores the port state, because a QVERIFY inside the lambda would leave the lambda and not
    // the test.
    fix.feedback.addNextBoxHook([&](const FeedbackEvent&) {
        portOpenDuringBox = PortIsOpen();
        form.EndSession();
    });
    QByteArray errors;
    {
        StderrCapture capture;
        QVERIFY(!form.close()); // the refused close returns once its box is gone
        errors = capture.finish();
    }
    // Proves that the refused close had left the port open, so its release further down is the
    // work of EndSession.
    QVERIFY(portOpenDuringBox);
    QCOMPARE(fix.feedback.boxes().size(), size_t(1));
    QVERIFY(!PortIsOpen());
    QVERIFY(!form.Timer1->isActive() && !form.Timer2->isActive() && !form.Timer3->isActive());
    QCOMPARE(fix.readSettings(), before);
    QVERIFY2(errors.contains("the file is read-only"), errors.constData());
    // A second end of the session (another signal) changes nothing and shows nothing.
    form.EndSession();
    QCOMPARE(fix.feedback.boxes().size(), size_t(1));

    // EndSession ended the event loop; a loop run here starts afresh for the tests that follow.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
}

int main(int argc, char* argv[]) {
    // Built before the test object because the windows need an application, and of this class
    // because one test casts the running instance to it and starts the main window through it.
    quorvix::app::QuorvixApplication app(argc, argv);
    TestSettingsWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settingswindow.moc"
