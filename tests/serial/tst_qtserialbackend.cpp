#include "serial/QtSerialBackend.h"
#include "tests/support/PortBytes.h"
#include "tests/support/SimProcess.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace std::chrono_literals;
using quorvix::serial::PortDevice;
using quorvix::serial::PurgeScope;
using quorvix::serial::QtSerialBackend;
using quorvix::testsupport::SimProcess;

using quorvix::testsupport::probeBytes;
using quorvix::testsupport::readQueuedBytes;
using quorvix::testsupport::receiveBytes;
using quorvix::testsupport::writePort;

namespace {

constexpr int kBlock = 32;

// Whether this process has a descriptor open on the device at path.
bool holdsOpen(const QString& path) {
    const QDir fds(QStringLiteral("/proc/self/fd"));
    const QStringList entries = fds.entryList(QDir::Files | QDir::System);
    return std::any_of(entries.begin(), entries.end(), [&](const QString& fd) {
        return QFileInfo(fds.filePath(fd)).symLinkTarget().startsWith(path);
    });
}

} // namespace

class TestQtSerialBackend : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void exchangesWithTheModule();
    void everyByteValuePassesUnchanged();
    void largeWriteGoesOutWhole();
    void purgeDiscardsReceivedBytes_data();
    void purgeDiscardsReceivedBytes();
    void rtsOnAPseudoTerminalIsHarmless();
    void secondOpenOfTheSameDeviceFails();
    void sameDeviceUnderASymlinkIsRefused();
    void deviceLockedByAnotherProgramIsRefused();
    void vanishedPeerLeavesOperationsFailingQuietly_data();
    void vanishedPeerLeavesOperationsFailingQuietly();
    void unopenableNames_data();
    void unopenableNames();

private:
    std::unique_ptr<SimProcess> sim_;
    QtSerialBackend backend_;
};

void TestQtSerialBackend::init() {
    sim_ = std::make_unique<SimProcess>(QStringList{QStringLiteral("--quiet-probes")});
    QVERIFY2(sim_->start(), qPrintable(sim_->errorString()));
}

void TestQtSerialBackend::cleanup() {
    sim_.reset();
}

void TestQtSerialBackend::exchangesWithTheModule() {
    const auto port = backend_.open(sim_->ptyPath());
    QVERIFY(port);
    QVERIFY(port->applyLineSettings());

    writePort(*port, probeBytes());
    QCOMPARE(receiveBytes(*port, 1).toHex(), QByteArray("a7"));

    writePort(*port, QByteArray(1, char(0xCC)));
    const QByteArray reply = receiveBytes(*port, kBlock);
    QCOMPARE(reply.size(), qsizetype(kBlock));
    QCOMPARE(reply.left(6), QByteArray("433920"));
    QCOMPARE(quint8(reply.at(31)), quint8(0xD2));
    QCOMPARE(sim_->logLines(QStringLiteral("read")).size(), qsizetype(1));
}

// The line is raw in both directions: bytes that a terminal would translate or act on (CR, LF, XON,
// XOFF, 0xFF, NUL) arrive as sent.
void TestQtSerialBackend::everyByteValuePassesUnchanged() {
    const auto port = backend_.open(sim_->ptyPath());
    QVERIFY(port);
    QVERIFY(port->applyLineSettings());

    QByteArray frame(1, char(0xC3));
    for (int i = 0; i < kBlock; ++i)
        frame.append(char(i * 8 + 5));
    const QByteArray special = QByteArray::fromHex("0d0a11130dff000a03047f");
    frame.replace(1, special.size(), special);
    frame[31] = 0; // the module reports its own byte 30
    writePort(*port, frame);
    QCOMPARE(receiveBytes(*port, kBlock).toHex(), frame.mid(1).toHex());
    QTRY_COMPARE(sim_->logLines(QStringLiteral("write")).size(), qsizetype(1));
    QCOMPARE(sim_->logLines(QStringLiteral("write")).constFirst().value(QStringLiteral("in")).toString(),
             QString::fromLatin1(frame.toHex()));
}

// Far more than the terminal takes in one go: the write hands over everything before it returns.
void TestQtSerialBackend::largeWriteGoesOutWhole() {
    const auto port = backend_.open(sim_->ptyPath());
    QVERIFY(port);
    constexpr int kProbes = 200;
    writePort(*port, probeBytes().repeated(kProbes));
    QCOMPARE(receiveBytes(*port, kProbes), QByteArray(kProbes, char(0xA7)));
}

void TestQtSerialBackend::purgeDiscardsReceivedBytes_data() {
    QTest::addColumn<PurgeScope>("scope");
    QTest::newRow("all") << PurgeScope::All;
    QTest::newRow("receive") << PurgeScope::Receive;
}

void TestQtSerialBackend::purgeDiscardsReceivedBytes() {
    QFETCH(const PurgeScope, scope);
    const auto port = backend_.open(sim_->ptyPath());
    QVERIFY(port);

    writePort(*port, QByteArray(1, char(0xCC)));
    QTRY_COMPARE(port->queuedBytes(), std::uint32_t(kBlock));
    port->purge(scope);
    QCOMPARE(port->queuedBytes(), 0u);

    // What comes after the purge is received as usual.
    writePort(*port, probeBytes());
    QCOMPARE(receiveBytes(*port, 1).toHex(), QByteArray("a7"));
}

// A pseudo-terminal has no RTS line; the calls fail underneath and must leave the port working.
void TestQtSerialBackend::rtsOnAPseudoTerminalIsHarmless() {
    const auto port = backend_.open(sim_->ptyPath());
    QVERIFY(port);
    port->setRts();
    port->clearRts();
    port->setRts();
    writePort(*port, probeBytes());
    QCOMPARE(receiveBytes(*port, 1).toHex(), QByteArray("a7"));
}

void TestQtSerialBackend::secondOpenOfTheSameDeviceFails() {
    auto first = backend_.open(sim_->ptyPath());
    QVERIFY(first);
    QVERIFY(!backend_.open(sim_->ptyPath()));

    // The refused open left the holder's line alone.
    writePort(*first, probeBytes());
    QCOMPARE(receiveBytes(*first, 1).toHex(), QByteArray("a7"));

    first.reset();
    QVERIFY(backend_.open(sim_->ptyPath()));
}

void TestQtSerialBackend::sameDeviceUnderASymlinkIsRefused() {
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyModule"));
    QVERIFY(QFile::link(sim_->ptyPath(), link));

    {
        const auto byPath = backend_.open(sim_->ptyPath());
        QVERIFY(byPath);
        QVERIFY(!backend_.open(link));
    }
    const auto byLink = backend_.open(link);
    QVERIFY(byLink);
    QVERIFY(!backend_.open(sim_->ptyPath()));
    writePort(*byLink, probeBytes());
    QCOMPARE(receiveBytes(*byLink, 1).toHex(), QByteArray("a7"));
}

// Another program that holds the device with nothing but an flock (pyserial's exclusive mode does
// this): no lock file and no TIOCEXCL to see, and root would pass TIOCEXCL anyway.
void TestQtSerialBackend::deviceLockedByAnotherProgramIsRefused() {
    const int other = ::open(QFile::encodeName(sim_->ptyPath()).constData(), O_RDWR | O_NOCTTY);
    QVERIFY(other >= 0);
    QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), 0);
    QVERIFY(!backend_.open(sim_->ptyPath()));
    ::close(other);
    QVERIFY(backend_.open(sim_->ptyPath()));
}

void TestQtSerialBackend::vanishedPeerLeavesOperationsFailingQuietly_data() {
    QTest::addColumn<bool>("eventLoopFirst");
    QTest::newRow("noticed while the event loop runs") << true;
    QTest::newRow("noticed by the next operation") << false;
}

void TestQtSerialBackend::vanishedPeerLeavesOperationsFailingQuietly() {
    QFETCH(const bool, eventLoopFirst);
    const auto port = backend_.open(sim_->ptyPath());
    QVERIFY(port);
    writePort(*port, QByteArray(1, char(0xCC)));
    QTRY_COMPARE(port->queuedBytes(), std::uint32_t(kBlock));
    port->purge(PurgeScope::All);

    QVERIFY(holdsOpen(sim_->ptyPath()));
    sim_->kill();
    if (eventLoopFirst) {
        // Nothing but the event loop runs: the hang-up is noticed and the descriptor let go (Qt would
        // otherwise keep waking the loop with read errors).
        QTRY_VERIFY(!holdsOpen(sim_->ptyPath()));
    } else {
        QCOMPARE(port->queuedBytes(), 0u);
        QVERIFY(!holdsOpen(sim_->ptyPath()));
    }

    // With the descriptor gone, every operation returns at once without touching anything.
    std::uint8_t buffer[4] = {1, 2, 3, 4};
    for (int tick = 0; tick < 100; ++tick) {
        writePort(*port, probeBytes());
        QCOMPARE(port->queuedBytes(), 0u);
        port->readQueued(buffer, sizeof buffer);
        port->setRts();
        port->clearRts();
        port->purge(PurgeScope::Receive);
        QCoreApplication::processEvents();
    }
    QVERIFY(!port->applyLineSettings());
    QCOMPARE(buffer[0], std::uint8_t(1));
}

void TestQtSerialBackend::unopenableNames_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("empty name") << QString();
    QTest::newRow("missing path") << QStringLiteral("/dev/pts/quorvix-none");
    QTest::newRow("missing short name") << QStringLiteral("ttyQuorvixNone");
    QTest::newRow("not a terminal") << QStringLiteral("/dev/null");
    QTest::newRow("a directory") << QStringLiteral("/dev");
}

void TestQtSerialBackend::unopenableNames() {
    QFETCH(const QString, name);
    QVERIFY(!backend_.open(name));
}

QTEST_GUILESS_MAIN(TestQtSerialBackend)
#include "tst_qtserialbackend.moc"
