// `quorvix-cli batch` refusing its options, as the real program: each kind of problem the plan's rule
// book finds, in the command line's words and with its exit code, and which message wins when several
// things are wrong. Nothing here reaches a port: every row is refused before one is opened.
#include "CliProcess.h"
#include "SampleParameters.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvix;
using testsupport::runCli;

// Qt Test calls initTestCase once, before the tests, then refused once for each row that
// refused_data adds. All rows therefore share the files in dir_, and a row must not depend on
// changes made by another.
class TestBatchOptions : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void refused_data();
    void refused();
    void refusedAsJson();

private:
    // The arguments of a batch that would start, with extra after them; in extra, "{dir}" stands for
    // the test's folder.
    QStringList batchArguments(const QStringList& extra) const;
    // The text is taken by value because replace works in place. Arguments and expected messages
    // both pass through here, so a path quoted in an error matches the one that was given.
    QString expand(QString text) const { return text.replace(QLatin1String("{dir}"), dir_.path()); }

    QTemporaryDir dir_;
};

void TestBatchOptions::initTestCase() {
    QVERIFY(dir_.isValid());
    QVERIFY(!testsupport::writeSampleProfile(dir_, QStringLiteral("bench")).isEmpty());
    // Plain files stand for the devices: naming a port describes it and never opens it.
    for (const char* name : {"fixture0", "fixture1"}) {
        QFile file(dir_.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // A second name for the same file: "named twice" can only be found for it by resolving the
    // link, not by comparing the two strings.
    QVERIFY(
        QFile::link(dir_.filePath(QStringLiteral("fixture0")), dir_.filePath(QStringLiteral("by-path-0"))));
    // A pool's address file whose first line is blank.
    QFile address(dir_.filePath(QStringLiteral("pool-address")));
    QVERIFY(address.open(QIODevice::WriteOnly));
    // The first line is a single space and a usable address follows on the second, so the row that
    // reads this file shows that only the first line counts.
    QVERIFY(address.write(" \nhost=/nowhere\n") > 0);
}

QStringList TestBatchOptions::batchArguments(const QStringList& extra) const {
    QStringList arguments{QStringLiteral("batch")};
    for (const QString& argument : extra)
        arguments << expand(argument);
    return arguments;
}

void TestBatchOptions::refused_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // all of stderr, without the program's prefix and help hint

    const QStringList profile{"--profile", "{dir}/profile.json"};
    const QStringList port{"-p", "{dir}/fixture0"};
    const QStringList log{"--log", "{dir}/production.jsonl"};
    const QStringList given = profile + port + log;
    const QStringList range{"--node-id-start", "100", "--count", "5"};
    const QStringList pooled = given + QStringList{"--pool", "host=/nowhere", "--station", "bench-1"};
    // An address that shows its password in `ps`.
    const QStringList withPassword =
        given + QStringList{"--pool", "host=/nowhere password=s", "--station", "s"};
    // Ends the message of each row that expects exit code 2; the input fault with code 3 comes
    // without it.
    const QString usage = QStringLiteral(" (see quorvix-cli batch --help)");

    // Messages are stored with "{dir}" still in them; refused() expands them just before it
    // compares.
    const auto row = [&](const char* name, const QStringList& arguments, int exitCode,
                         const QString& message) { QTest::newRow(name) << arguments << exitCode << message; };
    row("no profile", port + log + range, 2, "--profile is required" + usage);
    row("no port", profile + log + range, 2, "--port is required" + usage);
    row("no log", profile + port + range, 2, "--log is required" + usage);
    row("blank station", given + range + QStringList{"--station", " "}, 2,
        "--station \" \" is blank: give the name that the records are to carry" + usage);
    // Operator and station are both blank here, yet only the station is reported. The tab comes
    // back escaped as \t, so the blank stays visible in the message.
    row("both names blank: the station wins",
        given + range + QStringList{"--operator", "", "--station", "\t"}, 2,
        "--station \"\\t\" is blank: give the name that the records are to carry" + usage);
    // Floating-point parsing commonly accepts "nan", so this row shows that a successful parse is
    // not enough: the value must also be above 0.
    row("timeout no number", given + range + QStringList{"--on-unit-timeout", "nan"}, 2,
        "--on-unit-timeout needs a number of seconds above 0, not \"nan\"" + usage);
    row("no first NODE ID", given, 2, "--node-id-start is required (or --pool)" + usage);
    row("first NODE ID not hexadecimal", given + QStringList{"--node-id-start", "zz", "--count", "1"}, 2,
        "--node-id-start \"zz\" is not a NODE ID: give 1 to 12 hexadecimal digits (0-9, A-F), with or "
        "without "
        "0x, such as 0000000000AB" +
            usage);
    row("first NODE ID out of range", given + QStringList{"--node-id-start", "0", "--count", "1"}, 2,
        "--node-id-start 0 lies outside 000000000001 to FFFFFFFFFFFE (a NODE ID is hexadecimal)" + usage);
    row("neither count nor end", given + QStringList{"--node-id-start", "100"}, 2,
        "give either --count or --node-id-end" + usage);
    // range already carries --count 5, so adding an end gives both. The message is the same as
    // when neither is given.
    row("count and end", given + range + QStringList{"--node-id-end", "200"}, 2,
        "give either --count or --node-id-end" + usage);
    // Two NODE IDs are left from this start, FFFFFFFFFFFD and FFFFFFFFFFFE. A count of 3 would
    // need FFFFFFFFFFFF, which is outside the range.
    row("count past the last NODE ID", given + QStringList{"--node-id-start", "FFFFFFFFFFFD", "--count", "3"},
        2, "--count needs a number from 1 to 2 (the NODE IDs left after the start), not \"3\"" + usage);
    // Both values are hexadecimal: ff is 255 and 100 is 256, so the end lies just one below the
    // start. The message pads them to 12 digits in upper case.
    row("end before start", given + QStringList{"--node-id-start", "100", "--node-id-end", "ff"}, 2,
        "--node-id-end 0000000000FF lies before --node-id-start 000000000100" + usage);
    row("lease without a pool", given + range + QStringList{"--lease", "3"}, 2,
        "--pool-name and --lease go with --pool" + usage);
    row("own range with a pool", pooled + QStringList{"--count", "3"}, 2,
        "--count does not go with --pool: the pool hands out the NODE IDs" + usage);
    row("resume with a pool", pooled + QStringList{"--resume"}, 2,
        "--resume does not go with --pool: the pool hands out the NODE IDs" + usage);
    row("pool without a station", given + QStringList{"--pool", "host=/nowhere"}, 2,
        "--pool needs --station NAME, unique on the line" + usage);
    row("pool address unreadable", given + QStringList{"--pool", "@{dir}/none", "--station", "s"}, 2,
        "cannot read the pool's address from {dir}/none: No such file or directory" + usage);
    // A blank address would have libpq connect to whatever its defaults name.
    const QString emptyAddress = QStringLiteral(
        "the pool's address is empty (%1): give a libpq connection string such as \"host=db.line "
        "dbname=line\", a postgresql:// URI, @FILE or env:NAME");
    row("pool address empty", given + QStringList{"--pool", "", "--station", "s"}, 2,
        emptyAddress.arg("the address given") + usage);
    row("pool address blank in its file",
        given + QStringList{"--pool", "@{dir}/pool-address", "--station", "s"}, 2,
        emptyAddress.arg("the first line of {dir}/pool-address") + usage);
    // The comparison covers all of stderr, so this row also proves that the password note is
    // absent when the lease is refused.
    row("bad lease: no note on the password yet", withPassword + QStringList{"--lease", "0"}, 2,
        "--lease needs a number from 1 to 100000, not \"0\"" + usage);
    // Two lines are expected on stderr. refused() puts the program's prefix before the first only,
    // so the second spells it out here.
    row("unknown mode after an accepted pool: the password is noted first",
        withPassword + QStringList{"--on-fail", "keep"}, 2,
        "note: the URL holds a password, which other users of this machine can read in `ps` while the "
        "program starts (it is blanked after); keep it in ~/.pgpass or give the URL as @FILE or env:NAME\n"
        "quorvix-cli batch: --on-fail takes reuse or burn, not \"keep\"" +
            usage);
    row("one device under two names", given + range + QStringList{"-p", "{dir}/by-path-0"}, 2,
        "the port {dir}/by-path-0 is named twice" + usage);
    // Built without given, which would bring in the readable profile as well.
    row("profile unreadable: an input fault",
        port + log + range + QStringList{"--profile", "{dir}/none.json"}, 3,
        "cannot read {dir}/none.json: No such file or directory");
    // Each fault alone has its own exit code, 3 for the profile and 2 for the ports. Getting 2
    // with the port message shows which one is reported when both are present.
    row("unreadable profile and a device twice: the ports win",
        port + log + range + QStringList{"--profile", "{dir}/none.json", "-p", "{dir}/fixture0"}, 2,
        "the port {dir}/fixture0 is named twice" + usage);
}

void TestBatchOptions::refused() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    const testsupport::CliResult result = runCli(batchArguments(arguments));
    // The exit code is checked first, with the whole result as the failure text. A crash or a
    // timeout gives -1, which matches no row.
    QVERIFY2(result.exitCode == exitCode, qPrintable(testsupport::describe(result)));
    // An exact match, so a stray warning or a second message on stderr fails the row too. Stdout
    // must stay empty, since no row passes --json.
    QCOMPARE(result.err, QStringLiteral("quorvix-cli batch: ") + expand(message) + QLatin1Char('\n'));
    QCOMPARE(result.out, QString());
}

// With --json the refusal is also one object on stdout, with the exit code's name and the message.
void TestBatchOptions::refusedAsJson() {
    const testsupport::CliResult result =
        runCli(batchArguments({"--json", "--profile", "{dir}/profile.json", "-p", "{dir}/fixture0", "--log",
                               "{dir}/production.jsonl", "--node-id-start", "100", "--count", "0"}));
    QVERIFY2(result.exitCode == 2, qPrintable(testsupport::describe(result)));
    const QList<QJsonObject> lines = testsupport::jsonLines(result.out);
    // The size is compared before lines[0] is read: a failed QCOMPARE leaves the function, so an
    // empty list is never indexed.
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].value(QStringLiteral("result")).toString(), QStringLiteral("usage"));
    // The upper limit counts both ends from hexadecimal 100 (256) to FFFFFFFFFFFE
    // (281474976710654): 281474976710654 - 256 + 1 = 281474976710399. The error text in the JSON
    // carries the help hint but not the program's prefix.
    QCOMPARE(lines[0].value(QStringLiteral("error")).toString(),
             QStringLiteral(
                 "--count needs a number from 1 to 281474976710399 (the NODE IDs left after the start), "
                 "not \"0\" (see quorvix-cli batch --help)"));
}

QTEST_GUILESS_MAIN(TestBatchOptions)
#include "tst_batchoptions.moc"
