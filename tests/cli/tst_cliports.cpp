// The rows of `quorvix-cli ports` on ports a test makes (pseudo-terminals, served by quorvix-sim or held
// by another process, links in a scratch /dev/serial): the by-id and by-path names that lead to a port,
// and whether it can be opened now, also while this process or another one holds it. The real program,
// run under strace over the system's own ports, opens none of them: every open of a terminal is made to
// fail before it reaches the device, so not even a faulty listing can touch the console.
#include "CliProcess.h"
#include "PortHolder.h"
#include "PseudoTerminal.h"
#include "SimProcess.h"
#include "cli/PortListing.h"
#include "serial/QtSerialBackend.h"
#include "serial/SysfsPorts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

using namespace quorvix;
using testsupport::PortHolder;
using testsupport::PseudoTerminal;
using testsupport::SimProcess;

namespace {

// Every name below /dev by which a terminal can be opened: tty*, console, ptmx, /dev/pts/*, and the links
// in /dev/serial.
QStringList terminalPaths() {
    QStringList paths;
    const QDir dev(QStringLiteral("/dev"));
    for (const QString& name : dev.entryList({"tty*", "console", "ptmx"}, QDir::System | QDir::Files))
        paths << dev.filePath(name);
    for (const QString& folder : {QStringLiteral("/dev/pts"), QStringLiteral("/dev/serial/by-id"),
                                  QStringLiteral("/dev/serial/by-path")}) {
        const QDir dir(folder);
        for (const QString& name : dir.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
            paths << dir.filePath(name);
    }
    return paths;
}

} // namespace

class TestCliPorts : public QObject {
    Q_OBJECT

private slots:
    void listsLinksAndAccess();
    void extraPortsFollowTheSystemsOnes();
    void listingOpensNoTerminal();
};

void TestCliPorts::listsLinksAndAccess() {
    SimProcess sim;
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    QTemporaryDir links;
    QVERIFY(QDir(links.path()).mkpath(QStringLiteral("by-id")));
    QVERIFY(QDir(links.path()).mkpath(QStringLiteral("by-path")));
    const QString byId = links.filePath(QStringLiteral("by-id/usb-Quorvix_Bench_Q1234-if00-port0"));
    const QString byPath = links.filePath(QStringLiteral("by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"));
    QVERIFY(QFile::link(sim.ptyPath(), byId));
    QVERIFY(QFile::link(sim.ptyPath(), byPath));
    QVERIFY(
        QFile::link(QStringLiteral("/dev/null"), links.filePath(QStringLiteral("by-id/usb-Other-port0"))));

    cli::PortListing adapter;
    adapter.name = sim.ptyPath();
    adapter.path = sim.ptyPath();
    adapter.description = QStringLiteral("Bench adapter");
    adapter.vidPid = QStringLiteral("0403:6001");
    cli::PortListing gone;
    gone.name = QStringLiteral("ttyUSB97");
    gone.path = QStringLiteral("/dev/quorvix-no-such-ttyUSB97");

    // quorvix-sim keeps the pty's slave open beside its master: it is the port's far end, not a holder.
    const auto inspect = [](const QString& path) { return serial::inspectPort(path); };
    QList<cli::PortListing> rows = cli::completePorts({adapter, gone}, links.path(), inspect);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.at(0).byId, QStringList{byId});
    QCOMPARE(rows.at(0).byPath, QStringList{byPath});
    QCOMPARE(rows.at(0).accessText(), QStringLiteral("ok"));
    QVERIFY(rows.at(1).byId.isEmpty());
    QCOMPARE(rows.at(1).accessText(), QStringLiteral("missing"));
    const QString table = cli::portsTable(rows);
    QVERIFY2(
        table.startsWith(sim.ptyPath() + QStringLiteral("\n  by-id          ") + byId + QLatin1Char('\n')),
        qPrintable(table));
    QVERIFY2(table.contains(QStringLiteral("  VID:PID        0403:6001\n  can open now   ok\n")),
             qPrintable(table));

    // While this process holds the port, the row names the holder.
    serial::QtSerialBackend backend;
    const auto held = backend.open(sim.ptyPath());
    QVERIFY(held);
    rows = cli::completePorts({adapter}, links.path(), inspect);
    const QString holder = QStringLiteral("busy (held by %1, pid %2)")
                               .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName())
                               .arg(QCoreApplication::applicationPid());
    QCOMPARE(rows.at(0).accessText(), holder);
    const QJsonObject json = rows.at(0).toJson();
    QCOMPARE(json.value(QStringLiteral("holder_pid")).toInteger(), QCoreApplication::applicationPid());
    QCOMPARE(json.value(QStringLiteral("by_path")).toArray().at(0).toString(), byPath);
    QCOMPARE(json.value(QStringLiteral("vid_pid")).toString(), QStringLiteral("0403:6001"));
}

// --extra-port adds a port the system does not list, once, after the system's ones; a name that leads
// to a port already listed adds nothing.
void TestCliPorts::extraPortsFollowTheSystemsOnes() {
    PseudoTerminal pty;
    QVERIFY(pty.ok());
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyBench"));
    QVERIFY(QFile::link(pty.path(), link));
    serial::PortFacts system;
    system.name = QStringLiteral("ttyUSB0");
    system.systemLocation = pty.path(); // stands for the system's port
    serial::PortFacts other;
    other.name = QStringLiteral("ttyUSB1");
    other.systemLocation = QStringLiteral("/dev/quorvix-no-such-ttyUSB1");
    const QString missing = QStringLiteral("/dev/quorvix-no-such-port");

    const QList<cli::PortListing> rows =
        cli::listedPorts({system, other}, {link, missing, QString(), missing, other.systemLocation});
    QStringList paths;
    for (const cli::PortListing& row : rows)
        paths << row.path;
    QCOMPARE(paths, (QStringList{pty.path(), other.systemLocation, missing}));
    QCOMPARE(rows.at(2).name, missing);
}

void TestCliPorts::listingOpensNoTerminal() {
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        QSKIP("strace is missing (scripts/install-deps.sh installs it)");
    PseudoTerminal free;
    PseudoTerminal locked;
    PseudoTerminal exclusive;
    QVERIFY(free.ok() && locked.ok() && exclusive.ok());
    // The real back end (lock file, flock, exclusive open), and an exclusive open alone, which only
    // /proc/<pid>/fd shows.
    PortHolder backEnd;
    QVERIFY(backEnd.start(QStringLiteral("hold"), locked.path()));
    PortHolder exclusiveOpen;
    QVERIFY(exclusiveOpen.start(QStringLiteral("exclusive"), exclusive.path()));

    // strace follows only the calls that name a terminal, and makes each open of one fail with EACCES
    // before it reaches the device.
    QStringList terminals = terminalPaths();
    for (const serial::PortFacts& port : serial::sysfsPortFacts())
        terminals << port.systemLocation;
    QVERIFY(terminals.contains(locked.path()));
    QTemporaryDir dir;
    const QString trace = dir.filePath(QStringLiteral("trace"));
    QStringList arguments{
        QStringLiteral("-f"), QStringLiteral("-qq"),
        QStringLiteral("-o"), trace,
        QStringLiteral("-e"), QStringLiteral("inject=open,openat,openat2,creat:error=EACCES")};
    for (const QString& path : terminals)
        arguments << QStringLiteral("-P") << path;
    arguments << testsupport::CliProcess::programPath() << QStringLiteral("ports")
              << QStringLiteral("--json");
    for (const PseudoTerminal* pty : {&free, &locked, &exclusive})
        arguments << QStringLiteral("--extra-port") << pty->path();
    QProcess process;
    process.start(strace, arguments);
    QVERIFY(process.waitForFinished(60000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, qPrintable(err));

    QStringList expected;
    for (const serial::PortFacts& port : serial::sysfsPortFacts())
        expected << port.systemLocation;
    expected << free.path() << locked.path() << exclusive.path();

    // No open of any terminal, while strace did see the listing look at each port it lists.
    QFile file(trace);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString calls = QString::fromUtf8(file.readAll());
    static const QRegularExpression open(QStringLiteral("^\\d+ +(open|openat|openat2|creat)\\(.*$"),
                                         QRegularExpression::MultilineOption);
    const QRegularExpressionMatch opened = open.match(calls);
    QVERIFY2(!opened.hasMatch(),
             qPrintable(QStringLiteral("the listing opened a terminal: ") + opened.captured()));
    for (const QString& path : expected)
        QVERIFY2(calls.contains(QLatin1Char('"') + path + QLatin1Char('"')),
                 qPrintable(path + QLatin1Char('\n') + calls));

    // The listing: the system's ports as sysfs lists them, then the three ptys with their holders.
    const QJsonArray ports = QJsonDocument::fromJson(process.readAllStandardOutput())
                                 .object()
                                 .value(QStringLiteral("ports"))
                                 .toArray();
    QStringList listed;
    QMap<QString, QJsonObject> rows;
    for (const QJsonValue& port : ports) {
        listed << port.toObject().value(QStringLiteral("path")).toString();
        rows.insert(listed.last(), port.toObject());
    }
    QCOMPARE(listed, expected);
    QCOMPARE(rows.value(free.path()).value(QStringLiteral("access")).toString(), QStringLiteral("ok"));
    for (const auto& [pty, holder] : {std::pair{&locked, &backEnd}, std::pair{&exclusive, &exclusiveOpen}}) {
        const QJsonObject row = rows.value(pty->path());
        QCOMPARE(row.value(QStringLiteral("access")).toString(),
                 QStringLiteral("busy (held by portholder, pid %1)").arg(holder->pid()));
        QCOMPARE(row.value(QStringLiteral("holder_pid")).toInteger(), holder->pid());
    }
}

QTEST_GUILESS_MAIN(TestCliPorts)
#include "tst_cliports.moc"
