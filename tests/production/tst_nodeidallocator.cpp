// The NODE ID allocator at the top of the NODE ID range.

#include "production/NodeIdAllocator.h"

#include <QTest>

using namespace quorvix::production;

// Drives an allocator over the last two IDs of a range: remaining() starts at 2, two takes return
// both IDs in ascending order, and a third returns nothing, leaving usedUp() true and remaining()
// at 0.
class TestNodeIdAllocator : public QObject {
    Q_OBJECT

private slots:
    void allocatorEndsAtTheTopOfTheRange() {
        constexpr std::uint64_t kTop = 0xFFFF'FFFF'FFFEULL;
        NodeIdAllocator allocator(kTop - 1, kTop, kTop - 1);
        QCOMPARE(allocator.remaining(), std::uint64_t{2});
        QCOMPARE(*allocator.take(), kTop - 1);
        QCOMPARE(*allocator.take(), kTop);
        QVERIFY(!allocator.take());
        QVERIFY(allocator.usedUp());
        QCOMPARE(allocator.remaining(), std::uint64_t{0});
    }
};

QTEST_GUILESS_MAIN(TestNodeIdAllocator)
#include "tst_nodeidallocator.moc"
