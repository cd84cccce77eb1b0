#pragma once

#include "production/LogFormat.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

// What a production log says happened: which NODE IDs its records hold, which units were started and
// never got a result (the batch was killed in between), and each batch's counts.
namespace quorvix::production {

// A unit-start record with no unit record for it: the module on that port may or may not hold the ID.
struct OpenUnit {
    std::uint64_t nodeId = 0;
    QString port;
    QString batch;
    QString time;
    qint64 line = 0;
};

// One port of a batch: its units by result.
struct PortSummary {
    QString port;
    int passed = 0;
    int failed = 0;
    int open = 0;
};

// A unit record of a batch whose result is not ok.
struct FailedUnit {
    int unit = 0;
    QString port;
    std::uint64_t nodeId = 0;
    QString result;
    QString detail;
    bool released = false; // the ID went to a later module: this one surely does not hold it
    qint64 line = 0;
};

// A port-lost record: a port of a batch whose device went away.
struct LostPort {
    QString port;
    QString byPath;
    QString time;
    QString reason;
    int unit = 0; // the unit it cut off; 0: none
};

struct BatchSummary {
    QString id;
    QString started;
    bool hasEnd = false; // the log has its batch-end
    QString ended;       // the batch-end's time
    QString operatorName;
    QString station;
    QString profile;
    QString first;
    QString last;
    QString result; // the batch-end's result name
    int passed = 0;
    int failed = 0;
    int open = 0;
    int alreadyProgrammed = 0;                  // modules found holding a recorded NODE ID and not written
    std::optional<std::uint64_t> highestPassed; // the highest NODE ID of a unit that passed
    std::vector<PortSummary> ports;             // in the order they first appear
    std::vector<FailedUnit> failedUnits;
    std::vector<LostPort> lostPorts;
};

struct LogHistory {
    // Every NODE ID a unit-start or unit record names, and whether one of them passed.
    std::map<std::uint64_t, bool> ids;
    std::vector<OpenUnit> openUnits;
    // IDs named in torn lines: a write-ahead record cut short may still have gone before its frame.
    std::vector<std::uint64_t> tornIds;
    std::vector<BatchSummary> batches;
};

// The NODE ID a record names in "node_id" (12 hex digits), or nothing.
std::optional<std::uint64_t> nodeIdOf(const QJsonObject& record);
// One CSV field, quoted when it needs to be.
QByteArray csvField(const QString& text);

LogHistory historyOf(const LogContents& contents);

// The IDs within first..last that the log holds (records or torn lines), smallest first.
std::vector<std::uint64_t> idsInRange(const LogHistory& history, std::uint64_t first, std::uint64_t last);

// Where a resumed batch continues: after the highest ID the log holds within first..last (first when it
// holds none there; last + 1 when the range is used up).
std::uint64_t resumeFrom(const LogHistory& history, std::uint64_t first, std::uint64_t last);

// One row per unit record: time, batch, unit, port and its by-id / by-path names, NODE ID, result and
// exit code, attempt, duration, and the parameters written and read back.
QByteArray unitsCsv(const LogContents& contents);

// The summary `log summary` prints: per batch its counts in all and per port, the highest NODE ID that
// passed, the NODE IDs left in its range, its failed units; then the counts in all, whether the log
// verifies, and the modules to check.
QString summaryText(const LogContents& contents, const LogHistory& history);

} // namespace quorvix::production
