// The rows of `quorvix-cli ports` on ports a test makes (a pseudo-terminal served by quorvix-sim, links
// in a scratch /dev/serial): the by-id and by-path names that lead to a port, and whether it can be
// opened now, also while this process holds it. The system's own ports are never listed here, since
// finding out whether a port can be opened means opening it.
#include "SimProcess.h"
#include "cli/PortListing.h"
#include "serial/QtSerialBackend.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvix;
using testsupport::SimProcess;

class TestCliPorts : public QObject {
    Q_OBJECT

private slots:
    void listsLinksAndAccess();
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

    QList<cli::PortListing> rows = cli::completePorts({adapter, gone}, links.path(), serial::diagnosePort);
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
    rows = cli::completePorts({adapter}, links.path(), serial::diagnosePort);
    const QString holder = QStringLiteral("busy (held by %1, pid %2)")
                               .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName())
                               .arg(QCoreApplication::applicationPid());
    QCOMPARE(rows.at(0).accessText(), holder);
    const QJsonObject json = rows.at(0).toJson();
    QCOMPARE(json.value(QStringLiteral("holder_pid")).toInteger(), QCoreApplication::applicationPid());
    QCOMPARE(json.value(QStringLiteral("by_path")).toArray().at(0).toString(), byPath);
    QCOMPARE(json.value(QStringLiteral("vid_pid")).toString(), QStringLiteral("0403:6001"));
}

QTEST_GUILESS_MAIN(TestCliPorts)
#include "tst_cliports.moc"
