// The command line's port and module link in-process, on the fake port, where every operation on the
// line is recorded, RTS included (a pseudo-terminal has no RTS line to look at).
#include "cli/ModuleLink.h"
#include "tests/support/FakePort.h"

#include <QTest>

using namespace quorvix;
using namespace std::chrono_literals;
using testsupport::PortOperation;
using testsupport::VirtualModuleBackend;
using Kind = PortOperation::Kind;

namespace {

const QString kPort = QStringLiteral("ttyUSB3");

// The RTS level the operations leave before the first write, or nothing when none set it.
std::optional<bool> rtsBeforeFirstWrite(const std::vector<PortOperation>& operations) {
    std::optional<bool> level;
    for (const PortOperation& operation : operations) {
        if (operation.kind == Kind::Write)
            return level;
        if (operation.kind == Kind::SetRts || operation.kind == Kind::ClearRts)
            level = operation.kind == Kind::SetRts;
    }
    return level;
}

} // namespace

class TestCliLink : public QObject {
    Q_OBJECT

private slots:
    void rtsIsHighBeforeTheFirstProbe_data();
    void rtsIsHighBeforeTheFirstProbe();
};

void TestCliLink::rtsIsHighBeforeTheFirstProbe_data() {
    QTest::addColumn<bool>("attached");
    QTest::newRow("a module answers") << true;
    QTest::newRow("no module answers") << false;
}

// As the window does after a good open: a module that powers its radio from RTS, or waits for it, hears
// the very first probe.
void TestCliLink::rtsIsHighBeforeTheFirstProbe() {
    QFETCH(bool, attached);
    VirtualModuleBackend backend;
    backend.addPort(kPort).setAttached(attached);
    cli::ModuleLink link(backend, nullptr, kPort);
    QVERIFY(link.open().ok());
    const cli::Outcome found = link.awaitModule(attached ? 60s : 50ms);
    QCOMPARE(found.ok(), attached);

    const std::vector<PortOperation>& operations = backend.record(kPort).operations;
    QVERIFY(!operations.empty());
    QCOMPARE(operations.front().kind, Kind::Open);
    QCOMPARE(operations.at(1).kind, Kind::ApplyLineSettings);
    QCOMPARE(rtsBeforeFirstWrite(operations), std::optional<bool>(true));
    const auto writes = backend.record(kPort).ofKind(Kind::Write);
    QVERIFY(!writes.empty());
    QCOMPARE(writes.front().bytes.size(), qsizetype(protocol::kProbeLength));
}

QTEST_GUILESS_MAIN(TestCliLink)
#include "tst_clilink.moc"
