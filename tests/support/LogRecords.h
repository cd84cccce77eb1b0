#pragma once

// What the batch tests read back from a production log, and the moments at which they kill a batch.
// Header-only: the tests that use it link the production library; the rest of the support does not.

#include "production/LogFormat.h"
#include "production/RecordKinds.h"
#include "tests/support/SimProcess.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QTest>

#include <chrono>
#include <cstdint>
#include <vector>

namespace quorvix::testsupport {

// The log at path as the production library reads it; empty when it cannot be read.
inline production::LogContents readLog(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? production::parseLog(file.readAll()) : production::LogContents{};
}

// The records of one type ("unit", "unit_start", …), in the log's order.
inline std::vector<QJsonObject> recordsOf(const production::LogContents& contents, const char* type) {
    std::vector<QJsonObject> records;
    for (const production::LogRecord& r : contents.records)
        if (r.type() == QLatin1String(type))
            records.push_back(r.record);
    return records;
}

// A NODE ID as records and the simulator's log give it (hexadecimal text); 0 when there is none.
inline std::uint64_t idOf(const QJsonValue& value) {
    return value.toString().toULongLong(nullptr, 16);
}

// Whether the log at path has grown past size bytes and its last record is of type: the batch has just
// written it.
inline bool logEndsWith(const QString& path, qint64 size, const char* type) {
    if (QFileInfo(path).size() <= size)
        return false;
    const production::LogContents contents = readLog(path);
    return !contents.records.empty() && contents.records.back().type() == QLatin1String(type);
}

// The moments at which a batch is killed: after a while, once a write-ahead record is on disk, once a
// frame reached a module.
enum class KillMoment { AfterDelay, UnitStartOnDisk, FrameAtModule };

// The moment of the i-th kill of a series, the three in turn.
inline KillMoment killMoment(int i) {
    return static_cast<KillMoment>(i % 3);
}

// Waits until moment has come for the batch process writing the log at logPath to the modules of sims:
// delay has passed, the log ends with a new unit-start record, or a module has taken a write. False when
// timeout passed first, or the process ended.
inline bool waitForKillMoment(const QProcess& process, KillMoment moment, std::chrono::milliseconds delay,
                              const QString& logPath, const Sims& sims, std::chrono::milliseconds timeout) {
    const qint64 logSize = QFileInfo(logPath).size();
    const std::size_t writesBefore = writeCount(sims);
    const QDeadlineTimer deadline(timeout);
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QTest::qWait(2);
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return false;
        if ((moment == KillMoment::AfterDelay && clock.elapsed() >= delay.count()) ||
            (moment == KillMoment::UnitStartOnDisk &&
             logEndsWith(logPath, logSize, production::kRecordUnitStart)) ||
            (moment == KillMoment::FrameAtModule && writeCount(sims) > writesBefore))
            return true;
    }
}

} // namespace quorvix::testsupport
