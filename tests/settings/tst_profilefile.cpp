/*
 * Tests how an INI profile is read, changed and saved, on real files in a temporary folder that
 * init() makes anew for each row. Tests either call writeValue() or writeValues(), which read,
 * change and save in one call, or go through load(), setValue() and save() step by step. Results
 * are compared as raw file bytes, since line ends, blanks and the encoding of section names must
 * survive a save. The failure tests also look at what is left behind: old content, permissions,
 * links and stray entries in the folder.
 */
#include "settings/ProfileFile.h"
#include "settings/SettingsKeys.h"
#include "tests/support/DiskLimits.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using quorvix::settings::kSettingsKeys;
using quorvix::settings::ProfileFile;
using quorvix::settings::ProfileText;
using quorvix::settings::sectionName;
using quorvix::settings::sectionNameUtf8;
using quorvix::settings::settingsFilePath;
using quorvix::settings::windowSection;
using quorvix::testsupport::FileSizeLimit;
using quorvix::testsupport::PrivateMount;

namespace {

// Passed to value() as the default, so that a key that is absent can be told from one that is
// there with an empty value.
const QByteArray kMissing = "<missing>";

// An unreadable file gives a marker text instead of an empty one, so that it shows up as a
// mismatch and is not mistaken for an empty file.
QByteArray readBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return file.readAll();
}

// Opened without the Text flag, so CR and LF reach the disk as given. WriteOnly truncates, which
// leaves the file holding just these bytes, and a short write counts as a failure. Leaving the
// function closes the file, so its content is there for the next reader.
bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// setFileTime() needs an open file. ReadOnly is enough for that and, unlike WriteOnly, does not
// empty the file.
bool setModified(const QString& path, const QDateTime& time) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.setFileTime(time, QFileDevice::FileModificationTime);
}

// A new QFileInfo for each call, because one object caches what it has read and could give the
// time from before a write.
QDateTime modified(const QString& path) {
    return QFileInfo(path).fileTime(QFileDevice::FileModificationTime);
}

// Pairs values[i] with the key at the same place in kSettingsKeys, so the list has to follow the
// table's order and must not be longer than the table.
ProfileFile::KeyValues eightKeys(const QList<QByteArray>& values) {
    ProfileFile::KeyValues pairs;
    for (qsizetype i = 0; i < values.size(); ++i)
        pairs.append({kSettingsKeys[i].nameBytes(), values[i]});
    return pairs;
}

// The whole table, each key with the value a reader gets when the key is absent. Written to an
// empty folder, these pairs make the fresh file that the fixture holds.
ProfileFile::KeyValues missingValues() {
    ProfileFile::KeyValues pairs;
    for (const auto& key : kSettingsKeys)
        pairs.append({key.nameBytes(), key.valueWhenMissingBytes()});
    return pairs;
}

} // namespace

// The slots run in the order declared here, and a slot with a partner ending in _data runs once
// per row of it. No test relies on files of another, since init() gives each row an empty folder.
class TestProfileFile : public QObject {
    Q_OBJECT

private slots:
    void init();

    void readValue_data();
    void readValue();
    void missingFileGivesEveryValueWhenMissing();
    void valuesComeFromOneRead();

    void writeValue_data();
    void writeValue();
    void freshFileMatchesFixture();
    void singleWritesBuildTheSameFreshFile();
    void handEditedFileKeepsEverything();
    void unchangedWriteLeavesFileUntouched_data();
    void unchangedWriteLeavesFileUntouched();
    void writeKeepsPermissions();
    void writeByRootKeepsTheOwner();

    void writeFailure_data();
    void writeFailure();
    void unwritableKeyOrValue_data();
    void unwritableKeyOrValue();
    void saveWithoutLoadFails();
    void saveWithoutRoomKeepsTheOldFile_data();
    void saveWithoutRoomKeepsTheOldFile();
    void saveThroughALinkReplacesItsTarget_data();
    void saveThroughALinkReplacesItsTarget();
    void linkLoopFails();
    void fileLoadedFromAnotherIsWrittenWhole();

    void windowSectionInEitherEncoding_data();
    void windowSectionInEitherEncoding();

    void settingsFilePathIsBesideTheDirectory();

private:
    // Builds the name and nothing more: the file does not exist until a test writes it, which is
    // what the rows for a missing file rely on.
    QString path() const { return m_dir->filePath("netsetup.ini"); }
    // Owns the folder of the current row. Destroying a QTemporaryDir removes the folder with its
    // content, so replacing the pointer also cleans up after the row before.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestProfileFile::init() {
    // The new folder is made before the assignment destroys the old one, so two rows in succession
    // cannot get the same path. If the check below fails, QTest does not run the test itself.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Each row gives the file's bytes, the section and key to look up, and the value expected.
// kMissing as the expected value means that the lookup found nothing and handed back the default.
void TestProfileFile::readValue_data() {
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("expected");

    // The section name as raw GB2312 bytes. Names are matched as bytes, so the row that uses it
    // puts the same bytes into the file and into the lookup.
    const QByteArray gb = sectionName();
    QTest::newRow("missing file gives the value when missing")
        << false << QByteArray() << QByteArray("s") << QByteArray("Key") << kMissing;
    QTest::newRow("empty file") << true << QByteArray() << QByteArray("s") << QByteArray("Key") << kMissing;
    QTest::newRow("missing section") << true << QByteArray("[t]\r\nKey=1\r\n") << QByteArray("s")
                                     << QByteArray("Key") << kMissing;
    QTest::newRow("missing key") << true << QByteArray("[s]\r\nOther=1\r\n") << QByteArray("s")
                                 << QByteArray("Key") << kMissing;
    QTest::newRow("plain key") << true << QByteArray("[s]\r\nKey=COM4\r\n") << QByteArray("s")
                               << QByteArray("Key") << QByteArray("COM4");
    QTest::newRow("GB2312 section name") << true << QByteArray("[" + gb + "]\r\nSetupBox=COM2\r\n") << gb
                                         << QByteArray("SetupBox") << QByteArray("COM2");
    QTest::newRow("ASCII letters of names match in any case")
        << true << QByteArray("[GeNeRaL]\r\nsetupBOX=COM5\r\n") << QByteArray("general")
        << QByteArray("SETUPBOX") << QByteArray("COM5");
    // 0xC1 and 0xE1 are 0x20 apart, just like 'A' (0x41) and 'a' (0x61). A case fold that reached
    // above 0x7F would take these two names, different characters in GB2312, for the same one.
    QTest::newRow("bytes above 0x7F match exactly only")
        << true << QByteArray("[\xC1\xBB]\r\nKey=1\r\n") << QByteArray("\xE1\xBB") << QByteArray("Key")
        << kMissing;
    // Blanks go at the ends only; the one inside "two words" stays.
    QTest::newRow("blanks and tabs around key and value are ignored")
        << true << QByteArray("[s]\r\n \t Key \t=\t two words \t\r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray("two words");
    QTest::newRow("blanks around the section line")
        << true << QByteArray(" \t[s] \t\r\nKey=1\r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray("1");
    QTest::newRow("text after the section line's bracket")
        << true << QByteArray("[s] ; note\r\nKey=1\r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray("1");
    // Two steps in this order: the blanks outside the quotes go first, then one pair of quotes.
    // The blanks inside the quotes are part of the value, so quoting is how a value keeps blanks
    // at its ends.
    QTest::newRow("double quotes are taken off")
        << true << QByteArray("[s]\r\nKey= \" a b \" \r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray(" a b ");
    QTest::newRow("single quotes are taken off") << true << QByteArray("[s]\r\nKey='x'\r\n")
                                                 << QByteArray("s") << QByteArray("Key") << QByteArray("x");
    QTest::newRow("empty quotes give the empty text")
        << true << QByteArray("[s]\r\nKey=\"\"\r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray("");
    QTest::newRow("unmatched quotes stay") << true << QByteArray("[s]\r\nKey=\"x'\r\n") << QByteArray("s")
                                           << QByteArray("Key") << QByteArray("\"x'");
    // The single character is the first and the last at once. Comparing the two ends is therefore
    // not enough to find a pair; the value must also be at least two bytes long.
    QTest::newRow("a lone quote stays") << true << QByteArray("[s]\r\nKey=\"\r\n") << QByteArray("s")
                                        << QByteArray("Key") << QByteArray("\"");
    // A key with nothing after the = is present: the result is the empty text and not the default.
    QTest::newRow("key= gives the empty text")
        << true << QByteArray("[s]\r\nKey=\r\n") << QByteArray("s") << QByteArray("Key") << QByteArray("");
    QTest::newRow("key = and blanks give the empty text")
        << true << QByteArray("[s]\r\nKey =  \t\r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray("");
    QTest::newRow("a line without = is not a key")
        << true << QByteArray("[s]\r\nKey\r\n") << QByteArray("s") << QByteArray("Key") << kMissing;
    QTest::newRow("the first of two equal keys wins")
        << true << QByteArray("[s]\r\nKey=1\r\nKEY=2\r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray("1");
    QTest::newRow("a comment line is not a key") << true << QByteArray("[s]\r\n;Key=1\r\n  ;Key=2\r\n")
                                                 << QByteArray("s") << QByteArray("Key") << kMissing;
    QTest::newRow("a semicolon inside a value is kept")
        << true << QByteArray("[s]\r\nKey=a ; b\r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray("a ; b");
    // The line is split at its first = and later ones belong to the value, so "Key==a=b" gives
    // "=a=b".
    QTest::newRow("the value runs from the first =")
        << true << QByteArray("[s]\r\nKey==a=b\r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray("=a=b");
    QTest::newRow("a key of another section is not seen")
        << true << QByteArray("[t]\r\nKey=1\r\n[s]\r\nOther=2\r\n[u]\r\nKey=3\r\n") << QByteArray("s")
        << QByteArray("Key") << kMissing;
    QTest::newRow("a key before the first section is in no section")
        << true << QByteArray("Key=1\r\n[s]\r\n") << QByteArray("s") << QByteArray("Key") << kMissing;
    // Sections of the same name are not joined. The search ends with the first [s], which holds
    // only A, and the Key under [S] is not found although the names match without regard to case.
    QTest::newRow("only the first section of a name counts")
        << true << QByteArray("[s]\r\nA=1\r\n[S]\r\nKey=2\r\n") << QByteArray("s") << QByteArray("Key")
        << kMissing;
    QTest::newRow("LF line ends") << true << QByteArray("[t]\nA=0\n[s]\nKey=1\nB=2\n") << QByteArray("s")
                                  << QByteArray("Key") << QByteArray("1");
    // A lone CR ends a line as well, so this text is five lines. Splitting at LF alone would see a
    // single line and find no key.
    QTest::newRow("CR line ends") << true << QByteArray("[t]\rA=0\r[s]\rKey=1\rB=2\r") << QByteArray("s")
                                  << QByteArray("Key") << QByteArray("1");
    QTest::newRow("mixed line ends") << true << QByteArray("[t]\r\nA=0\r[s]\nKey=1\r\n") << QByteArray("s")
                                     << QByteArray("Key") << QByteArray("1");
    QTest::newRow("last line without a line end")
        << true << QByteArray("[s]\r\nKey=1") << QByteArray("s") << QByteArray("Key") << QByteArray("1");
    // The limit is on what a lookup gives: of 3000 bytes the first 2047 come back.
    QTest::newRow("a value is cut to 2047 bytes")
        << true << QByteArray("[s]\r\nKey=" + QByteArray(3000, 'v') + "\r\n") << QByteArray("s")
        << QByteArray("Key") << QByteArray(2047, 'v');
    QTest::newRow("a UTF-8 byte-order mark before the first section line")
        << true << QByteArray("\xEF\xBB\xBF[s]\r\nKey=1\r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray("1");
    QTest::newRow("a byte-order mark before the first key keeps it out of the key's name")
        << true << QByteArray("\xEF\xBB\xBFKey=1\r\n[s]\r\nKey=2\r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray("2");
    // These three bytes are a mark at the very start of the text only. Here they begin the second
    // line, which then does not start with [ and opens no section, so Key still belongs to [t].
    QTest::newRow("a byte-order mark later in the text is no mark")
        << true << QByteArray("[t]\r\n\xEF\xBB\xBF[s]\r\nKey=1\r\n") << QByteArray("s") << QByteArray("Key")
        << kMissing;
    // The last byte differs from the rest, so a cut one byte too early would lose the w and show
    // up: 2046 + 1 = 2047.
    QTest::newRow("a value of 2047 bytes is whole")
        << true << QByteArray("[s]\r\nKey=" + QByteArray(2046, 'v') + "w\r\n") << QByteArray("s")
        << QByteArray("Key") << QByteArray(QByteArray(2046, 'v') + "w");
}

void TestProfileFile::readValue() {
    QFETCH(bool, exists);
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, expected);
    // Rows with exists set to false leave the folder empty. load() must still succeed for them,
    // since a missing file reads as one without keys.
    if (exists)
        QVERIFY(writeBytes(path(), file));

    ProfileFile profile(path());
    QVERIFY(profile.load());
    QCOMPARE(profile.value(section, key, kMissing), expected);
    // Looking values up must not count as a change, not even when the default was handed out.
    QVERIFY(!profile.isModified());
}

void TestProfileFile::missingFileGivesEveryValueWhenMissing() {
    ProfileFile profile(path());
    QVERIFY(profile.load());
    QStringList values;
    for (const auto& key : kSettingsKeys)
        values << profile.value(sectionName(), key.nameBytes(), key.valueWhenMissingBytes());
    // The list fixes the order of kSettingsKeys as well as the defaults, so a key that is added,
    // moved or given another default has to be changed here and in the fixture.
    QCOMPARE(values, QStringList({"COM1", "470", "3", "9", "12345", "123456789012", "3", "0"}));
    // Handing out defaults does not write them: reading leaves the folder without the file.
    QVERIFY(!QFileInfo::exists(path()));
}

void TestProfileFile::valuesComeFromOneRead() {
    QVERIFY(QFile::copy(QFINDTESTDATA("fresh_netsetup.ini"), path()));
    // COM9 differs from the default passed below, so getting it back proves that the value came
    // from the file.
    QVERIFY(writeBytes(path(), readBytes(path()).replace("COM1", "COM9")));
    ProfileFile profile(path());
    QVERIFY(profile.load());
    // With the file gone, the lookups can be answered only from what load() has kept in memory.
    QVERIFY(QFile::remove(path()));
    QCOMPARE(profile.value(sectionName(), "SetupBox", "COM1"), QByteArray("COM9"));
    QCOMPARE(profile.value(sectionName(), "SeriesParity", "?"), QByteArray("0"));
}

// The last column is the complete file after the write, so a row also fixes what happens to the
// lines around the key.
void TestProfileFile::writeValue_data() {
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("a missing file is created")
        << false << QByteArray() << QByteArray("s") << QByteArray("Key") << QByteArray("v")
        << QByteArray("[s]\r\nKey=v\r\n");
    QTest::newRow("an empty file gets the section")
        << true << QByteArray() << QByteArray("s") << QByteArray("Key") << QByteArray("v")
        << QByteArray("[s]\r\nKey=v\r\n");
    QTest::newRow("the value is replaced in place and the key keeps its spelling")
        << true << QByteArray("[s]\r\nA=1\r\nkEY=old\r\nB=2\r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray("new") << QByteArray("[s]\r\nA=1\r\nkEY=new\r\nB=2\r\n");
    // The part up to and including the = is kept and the part after it is replaced. "  Key \t="
    // stays, " old value \t" goes with its blanks, and "new" follows the = directly.
    QTest::newRow("the line keeps its layout up to the =")
        << true << QByteArray("[s]\r\n  Key \t= old value \t\r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray("new") << QByteArray("[s]\r\n  Key \t=new\r\n");
    // Three kinds of line end in one text: the LF lines stay LF, the replaced line changes from a
    // lone CR to CR LF, and the last line stays without an end.
    QTest::newRow("the replaced line ends in CR LF, the others keep theirs")
        << true << QByteArray("[s]\nA=1\nKey=old\rB=2") << QByteArray("s") << QByteArray("Key")
        << QByteArray("new") << QByteArray("[s]\nA=1\nKey=new\r\nB=2");
    // This key already reads as v, and still its line is rewritten without the quotes. Blanks
    // around an equal value do not have this effect, as unchangedWriteLeavesFileUntouched() shows.
    QTest::newRow("a quoted value is replaced")
        << true << QByteArray("[s]\r\nKey=\"v\"\r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray("v") << QByteArray("[s]\r\nKey=v\r\n");
    // No quotes are added to protect the blanks, so this value does not read back as given: the
    // reader takes off the blanks and then the single quotes, which leaves 470,5. The row is
    // therefore checked by the file's bytes alone.
    QTest::newRow("the value is written exactly as given")
        << true << QByteArray("[s]\r\nKey=1\r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray(" '470,5' \t") << QByteArray("[s]\r\nKey= '470,5' \t\r\n");
    QTest::newRow("an empty value") << true << QByteArray("[s]\r\nKey=1\r\n") << QByteArray("s")
                                    << QByteArray("Key") << QByteArray("") << QByteArray("[s]\r\nKey=\r\n");
    QTest::newRow("the first of two equal keys is replaced")
        << true << QByteArray("[s]\r\nKey=1\r\nKey=2\r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray("v") << QByteArray("[s]\r\nKey=v\r\nKey=2\r\n");
    // The new line goes after B=2, the last line of the section that is neither blank nor a
    // comment. The closing comment thus stays at the section's end, in front of [t].
    QTest::newRow("a missing key goes after the last key, before trailing blank and comment lines")
        << true << QByteArray("[s]\r\nA=1\r\n; about B\r\nB=2\r\n\r\n; end of s\r\n[t]\r\nC=3\r\n")
        << QByteArray("s") << QByteArray("Key") << QByteArray("v")
        << QByteArray("[s]\r\nA=1\r\n; about B\r\nB=2\r\nKey=v\r\n\r\n; end of s\r\n[t]\r\nC=3\r\n");
    // The commented-out ;Key=1 is neither replaced nor counted as a key, so the place for the new
    // line is directly below the section line.
    QTest::newRow("a missing key goes right after the line of a section without keys")
        << true << QByteArray("[s]\r\n\r\n;Key=1\r\n[t]\r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray("v") << QByteArray("[s]\r\nKey=v\r\n\r\n;Key=1\r\n[t]\r\n");
    QTest::newRow("a line without = counts as part of the section's body")
        << true << QByteArray("[s]\r\nA=1\r\nnote\r\n\r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray("v") << QByteArray("[s]\r\nA=1\r\nnote\r\nKey=v\r\n\r\n");
    // Without a line end after A=1 the new key would run into it as "A=1Key=v". The end added is
    // CR LF, although the file uses LF elsewhere.
    QTest::newRow("a key added after an unterminated last line terminates it")
        << true << QByteArray("[s]\nA=1") << QByteArray("s") << QByteArray("Key") << QByteArray("v")
        << QByteArray("[s]\nA=1\r\nKey=v\r\n");
    QTest::newRow("a key goes into an indented section line matched in any case")
        << true << QByteArray("  [S]  \rA=1\r") << QByteArray("s") << QByteArray("Key") << QByteArray("v")
        << QByteArray("  [S]  \rA=1\rKey=v\r\n");
    // The section is put after the last byte of the file. The blank line already there stays, and
    // no further one is added.
    QTest::newRow("a missing section goes at the end")
        << true << QByteArray("[t]\r\nKey=1\r\n\r\n") << QByteArray("s") << QByteArray("Key")
        << QByteArray("v") << QByteArray("[t]\r\nKey=1\r\n\r\n[s]\r\nKey=v\r\n");
    QTest::newRow("a missing section after an unterminated last line")
        << true << QByteArray("; only a comment") << QByteArray("s") << QByteArray("Key") << QByteArray("v")
        << QByteArray("; only a comment\r\n[s]\r\nKey=v\r\n");
    QTest::newRow("a section differing in a byte above 0x7F is another section")
        << true << QByteArray("[\xC1]\r\nKey=1\r\n") << QByteArray("\xE1") << QByteArray("Key")
        << QByteArray("v") << QByteArray("[\xC1]\r\nKey=1\r\n[\xE1]\r\nKey=v\r\n");
    // The line above [s] has the same key but belongs to no section, so it is left alone and a
    // second Key is added inside the section.
    QTest::newRow("a key before the first section is not the section's")
        << true << QByteArray("Key=1\r\n[s]\r\n") << QByteArray("s") << QByteArray("Key") << QByteArray("v")
        << QByteArray("Key=1\r\n[s]\r\nKey=v\r\n");
}

void TestProfileFile::writeValue() {
    QFETCH(bool, exists);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, after);
    if (exists)
        QVERIFY(writeBytes(path(), before));

    ProfileFile profile(path());
    // load() is not called first: writeValue() has to read the file itself, or the lines around
    // the key would be missing from the result.
    QVERIFY2(profile.writeValue(section, key, value), qPrintable(profile.errorString()));
    QCOMPARE(readBytes(path()), after);

    // A second object, so that the value comes from the disk and not from the memory of the one
    // that wrote it.
    ProfileFile reread(path());
    QVERIFY(reread.load());
    const QByteArray trimmed = value.trimmed();
    // Blanks at the ends are lost when a value is read, so only values without them can be
    // compared. Of the rows above, this leaves out the one with " '470,5' \t".
    if (trimmed == value)
        QCOMPARE(reread.value(section, key, kMissing), value);
}

void TestProfileFile::freshFileMatchesFixture() {
    ProfileFile profile(path());
    QVERIFY2(profile.writeValues(sectionName(), missingValues()), qPrintable(profile.errorString()));

    const QByteArray fixture = readBytes(QFINDTESTDATA("fresh_netsetup.ini"));
    // Looks at the fixture itself first. If its section name was converted to another encoding or
    // its line ends to LF, the test stops here, and the fault is not looked for in the saved file.
    QVERIFY(fixture.startsWith("[\xBB\xF9\xB1\xBE\xB2\xCE\xCA\xFD]\r\nSetupBox=COM1\r\n"));
    QCOMPARE(readBytes(path()), fixture);
}

// Each round starts with a new ProfileFile and has to find the lines of the earlier rounds on the
// disk. Adding the keys one at a time must end in the same bytes as a single writeValues(), so
// each new key goes below the last one.
void TestProfileFile::singleWritesBuildTheSameFreshFile() {
    for (const auto& key : kSettingsKeys) {
        ProfileFile profile(path());
        QVERIFY(profile.writeValue(sectionName(), key.nameBytes(), key.valueWhenMissingBytes()));
    }
    QCOMPARE(readBytes(path()), readBytes(QFINDTESTDATA("fresh_netsetup.ini")));
}

void TestProfileFile::handEditedFileKeepsEverything() {
    const QByteArray section = sectionName();
    // The text holds all three cases for the eight keys. SetupBox is there with another value and
    // spelling, FrqBox and RfRate already have the value that will be written, and the other five
    // are absent. NetID under [Other] must not be taken for the section's own.
    const QByteArray before = "; Netsetup, edited by hand\r\n"
                              "\r\n"
                              "[Extra]\r\n"
                              "Owner=bench 4\r\n"
                              "\r\n"
                              "  [" +
                              section +
                              "]  \r\n"
                              "setupbox = COM7\r\n"
                              "FrqBox=470.5\n"
                              "; the rate is tuned by hand\r\n"
                              "RfRate=\t4\t\r\n"
                              "Custom=keep me\r\n"
                              "\r\n"
                              "; end of the section\r\n"
                              "[Other]\r\n"
                              "NetID=999";
    // One line is replaced, with its lower-case key kept. FrqBox keeps its LF and RfRate its tabs
    // because their values are equal. The five absent keys follow Custom in the order of the
    // pairs, above the blank line and the closing comment.
    const QByteArray after = "; Netsetup, edited by hand\r\n"
                             "\r\n"
                             "[Extra]\r\n"
                             "Owner=bench 4\r\n"
                             "\r\n"
                             "  [" +
                             section +
                             "]  \r\n"
                             "setupbox =COM3\r\n"
                             "FrqBox=470.5\n"
                             "; the rate is tuned by hand\r\n"
                             "RfRate=\t4\t\r\n"
                             "Custom=keep me\r\n"
                             "PowAmp=9\r\n"
                             "NetID=12345\r\n"
                             "NodeID=1234567890AB\r\n"
                             "SeriesRate=-1\r\n"
                             "SeriesParity=0\r\n"
                             "\r\n"
                             "; end of the section\r\n"
                             "[Other]\r\n"
                             "NetID=999";
    QVERIFY(writeBytes(path(), before));

    const QList<QByteArray> values = {"COM3", "470.5", "4", "9", "12345", "1234567890AB", "-1", "0"};
    ProfileFile profile(path());
    QVERIFY2(profile.writeValues(section, eightKeys(values)), qPrintable(profile.errorString()));
    QCOMPARE(readBytes(path()), after);

    ProfileFile reread(path());
    QVERIFY(reread.load());
    for (qsizetype i = 0; i < values.size(); ++i)
        QCOMPARE(reread.value(section, kSettingsKeys[i].nameBytes(), kMissing), values[i]);
    // Keys of the sections before and after still read as they did; [Other] keeps its own NetID of
    // 999, while the window's section has 12345.
    QCOMPARE(reread.value("Extra", "Owner", kMissing), QByteArray("bench 4"));
    QCOMPARE(reread.value("Other", "NetID", kMissing), QByteArray("999"));
}

void TestProfileFile::unchangedWriteLeavesFileUntouched_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("a file as written fresh") << QByteArray("[s]\r\nKey=v\r\n") << QByteArray("v");
    // The stored value is compared without the blanks around it, so "  v \t" equals v. A rewrite
    // would show at once, as it would change the layout and turn the LF into CR LF.
    QTest::newRow("blanks around the same value, LF and no final line end")
        << QByteArray("[s]\nOther=1\n  KEY =  v \t\nlast") << QByteArray("v");
    // The empty value is equal to what the line holds. Writing it anyway would turn the lone CR
    // into CR LF.
    QTest::newRow("an empty value") << QByteArray("[s]\rKey=\r") << QByteArray("");
}

void TestProfileFile::unchangedWriteLeavesFileUntouched() {
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, value);
    QVERIFY(writeBytes(path(), file));
    // Far enough in the past that a rewrite is bound to change the time, however coarsely the
    // filesystem stores it.
    const QDateTime past = QDateTime::currentDateTimeUtc().addDays(-400);
    QVERIFY(setModified(path(), past));
    // Read back from the file and not taken from past, since the filesystem may keep fewer digits
    // than QDateTime does.
    const QDateTime before = modified(path());

    ProfileFile profile(path());
    // The same key twice, in two spellings: each finds the one line and is equal to it, so there
    // is nothing to save.
    QVERIFY(profile.writeValues("s", {{"Key", value}, {"key", value}}));
    QCOMPARE(readBytes(path()), file);
    QCOMPARE(modified(path()), before);
    // QDir::Hidden makes the list take in names that start with a dot, so a leftover temporary
    // file would show under such a name too.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
             QStringList{"netsetup.ini"});
}

void TestProfileFile::writeKeepsPermissions() {
    QVERIFY(writeBytes(path(), "[s]\r\nKey=1\r\n"));
    // This is mode 0640. With the common umask of 022 a newly made file would get 0644, so a save
    // that puts a new file in place without copying the mode fails the comparison.
    const auto permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
    QVERIFY(QFile::setPermissions(path(), permissions));

    ProfileFile profile(path());
    QVERIFY(profile.writeValue("s", "Key", "2"));
    QCOMPARE(readBytes(path()), QByteArray("[s]\r\nKey=2\r\n"));
    // Qt mirrors the owner's bits in the "User" flags for the file's owner; those are left out.
    const auto userBits = QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;
    QCOMPARE(QFileInfo(path()).permissions() & ~userBits, permissions);
}

// Root saving an ordinary user's file (a support person with sudo) leaves it that user's, so that the
// user's own next save is not refused.
void TestProfileFile::writeByRootKeepsTheOwner() {
    if (::geteuid() != 0)
        QSKIP("only root can save a file that belongs to someone else");
    QVERIFY(writeBytes(path(), "[s]\r\nKey=1\r\n"));
    // Owner and group are both set to an id other than root's 0. A save that leaves a file of
    // root's own in place would fail the two checks on status below.
    QCOMPARE(::chown(QFile::encodeName(path()).constData(), 65534, 65534), 0);
    ProfileFile profile(path());
    QVERIFY(profile.writeValue("s", "Key", "2"));
    struct stat status {};
    QCOMPARE(::stat(QFile::encodeName(path()).constData(), &status), 0);
    QCOMPARE(status.st_uid, uid_t(65534));
    QCOMPARE(status.st_gid, gid_t(65534));
    QCOMPARE(readBytes(path()), QByteArray("[s]\r\nKey=2\r\n"));
}

void TestProfileFile::writeFailure_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("a read-only file") << "read-only";
    QTest::newRow("a read-only file, also for a key it does not hold") << "read-only-new-key";
    QTest::newRow("a missing directory") << "missing-directory";
    QTest::newRow("a directory in the file's place") << "directory";
    QTest::newRow("a pair a profile line cannot hold") << "bad-pair";
}

// Sets up the obstacle that the row names, tries the write, and then checks that it reported an
// error and changed nothing. Kinds that are not named in the chain below, here "bad-pair", get an
// ordinary writable file.
void TestProfileFile::writeFailure() {
    QFETCH(QString, kind);
    const QByteArray original = "[s]\r\nKey=1\r\n";
    QString target = path();
    if (kind.startsWith("read-only")) {
        QVERIFY(writeBytes(target, original));
        // The file cannot be written, but its folder can. Replacing a file by rename needs rights
        // on the folder alone, so the save has to respect the permissions of the file itself to be
        // refused here.
        QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
    } else if (kind == "missing-directory") {
        // The folder is deliberately not made, and the write must not make it either, which is
        // checked further down.
        target = m_dir->filePath("missing/netsetup.ini");
    } else if (kind == "directory") {
        QVERIFY(QDir(m_dir->path()).mkdir("netsetup.ini"));
    } else {
        QVERIFY(writeBytes(target, original));
    }
    const QFileInfo beforeInfo(target);
    const auto permissionsBefore =
        beforeInfo.exists() ? beforeInfo.permissions() : QFileDevice::Permissions();

    ProfileFile profile(target);
    ProfileFile::KeyValues pairs{{"Key", "2"}};
    // A key that the file lacks is inserted and not replaced. This row makes sure that an
    // insertion is refused in the same way.
    if (kind == "read-only-new-key")
        pairs = {{"Added", "1"}};
    // The first pair could be written and the second cannot, because its value has a line break.
    // The file must keep Key=1, so the pairs are written together or not at all.
    if (kind == "bad-pair")
        pairs.append(qMakePair(QByteArray("Bad"), QByteArray("two\r\nlines")));
    QVERIFY(!profile.writeValues("s", pairs));
    // The full path is available after a failure as well, in absolute form.
    QCOMPARE(profile.filePath(), QFileInfo(target).absoluteFilePath());
    QVERIFY(QFileInfo(profile.filePath()).isAbsolute());
    QVERIFY(!profile.errorString().isEmpty());

    if (kind == "missing-directory") {
        QVERIFY(!QFileInfo::exists(m_dir->filePath("missing")));
    } else if (kind == "directory") {
        QVERIFY(QFileInfo(target).isDir());
        QVERIFY(QDir(target).isEmpty());
    } else {
        QCOMPARE(readBytes(target), original);
        QCOMPARE(QFileInfo(target).permissions(), permissionsBefore);
    }
    const QStringList left =
        QDir(m_dir->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden);
    // Nothing but the original entry may be left. With the missing folder the list is empty, since
    // that target lay in a subfolder that does not exist.
    QCOMPARE(left, kind == "missing-directory" ? QStringList() : QStringList{"netsetup.ini"});
}

// Each of these would give a line that reads back as something other than the pair that was set.
void TestProfileFile::unwritableKeyOrValue_data() {
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("empty key") << QByteArray("s") << QByteArray("") << QByteArray("v");
    // The line would be "a=b=v" and, split at the first =, read as the key a with the value b=v.
    QTest::newRow("key holding =") << QByteArray("s") << QByteArray("a=b") << QByteArray("v");
    // Blanks around a key are dropped in reading, so "Key " would come back as Key and could hide
    // behind a line of that name.
    QTest::newRow("key with a blank at its end") << QByteArray("s") << QByteArray("Key ") << QByteArray("v");
    QTest::newRow("key with a tab at its start") << QByteArray("s") << QByteArray("\tKey") << QByteArray("v");
    QTest::newRow("key that would read as a comment")
        << QByteArray("s") << QByteArray(";Key") << QByteArray("v");
    // Key and value are harmless apart, but together they give the line "[Key=v]", which looks
    // like the start of a section.
    QTest::newRow("key that could read as a section")
        << QByteArray("s") << QByteArray("[Key") << QByteArray("v]");
    // The line break would end the value after a and leave b on a line of its own. A lone CR, in
    // the next row, does the same.
    QTest::newRow("value holding LF") << QByteArray("s") << QByteArray("Key") << QByteArray("a\nb");
    QTest::newRow("value holding CR") << QByteArray("s") << QByteArray("Key") << QByteArray("a\rb");
    QTest::newRow("section holding CR LF") << QByteArray("s\r\n") << QByteArray("Key") << QByteArray("v");
}

void TestProfileFile::unwritableKeyOrValue() {
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    const QByteArray original = "[s]\r\nKey=1\r\n";
    QVERIFY(writeBytes(path(), original));

    ProfileFile profile(path());
    QVERIFY(profile.load());
    // A refused setValue() leaves the text as it was, so the profile does not count as modified
    // either.
    QVERIFY(!profile.setValue(section, key, value));
    QVERIFY(!profile.isModified());
    QVERIFY(!profile.writeValue(section, key, value));
    QCOMPARE(readBytes(path()), original);
}

void TestProfileFile::saveWithoutLoadFails() {
    QVERIFY(writeBytes(path(), "[t]\r\nKeep=1\r\n"));
    ProfileFile profile(path());
    // Setting a value needs no load(), but the text in memory then knows nothing of the file's
    // [t]. Saving it would wipe out that section, which is why save() has to refuse.
    QVERIFY(profile.setValue("s", "Key", "v"));
    QVERIFY(!profile.save());
    QCOMPARE(readBytes(path()), QByteArray("[t]\r\nKeep=1\r\n"));
}

void TestProfileFile::saveWithoutRoomKeepsTheOldFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a file size limit that lets no byte in") << "limit" << 0 << qt_error_string(EFBIG);
    // The new text is 5 + 4 + 100 + 2 = 111 bytes, so a write stops after 20 of them. The original
    // of 12 bytes is below the limit; it is the new text that does not fit.
    QTest::newRow("a file size limit that cuts the text short") << "limit" << 20 << qt_error_string(EFBIG);
    // The limit column is not used by this row: the file size stays unlimited, and the filled
    // filesystem is what stops the write.
    QTest::newRow("a full filesystem") << "tmpfs" << 0 << qt_error_string(ENOSPC);
}

// The new text does not fit: the old file keeps every byte, no temporary is left behind, the reason is
// the system's, and the same save goes through once there is room.
void TestProfileFile::saveWithoutRoomKeepsTheOldFile() {
    QFETCH(QString, kind);
    QFETCH(int, limit);
    QFETCH(QString, reason);
    PrivateMount mount;
    // The small filesystem is mounted over the test folder, so this must come before the file is
    // written; a mount made later would hide it. Where mounting is not possible, the row is
    // skipped with the reason.
    if (kind == "tmpfs" && !mount.mountTmpfs(m_dir->path(), 64 * 1024))
        QSKIP(qPrintable(mount.why()));
    const QByteArray original = "[s]\r\nKey=1\r\n";
    QVERIFY(writeBytes(path(), original));
    QStringList expectedEntries{"netsetup.ini"};
    if (kind == "tmpfs") {
        // Filled up only after the original has been written, or there would be no room for that
        // file.
        QVERIFY(quorvix::testsupport::fillFilesystem(m_dir->path(), "filler"));
        // The entries are listed by name, so filler comes before netsetup.ini.
        expectedEntries.prepend("filler");
    }

    ProfileFile profile(path());
    QVERIFY(profile.load());
    QVERIFY(profile.setValue("s", "Key", QByteArray(100, '2')));
    QString error;
    {
        // The braces end the life of the limit before the second save() below, which needs to get
        // through.
        FileSizeLimit sizeLimit(static_cast<rlim_t>(kind == "limit" ? limit : RLIM_INFINITY));
        QVERIFY(sizeLimit.isActive());
        QVERIFY(!profile.save(&error));
    }
    // Only the end of the message is fixed, so the words in front of the system's reason may
    // change freely.
    QVERIFY2(error.endsWith(reason), qPrintable(error));
    QCOMPARE(profile.errorString(), error);
    QCOMPARE(readBytes(path()), original);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
             expectedEntries);

    if (kind == "tmpfs")
        QVERIFY(QFile::remove(m_dir->filePath("filler")));
    // There is no second setValue(): the failed save must have kept the change in memory, ready
    // for another try.
    QVERIFY2(profile.save(&error), qPrintable(error));
    QCOMPARE(readBytes(path()), "[s]\r\nKey=" + QByteArray(100, '2') + "\r\n");
}

void TestProfileFile::saveThroughALinkReplacesItsTarget_data() {
    QTest::addColumn<QString>("link");   // what netsetup.ini points at
    QTest::addColumn<QString>("target"); // the file at the end of the chain, from the test folder
    QTest::addColumn<bool>("targetExists");
    // QTest builds the rows before init() has made the folder, so its path is not known yet. The
    // test puts it in the place of "<dir>".
    QTest::newRow("absolute link") << "<dir>/shared/real.ini"
                                   << "shared/real.ini" << true;
    QTest::newRow("relative link into a sibling folder") << "shared/real.ini"
                                                         << "shared/real.ini" << true;
    // The chain is netsetup.ini, shared/middle.ini, real.ini. The second link holds just
    // "real.ini", which counts from the folder of that link, so each step must be resolved from
    // where its link lies.
    QTest::newRow("link to a link") << "shared/middle.ini"
                                    << "shared/real.ini" << true;
    // The link points at nothing. Loading then works as for a missing file, and the save creates
    // the file at the end of the link.
    QTest::newRow("link to a file not made yet") << "shared/real.ini"
                                                 << "shared/real.ini" << false;
}

void TestProfileFile::saveThroughALinkReplacesItsTarget() {
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(bool, targetExists);
    link.replace("<dir>", m_dir->path());
    QVERIFY(QDir(m_dir->path()).mkdir("shared"));
    const QString targetPath = m_dir->filePath(target);
    if (targetExists) {
        QVERIFY(writeBytes(targetPath, "[s]\r\nKey=1\r\nOther=x\r\n"));
        QVERIFY(QFile::setPermissions(targetPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ReadGroup | QFileDevice::ReadOther));
    }
    if (link.endsWith("middle.ini"))
        QVERIFY(::symlink("real.ini", QFile::encodeName(m_dir->filePath("shared/middle.ini"))) == 0);
    // symlink() stores the text as it is given, so the relative rows really hold a relative path,
    // as the readlink() check below expects.
    QVERIFY(::symlink(QFile::encodeName(link).constData(), QFile::encodeName(path()).constData()) == 0);

    ProfileFile profile(path());
    QVERIFY(profile.load());
    QCOMPARE(profile.value("s", "Key", kMissing), targetExists ? QByteArray("1") : kMissing);
    QVERIFY(profile.setValue("s", "Key", "2"));
    QString error;
    QVERIFY2(profile.save(&error), qPrintable(error));

    // A save that renamed its new file onto path() would put a plain file in place of the link and
    // leave the target with the old text. The link must still be there, with the same text in it.
    QVERIFY(QFileInfo(path()).isSymLink());
    char stored[4096] = {};
    // readlink() adds no terminating zero; the string is built from the length it returns.
    QCOMPARE(QString::fromLocal8Bit(stored,
                                    ::readlink(QFile::encodeName(path()).constData(), stored, sizeof stored)),
             link);
    QCOMPARE(readBytes(targetPath),
             targetExists ? QByteArray("[s]\r\nKey=2\r\nOther=x\r\n") : QByteArray("[s]\r\nKey=2\r\n"));
    QVERIFY(QFileInfo(targetPath).isFile() && !QFileInfo(targetPath).isSymLink());
    if (targetExists) {
        const auto userBits = QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;
        QCOMPARE(QFileInfo(targetPath).permissions() & ~userBits,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                     QFileDevice::ReadOther);
    }
    // No temporary is left in either folder.
    const auto entries = [](const QString& folder) {
        // QDir::System is needed to list links that point at nothing, which would otherwise be
        // left out.
        return QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System);
    };
    QCOMPARE(entries(m_dir->path()), (QStringList{"netsetup.ini", "shared"}));
    QStringList shared{"real.ini"};
    if (link.endsWith("middle.ini"))
        shared.prepend("middle.ini");
    QCOMPARE(entries(m_dir->filePath("shared")), shared);
}

void TestProfileFile::linkLoopFails() {
    // The link names itself, so following it never arrives at a file.
    QVERIFY(::symlink("netsetup.ini", QFile::encodeName(path()).constData()) == 0);
    ProfileFile profile(path());
    // The loop does not make load() fail, so the error checked below is the one from save().
    QVERIFY(profile.load());
    QVERIFY(profile.setValue("s", "Key", "1"));
    QString error;
    QVERIFY(!profile.save(&error));
    QVERIFY2(error.contains(qt_error_string(ELOOP)), qPrintable(error));
    // The failed save must not have resolved the loop by putting a file in place of the link.
    QVERIFY(QFileInfo(path()).isSymLink());
}

void TestProfileFile::fileLoadedFromAnotherIsWrittenWhole() {
    const QString seed = m_dir->filePath("seed.ini");
    const QByteArray seedText = "; shipped\r\n[s]\r\nKey=1\r\n";
    QVERIFY(writeBytes(seed, seedText));
    ProfileFile profile(path());
    // The text comes from seed, but the profile still belongs to path(), and that is where save()
    // writes. The seed itself stays as it was.
    QVERIFY(profile.loadFrom(seed));
    QCOMPARE(profile.value("s", "Key", kMissing), QByteArray("1"));
    // No value was set; the text counts as modified because path() does not hold it yet.
    QVERIFY(profile.isModified());
    // Nothing changed, and still the file is written: it did not exist.
    QVERIFY(profile.save());
    QCOMPARE(readBytes(path()), seedText);
    QCOMPARE(readBytes(seed), seedText);
    QVERIFY(!profile.isModified());
}

// Each row gives the file, the section name that must be picked from it, the NetID found there and
// the file after NetID is set to 88.
void TestProfileFile::windowSectionInEitherEncoding_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("netId");
    QTest::addColumn<QByteArray>("after");

    const QByteArray bom = "\xEF\xBB\xBF";
    const QByteArray gb = "[" + sectionName() + "]";
    const QByteArray utf8 = "[" + sectionNameUtf8() + "]";
    QTest::newRow("GB2312, as the window writes it")
        << QByteArray(gb + "\r\nNetID=77\r\n") << sectionName() << QByteArray("77")
        << QByteArray(gb + "\r\nNetID=88\r\n");
    QTest::newRow("UTF-8, as an editor re-saves it: the save keeps its line")
        << QByteArray(utf8 + "\r\nNetID=77\r\n") << sectionNameUtf8() << QByteArray("77")
        << QByteArray(utf8 + "\r\nNetID=88\r\n");
    QTest::newRow("a byte-order mark before the GB2312 section stays")
        << QByteArray(bom + gb + "\r\nNetID=77\r\n") << sectionName() << QByteArray("77")
        << QByteArray(bom + gb + "\r\nNetID=88\r\n");
    // The replaced line gets CR LF, as with any write, while the section line above it keeps its
    // LF and the mark stays in front.
    QTest::newRow("a byte-order mark and the UTF-8 section, LF line ends")
        << QByteArray(bom + utf8 + "\nNetID=77\n") << sectionNameUtf8() << QByteArray("77")
        << QByteArray(bom + utf8 + "\nNetID=88\r\n");
    // The UTF-8 section stands first in the file and is still passed over, so the choice does not
    // depend on the order. Its 66 stays, and the 77 of the other section becomes 88.
    QTest::newRow("both names: the GB2312 section counts")
        << QByteArray(utf8 + "\r\nNetID=66\r\n" + gb + "\r\nNetID=77\r\n") << sectionName()
        << QByteArray("77") << QByteArray(utf8 + "\r\nNetID=66\r\n" + gb + "\r\nNetID=88\r\n");
    // With neither name in the file the GB2312 one is given, so the lookup finds nothing and the
    // save adds that section at the end.
    QTest::newRow("neither: the save adds the GB2312 section")
        << QByteArray("[Other]\r\nNetID=77\r\n") << sectionName() << kMissing
        << QByteArray("[Other]\r\nNetID=77\r\n" + gb + "\r\nNetID=88\r\n");
}

// The section's name picked from the file, for the load and the save alike, and the save changes the key
// in place with every other byte kept.
void TestProfileFile::windowSectionInEitherEncoding() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, netId);
    QFETCH(QByteArray, after);
    QVERIFY(writeBytes(path(), before));
    ProfileFile profile(path());
    QVERIFY(profile.load());
    // The name is chosen from the text that load() has read, so this has to come after load().
    QCOMPARE(windowSection(profile.text()), section);
    QCOMPARE(profile.value(section, "NetID", kMissing), netId);
    QVERIFY(profile.setValue(windowSection(profile.text()), "NetID", "88"));
    QVERIFY2(profile.save(), qPrintable(profile.errorString()));
    QCOMPARE(readBytes(path()), after);
}

void TestProfileFile::settingsFilePathIsBesideTheDirectory() {
    QCOMPARE(settingsFilePath("/opt/quorvix"), QString("/opt/quorvix/netsetup.ini"));
    // A slash at the end of the directory must not be doubled in the result.
    QCOMPARE(settingsFilePath("/opt/quorvix/"), QString("/opt/quorvix/netsetup.ini"));
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestProfileFile)
#include "tst_profilefile.moc"
