// The profile reader and writer of quorvix-cli: JSON profiles and netsetup.ini files, what is refused and
// why, and saving on real filesystems, full and read-only ones included.
#include "SampleParameters.h"
#include "cli/Profile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorvix;
using cli::Profile;
using testsupport::sampleParameters;

namespace {

// sampleParameters() as a profile holds them.
const QByteArray kGoodParams =
    R"json("params": {"freq_khz": 434100, "air_rate": 4, "air_rate_label": "19200bps",
    "power": 9, "power_label": "9 (MAX)", "uart_rate": 7, "parity": 2, "net_id": 321, "node_id": "000000000ABC"})json";

// The head and params fragments are pasted in as raw text, so a test can spoil one half while the
// other stays valid. Neither fragment may begin or end with a comma, because the one between them
// is added here.
QByteArray
jsonProfile(const QByteArray& params = kGoodParams,
            const QByteArray& head = R"("format": "quorvix-profile", "version": 1, "name": "bench A")") {
    return "{" + head + ", " + params + "}";
}

// A netsetup.ini as the window writes it: the GB2312 section name, CR LF line ends.
QByteArray iniFile(const QList<QByteArray>& lines) {
    // Four characters of two bytes each. The bytes are spelled as hex escapes so that the encoding
    // of this source file has no say in them; the closing bracket is no hex digit, so it ends the
    // last escape.
    QByteArray bytes = "[\xBB\xF9\xB1\xBE\xB2\xCE\xCA\xFD]\r\n";
    for (const QByteArray& line : lines)
        bytes += line + "\r\n";
    return bytes;
}

// True only when the file opened and took the whole array. The QFile is closed and flushed by its
// destructor on return, so the next reader, or a remount, finds the file finished.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened gives a marker text instead of an empty array, so a failed
// comparison shows the difference between a missing file and an empty one.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// A small tmpfs mounted over a folder for one test; needs root, so tests using it skip without it.
class ScratchMount {
public:
    // The path is kept in its encoded form because the destructor and the remount need it again.
    // The options string goes to tmpfs as it is, "size=8k" for example.
    ScratchMount(const QString& folder, const char* options) : folder_(QFile::encodeName(folder)) {
        mounted_ = ::mount("tmpfs", folder_.constData(), "tmpfs", 0, options) == 0;
    }
    // Declare the mount after the QTemporaryDir it covers: locals are destroyed in reverse order,
    // so the tmpfs goes first and the folder beneath can then be removed. MNT_DETACH takes the
    // mount out of the tree even if something still holds it open.
    ~ScratchMount() {
        if (mounted_)
            ::umount2(folder_.constData(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Changes the flags of the mount already there, so files written earlier remain and can still
    // be read. The kernel refuses this while a file on it is open for writing, so close such files
    // first.
    bool remountReadOnly() {
        return ::mount("tmpfs", folder_.constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    QByteArray folder_;
    // Stays false when the mount failed, which keeps the destructor from unmounting something this
    // object did not mount.
    bool mounted_ = false;
};

} // namespace

// QTest runs the private slots in the order declared. A slot ending in _data is not a test itself:
// it fills the table for the slot of the same name, which then runs once per row.
class TestCliProfile : public QObject {
    Q_OBJECT

private slots:
    void readsJsonProfile();
    void refusesBadProfiles_data();
    void refusesBadProfiles();
    void readsWindowIni_data();
    void readsWindowIni();
    void readsIniFileWithTheWindowsReader();
    void savesAndReadsBack();
    void saveKeepsModeAndLeavesNoTemporaryFile();
    void saveFailsOnFullFilesystemKeepingOldFile();
    void saveFailsOnReadOnlyFilesystem();
    void saveNamesMissingFolder();
};

void TestCliProfile::readsJsonProfile() {
    QString error;
    const auto profile = cli::parseProfile(jsonProfile(), QString(), &error);
    QVERIFY2(profile, qPrintable(error));
    QCOMPARE(profile->name, QStringLiteral("bench A"));
    // Compares the whole set, so the numbers in kGoodParams and those of sampleParameters() have
    // to be changed together.
    QVERIFY(profile->parameters == sampleParameters());
    // Labels may be left out; the indexes say it all.
    const auto bare = cli::parseProfile(
        jsonProfile(R"("params": {"freq_khz": 135000, "air_rate": 0, "power": 0, "uart_rate": 0, "parity": 0,
            "net_id": 0, "node_id": "FFFFFFFFFFFE"})"),
        QString(), &error);
    QVERIFY2(bare, qPrintable(error));
    // The highest NODE ID allowed, one below 48 bits of ones. It needs a 64-bit type: cut to 32
    // bits it would read FFFFFFFE.
    QCOMPARE(bare->parameters.nodeId, std::uint64_t{0xFFFFFFFFFFFE});
    // A byte-order mark, as an editor may put before a file it saves as UTF-8, is not part of the JSON.
    const auto marked = cli::parseProfile("\xEF\xBB\xBF" + jsonProfile(), QString(), &error);
    QVERIFY2(marked, qPrintable(error));
    QVERIFY(marked->parameters == sampleParameters());
}

// Each row pairs an input with a piece of the message expected for it. The piece is searched for
// within the message, so a row may quote only its beginning, as "format missing" does.
void TestCliProfile::refusesBadProfiles_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    const QByteArray head = R"("format": "quorvix-profile", "version": 1, "name": "x")";
    QTest::newRow("broken JSON") << QByteArray("{\"format\": ") << "not valid JSON";
    // An opening bracket could also start an ini section line, so this input, with blanks before
    // it, must be turned down as both kinds.
    QTest::newRow("an array") << QByteArray("  [1, 2]") << "neither a JSON profile nor a netsetup.ini";
    QTest::newRow("unknown top-level key")
        << jsonProfile(kGoodParams, head + R"(, "comment": "hi")") << "unknown key \"comment\"";
    QTest::newRow("another format") << jsonProfile(kGoodParams, R"("format": "other", "version": 1)")
                                    << "\"format\" must be \"quorvix-profile\"";
    QTest::newRow("format missing") << jsonProfile(kGoodParams, R"("version": 1)") << "\"format\" must be";
    // A whole number above 1 gets a message of its own, telling the user that the file is too new;
    // 0, 1.5 and "1" in the rows below share the general one.
    QTest::newRow("newer version refused")
        << jsonProfile(kGoodParams, R"("format": "quorvix-profile", "version": 2)")
        << "version 2 profile, written by a newer Quorvix; this one reads version 1";
    QTest::newRow("version 0") << jsonProfile(kGoodParams, R"("format": "quorvix-profile", "version": 0)")
                               << "\"version\" must be a whole number";
    QTest::newRow("version as text") << jsonProfile(kGoodParams,
                                                    R"("format": "quorvix-profile", "version": "1")")
                                     << "\"version\" must be a whole number";
    QTest::newRow("version 1.5") << jsonProfile(kGoodParams, R"("format": "quorvix-profile", "version": 1.5)")
                                 << "\"version\" must be a whole number";
    QTest::newRow("name not a string")
        << jsonProfile(kGoodParams, R"("format": "quorvix-profile", "version": 1, "name": 7)")
        << "\"name\" must be a string";
    QTest::newRow("params missing") << QByteArray("{" + head + "}") << "\"params\" must be an object";
    // Builds the params object from loose fields. Rows put their own freq_khz and air_rate before
    // rest, which lacks both, and must end their part with a comma.
    const auto params = [](const QByteArray& fields) { return "\"params\": {" + fields + "}"; };
    const QByteArray rest = R"("power": 9, "uart_rate": 7, "parity": 2, "net_id": 321, "node_id": "ABC")";
    QTest::newRow("unknown parameter")
        << jsonProfile(params(R"("freq_khz": 434100, "air_rate": 4, "colour": 1, )" + rest))
        << "unknown parameter \"colour\"";
    // The index and its label contradict each other, and neither is preferred: the profile is
    // refused, and the message quotes both sides.
    QTest::newRow("label that does not match the index")
        << jsonProfile(params(R"("freq_khz": 434100, "air_rate": 4, "air_rate_label": "9600bps", )" + rest))
        << "\"air_rate_label\" is \"9600bps\", but air_rate index 4 is \"19200bps\"";
    // The list has five items, 0 to 4, so 5 is the first index past its end.
    QTest::newRow("index past the list")
        << jsonProfile(params(R"("freq_khz": 434100, "air_rate": 5, )" + rest))
        << "\"air_rate\" must be a whole number from 0 to 4";
    QTest::newRow("parameter missing")
        << jsonProfile(params(R"("freq_khz": 434100, )" + rest)) << "\"air_rate\" is missing";
    // One kHz under the lowest frequency, 135000, which readsJsonProfile shows being accepted.
    QTest::newRow("frequency below 135 MHz")
        << jsonProfile(params(R"("freq_khz": 134999, "air_rate": 4, )" + rest)) << "\"freq_khz\" must be";
    // 434.1 MHz would be 434100 here. The fraction is refused, not rounded or converted.
    QTest::newRow("frequency in MHz")
        << jsonProfile(params(R"("freq_khz": 434.1, "air_rate": 4, )" + rest)) << "\"freq_khz\" must be";
    // All fields are written out because rest already carries a node_id. The value is one above
    // the highest allowed, FFFFFFFFFFFE.
    QTest::newRow("NODE ID all ones")
        << jsonProfile(params(
               R"("freq_khz": 434100, "air_rate": 4, "power": 9, "uart_rate": 7, "parity": 2, "net_id": 321, "node_id": "FFFFFFFFFFFF")"))
        << "\"node_id\" FFFFFFFFFFFF lies outside 000000000001 to FFFFFFFFFFFE (a NODE ID is hexadecimal)";
    // 65536 is the first number that does not fit in 16 bits, one past the limit of 65535.
    QTest::newRow("NET ID too big")
        << jsonProfile(params(
               R"("freq_khz": 434100, "air_rate": 4, "power": 9, "uart_rate": 7, "parity": 2, "net_id": 65536, "node_id": "1")"))
        << "\"net_id\" must be a whole number from 0 to 65535";
    // One byte over the limit, and nothing but blanks, so the size is the only thing the message
    // can be about.
    QTest::newRow("larger than a profile can be")
        << QByteArray(cli::kMaxProfileBytes + 1, ' ') << "larger than a profile can be";
    QTest::newRow("ini without the window's section")
        << QByteArray("[other]\r\nFrqBox=434\r\n") << "holds none of the window's settings";
    // The same bytes as the row above; the two rows check different parts of one message.
    QTest::newRow("ini without the window's section names the section looked for")
        << QByteArray("[other]\r\nFrqBox=434\r\n")
        << QStringLiteral("no section [基本参数] was found, in GB2312 or in UTF-8");
    // SetupBox is a key the window writes, yet it is not among the seven that carry settings, so a
    // section with only such keys counts as empty.
    QTest::newRow("ini whose section holds none of the keys")
        << iniFile({"SetupBox=COM1", "Operator=Li"})
        << QStringLiteral(
               "its section [基本参数] has none of the keys FrqBox, RfRate, PowAmp, NetID, NodeID, "
               "SeriesRate, SeriesParity");
    QTest::newRow("ini list with nothing selected")
        << iniFile({"FrqBox=434", "RfRate=-1"})
        << "RfRate is \"-1\", not an item index from 0 to 4 (the window "
           "had nothing selected)";
    QTest::newRow("ini list index past the list") << iniFile({"SeriesParity=3"}) << "SeriesParity is \"3\"";
    QTest::newRow("ini empty list index") << iniFile({"PowAmp="}) << "PowAmp is \"\"";
    QTest::newRow("ini frequency of letters") << iniFile({"FrqBox=abc"}) << "FrqBox is \"abc\"";
    // In kHz this is 650001, so the fraction has to be taken into account for the value to be
    // found out of range.
    QTest::newRow("ini frequency out of range") << iniFile({"FrqBox=650.001"}) << "FrqBox is \"650.001\"";
    QTest::newRow("ini NET ID negative") << iniFile({"NetID=-1"}) << "NetID is \"-1\"";
    QTest::newRow("ini NODE ID with 0x") << iniFile({"NodeID=0x12"}) << "NodeID is \"0x12\"";
    // The lowest NODE ID is 000000000001, so zero is refused although it is well-formed
    // hexadecimal.
    QTest::newRow("ini NODE ID zero") << iniFile({"NodeID=000000000000"}) << "NodeID is \"000000000000\"";
}

void TestCliProfile::refusesBadProfiles() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    QString error;
    const auto profile = cli::parseProfile(bytes, QStringLiteral("netsetup"), &error);
    QVERIFY(!profile);
    // Checking the reason as well as the refusal keeps a row from passing because its input was
    // turned down for some other fault. On failure the actual message is printed.
    QVERIFY2(error.contains(reason), qPrintable(error));
}

// The values in a row must have exactly the column types, hence the u suffixes and the
// std::uint64_t braces; QTest aborts on a mismatch.
void TestCliProfile::readsWindowIni_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<std::int32_t>("freqKHz");
    QTest::addColumn<int>("airRate");
    QTest::addColumn<std::uint32_t>("netId");
    QTest::addColumn<std::uint64_t>("nodeId");
    QTest::newRow("all eight keys") << iniFile({"SetupBox=ttyUSB0", "FrqBox=434.1", "RfRate=4", "PowAmp=9",
                                                "NetID=321", "NodeID=000000000ABC", "SeriesRate=7",
                                                "SeriesParity=2"})
                                    << 434100 << 4 << 321u << std::uint64_t{0xABC};
    // 433,92 MHz is 433920 kHz. The other three columns hold what the reader fills in for absent
    // keys: air rate 3, NET ID 12345, NODE ID 123456789012.
    QTest::newRow("a decimal comma, as saved in such a locale")
        << iniFile({"FrqBox=433,92"}) << 433920 << 3 << 12345u << std::uint64_t{0x123456789012};
    // Without FrqBox the frequency becomes 470000 kHz, while the RfRate given replaces the default
    // of 3.
    QTest::newRow("missing keys take the window's values")
        << iniFile({"RfRate=1"}) << 470000 << 1 << 12345u << std::uint64_t{0x123456789012};
    QTest::newRow("the section line re-saved in UTF-8")
        << QByteArray("[\xE5\x9F\xBA\xE6\x9C\xAC\xE5\x8F\x82\xE6\x95\xB0]\r\nFrqBox=434.1\r\nNetID=321\r\n")
        << 434100 << 3 << 321u << std::uint64_t{0x123456789012};
    // The mark is followed by a GB2312 section name, so it must not be taken as proof that the
    // file is UTF-8.
    QTest::newRow("a byte-order mark before the section line")
        << QByteArray("\xEF\xBB\xBF" + iniFile({"RfRate=4", "NodeID=ABC"})) << 470000 << 4 << 12345u
        << std::uint64_t{0xABC};
    QTest::newRow("lower-case NODE ID, LF line ends")
        << QByteArray("[\xBB\xF9\xB1\xBE\xB2\xCE\xCA\xFD]\nNodeID=abc\nFrqBox=135\n") << 135000 << 3 << 12345u
        << std::uint64_t{0xABC};
}

void TestCliProfile::readsWindowIni() {
    QFETCH(QByteArray, bytes);
    QString error;
    const auto profile = cli::parseProfile(bytes, QStringLiteral("netsetup"), &error);
    QVERIFY2(profile, qPrintable(error));
    // An ini file carries no name, so the profile takes the one passed as the second argument.
    QCOMPARE(profile->name, QStringLiteral("netsetup"));
    // QTEST compares with the column of that name in the current row. Power, serial rate and
    // parity have no column; readsIniFileWithTheWindowsReader covers them by comparing the whole
    // set.
    QTEST(profile->parameters.freqKHz, "freqKHz");
    QTEST(profile->parameters.airRate, "airRate");
    QTEST(profile->parameters.netId, "netId");
    QTEST(profile->parameters.nodeId, "nodeId");
}

void TestCliProfile::readsIniFileWithTheWindowsReader() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("netsetup.ini"));
    QVERIFY(writeFile(path, iniFile({"SetupBox=COM1", "FrqBox=434.1", "RfRate=4", "PowAmp=9", "NetID=321",
                                     "NodeID=000000000ABC", "SeriesRate=7", "SeriesParity=2"})));
    QString error;
    const auto profile = cli::readProfile(path, &error);
    QVERIFY2(profile, qPrintable(error));
    QVERIFY(profile->parameters == sampleParameters());
    // Here no name is passed in: it comes from the file name without its .ini ending.
    QCOMPARE(profile->name, QStringLiteral("netsetup"));
    // Re-saved by an editor as UTF-8 with a byte-order mark: the same profile.
    QVERIFY(writeFile(
        path, "\xEF\xBB\xBF" + readFile(path).replace("[\xBB\xF9\xB1\xBE\xB2\xCE\xCA\xFD]",
                                                      "[\xE5\x9F\xBA\xE6\x9C\xAC\xE5\x8F\x82\xE6\x95\xB0]")));
    // The old bytes were read before writeFile truncated the file, since arguments are evaluated
    // before the call.
    const auto reEncoded = cli::readProfile(path, &error);
    QVERIFY2(reEncoded, qPrintable(error));
    QVERIFY(reEncoded->parameters == sampleParameters());

    QVERIFY(!cli::readProfile(dir.filePath(QStringLiteral("none.json")), &error));
    QCOMPARE(error, QStringLiteral("cannot use the profile %1: no such file").arg(dir.filePath("none.json")));
    // A folder exists and so passes the "no such file" check; it needs its own message.
    QVERIFY(!cli::readProfile(dir.path(), &error));
    QVERIFY2(error.contains(QStringLiteral("not a regular file")), qPrintable(error));
}

void TestCliProfile::savesAndReadsBack() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.json"));
    // The quotes need escaping in JSON and the accented letters need UTF-8, so the round trip
    // tests both.
    const Profile profile{QStringLiteral("bench \"A\" ünï"), sampleParameters()};
    QString error;
    QVERIFY2(cli::saveProfile(path, profile, &error), qPrintable(error));
    const auto back = cli::readProfile(path, &error);
    QVERIFY2(back, qPrintable(error));
    QVERIFY(*back == profile);
    // The file carries the labels for people, and they read back as matching.
    QVERIFY(readFile(path).contains("\"air_rate_label\": \"19200bps\""));
}

void TestCliProfile::saveKeepsModeAndLeavesNoTemporaryFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.json"));
    QVERIFY(writeFile(path, "old"));
    // 0640 differs from the usual 0644 and 0600, so a file newly created with default rights would
    // be noticed.
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0640) == 0);
    QString error;
    QVERIFY2(cli::saveProfile(path, {QStringLiteral("b"), sampleParameters()}, &error), qPrintable(error));
    struct stat info {};
    QVERIFY(::stat(QFile::encodeName(path).constData(), &info) == 0);
    // st_mode also holds the file type; the mask leaves only the permission and set-id bits.
    QCOMPARE(info.st_mode & 07777, mode_t(0640));
    // Hidden files are listed too, so a temporary file with a leading dot would not escape notice.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("bench.json")});
}

void TestCliProfile::saveFailsOnFullFilesystemKeepingOldFile() {
    QTemporaryDir dir;
    ScratchMount mount(dir.path(), "size=8k");
    if (!mount.mounted())
        QSKIP("mounting a small tmpfs needs root");
    const QString path = dir.filePath(QStringLiteral("bench.json"));
    // This has to come before the filling, while there is still room for it.
    QVERIFY(writeFile(path, "the old profile"));
    // Fill what is left.
    QFile filler(dir.filePath(QStringLiteral("filler")));
    QVERIFY(filler.open(QIODevice::WriteOnly));
    const QByteArray block(4096, 'x');
    // A write alone may only reach QFile's buffer and report success; the flush hands the block to
    // the filesystem, where the lack of space shows. The loop ends when either one fails.
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    filler.close();

    // A name of 20000 letters is more than the whole 8k mount can hold, so the save cannot fit
    // whatever space is left.
    Profile big{QString(20000, QLatin1Char('n')), sampleParameters()};
    QString error;
    QVERIFY(!cli::saveProfile(path, big, &error));
    QVERIFY2(error.startsWith(QStringLiteral("cannot save %1: ").arg(path)), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("No space left on device")), qPrintable(error));
    QCOMPARE(readFile(path), QByteArray("the old profile"));
    // The entries come sorted by name. The extra parentheses keep the macro from splitting its
    // argument at the comma inside the braces.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{QStringLiteral("bench.json"), QStringLiteral("filler")}));
}

void TestCliProfile::saveFailsOnReadOnlyFilesystem() {
    QTemporaryDir dir;
    ScratchMount mount(dir.path(), "size=64k");
    if (!mount.mounted())
        QSKIP("mounting a small tmpfs needs root");
    const QString path = dir.filePath(QStringLiteral("bench.json"));
    QVERIFY(writeFile(path, "the old profile"));
    // The old profile must be in place by now, as nothing can be written afterwards.
    QVERIFY(mount.remountReadOnly());
    QString error;
    QVERIFY(!cli::saveProfile(path, {QStringLiteral("b"), sampleParameters()}, &error));
    // The message names the folder, not the file, because the temporary file is made beside the
    // target.
    QVERIFY2(error.contains(QStringLiteral("cannot create a temporary file in %1").arg(dir.path())),
             qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("Read-only file system")), qPrintable(error));
    QCOMPARE(readFile(path), QByteArray("the old profile"));
}

void TestCliProfile::saveNamesMissingFolder() {
    QTemporaryDir dir;
    // Two levels are missing beneath a folder that exists; saving has to fail instead of creating
    // them.
    const QString path = dir.filePath(QStringLiteral("no/such/bench.json"));
    QString error;
    QVERIFY(!cli::saveProfile(path, {QStringLiteral("b"), sampleParameters()}, &error));
    QVERIFY2(error.contains(QStringLiteral("No such file or directory")), qPrintable(error));
    QVERIFY2(error.contains(path), qPrintable(error));
}

// Supplies main() with no need for a display. The .moc include after it is required because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestCliProfile)
#include "tst_cliprofile.moc"
