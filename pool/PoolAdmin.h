#pragma once

#include "pool/PgConnection.h"
#include "pool/PoolTerms.h"
#include "production/LogFormat.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

// What the pool's verbs ask of the server: set it up, read its state, release a station's lease, compare
// a log with its uploaded head. Each call waits in a PgSession (never on a loop that serves ports) and
// says what failed and why; the command line prints it.
namespace quorvix::pool {

// Connects (synchronous commit on for the session) and reads the pool's version and ranges.
PoolFault openPool(PgSession& session, const QByteArray& conninfo, std::vector<PoolRange>* ranges,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Creates or upgrades the schema, then adds the range first..last under name unless the pool holds it
// already (*added says which). A range that overlaps another, or a name already used for other bounds,
// is refused (failure Statement).
// maxLease, when given, becomes the most NODE IDs one lease may take (the pool's default is 100).
PoolFault initPool(PgSession& session, const QString& name, std::uint64_t first, std::uint64_t last,
                   bool* added, std::optional<int> maxLease = std::nullopt);

struct PoolStatus {
    struct Range {
        PoolRange range;
        qint64 handedOut = 0; // IDs with a row: every state
        qint64 left = 0;      // never handed out, plus released
        qint64 released = 0;
    };
    struct Station {
        QString name;
        qint64 leased = 0; // leases out: IDs a station holds unused
        qint64 reserved = 0;
        qint64 passed = 0;
        qint64 failed = 0;
        qint64 released = 0;
        qint64 burned = 0;
    };
    int version = 0;
    std::vector<Range> ranges;
    std::vector<Station> stations;
};
PoolFault poolStatus(PgSession& session, PoolStatus* status);

// Every unit as CSV (node_id, range, state, station, port, operator, batch, attempt, times, result).
PoolFault exportUnits(PgSession& session, QByteArray* csv);

// The station's leased IDs that were never reported go back to the pool, except one that any station saw
// on a module: that one stays burned. *ids lists them all, the kept ones with where they were seen.
struct ReleasedId {
    std::uint64_t id = 0;
    bool released = false; // false: kept, seen on a module
    QString seenStation;   // the station that reported it
    QString seenAs;        // the record's type and result ("unit already-programmed")
    QString seenAt;        // when the pool took that record
};
PoolFault releaseStation(PgSession& session, const QString& station, std::vector<ReleasedId>* ids);

// Which login may act as which station. *added is false when that mapping was there already; a station
// mapped to another login is refused (failure Statement).
struct StationLogin {
    QString station;
    QString login;
    QString added;
};
PoolFault addStation(PgSession& session, const QString& station, const QString& login, bool* added);
PoolFault removeStation(PgSession& session, const QString& station, bool* removed);
PoolFault stationLogins(PgSession& session, std::vector<StationLogin>* logins);
// The stations the pool's units name that no login is mapped to (after an upgrade).
PoolFault unmappedStations(PgSession& session, QStringList* stations);

struct PoolLogHead {
    QString station;
    std::uint64_t seq = 0;
    QString hash;
};
// The furthest record of the log whose first record line hashes to logId that the pool has seen.
PoolFault logHead(PgSession& session, const QString& logId, std::optional<PoolLogHead>* head);


// What the pool says of a log: a log cut short at its tail, or rewritten after its upload, no longer
// matches the head the pool keeps of it. Problems break that match; notes say what could not be compared.
struct PoolVerification {
    std::vector<QString> problems;
    std::vector<QString> notes;
};
PoolFault verifyAgainstPool(PgSession& session, const LogContents& contents, PoolVerification* verification);

} // namespace quorvix::pool
