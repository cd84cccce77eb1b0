// quorvix-cli as a real process against quorvix-sim on a pseudo-terminal: the simulator's faults with the
// exit status and message each gives, a profile carried from one module to another, a module that holds
// other values, bad flags that send nothing, a port held by another process, signals, and the offline
// verbs.
#include "CliProcess.h"
#include "SampleParameters.h"
#include "SimProcess.h"
#include "cli/Verb.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <QStandardPaths>

#include <algorithm>
#include <csignal>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorvix::testsupport;

namespace {

// Runs the built program as a child process and judges it by exit status, standard output,
// standard error and the simulator's log. A test that talks to a port starts a SimProcess first,
// because the port's path goes into the arguments. It then calls runCli, or starts a CliProcess
// when something has to happen while the command runs, and acts once bytesHeard shows that probing
// has begun. The statuses expected here are 0 for success, 2 for bad arguments, 3 for bad input, 4
// for the port, 5 for permission, 6 for no module, 7 for the echo, 8 for a mismatch and 9 for a
// bad reply. This limit, 20 s, bounds the waits for the log.
constexpr int kLineTimeoutMs = 20000;

// Flags and values alternate in this list, which flagsWith relies on. The tests append it to a
// command as one complete, valid set.
const QStringList kSevenFlags = sampleParameterFlags();

// The seven flags with one of them given another value, or left out when value is empty.
QStringList flagsWith(const QString& flag, const QString& value) {
    // The result is a new list in the same order, so the shared one stays as it is for the next
    // row.
    QStringList flags;
    // Steps by pairs and reads i + 1, so the list has to have an even length. Leaving one flag out
    // turns 14 entries into 12.
    for (qsizetype i = 0; i < kSevenFlags.size(); i += 2) {
        if (kSevenFlags.at(i) != flag)
            flags << kSevenFlags.at(i) << kSevenFlags.at(i + 1);
        else if (!value.isEmpty())
            flags << flag << value;
    }
    // A flag name that is not in the list changes nothing: the full valid set comes back, and a
    // row meant to fail would then find no error.
    return flags;
}

// Text that is not a JSON object gives an empty object. The comparisons that follow then fail with
// a readable difference instead of crashing.
QJsonObject jsonLine(const QString& text) {
    return QJsonDocument::fromJson(text.trimmed().toUtf8()).object();
}

// Bytes the simulator heard while its module was detached: every byte the host sent.
qsizetype bytesHeard(const SimProcess& sim) {
    // The log gives the bytes as hexadecimal text, two characters for each, hence the division by
    // 2. A module that is attached logs no such lines for what it answers, so the tests that count
    // bytes start the simulator with --detached.
    qsizetype count = 0;
    for (const QJsonObject& line : sim.logLines(QStringLiteral("unheard")))
        count += line.value(QStringLiteral("in")).toString().size() / 2;
    return count;
}

} // namespace

// Each test makes its own simulators and temporary files, so no state passes from one to the next
// and a single test can be run alone.
class TestCliProcess : public QObject {
    Q_OBJECT

private slots:
    void simulatorFaults_data();
    void simulatorFaults();
    void profileCarriedToAnotherModule();
    void heldValueDiffersGivesMismatch();
    void lateEchoPointsToVerify();
    void keptNodeIdGivesMismatch();
    void verifyAgainstOtherProfile();
    void writeWithEchoOnlyReadsNothingBack();
    void badFlagsSendNothing_data();
    void badFlagsSendNothing();
    void probingShowsInTheLog();
    void oneProbeIsCountedAsOne();
    void dryRunPrintsFrame();
    void portHeldByAnotherProcess();
    void signalsStopTheCommand_data();
    void signalsStopTheCommand();
    void missingPort();
    void permissionDenied();
    void offlineProfileVerbs();
    void helpAndVersion();
    void manualSynopsisListsEveryVerb();
};

// A row names the simulator's fault, the verb to run against it and the outcome. In a message, %1
// stands for the port's path, which is not known until the simulator runs. The vanish column marks
// the row where the simulator is killed midway.
void TestCliProcess::simulatorFaults_data() {
    QTest::addColumn<QStringList>("simArguments");
    QTest::addColumn<QString>("verb");
    QTest::addColumn<bool>("vanish");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    const QString read = QStringLiteral("read");
    const QString write = QStringLiteral("write");
    // The 300 ms in this message come from --wait 0.3, which the test passes for a module that
    // will not answer.
    QTest::newRow("detached module") << QStringList{"--detached"} << read << false << 6
                                     << "no module answered on %1 within 300 ms";
    // These 300 ms are the time a module is given to echo the frame. They do not follow --wait,
    // which is 60 s in this row.
    QTest::newRow("no echo") << QStringList{"--no-echo"} << write << false << 7
                             << "write failed: no echo came within 300 ms of the frame";
    // Block bytes are counted from 0 after the frame's first byte. In the frame that
    // dryRunPrintsFrame expects, block byte 12 is therefore the fourteenth byte, 0x01; the 0xfe
    // that came back has its bits inverted.
    QTest::newRow("wrong echo byte")
        << QStringList{"--wrong-echo-byte", "12"} << write << false << 7
        << "write failed: the echo differs from the frame at block byte 12: sent "
           "0x01, got 0xfe";
    // The count is out of 32, one less than the 33 bytes of the printed frame, because the frame's
    // first byte is not part of the block.
    QTest::newRow("short echo") << QStringList{"--short-echo", "20"} << write << false << 7
                                << "write failed: the echo is short: 20 of 32 bytes came within 300 ms";
    // The echo comes 150 ms after the limit. The expected text stops at "about" because the
    // measured time that follows differs from run to run, and it starts with the program's name to
    // show that this case does not open with "write failed".
    QTest::newRow("late echo")
        << QStringList{"--late-echo-ms", "450"} << write << false << 7
        << "quorvix-cli write: the write was not confirmed in time: a module is given 300 ms to "
           "echo the frame, and an echo that matches the frame came whole about";
    // Byte 31 is the last of the 32-byte block, the place where the end marker belongs.
    QTest::newRow("bad end marker") << QStringList{"--bad-end-marker"} << read << false << 9
                                    << "read failed: the reply does not end in the end marker 0xd2 (byte 31 "
                                       "is 0x00)";
    // The same fault as in the row above, met by a write. The echo is good, so the command gets as
    // far as the read-back, and the message has to say that the write itself was echoed.
    QTest::newRow("bad end marker on the read-back")
        << QStringList{"--bad-end-marker"} << write << false << 9
        << "the write was echoed, but reading it back failed: the reply does not end in the end marker";
    // One kHz below the lowest frequency, so the limit is applied to replies just as it is to
    // flags.
    QTest::newRow("out-of-range frequency")
        << QStringList{"--bad-frequency", "134999"} << read << false << 9
        << "read failed: the reply's frequency 134999 kHz lies outside 135 to 650 MHz";
    // The digits 0 to 9 are the bytes 0x30 to 0x39. 0x3a is the first byte above them, and 0x2f in
    // the next row the last one below.
    QTest::newRow("air rate byte past the digits")
        << QStringList{"--list-byte", "air_rate=3a"} << read << false << 9
        << "read failed: the reply's air_rate byte is 0x3a, not a digit";
    QTest::newRow("power byte below the digits")
        << QStringList{"--list-byte", "power=2f"} << read << false << 9
        << "read failed: the reply's power byte is 0x2f, not a digit";
    QTest::newRow("serial rate byte a letter")
        << QStringList{"--list-byte", "uart_rate=41"} << read << false << 9
        << "read failed: the reply's uart_rate byte is 0x41, not a digit";
    QTest::newRow("parity byte zero") << QStringList{"--list-byte", "parity=00"} << read << false << 9
                                      << "read failed: the reply's parity byte is 0x00, not a digit";
    // 0x33 is the digit 3, but parity has just the entries 0 to 2. The message differs from the
    // one for a byte that is no digit at all.
    QTest::newRow("parity byte a digit past its list")
        << QStringList{"--list-byte", "parity=33"} << read << false << 9
        << "read failed: the reply's parity byte is 0x33, not a digit its list takes";
    // The flood keeps a module from being found, so the write ends with the status for no module
    // and not with an echo failure.
    QTest::newRow("flood")
        << QStringList{"--flood"} << write << false << 6
        << "more than 256 bytes were waiting and were thrown away: something floods the line";
    // Detached, so that the command is still probing when the simulator goes. A device lost midway
    // counts as port trouble, status 4.
    QTest::newRow("vanished peer") << QStringList{"--detached"} << read << true << 4
                                   << "lost %1: the device went away";
}

// Runs one verb against one fault and checks status, message and an empty standard output. The
// command is started without waiting for its end, so that the simulator can be killed under it.
void TestCliProcess::simulatorFaults() {
    QFETCH(QStringList, simArguments);
    QFETCH(QString, verb);
    QFETCH(bool, vanish);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    SimProcess sim(simArguments);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    // A module that answers is given all the time a loaded machine may need to be found; where none will
    // be, the probing ends soon.
    const bool answers = !simArguments.contains(QStringLiteral("--detached")) &&
                         !simArguments.contains(QStringLiteral("--flood"));
    // The row that kills the simulator also gets 60 s, or the command could give up by itself
    // before the kill.
    QStringList arguments{verb, QStringLiteral("-p"), sim.ptyPath(), QStringLiteral("--wait"),
                          answers || vanish ? QStringLiteral("60") : QStringLiteral("0.3")};
    // A write needs its settings from somewhere, and no row gives a profile. The read rows take no
    // parameter flags.
    if (verb == QLatin1String("write"))
        arguments += kSevenFlags;
    CliProcess cli;
    cli.start(arguments);
    if (vanish) {
        // The far end closes while the command probes.
        QTRY_VERIFY_WITH_TIMEOUT(bytesHeard(sim) > 0, kLineTimeoutMs);
        // Bytes in the log prove that the port is open and being used, so the kill meets a running
        // probe and not the opening of the port.
        sim.kill();
    }
    const CliResult result = cli.result();
    QVERIFY2(result.exitCode == exitCode, qPrintable(describe(result)));
    // Filling in the path leaves a message without %1 as it is, so one check serves both kinds of
    // row.
    QVERIFY2(result.err.contains(message.arg(sim.ptyPath())), qPrintable(describe(result)));
    QVERIFY2(result.out.isEmpty(), qPrintable(describe(result)));
}

// Reads one module into a file, then uses that file to verify, write and verify a second module.
// The first simulator gets its own frequency, NET ID and NODE ID; the second keeps the defaults.
void TestCliProcess::profileCarriedToAnotherModule() {
    SimProcess first({"--frequency", "434500", "--net-id", "77", "--node-id", "ABCDEF"});
    SimProcess second;
    QVERIFY2(first.start(), qPrintable(first.errorString()));
    QVERIFY2(second.start(), qPrintable(second.errorString()));
    QTemporaryDir dir;
    const QString profile = dir.filePath(QStringLiteral("bench.json"));

    // With -o the settings go to the file and are still printed as a table, which the next checks
    // read.
    CliResult result = runCli({"read", "-p", first.ptyPath(), "-o", profile, "--wait", "60"});
    QVERIFY2(result.exitCode == 0, qPrintable(describe(result)));
    QVERIFY2(result.out.startsWith(QStringLiteral("freq_khz   434.500 MHz\n")), qPrintable(result.out));
    // ABCDEF was given to the simulator; the table shows it filled up with zeros to 12 digits.
    QVERIFY2(result.out.contains(QStringLiteral("node_id    000000ABCDEF\n")), qPrintable(result.out));

    // The second module holds other values until the profile is written to it.
    result = runCli({"verify", "-p", second.ptyPath(), "--profile", profile, "--wait", "60"});
    // This mismatch gives the later success its meaning: the second module did not hold these
    // values from the start.
    QVERIFY2(result.exitCode == 8, qPrintable(describe(result)));

    result = runCli({"write", "-p", second.ptyPath(), "--profile", profile, "--wait", "60"});
    QVERIFY2(result.exitCode == 0, qPrintable(describe(result)));
    // Exactly one write has to be logged. The two reads counted further down are the verify before
    // the write and the read-back after it.
    const QList<QJsonObject> writes = second.logLines(QStringLiteral("write"));
    QCOMPARE(writes.size(), 1);
    const QJsonObject params = writes.constFirst().value(QStringLiteral("params")).toObject();
    QCOMPARE(params.value(QStringLiteral("freq_khz")).toInt(), 434500);
    QCOMPARE(params.value(QStringLiteral("net_id")).toInt(), 77);
    // The simulator logs the NODE ID in lower case while the command prints it in capitals, so the
    // two checks in this test differ in case.
    QCOMPARE(params.value(QStringLiteral("node_id")).toString(), QStringLiteral("000000abcdef"));
    // The write was read back.
    QCOMPARE(second.logLines(QStringLiteral("read")).size(), 2);

    // The same verify as before the write, now with status 0 because the module took the profile's
    // values.
    result = runCli({"verify", "-p", second.ptyPath(), "--profile", profile, "--json", "--wait", "60"});
    QVERIFY2(result.exitCode == 0, qPrintable(describe(result)));
    const QJsonObject json = jsonLine(result.out);
    QCOMPARE(json.value(QStringLiteral("result")).toString(), QStringLiteral("ok"));
    QCOMPARE(json.value(QStringLiteral("params")).toObject().value(QStringLiteral("node_id")).toString(),
             QStringLiteral("000000ABCDEF"));
}

// 434000 kHz is within the range, so the reply itself is valid and the outcome is a mismatch,
// status 8. The 134999 row of simulatorFaults gives a bad reply, status 9, instead.
void TestCliProcess::heldValueDiffersGivesMismatch() {
    // The module takes and echoes the frame, but its read reply tells another frequency.
    SimProcess sim({"--bad-frequency", "434000"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const CliResult result = runCli(QStringList{"write", "-p", sim.ptyPath(), "--wait", "60"} + kSevenFlags);
    QVERIFY2(result.exitCode == 8, qPrintable(describe(result)));
    // The whole output is compared: the six fields that agree are not printed.
    QCOMPARE(result.out, QStringLiteral("freq_khz   wanted 434.100 MHz  held 434.000 MHz\n"));
    QVERIFY2(
        result.err.contains(QStringLiteral("the write was echoed, but the module on %1 holds other values in "
                                           "1 of 7 fields")
                                .arg(sim.ptyPath())),
        qPrintable(result.err));
}

// Here the stored value differs, while in heldValueDiffersGivesMismatch the simulator alters the
// frequency in its reply. The old NODE ID is the simulator's default, 1, and the wanted one is
// ABC.
void TestCliProcess::keptNodeIdGivesMismatch() {
    // The module echoes the frame whole but keeps its old NODE ID: only the read-back can tell.
    SimProcess sim({"--keep-field", "node_id"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    CliResult result = runCli(QStringList{"write", "-p", sim.ptyPath(), "--wait", "60"} + kSevenFlags);
    QVERIFY2(result.exitCode == 8, qPrintable(describe(result)));
    QCOMPARE(result.out, QStringLiteral("node_id    wanted 000000000ABC  held 000000000001\n"));
    QVERIFY2(
        result.err.contains(QStringLiteral("the write was echoed, but the module on %1 holds other values in "
                                           "1 of 7 fields")
                                .arg(sim.ptyPath())),
        qPrintable(result.err));

    // Repeats the write with --json. The module still keeps its NODE ID, so the same single
    // difference is due in the other form.
    result = runCli(QStringList{"write", "-p", sim.ptyPath(), "--wait", "60", "--json"} + kSevenFlags);
    QVERIFY2(result.exitCode == 8, qPrintable(describe(result)));
    const QJsonObject json = jsonLine(result.out);
    QCOMPARE(json.value(QStringLiteral("result")).toString(), QStringLiteral("verify-mismatch"));
    const QJsonArray differences = json.value(QStringLiteral("differences")).toArray();
    QCOMPARE(differences.size(), 1);
    QCOMPARE(differences.at(0).toObject().value(QStringLiteral("field")).toString(),
             QStringLiteral("node_id"));
    // One write for each of the two commands: a mismatch does not make the program send the frame
    // again.
    QCOMPARE(sim.logLines(QStringLiteral("write")).size(), 2);
}

void TestCliProcess::lateEchoPointsToVerify() {
    // The module takes the frame but echoes it too late to count: the write is not confirmed, yet the
    // module holds the values, as the verify the message points to shows.
    SimProcess sim({"--late-echo-ms", "450"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    // The same fault as the late echo row, but here the advice given to the user is checked and
    // then followed.
    CliResult result = runCli(QStringList{"write", "-p", sim.ptyPath(), "--wait", "60"} + kSevenFlags);
    QVERIFY2(result.exitCode == 7, qPrintable(describe(result)));
    QVERIFY2(result.err.contains(
                 QStringLiteral("The module may well hold the new values: run quorvix-cli verify -p "
                                "%1 with the same profile or flags to see what it holds")
                     .arg(sim.ptyPath())),
             qPrintable(describe(result)));
    // The module may have stored the values, so the message must not claim that the write failed.
    QVERIFY2(!result.err.contains(QStringLiteral("write failed")), qPrintable(describe(result)));
    // Uses the same flags as the write. Status 0 shows that the frame was stored although its echo
    // came too late.
    result = runCli(QStringList{"verify", "-p", sim.ptyPath(), "--wait", "60"} + kSevenFlags);
    QVERIFY2(result.exitCode == 0, qPrintable(describe(result)));
}

// Compares a module at the simulator's defaults with the sample flags. Power is missing from the
// expected list because both sides hold level 9.
void TestCliProcess::verifyAgainstOtherProfile() {
    SimProcess sim;
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const CliResult result =
        runCli(QStringList{"verify", "-p", sim.ptyPath(), "--json", "--wait", "60"} + kSevenFlags);
    QVERIFY2(result.exitCode == 8, qPrintable(describe(result)));
    const QJsonObject json = jsonLine(result.out);
    QCOMPARE(json.value(QStringLiteral("result")).toString(), QStringLiteral("verify-mismatch"));
    const QJsonArray differences = json.value(QStringLiteral("differences")).toArray();
    QStringList fields;
    for (const QJsonValue& difference : differences)
        fields << difference.toObject().value(QStringLiteral("field")).toString();
    // The simulator holds 433.920 MHz, 9600bps, 9 (MAX), 9600bps, Disable, NET ID 1, NODE ID 1.
    QCOMPARE(fields, (QStringList{"freq_khz", "air_rate", "uart_rate", "parity", "net_id", "node_id"}));
    // Entry 1 is the air rate, second in the field order checked above. "held" is the module's
    // value and "wanted" the one from the flags.
    QCOMPARE(differences.at(1).toObject().value(QStringLiteral("held")).toString(),
             QStringLiteral("9600bps"));
    QCOMPARE(differences.at(1).toObject().value(QStringLiteral("wanted")).toString(),
             QStringLiteral("19200bps"));
    // A verify that finds differences reports them and leaves the module alone.
    QVERIFY(sim.logLines(QStringLiteral("write")).isEmpty());
}

// With --verify echo the matching echo is enough. The log tells this apart from a normal write:
// one write and no read.
void TestCliProcess::writeWithEchoOnlyReadsNothingBack() {
    SimProcess sim;
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const CliResult result =
        runCli(QStringList{"write", "-p", sim.ptyPath(), "--verify", "echo", "--json", "--wait", "60"} +
               kSevenFlags);
    QVERIFY2(result.exitCode == 0, qPrintable(describe(result)));
    QCOMPARE(jsonLine(result.out).value(QStringLiteral("verified")).toString(), QStringLiteral("echo"));
    QCOMPARE(sim.logLines(QStringLiteral("write")).size(), 1);
    QVERIFY(sim.logLines(QStringLiteral("read")).isEmpty());
}

// The verb has to come first in the arguments, because the test puts -p and the port right after
// it. A message has to begin at the start of the error text, just behind the program's prefix.
void TestCliProcess::badFlagsSendNothing_data() {
    QTest::addColumn<QStringList>("arguments"); // after "-p PORT"; %1 in a message is the port
    QTest::addColumn<QString>("message");
    const QString write = QStringLiteral("write");
    // flagsWith keeps the other six flags valid, so the one that was changed is the sole cause of
    // the refusal.
    QTest::newRow("frequency with four decimals")
        << (QStringList{write} + flagsWith("--freq-mhz", "434.1234"))
        << "--freq-mhz \"434.1234\" has more than three decimals: the module is set in whole kHz";
    QTest::newRow("frequency above 650 MHz") << (QStringList{write} + flagsWith("--freq-mhz", "650.001"))
                                             << "--freq-mhz 650.001 lies outside 135 to 650 MHz";
    QTest::newRow("frequency of letters") << (QStringList{write} + flagsWith("--freq-mhz", "fast"))
                                          << "--freq-mhz \"fast\" is not a frequency in MHz such as 434.1";
    QTest::newRow("air rate not in the list")
        << (QStringList{write} + flagsWith("--air-rate", "38400"))
        << "--air-rate \"38400\" is not in the list 1200bps, 2400bps, 4800bps, 9600bps, 19200bps";
    QTest::newRow("power past 9") << (QStringList{write} + flagsWith("--power", "10"))
                                  << "--power \"10\" is not in the list 0 (MIN), 1,";
    QTest::newRow("uart rate not in the list") << (QStringList{write} + flagsWith("--uart-rate", "9601"))
                                               << "--uart-rate \"9601\" is not in the list";
    QTest::newRow("parity not in the list") << (QStringList{write} + flagsWith("--parity", "mark"))
                                            << "--parity \"mark\" is not in the list Disable, Odd Parity, "
                                               "Even Parity";
    QTest::newRow("NET ID above 65535")
        << (QStringList{write} + flagsWith("--net-id", "65536"))
        << "--net-id \"65536\" is not a NET ID: give a whole number from 0 to "
           "65535";
    QTest::newRow("NODE ID all ones") << (QStringList{write} + flagsWith("--node-id", "FFFFFFFFFFFF"))
                                      << "--node-id FFFFFFFFFFFF lies outside 000000000001 to FFFFFFFFFFFE";
    QTest::newRow("NODE ID not hex") << (QStringList{write} + flagsWith("--node-id", "12G"))
                                     << "--node-id \"12G\" is not a NODE ID: give 1 to 12 hexadecimal digits";
    // The empty braces give an empty value, which makes flagsWith drop the flag and its value
    // together.
    QTest::newRow("a flag left out") << (QStringList{write} + flagsWith("--node-id", {}))
                                     << "without --profile all seven parameter flags are needed; missing: "
                                        "--node-id";
    // The second --net-id stands at the very end, so there is nothing left for it to take as its
    // value.
    QTest::newRow("a flag without its value")
        << (QStringList{write} + kSevenFlags + QStringList{"--net-id"}) << "--net-id needs a value";
    QTest::newRow("an unknown option") << (QStringList{write, "--colour", "red"} + kSevenFlags)
                                       << "unknown option --colour (see quorvix-cli write --help)";
    // Both unknown options are reported in one message, by name alone: the value behind the equals
    // sign is left out.
    QTest::newRow("unknown options, short and long with a value")
        << (QStringList{write, "-q", "--colour=red"} + kSevenFlags) << "unknown options -q, --colour";
    QTest::newRow("a value after a switch")
        << (QStringList{write, "--dry-run=yes"} + kSevenFlags) << "--dry-run takes no value";
    QTest::newRow("nothing to write")
        << QStringList{write} << "nothing to write: give --profile FILE or the parameter flags";
    QTest::newRow("a bad way to verify") << (QStringList{write, "--verify", "twice"} + kSevenFlags)
                                         << "--verify \"twice\" is neither \"read\" nor \"echo\"";
    QTest::newRow("a wait that is no number")
        << QStringList{"read", "--wait", "soon"} << "--wait \"soon\" is not a number of seconds";
    QTest::newRow("a stray argument") << QStringList{"read", "again"} << "unexpected argument \"again\"";
    // The profile does not exist either, which would give status 3. Status 2 shows that the flags
    // are checked before the file is read.
    QTest::newRow("a bad flag beside a good profile")
        << QStringList{write, "--profile", "/nonexistent/bench.json", "--power", "11"} << "--power \"11\"";
    // No verb is found here, so the message has the shorter prefix that the test works out below.
    QTest::newRow("an unknown verb") << QStringList{"program"} << "\"program\" is not a verb";
    // A batch refuses a blank name and a hook timeout that is no number of seconds before it reads its
    // profile or its log.
    const QStringList batch{"batch",
                            "--profile",
                            "/nonexistent/line.json",
                            "--log",
                            "/nonexistent/line.jsonl",
                            "--node-id-start",
                            "100",
                            "--count",
                            "2"};
    QTest::newRow("batch: a station of blanks")
        << (batch + QStringList{"--station", "   "})
        << "--station \"   \" is blank: give the name that the records are to carry";
    QTest::newRow("batch: an empty operator")
        << (batch + QStringList{"--operator", ""}) << "--operator \"\" is blank";
    // The message shows the two characters as escapes, so that it stays on one line and the blanks
    // can be seen.
    QTest::newRow("batch: a station of a tab and a newline, shown escaped")
        << (batch + QStringList{"--station", "\t\n"}) << "--station \"\\t\\n\" is blank";
    // This row has its own full argument list because --pool takes the place of --node-id-start
    // and --count.
    QTest::newRow("batch: a blank station with --pool") << QStringList{"batch",
                                                                       "--profile",
                                                                       "/nonexistent/line.json",
                                                                       "--log",
                                                                       "/nonexistent/line.jsonl",
                                                                       "--pool",
                                                                       "dbname=line",
                                                                       "--station",
                                                                       " "}
                                                        << "--station \" \" is blank";
    // Number parsing may accept nan and inf, and nan compares false with everything, so a plain
    // check for zero or less would let it through. 0.0001 s is a tenth of a millisecond, and 86401
    // s is one second more than a day.
    for (const char* timeout : {"nan", "NaN", "inf", "-inf", "0", "0.0001", "86401", "soon"})
        QTest::newRow(qPrintable(QStringLiteral("batch: a hook timeout of %1").arg(timeout)))
            << (batch + QStringList{"--on-unit-timeout", timeout})
            << QStringLiteral("--on-unit-timeout needs a number of seconds above 0, not \"%1\"").arg(timeout);
}

// Expects status 2, the message at the start of standard error, nothing on standard output and no
// byte on the line. The simulator is detached so that a byte sent by mistake would be logged and
// counted.
void TestCliProcess::badFlagsSendNothing() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    SimProcess sim({"--detached"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    // Puts the port behind the verb: "read again" becomes "read -p PORT again". The port is a real
    // one, so a command that got past its argument check could open it and send.
    arguments.insert(1, QStringLiteral("-p"));
    arguments.insert(2, sim.ptyPath());
    const CliResult result = runCli(arguments);
    QVERIFY2(result.exitCode == 2, qPrintable(describe(result)));
    // A verb's messages name it; before there is a verb, the program's name stands alone.
    const QString prefix = quorvix::cli::findVerb(arguments.constFirst())
                               ? QStringLiteral("quorvix-cli %1: ").arg(arguments.constFirst())
                               : QStringLiteral("quorvix-cli: ");
    QVERIFY2(result.err.startsWith(prefix + message), qPrintable(describe(result)));
    QVERIFY2(result.out.isEmpty(), qPrintable(describe(result)));
    // Give a stray byte time to reach the log: the simulator logs what it hears at once.
    QTest::qWait(50);
    // The zero means something because probingShowsInTheLog proves that sent bytes do reach this
    // count.
    QCOMPARE(bytesHeard(sim), 0);
}

void TestCliProcess::probingShowsInTheLog() {
    // What badFlagsSendNothing relies on: a command that does send shows in the detached module's log.
    SimProcess sim({"--detached"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const CliResult result = runCli({"detect", "-p", sim.ptyPath(), "--wait", "0.1", "--json"});
    QVERIFY2(result.exitCode == 6, qPrintable(describe(result)));
    QCOMPARE(jsonLine(result.out).value(QStringLiteral("result")).toString(), QStringLiteral("no-module"));
    // The simulator is a process of its own and may write its log after the command has ended, so
    // the count is polled and not read once.
    QTRY_VERIFY_WITH_TIMEOUT(bytesHeard(sim) >= 160, kLineTimeoutMs);
}

// A wait of zero still sends one probe before giving up, and the message uses the singular for it.
void TestCliProcess::oneProbeIsCountedAsOne() {
    SimProcess sim({"--detached"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const CliResult result = runCli({"detect", "-p", sim.ptyPath(), "--wait", "0"});
    QVERIFY2(result.exitCode == 6, qPrintable(describe(result)));
    QVERIFY2(result.err.contains(
                 QStringLiteral("no module answered on %1 within 0 ms (1 probe): check").arg(sim.ptyPath())),
             qPrintable(describe(result)));
}

void TestCliProcess::dryRunPrintsFrame() {
    SimProcess sim({"--detached"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    // The port is given although a dry run has no use for it; the count of bytes at the end shows
    // that it is left alone.
    const CliResult result = runCli(QStringList{"write", "--dry-run", "-p", sim.ptyPath()} + kSevenFlags);
    QVERIFY2(result.exitCode == 0, qPrintable(describe(result)));
    // Standard output holds the frame and nothing else: 33 bytes as two-digit hexadecimal on one
    // line, from c3 to the end marker d2. A change to the frame's layout or to the sample flags
    // shows up here.
    QCOMPARE(result.out,
             QStringLiteral("c3 34 33 34 31 30 30 34 39 37 32 00 00 01 41 00 00 00 00 0a bc 00 00 00 00 "
                            "00 00 00 00 00 00 00 d2\n"));
    // Without this pause a byte could still be on its way to the log when the count is taken.
    QTest::qWait(50);
    QCOMPARE(bytesHeard(sim), 0);
}

// A first quorvix-cli holds the port while read and doctor try it. Both have to end with status 4
// and name the holder by its process id.
void TestCliProcess::portHeldByAnotherProcess() {
    SimProcess sim({"--detached"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    CliProcess holder;
    // Nothing answers on a detached simulator, so this command keeps probing, and holding the
    // port, until it gets the signal at the end.
    holder.start({"detect", "-p", sim.ptyPath(), "--wait", "120"});
    QTRY_VERIFY_WITH_TIMEOUT(bytesHeard(sim) > 0, kLineTimeoutMs);

    CliResult result = runCli({"read", "-p", sim.ptyPath()});
    QVERIFY2(result.exitCode == 4, qPrintable(describe(result)));
    QVERIFY2(result.err.startsWith(QStringLiteral("quorvix-cli read: %1 is in use by quorvix-cli (pid %2)")
                                       .arg(sim.ptyPath())
                                       .arg(holder.pid())),
             qPrintable(describe(result)));

    // doctor reports the same trouble in a form for scripts: the process id is a number of its own
    // in the JSON and also appears in the text on standard error.
    result = runCli({"doctor", "-p", sim.ptyPath(), "--json"});
    QVERIFY2(result.exitCode == 4, qPrintable(describe(result)));
    const QJsonObject json = jsonLine(result.out);
    QCOMPARE(json.value(QStringLiteral("result")).toString(), QStringLiteral("port"));
    QCOMPARE(json.value(QStringLiteral("holder_pid")).toInteger(), holder.pid());
    QVERIFY2(json.value(QStringLiteral("access")).toString().startsWith(QStringLiteral("busy")),
             qPrintable(result.out));
    QVERIFY2(result.err.contains(QString::number(holder.pid())), qPrintable(describe(result)));
    QVERIFY2(result.err.startsWith(QStringLiteral("quorvix-cli doctor: ")), qPrintable(describe(result)));

    QVERIFY(holder.sendSignal(SIGTERM));
    // 143 is 128 + 15, the number of SIGTERM. It also shows that the holder was alive until then
    // and had not ended early by itself.
    QCOMPARE(holder.result().exitCode, 143);
}

void TestCliProcess::signalsStopTheCommand_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    // The status follows the shell's custom of 128 plus the signal's number: SIGINT is 2 and gives
    // 130, SIGTERM is 15 and gives 143.
    QTest::newRow("SIGINT") << int(SIGINT) << 130 << "quorvix-cli write: interrupted by SIGINT";
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143 << "quorvix-cli write: interrupted by SIGTERM";
}

// Interrupts a write that is still looking for its module. The command has to name the signal,
// print its JSON result all the same and let go of the port.
void TestCliProcess::signalsStopTheCommand() {
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    SimProcess sim({"--detached"});
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    CliProcess cli;
    // The wait of 120 s is far longer than the test takes, so the signal is what ends the command.
    cli.start(QStringList{"write", "-p", sim.ptyPath(), "--wait", "120", "--json"} + kSevenFlags);
    // Waiting for a first byte puts the signal in the middle of the probing and not into the
    // program's start.
    QTRY_VERIFY_WITH_TIMEOUT(bytesHeard(sim) > 0, kLineTimeoutMs);
    QVERIFY(cli.sendSignal(signal));
    const CliResult result = cli.result();
    QVERIFY2(result.exitCode == exitCode, qPrintable(describe(result)));
    QVERIFY2(result.err.startsWith(message), qPrintable(describe(result)));
    QCOMPARE(jsonLine(result.out).value(QStringLiteral("result")).toString(), QStringLiteral("interrupted"));
    // The port is free again at once.
    const CliResult after = runCli({"detect", "-p", sim.ptyPath(), "--wait", "0"});
    // Status 6 means that the port was opened and probed. A port still held would have given 4.
    QVERIFY2(after.exitCode == 6, qPrintable(describe(after)));
}

// No simulator is needed: the paths do not exist. The first command gives a full path, the second
// a bare name.
void TestCliProcess::missingPort() {
    CliResult result = runCli({"read", "-p", "/dev/quorvix-no-such-port", "--json"});
    QVERIFY2(result.exitCode == 4, qPrintable(describe(result)));
    QVERIFY2(
        result.err.startsWith(QStringLiteral("quorvix-cli read: /dev/quorvix-no-such-port does not exist")),
        qPrintable(describe(result)));
    QCOMPARE(jsonLine(result.out).value(QStringLiteral("result")).toString(), QStringLiteral("port"));

    // doctor points at the listing by its command.
    result = runCli({"doctor", "-p", "ttyQuorvixNone"});
    QVERIFY2(result.exitCode == 4, qPrintable(describe(result)));
    // The bare name ttyQuorvixNone is reported as /dev/ttyQuorvixNone, so the user sees which path
    // was tried.
    QCOMPARE(result.err,
             QStringLiteral("quorvix-cli doctor: /dev/ttyQuorvixNone does not exist: the device is not "
                            "attached, or it goes by another name (quorvix-cli ports shows the names "
                            "there are).\n"));
}

void TestCliProcess::permissionDenied() {
    // Changing the terminal's owner and switching to another user both need root, so elsewhere the
    // test is skipped and not failed.
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("needs root and setpriv to run quorvix-cli as the user nobody");
    SimProcess sim;
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    // The terminal as a USB adapter comes: root's, group dialout, 0660; nobody is not in that group.
    const QByteArray device = QFile::encodeName(sim.ptyPath());
    // getgrnam returns null on a system without this group. The terminal then gets group 0, and
    // the test still works.
    const struct group* dialout = ::getgrnam("dialout");
    QVERIFY(::chown(device.constData(), 0, dialout ? dialout->gr_gid : 0) == 0);
    // Read and write for owner and group, nothing for others, which is what shuts nobody out.
    QVERIFY(::chmod(device.constData(), 0660) == 0);
    // A copy nobody may run: the build tree can sit below folders closed to other users.
    QTemporaryDir scratch;
    const QString program = scratch.filePath(QStringLiteral("quorvix-cli"));
    QVERIFY(QFile::copy(CliProcess::programPath(), program));
    // QTemporaryDir makes a folder that its owner alone can enter, so without this nobody could
    // not reach the copy inside it.
    QVERIFY(::chmod(QFile::encodeName(scratch.path()).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(program).constData(), 0755) == 0);
    // Runs the copied program as nobody and returns the same kind of result as runCli, so the
    // checks below look like those of the other tests. Clearing the groups matters: groups kept
    // from root could still open the terminal.
    const auto asNobody = [&](const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral("setpriv"),
                      QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", program} +
                          arguments);
        // The exit code is filled in after a normal end within 60 s. A crash or a timeout leaves
        // the default, and what was printed is still collected for the failure message.
        CliResult result;
        if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit)
            result.exitCode = process.exitCode();
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    };

    CliResult result = asNobody(QStringList{"write", "-p", sim.ptyPath()} + kSevenFlags);
    // 5 is kept apart from 4, the status for a port that is missing or busy.
    QVERIFY2(result.exitCode == 5, qPrintable(describe(result)));
    QVERIFY2(result.err.startsWith(
                 QStringLiteral("quorvix-cli write: This user may not open %1").arg(sim.ptyPath())),
             qPrintable(describe(result)));
    QVERIFY(sim.logLines(QStringLiteral("write")).isEmpty());

    result = asNobody({"doctor", "-p", sim.ptyPath(), "--json"});
    QVERIFY2(result.exitCode == 5, qPrintable(describe(result)));
    const QJsonObject json = jsonLine(result.out);
    QCOMPARE(json.value(QStringLiteral("result")).toString(), QStringLiteral("permission"));
    // The name is taken from the JSON and not written here as dialout, because the fallback to
    // group 0 gives another one.
    const QString group = json.value(QStringLiteral("group")).toString();
    QVERIFY(!group.isEmpty());
    // The command offered to the user has to name the very group that the JSON reports.
    QVERIFY2(result.err.contains(QStringLiteral("sudo usermod -aG %1 \"$USER\"").arg(group)),
             qPrintable(describe(result)));
}

// Turns an INI file into a profile, shows it, checks the INI file directly, and then has an
// unusable profile refused. No simulator runs, since these commands need no port.
void TestCliProcess::offlineProfileVerbs() {
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("netsetup.ini"));
    QFile file(ini);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The section name is given as raw bytes that are not UTF-8, and the lines end in CR LF. The
    // file is opened without text mode, so the bytes reach the disk as they stand here.
    file.write(
        "[\xBB\xF9\xB1\xBE\xB2\xCE\xCA\xFD]\r\nSetupBox=COM1\r\nFrqBox=433.92\r\nRfRate=4\r\nPowAmp=5\r\n"
        "NetID=321\r\nNodeID=000000000ABC\r\nSeriesRate=7\r\nSeriesParity=1\r\n");
    // Closing flushes the text to disk before the child process reads it.
    file.close();
    const QString profile = dir.filePath(QStringLiteral("bench.json"));

    CliResult result = runCli({"profile", "from-ini", ini, "-o", profile, "--name", "line 3"});
    QVERIFY2(result.exitCode == 0, qPrintable(describe(result)));
    result = runCli({"profile", "show", profile});
    QVERIFY2(result.exitCode == 0, qPrintable(describe(result)));
    // The lists are stored as indexes: RfRate=4 becomes 19200bps, SeriesRate=7 becomes 115200bps
    // and SeriesParity=1 becomes Odd Parity. SetupBox has no line in the profile.
    QCOMPARE(result.out,
             QStringLiteral("name       line 3\nfreq_khz   433.920 MHz\nair_rate   19200bps\npower      "
                            "5\nuart_rate  115200bps\nparity     Odd Parity\nnet_id     321\nnode_id    "
                            "000000000ABC\n"));
    // The check takes the INI file itself, without turning it into a profile first.
    result = runCli({"profile", "check", ini});
    QVERIFY2(result.exitCode == 0, qPrintable(describe(result)));

    // The same path now holds JSON although its name still ends in .ini, so the content has to
    // decide how the file is read.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("{\"format\": \"quorvix-profile\", \"version\": 2}");
    file.close();
    result = runCli({"profile", "check", ini, "--json"});
    // Version 2 is newer than the program knows. That is bad input, status 3, and not a bad
    // argument.
    QVERIFY2(result.exitCode == 3, qPrintable(describe(result)));
    QCOMPARE(jsonLine(result.out).value(QStringLiteral("result")).toString(), QStringLiteral("input"));
    QVERIFY2(result.err.contains(QStringLiteral("written by a newer Quorvix")), qPrintable(describe(result)));

    // A profile that cannot be used stops a write before the port is opened.
    result = runCli({"write", "-p", "/dev/quorvix-no-such-port", "--profile", ini});
    // The port does not exist either. Status 3 instead of 4 shows that the profile is read first.
    QVERIFY2(result.exitCode == 3, qPrintable(describe(result)));
}

void TestCliProcess::helpAndVersion() {
    CliResult result = runCli({"--version"});
    QCOMPARE(result.exitCode, 0);
    // Just the major version is fixed, so a later 1.x release does not break the test.
    QVERIFY2(result.out.startsWith(QStringLiteral("quorvix-cli 1.")), qPrintable(result.out));
    for (const char* verb : {"ports", "detect", "read", "write", "verify", "profile", "doctor"}) {
        result = runCli({QLatin1String(verb), "--help"});
        QVERIFY2(result.exitCode == 0, qPrintable(describe(result)));
        QVERIFY2(result.out.startsWith(QStringLiteral("Usage: quorvix-cli %1 ").arg(QLatin1String(verb))),
                 qPrintable(result.out));
    }
    // A NODE ID is always hexadecimal, and the help says so.
    for (const char* verb : {"write", "verify"}) {
        result = runCli({QLatin1String(verb), "--help"});
        // simplified() turns line breaks and runs of blanks into single blanks, so the sentence is
        // found wherever the help wraps it.
        QVERIFY2(result.out.simplified().contains(
                     QStringLiteral("NODE ID in hexadecimal, as the window shows it (12345 is "
                                    "0x12345)")),
                 qPrintable(result.out));
    }
    result = runCli({});
    // A call without arguments counts as a usage error, and its help goes to standard error. The
    // result name looked for there shows that this text covers the outcomes too.
    QCOMPARE(result.exitCode, 2);
    QVERIFY(result.err.contains(QStringLiteral("verify-mismatch")));
}

// The manual page's SYNOPSIS has a line for each verb that `quorvix-cli --help` lists.
void TestCliProcess::manualSynopsisListsEveryVerb() {
    // The path is put together at compile time from the source folder, so the test reads the page
    // in the source tree, whatever folder it runs in.
    QFile page(QStringLiteral(QUORVIX_SOURCE_DIR "/data/man/quorvix-cli.1"));
    QVERIFY(page.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString text = QString::fromUtf8(page.readAll());
    // The newline in front ties the match to the start of a line.
    const qsizetype start = text.indexOf(QStringLiteral("\n.SH SYNOPSIS\n"));
    // Searching from start + 1 keeps the SYNOPSIS heading from matching itself, so this finds the
    // next section's heading.
    const qsizetype end = text.indexOf(QStringLiteral("\n.SH "), start + 1);
    // Both searches give -1 when nothing is found. This has to be checked before the text between
    // them is cut out.
    QVERIFY(start >= 0 && end > start);
    const QStringList synopsis = text.mid(start, end - start).split(QLatin1Char('\n'));
    for (const quorvix::cli::Verb& verb : quorvix::cli::verbs()) {
        const QString line = QStringLiteral(".B quorvix-cli %1").arg(QLatin1String(verb.name));
        // A line counts when it is the verb alone or the verb and a blank. A plain prefix test
        // would let a longer verb stand in for a shorter one that it starts with.
        const bool listed = std::any_of(synopsis.begin(), synopsis.end(), [&](const QString& entry) {
            return entry == line || entry.startsWith(line + QLatin1Char(' '));
        });
        QVERIFY2(listed,
                 qPrintable(QStringLiteral("the SYNOPSIS has no line for %1").arg(QLatin1String(verb.name))));
    }
}

// The QCoreApplication made here is enough for QProcess, and no display is needed. The moc file
// has to follow because the class with Q_OBJECT is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestCliProcess)
#include "tst_cliprocess.moc"
