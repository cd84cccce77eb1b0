// Where the settings file lives: beside the program while a save can replace it there, otherwise in the
// user's configuration folder, seeded from the file beside the program. Read-only folders are real:
// a read-only bind mount, which stops root too.
#include "settings/SettingsKeys.h"
#include "settings/SettingsLocation.h"
#include "tests/support/DiskLimits.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using quorvix::settings::chooseSettingsLocation;
using quorvix::settings::kSettingsKeys;
using quorvix::settings::loadSettingsFile;
using quorvix::settings::ProfileFile;
using quorvix::settings::saveSettingsFile;
using quorvix::settings::sectionName;
using quorvix::settings::SettingsLocation;
using quorvix::testsupport::PrivateMount;

namespace {

// A failed open gives a marker text, so a missing file can't pass for an empty one in a
// comparison.
QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Creates the file, or empties an existing one first. False when the open is refused or fewer
// bytes are taken, which is how choice() finds out whether a folder accepts new files.
bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// NetID gets the given value, the other keys the value they have when missing. The pairs keep the
// order of kSettingsKeys, which the save test counts on when it looks for SetupBox right under the
// section heading.
ProfileFile::KeyValues eightValues(const QByteArray& netId) {
    ProfileFile::KeyValues pairs;
    for (const auto& key : kSettingsKeys)
        pairs.append({key.nameBytes(), key.name == "NetID" ? netId : key.valueWhenMissingBytes()});
    return pairs;
}

} // namespace

class TestSettingsLocation : public QObject {
    Q_OBJECT

private slots:
    void init();
    void choice_data();
    void choice();
    void perUserSaveCreatesItsFolderAndKeepsTheSeed();
    void userFolderFollowsXdgConfigHome();

private:
    QString program() const { return m_dir->filePath("program"); }
    // Only a path: init() leaves this folder unmade, so a test can tell whether the code under
    // test created it.
    QString user() const { return m_dir->filePath("config/quorvix"); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Qt Test calls this before each test function and each data row. Assigning m_dir deletes the
// previous run's folder; the mounts of that run were local to its test function and are gone by
// then, or the read-only folder could not be removed.
void TestSettingsLocation::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(program()));
    QVERIFY(QDir().mkpath(m_dir->filePath("shared")));
}

void TestSettingsLocation::choice_data() {
    QTest::addColumn<bool>("programReadOnly");
    QTest::addColumn<QString>("beside"); // "", "file", or "link" (into shared/)
    QTest::addColumn<bool>("sharedReadOnly");
    QTest::addColumn<bool>("userFileExists");
    QTest::addColumn<bool>("userFolderKnown");
    QTest::addColumn<QString>("expected"); // "beside", "user" or "user+seed"

    QTest::newRow("writable folder, no file yet") << false << "" << false << false << true << "beside";
    QTest::newRow("writable folder, file there") << false << "file" << false << true << true << "beside";
    QTest::newRow("read-only folder, nothing anywhere") << true << "" << false << false << true << "user";
    QTest::newRow("read-only folder, a file beside seeds the user's")
        << true << "file" << false << false << true << "user+seed";
    QTest::newRow("read-only folder, the user's file exists: no seed")
        << true << "file" << false << true << true << "user";
    // What counts is the folder that holds the link's target: program is read-only, but
    // shared/netsetup.ini can still be replaced, so the path beside the program stays in use.
    QTest::newRow("read-only folder, a link into a writable folder")
        << true << "link" << false << false << true << "beside";
    // The reverse: program takes new files, but the link's target lies in a read-only folder, so
    // the user's file is chosen and the text behind the link seeds it.
    QTest::newRow("writable folder, a link into a read-only folder")
        << false << "link" << true << false << true << "user+seed";
    // With no other folder to go to, the choice stays beside the program although nothing can be
    // saved there; the file can still be read.
    QTest::newRow("read-only folder, no user folder known")
        << true << "file" << false << false << false << "beside";
}

void TestSettingsLocation::choice() {
    QFETCH(bool, programReadOnly);
    QFETCH(QString, beside);
    QFETCH(bool, sharedReadOnly);
    QFETCH(bool, userFileExists);
    QFETCH(bool, userFolderKnown);
    QFETCH(QString, expected);

    const QString besidePath = program() + "/netsetup.ini";
    if (beside == "file")
        QVERIFY(writeBytes(besidePath, "[s]\r\nKey=beside\r\n"));
    if (beside == "link") {
        QVERIFY(writeBytes(m_dir->filePath("shared/netsetup.ini"), "[s]\r\nKey=shared\r\n"));
        // The target is relative to the link's own folder, so it leads from program/ to shared/
        // next to it.
        QVERIFY(::symlink("../shared/netsetup.ini", QFile::encodeName(besidePath).constData()) == 0);
    }
    if (userFileExists) {
        QVERIFY(QDir().mkpath(user()));
        QVERIFY(writeBytes(user() + "/netsetup.ini", "[s]\r\nKey=user\r\n"));
    }
    // The files are laid out before this point because a read-only mount would refuse them. Both
    // mounts live until the function ends, so their destructors undo them on the early returns of
    // QSKIP and failed checks too.
    PrivateMount programMount;
    PrivateMount sharedMount;
    if (programReadOnly && !programMount.bindReadOnly(program()))
        QSKIP(qPrintable(programMount.why()));
    if (sharedReadOnly && !sharedMount.bindReadOnly(m_dir->filePath("shared")))
        QSKIP(qPrintable(sharedMount.why()));
    // The mount stops root as well: the folder really refuses new files.
    QCOMPARE(writeBytes(program() + "/probe", "x"), !programReadOnly);
    QFile::remove(program() + "/probe");

    const SettingsLocation location = chooseSettingsLocation(program(), userFolderKnown ? user() : QString());
    if (expected == "beside") {
        QCOMPARE(location.filePath, besidePath);
        QVERIFY(location.seedPath.isEmpty());
        QVERIFY(!location.perUser);
    } else {
        QCOMPARE(location.filePath, user() + "/netsetup.ini");
        QVERIFY(location.perUser);
        QCOMPARE(location.seedPath, expected == "user+seed" ? besidePath : QString());
    }
    // The choice made nothing on disk.
    QCOMPARE(QFileInfo::exists(user()), userFileExists);

    // The load reads the chosen file, or the seed in its place.
    ProfileFile file(location.filePath);
    // The load must succeed even when neither the chosen file nor a seed exists, as in the first
    // row; the value then falls back to the default.
    QVERIFY(loadSettingsFile(location, file));
    // The key tells which file was read. For the link into a read-only folder, user+seed with link
    // gives shared: the user's file doesn't exist yet, so the seed is read through the link.
    const QByteArray expectedKey = expected == "beside"      ? (beside == "file"   ? "beside"
                                                                : beside == "link" ? "shared"
                                                                                   : "<none>")
                                   : expected == "user+seed" ? (beside == "link" ? "shared" : "beside")
                                   : userFileExists          ? "user"
                                                             : "<none>";
    QCOMPARE(file.value("s", "Key", "<none>"), expectedKey);
}

void TestSettingsLocation::perUserSaveCreatesItsFolderAndKeepsTheSeed() {
    const QString seed = program() + "/netsetup.ini";
    // A comment and a foreign section, so that the checks below show whether a save carries over
    // text it doesn't manage.
    const QByteArray seedText = "; set up by the bench administrator\r\n[Other]\r\nx=1\r\n";
    QVERIFY(writeBytes(seed, seedText));
    PrivateMount mount;
    if (!mount.bindReadOnly(program()))
        QSKIP(qPrintable(mount.why()));
    const SettingsLocation location = chooseSettingsLocation(program(), user());
    QCOMPARE(location.seedPath, seed);

    QString error;
    QVERIFY2(saveSettingsFile(location, sectionName(), eightValues("4711"), &error), qPrintable(error));
    const QByteArray saved = readBytes(location.filePath);
    QVERIFY(saved.startsWith(seedText + "[" + sectionName() + "]\r\nSetupBox=COM1\r\n"));
    // The line ends on both sides make this match the whole line; NetID=47110 would not pass.
    QVERIFY(saved.contains("\r\nNetID=4711\r\n"));
    QCOMPARE(readBytes(seed), seedText);

    // From now on the user's file is the one read and written; the seed is not read again.
    QVERIFY2(saveSettingsFile(location, sectionName(), eightValues("99"), &error), qPrintable(error));
    QVERIFY(readBytes(location.filePath).startsWith(seedText));
    QVERIFY(readBytes(location.filePath).contains("\r\nNetID=99\r\n"));
    ProfileFile file(location.filePath);
    QVERIFY(loadSettingsFile(location, file));
    // The location still names the seed, which has no NetID: reading it again would give the empty
    // default instead of 99.
    QCOMPARE(file.value(sectionName(), "NetID", ""), QByteArray("99"));

    // A user's folder that cannot be made is reported with its reason.
    mount.unmount();
    // A regular file in the place of a parent folder stops root as well, and needs no mount.
    QVERIFY(writeBytes(m_dir->filePath("blocked"), "a file, not a folder"));
    const SettingsLocation blocked{m_dir->filePath("blocked/quorvix/netsetup.ini"), {}, true};
    QVERIFY(!saveSettingsFile(blocked, sectionName(), eightValues("1"), &error));
    QVERIFY2(error.contains(m_dir->filePath("blocked")) && error.contains(qt_error_string(EEXIST)),
             qPrintable(error));
}

void TestSettingsLocation::userFolderFollowsXdgConfigHome() {
    const QByteArray old = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath("config")));
    const QString folder = quorvix::settings::userSettingsDirectory();
    // A null value means the variable was not set, an empty one that it was set to nothing, and
    // each is put back as it was. This comes before the check, because a failed QCOMPARE returns
    // at once.
    if (old.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", old);
    QCOMPARE(folder, m_dir->filePath("config/quorvix"));
}

QTEST_GUILESS_MAIN(TestSettingsLocation)
#include "tst_settingslocation.moc"
