// The rule book a batch plan is built by: the texts an operator gives, each with what they lead to, a
// plan or the first problem found (which field, what kind, the offending text), in the order the rules
// are checked.

#include "production/BatchPlan.h"

#include "SampleParameters.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <tuple>

using namespace quorvix;
using namespace quorvix::production;

namespace {

using Edit = std::function<void(PlanTexts&)>;

} // namespace

// QTest table columns need a type known to Qt's metatype system, and the macro specialises a Qt
// template, so it stands outside the namespace that holds Edit.
Q_DECLARE_METATYPE(Edit)
Q_DECLARE_METATYPE(quorvix::production::PlanField)
Q_DECLARE_METATYPE(quorvix::production::PlanProblemKind)

class TestBatchPlan : public QObject {
    Q_OBJECT

private slots:
    // QTest runs this once before the other slots and their _data functions, so the tables may
    // already use the paths it fills in. If it fails, the tests do not run.
    void initTestCase();
    // QTest pairs a slot with the _data slot of the same name and runs it once for each row of
    // that table.
    void problems_data();
    void problems();
    void plans_data();
    void plans();
    void pooledPlan();

private:
    // Texts that make a plan: one port, NODE IDs 100 to 104 by count.
    PlanTexts goodTexts() const;
    // A reader of pool addresses that takes everything but "unreadable".
    static std::optional<QByteArray> readAddress(const QString& text, QString* error);

    // Removes its folder with everything in it when the test object is destroyed. The fixture
    // files are made once and shared by the rows.
    QTemporaryDir dir_;
    QString profile_;
    QString port_;
    QString portLink_; // another name of port_
    QString otherPort_;
};

void TestBatchPlan::initTestCase() {
    QVERIFY(dir_.isValid());
    profile_ = testsupport::writeSampleProfile(dir_, QStringLiteral("bench profile"));
    QVERIFY(!profile_.isEmpty());
    // Plain files stand for the devices: describing a port reads its names and never opens it.
    port_ = dir_.filePath(QStringLiteral("fixture0"));
    otherPort_ = dir_.filePath(QStringLiteral("fixture1"));
    portLink_ = dir_.filePath(QStringLiteral("by-path-fixture0"));
    // Opening for writing creates an empty file, and the QFile closes it at the end of each pass.
    for (const QString& path : {port_, otherPort_}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // On Unix this makes a symbolic link at the second path, so portLink_ and port_ are different
    // texts that lead to one file.
    QVERIFY(QFile::link(port_, portLink_));
}

// The accepted baseline that each row edits. Every call returns a fresh object, so an edit cannot
// leak into the next row, and a row that changes one thing is refused for that thing alone.
PlanTexts TestBatchPlan::goodTexts() const {
    PlanTexts texts;
    texts.profilePath = profile_;
    texts.ports = {port_};
    // Read as hexadecimal. Five IDs from 0x100 end at 0x100 + 5 - 1 = 0x104.
    texts.nodeIdStart = QStringLiteral("100");
    texts.count = QStringLiteral("5");
    texts.logPath = dir_.filePath(QStringLiteral("production.jsonl"));
    // readAddress is static, so its address is a plain function pointer that needs no test object.
    texts.readPoolAddress = &TestBatchPlan::readAddress;
    return texts;
}

// Follows the reader's contract: bytes on success, or nullopt with the reason written to error.
// The pointer is written to directly, so a caller must pass a valid one.
std::optional<QByteArray> TestBatchPlan::readAddress(const QString& text, QString* error) {
    if (text == QLatin1String("unreadable")) {
        *error = QStringLiteral("env:POOL is not set");
        return std::nullopt;
    }
    // The prefix makes the result differ from the given text. That lets pooledPlan tell that the
    // plan holds what the reader returned: "db.line" becomes "host=db.line".
    return QByteArray("host=") + text.toUtf8();
}

// Each row is an edit to goodTexts and the problem it must lead to. buildPlan reports a single
// problem, so a row with two faults fixes which rule is checked first. Moving a check in buildPlan
// can break such a row even though each fault is still found.
void TestBatchPlan::problems_data() {
    // The columns must stay in the order and of the types that the row helper streams its values
    // in.
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<PlanField>("field");
    QTest::addColumn<PlanProblemKind>("kind");
    QTest::addColumn<QString>("text");

    using F = PlanField;
    using K = PlanProblemKind;
    // Turns the good texts into ones for a pool. The station's own range has to go because it is
    // refused beside a pool, and a station is added because a pool requires one. The rows capture
    // this helper by copy, since their edits run later, in problems().
    const auto pooled = [](PlanTexts& t) {
        t.nodeIdStart.reset();
        t.count.reset();
        t.pool = QStringLiteral("pool.example");
        t.station = QStringLiteral("bench-1");
    };
    // Taking the edit as an Edit parameter converts the lambda to the column's type. Streamed
    // directly, each lambda would have a type of its own that the column does not hold. Rows that
    // expect no offending text leave the last argument out.
    const auto row = [](const char* name, Edit edit, PlanField field, PlanProblemKind kind,
                        QString text = {}) { QTest::newRow(name) << edit << field << kind << text; };

    // What must be given, in the order it is asked for.
    row(
        "no profile", [](PlanTexts& t) { t.profilePath.reset(); }, F::Profile, K::Missing);
    row(
        "no port", [](PlanTexts& t) { t.ports.clear(); }, F::Ports, K::Missing);
    row(
        "no log", [](PlanTexts& t) { t.logPath.reset(); }, F::Log, K::Missing);
    row(
        "neither profile nor log: the profile is asked for first",
        [](PlanTexts& t) {
            t.profilePath.reset();
            t.logPath.reset();
        },
        F::Profile, K::Missing);
    row(
        "no log and a blank station: the log is asked for first",
        [](PlanTexts& t) {
            t.logPath.reset();
            t.station = QStringLiteral(" ");
        },
        F::Log, K::Missing);

    // Names and the hook's timeout, whatever the range.
    row(
        "station of blanks", [](PlanTexts& t) { t.station = QStringLiteral("   "); }, F::Station, K::Blank,
        "   ");
    // A null QString that is given counts as blank, not as missing. The expected "" matches it
    // because QString compares null and empty as equal.
    row(
        "empty operator", [](PlanTexts& t) { t.operatorName = QString(); }, F::Operator, K::Blank, "");
    row(
        "operator of a tab and a newline", [](PlanTexts& t) { t.operatorName = QStringLiteral("\t\n"); },
        F::Operator, K::Blank, "\t\n");
    row(
        "both names blank: the station is named first",
        [](PlanTexts& t) {
            t.operatorName = QStringLiteral(" ");
            t.station = QStringLiteral("\t");
        },
        F::Station, K::Blank, "\t");
    row(
        "timeout no number", [](PlanTexts& t) { t.onUnitTimeout = QStringLiteral("soon"); }, F::OnUnitTimeout,
        K::NotANumber, "soon");
    // Floating-point parsers can accept "nan" and "inf" as values, so these two rows require that
    // they are refused as no number, not as out of range.
    row(
        "timeout nan", [](PlanTexts& t) { t.onUnitTimeout = QStringLiteral("nan"); }, F::OnUnitTimeout,
        K::NotANumber, "nan");
    row(
        "timeout inf", [](PlanTexts& t) { t.onUnitTimeout = QStringLiteral("inf"); }, F::OnUnitTimeout,
        K::NotANumber, "inf");
    row(
        "timeout 0", [](PlanTexts& t) { t.onUnitTimeout = QStringLiteral("0"); }, F::OnUnitTimeout,
        K::OutOfRange, "0");
    // 0.0004 s is 0.4 ms, which would become 0 in the whole milliseconds that the plan stores.
    row(
        "timeout below a millisecond", [](PlanTexts& t) { t.onUnitTimeout = QStringLiteral("0.0004"); },
        F::OnUnitTimeout, K::OutOfRange, "0.0004");
    // Half a second past the limit. Exactly 86400 is accepted in plans_data, so the upper bound is
    // inclusive.
    row(
        "timeout above a day", [](PlanTexts& t) { t.onUnitTimeout = QStringLiteral("86400.5"); },
        F::OnUnitTimeout, K::OutOfRange, "86400.5");
    // A negative timeout is a number outside the range, whereas a negative count further down is
    // judged to be no number at all.
    row(
        "bad timeout and no first NODE ID: the timeout is named first",
        [](PlanTexts& t) {
            t.onUnitTimeout = QStringLiteral("-1");
            t.nodeIdStart.reset();
        },
        F::OnUnitTimeout, K::OutOfRange, "-1");

    // The station's own range.
    row(
        "no first NODE ID", [](PlanTexts& t) { t.nodeIdStart.reset(); }, F::NodeIdStart, K::Missing);
    row(
        "first NODE ID not hexadecimal", [](PlanTexts& t) { t.nodeIdStart = QStringLiteral("12G"); },
        F::NodeIdStart, K::NotANumber, "12G");
    // Twelve hexadecimal digits are 48 bits, and this value is 2^48, the first that does not fit.
    row(
        "first NODE ID of 13 digits", [](PlanTexts& t) { t.nodeIdStart = QStringLiteral("1000000000000"); },
        F::NodeIdStart, K::NotANumber, "1000000000000");
    row(
        "first NODE ID 0", [](PlanTexts& t) { t.nodeIdStart = QStringLiteral("0"); }, F::NodeIdStart,
        K::NotANumber, "0");
    // Zero and all ones are both refused as if they were no NODE ID, which leaves 1 to
    // FFFFFFFFFFFE.
    row(
        "first NODE ID all ones", [](PlanTexts& t) { t.nodeIdStart = QStringLiteral("FFFFFFFFFFFF"); },
        F::NodeIdStart, K::NotANumber, "FFFFFFFFFFFF");
    // The conflict is reported on the count, with the count's text "5" from goodTexts, not with
    // the last NODE ID's "1FF".
    row(
        "count and last NODE ID both given", [](PlanTexts& t) { t.nodeIdEnd = QStringLiteral("1FF"); },
        F::Count, K::BothGiven, "5");
    row(
        "neither count nor last NODE ID", [](PlanTexts& t) { t.count.reset(); }, F::Count, K::Missing);
    row(
        "count no number", [](PlanTexts& t) { t.count = QStringLiteral("five"); }, F::Count, K::NotANumber,
        "five");
    row(
        "count negative", [](PlanTexts& t) { t.count = QStringLiteral("-1"); }, F::Count, K::NotANumber,
        "-1");
    row(
        "count 0", [](PlanTexts& t) { t.count = QStringLiteral("0"); }, F::Count, K::OutOfRange, "0");
    // From FFFFFFFFFFFD only two IDs are left, FFFFFFFFFFFD and FFFFFFFFFFFE. A third would be all
    // ones. plans_data has the matching row where a count of 2 is accepted.
    row(
        "count past FFFFFFFFFFFE",
        [](PlanTexts& t) {
            t.nodeIdStart = QStringLiteral("FFFFFFFFFFFD");
            t.count = QStringLiteral("3");
        },
        F::Count, K::OutOfRange, "3");
    row(
        "last NODE ID all ones",
        [](PlanTexts& t) {
            // Without this reset, the count from goodTexts would lead to BothGiven before the last
            // NODE ID is judged.
            t.count.reset();
            t.nodeIdEnd = QStringLiteral("FFFFFFFFFFFF");
        },
        F::NodeIdEnd, K::NotANumber, "FFFFFFFFFFFF");
    // 0xFF is 255 and the first ID is 0x100, 256. problems() checks exactly these two numbers for
    // BeforeStart, so another row of this kind would have to use them too or change that check.
    row(
        "last NODE ID before the first",
        [](PlanTexts& t) {
            t.count.reset();
            t.nodeIdEnd = QStringLiteral("0xFF");
        },
        F::NodeIdEnd, K::BeforeStart, "0xFF");
    row(
        "pool's range name without a pool", [](PlanTexts& t) { t.poolName = QStringLiteral("line-2"); },
        F::PoolName, K::NeedsPool, "line-2");
    row(
        "lease without a pool", [](PlanTexts& t) { t.lease = QStringLiteral("5"); }, F::Lease, K::NeedsPool,
        "5");
    // Pool-only options are refused before the station's own range is looked at.
    row(
        "lease without a pool and no first NODE ID: the lease is named first",
        [](PlanTexts& t) {
            t.lease = QStringLiteral("5");
            t.nodeIdStart.reset();
        },
        F::Lease, K::NeedsPool, "5");

    // With a pool.
    for (const auto& [name, own] :
         {std::pair{"first NODE ID with a pool", F::NodeIdStart}, std::pair{"count with a pool", F::Count},
          std::pair{"last NODE ID with a pool", F::NodeIdEnd}, std::pair{"resume with a pool", F::Resume},
          std::pair{"allow-duplicate with a pool", F::AllowDuplicate}})
        row(
            name,
            [pooled, own = own](PlanTexts& t) {
                // Must come before the switch: it resets the first NODE ID and the count, and
                // would undo the value that the row puts back.
                pooled(t);
                switch (own) {
                case F::NodeIdStart:
                    // The expected text stays empty for this kind of problem, even where a value
                    // such as "100" was given.
                    t.nodeIdStart = QStringLiteral("100");
                    break;
                case F::Count:
                    t.count = QStringLiteral("5");
                    break;
                case F::NodeIdEnd:
                    t.nodeIdEnd = QStringLiteral("1FF");
                    break;
                case F::Resume:
                    t.resume = true;
                    break;
                // Stands for AllowDuplicate, the one field of the list above without a case. A
                // field added to that list needs its own case, or it would end up here.
                default:
                    t.allowDuplicate = true;
                    break;
                }
            },
            own, K::NotWithPool);
    row(
        "pool without a station",
        [pooled](PlanTexts& t) {
            pooled(t);
            // Only the pool makes the station required. goodTexts leaves it unset, and rows
            // without a pool still reach the later checks.
            t.station.reset();
        },
        F::Station, K::Missing);
    row(
        "pool address unreadable",
        [pooled](PlanTexts& t) {
            pooled(t);
            t.pool = QStringLiteral("unreadable");
        },
        F::Pool, K::Unreadable, "unreadable");
    row(
        "unreadable pool address and a bad lease: the address is named first",
        [pooled](PlanTexts& t) {
            pooled(t);
            t.pool = QStringLiteral("unreadable");
            t.lease = QStringLiteral("0");
        },
        F::Pool, K::Unreadable, "unreadable");
    // 100001 is the first value past the limit, as pooledPlan gets a plan with 100000. The lease
    // is captured as a QString of its own because the edit runs after this loop has ended.
    for (const auto& [name, lease, kind] :
         {std::tuple{"lease no number", "many", K::NotANumber}, std::tuple{"lease 0", "0", K::OutOfRange},
          std::tuple{"lease above 100000", "100001", K::OutOfRange}})
        row(
            name,
            [pooled, lease = QString::fromLatin1(lease)](PlanTexts& t) {
                pooled(t);
                t.lease = lease;
            },
            F::Lease, kind, QString::fromLatin1(lease));

    // After the range: the mode, the ports, and last the profile.
    row(
        "on-fail mode unknown", [](PlanTexts& t) { t.onFail = QStringLiteral("keep"); }, F::OnFail,
        K::Unknown, "keep");
    row(
        "bad range and unknown mode: the range is named first",
        [](PlanTexts& t) {
            t.count = QStringLiteral("0");
            t.onFail = QStringLiteral("keep");
        },
        F::Count, K::OutOfRange, "0");
    row(
        "one name twice",
        [this](PlanTexts& t) {
            // The repeated name stands second and third, so comparing each port with the first one
            // alone would not find it.
            t.ports = {otherPort_, port_, port_};
        },
        F::Ports, K::Twice, port_);
    row(
        "two names of one device",
        [this](PlanTexts& t) {
            // The two names are neither equal nor adjacent, so the check has to look at the device
            // behind each name. The text reported is the later name, as the operator gave it.
            t.ports = {port_, otherPort_, portLink_};
        },
        F::Ports, K::Twice, portLink_);
    row(
        "unknown mode and a device twice: the mode is named first",
        [this](PlanTexts& t) {
            t.ports = {port_, port_};
            t.onFail = QStringLiteral("keep");
        },
        F::OnFail, K::Unknown, "keep");
    row(
        "profile missing",
        [this](PlanTexts& t) { t.profilePath = dir_.filePath(QStringLiteral("none.json")); }, F::Profile,
        K::Unreadable, dir_.filePath(QStringLiteral("none.json")));
    // An optional that holds an empty string counts as given, so the path is tried and found
    // unreadable. After reset() it would be Missing, as in the first row.
    row(
        "empty profile path is given, and unreadable", [](PlanTexts& t) { t.profilePath = QString(); },
        F::Profile, K::Unreadable, "");
    // The profile must be given before anything else is judged, but it is read last, after the
    // ports are checked.
    row(
        "unreadable profile and a device twice: the ports are named first",
        [this](PlanTexts& t) {
            t.profilePath = dir_.filePath(QStringLiteral("none.json"));
            t.ports = {port_, portLink_};
        },
        F::Ports, K::Twice, portLink_);
}

// Applies one row's edit to fresh good texts and compares the first problem buildPlan reports,
// then checks the extra members that some kinds carry.
void TestBatchPlan::problems() {
    QFETCH(Edit, edit);
    QFETCH(PlanField, field);
    QFETCH(PlanProblemKind, kind);
    QFETCH(QString, text);

    PlanTexts texts = goodTexts();
    edit(texts);
    const PlanOrProblem built = buildPlan(texts);
    // get_if gives null when a plan was built. Otherwise it points into built, which has to
    // outlive it.
    const PlanProblem* problem = std::get_if<PlanProblem>(&built);
    QVERIFY2(problem, "a plan was built");
    QCOMPARE(problem->field, field);
    QCOMPARE(problem->kind, kind);
    QCOMPARE(problem->text, text);
    // Only the presence of a reason is required, not its wording.
    if (kind == PlanProblemKind::Unreadable)
        QVERIFY(!problem->detail.isEmpty());
    // The limit is compared with nodeIdsFrom, not with a fixed number, because the rows start at
    // different IDs: a count of 0 from 0x100, and 3 from FFFFFFFFFFFD.
    if (field == PlanField::Count && kind == PlanProblemKind::OutOfRange)
        QCOMPARE(problem->limit, nodeIdsFrom(problem->first));
    if (kind == PlanProblemKind::BeforeStart) {
        QCOMPARE(problem->value, std::uint64_t{0xFF});
        QCOMPARE(problem->first, std::uint64_t{0x100});
    }
    // The names and the timeout are refused on their own, as the production view reads its options.
    if (field == PlanField::Station || field == PlanField::Operator || field == PlanField::OnUnitTimeout) {
        // A missing station comes from the rule for pools, not from the name itself, so it is not
        // expected of the check on its own.
        if (kind != PlanProblemKind::Missing) {
            const std::optional<PlanProblem> alone = nameAndTimeoutProblem(texts);
            QVERIFY(alone);
            QCOMPARE(alone->field, field);
        }
    }
}

// Each row gives the inclusive range, whether failed IDs are used again, and the hook's timeout in
// milliseconds.
void TestBatchPlan::plans_data() {
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<qulonglong>("first");
    QTest::addColumn<qulonglong>("last");
    QTest::addColumn<bool>("reuse");
    QTest::addColumn<qint64>("timeoutMs");

    // The unedited texts also fix the defaults: with no on-fail mode failed IDs are reused, and
    // with no timeout it is 30000 ms.
    QTest::newRow("range by count") << Edit([](PlanTexts&) {}) << 0x100ULL << 0x104ULL << true
                                    << qint64(30000);
    // The prefix is optional and digits may be lower case: "0x100" and "1ff" give 0x100 to 0x1FF.
    QTest::newRow("range by last NODE ID, 0x prefix") << Edit([](PlanTexts& t) {
        t.nodeIdStart = QStringLiteral("0x100");
        t.count.reset();
        t.nodeIdEnd = QStringLiteral("1ff");
    }) << 0x100ULL << 0x1FFULL << true << qint64(30000);
    // The last ID is part of the range, so equal ends make a batch of one. One lower, 0xFF, is
    // refused as BeforeStart.
    QTest::newRow("one NODE ID, by last equal to first") << Edit([](PlanTexts& t) {
        t.count.reset();
        t.nodeIdEnd = QStringLiteral("100");
    }) << 0x100ULL << 0x100ULL << true << qint64(30000);
    QTest::newRow("count up to FFFFFFFFFFFE") << Edit([](PlanTexts& t) {
        t.nodeIdStart = QStringLiteral("FFFFFFFFFFFD");
        t.count = QStringLiteral("2");
    }) << 0xFFFFFFFFFFFDULL << 0xFFFFFFFFFFFEULL
                                              << true << qint64(30000);
    QTest::newRow("burn failed NODE IDs") << Edit([](PlanTexts& t) { t.onFail = QStringLiteral("burn"); })
                                          << 0x100ULL << 0x104ULL << false << qint64(30000);
    // 2.5 s times 1000 is 2500 ms, so the fraction survives the conversion.
    QTest::newRow("timeout in fractions of a second")
        << Edit([](PlanTexts& t) { t.onUnitTimeout = QStringLiteral("2.5"); }) << 0x100ULL << 0x104ULL << true
        << qint64(2500);
    QTest::newRow("timeout of a day") << Edit([](PlanTexts& t) { t.onUnitTimeout = QStringLiteral("86400"); })
                                      << 0x100ULL << 0x104ULL << true << qint64(86'400'000);
}

void TestBatchPlan::plans() {
    QFETCH(Edit, edit);
    QFETCH(qulonglong, first);
    QFETCH(qulonglong, last);
    QFETCH(bool, reuse);
    QFETCH(qint64, timeoutMs);

    PlanTexts texts = goodTexts();
    // These texts are set before the edit, so a row could still override them. They are the
    // optional ones that goodTexts leaves out, and the checks below look for them in the plan.
    texts.operatorName = QStringLiteral("ann");
    texts.station = QStringLiteral("bench-1");
    texts.onUnit = QStringLiteral("true");
    texts.resume = true;
    texts.ports = {port_, otherPort_};
    edit(texts);
    const PlanOrProblem built = buildPlan(texts);
    const BatchPlan* plan = std::get_if<BatchPlan>(&built);
    QVERIFY2(plan, "no plan was built");
    QCOMPARE(plan->first, first);
    QCOMPARE(plan->last, last);
    QCOMPARE(plan->reuseFailedIds, reuse);
    QCOMPARE(plan->onUnitTimeout.count(), timeoutMs);
    QCOMPARE(plan->profilePath, profile_);
    // The name and the parameters stand in the profile's file, not in the texts, so a match shows
    // that buildPlan read it.
    QCOMPARE(plan->profile.name, QStringLiteral("bench profile"));
    QCOMPARE(plan->profile.params, testsupport::sampleParameters());
    QCOMPARE(plan->ports.size(), std::size_t{2});
    // The ports keep the order in which they were given.
    QCOMPARE(plan->ports[1].name, otherPort_);
    QCOMPARE(plan->logPath, *texts.logPath);
    QCOMPARE(plan->operatorName, QStringLiteral("ann"));
    QCOMPARE(plan->station, QStringLiteral("bench-1"));
    QCOMPARE(plan->onUnit, QStringLiteral("true"));
    QVERIFY(plan->resume);
    // The rest was not asked for: duplicates stay disallowed, there is no pool, and the plan
    // leaves the batch ID empty.
    QVERIFY(!plan->allowDuplicate);
    QVERIFY(!plan->pool);
    QVERIFY(plan->batchId.isEmpty());
}

// With a pool the NODE IDs come from it: the plan carries the address as its reader read it.
void TestBatchPlan::pooledPlan() {
    PlanTexts texts = goodTexts();
    // Both must go, since a range of the station's own beside a pool is refused as NotWithPool.
    texts.nodeIdStart.reset();
    texts.count.reset();
    texts.station = QStringLiteral("bench-2");
    texts.pool = QStringLiteral("db.line");
    texts.poolName = QStringLiteral("line-2");
    texts.lease = QStringLiteral("100000");
    // Told once the address and the lease are accepted (the command line's note on a password in `ps`
    // comes there), and only then.
    QStringList accepted;
    // Holds accepted by reference, so the list must live as long as texts is used for building.
    // Each call adds one entry, which lets the test count the calls.
    texts.poolAccepted = [&accepted](const BatchPlan::Pool& pool) {
        accepted << QString::fromUtf8(pool.conninfo);
    };
    const PlanOrProblem built = buildPlan(texts);
    // Exactly one entry: a single build tells the callback once, with the address as the reader
    // returned it.
    QCOMPARE(accepted, QStringList{"host=db.line"});
    const BatchPlan* plan = std::get_if<BatchPlan>(&built);
    QVERIFY2(plan, "no plan was built");
    QVERIFY(plan->pool);
    QCOMPARE(plan->pool->conninfo, QByteArray("host=db.line"));
    QCOMPARE(plan->pool->range, QStringLiteral("line-2"));
    QCOMPARE(plan->pool->lease, 100000);
    QCOMPARE(plan->station, QStringLiteral("bench-2"));

    // The address is still readable and only the lease is refused, so a count that stays at 1
    // shows that the callback waits for both.
    texts.lease = QStringLiteral("0");
    QVERIFY(std::holds_alternative<PlanProblem>(buildPlan(texts)));
    QCOMPARE(accepted.size(), 1);

    // With no lease given, the plan holds 0. The same 0 given as text was refused just above, so
    // in a plan it can only mean that none was given.
    texts.lease.reset();
    const PlanOrProblem unleased = buildPlan(texts);
    QVERIFY(std::holds_alternative<BatchPlan>(unleased));
    QCOMPARE(std::get<BatchPlan>(unleased).pool->lease, 0);
}

// Runs the slots under a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestBatchPlan)
#include "tst_batchplan.moc"
