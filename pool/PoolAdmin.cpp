/*
 * Runs the pool's administrative statements on a PgSession that openPool connects and prepares,
 * and turns their rows into plain structs, CSV text or findings. Failures come back as a PoolFault
 * that keeps the PgFailure of the failed statement, so a caller can branch on the kind and print
 * the text. Out-parameters carry the results, and the listing calls replace their contents only
 * after their query has succeeded. The pool's rules are split: initPool compares a new range with
 * the existing ones here, while releasing and mapping stations is decided by functions on the
 * server. verifyAgainstPool joins both sides by comparing a log already read into memory with the
 * head the pool keeps of it.
 */
#include "pool/PoolAdmin.h"

#include "core/ExitCode.h"
#include "pool/LineSchema.h"
#include "pool/PoolSchema.h"
#include "production/LogHistory.h"
#include "production/NameText.h"
#include "production/RecordKinds.h"
#include "protocol/WriteInputs.h"

#include <QFile>

#include <set>

namespace quorvix::pool {

namespace {

// Keeps the failure kind and only puts the failed step in front of the server's text, so callers
// can still branch on it.
PoolFault faultOf(const PgResult& result, const QString& what) {
    return {result.failure, QStringLiteral("%1: %2").arg(what, result.error)};
}

QByteArray number(std::uint64_t value) {
    return QByteArray::number(static_cast<qulonglong>(value));
}

// Takes a failed result of whatever kind, despite its name: a missing schema and a missing right
// get their own wording, the rest falls through to "reading the pool". The failure kind is passed
// on unchanged in all three cases.
PoolFault noSchema(const PgResult& result) {
    if (result.failure == PgFailure::NoSchema)
        return {PgFailure::NoSchema,
                QStringLiteral("this database holds no NODE ID pool (%1)").arg(result.error)};
    if (result.failure == PgFailure::NotAllowed)
        return {PgFailure::NotAllowed,
                QStringLiteral("this role may not use the pool (%1)").arg(result.error)};
    return faultOf(result, QStringLiteral("reading the pool"));
}

} // namespace

PoolFault openPool(PgSession& session, const QByteArray& conninfo, std::vector<PoolRange>* ranges,
                   std::chrono::milliseconds timeout) {
    PgFailure failure = PgFailure::None;
    QString error;
    // Messages are built from the redacted form, never from conninfo itself, because they end up
    // on the user's screen.
    const QString where = redactedConninfo(conninfo);
    if (!session.open(conninfo, &failure, &error, timeout)) {
        // A connection string that cannot be read names no server, so its error stands alone
        // without the "cannot connect to ..." prefix.
        if (failure == PgFailure::BadConnectionString)
            return {failure, error};
        return {failure, QStringLiteral("cannot connect to the pool at %1: %2").arg(where, error)};
    }
    // A reservation counts once it is on the server's disk, whatever the server's default says.
    PgResult result = session.exec("SET synchronous_commit = on");
    if (!result.ok())
        return faultOf(result, QStringLiteral("setting up the session"));
    result = session.exec("SELECT schema_version, range_name, first_id, last_id, next_id "
                          "FROM quorvix.pool_info()");
    if (!result.ok())
        return noSchema(result);
    // Cleared only now: a failure further up leaves the caller's vector as it was. A version
    // problem found below returns a fault with the ranges already filled in.
    ranges->clear();
    int version = 0;
    for (const auto& row : result.rows) {
        // The version is repeated on each range's row, so the last row read decides.
        version = row[0].toInt();
        ranges->push_back(
            PoolRange{row[1], row[2].toULongLong(), row[3].toULongLong(), row[4].toULongLong()});
    }
    if (result.rows.empty()) {
        // A pool without ranges still tells its version through meta, which stations may not read;
        // the version check then waits for a range.
        version = kPoolSchemaVersion;
    }
    if (const QString problem = poolVersionProblem(where, version); !problem.isEmpty())
        return {PgFailure::NoSchema, problem};
    return {};
}

// The steps run in a fixed order: version guard, the two scripts, the lease limit, the range. They
// are separate statements, so a range refused at the end leaves the schema and a new max_lease in
// place. *added starts as false, which makes each early return report that no range was added.
PoolFault initPool(PgSession& session, const QString& name, std::uint64_t first, std::uint64_t last,
                   bool* added, std::optional<int> maxLease) {
    *added = false;
    // Read before the scripts run, because they would otherwise be applied to a pool that a newer
    // program has set up.
    PgResult result = session.exec("SELECT value FROM quorvix.meta WHERE key = 'schema_version'");
    // Only a higher version is refused. With a program at version 3, a pool at 4 stops here, while
    // pools at 2 or 3 go on to the script.
    if (result.ok() && !result.rows.empty() && result.value(0, 0).toInt() > kPoolSchemaVersion)
        return {PgFailure::NoSchema,
                QStringLiteral("the pool is of version %1, newer than this program's %2: use a newer "
                               "quorvix-cli")
                    .arg(result.value(0, 0))
                    .arg(kPoolSchemaVersion)};
    // NoSchema is the normal answer of a database that has no pool yet and leads on to creating
    // one; any other failure ends the call.
    if (!result.ok() && result.failure != PgFailure::NoSchema)
        return faultOf(result, QStringLiteral("reading the pool's version"));
    // The script is one implicit transaction: all of it or none.
    result = session.exec(poolSchemaScript());
    if (!result.ok())
        return faultOf(result, QStringLiteral("creating the pool's tables"));
    // Runs after the pool's own script has gone through. If this one fails, the pool's tables
    // stay, and a further initPool passes through both scripts again.
    result = session.exec(lineSchemaScript());
    if (!result.ok())
        return faultOf(result, QStringLiteral("creating the line dashboard's views and reports"));
    // Without maxLease the stored limit is left alone, also when an existing pool is upgraded.
    if (maxLease) {
        result = session.exec("UPDATE quorvix.meta SET value = $1 WHERE key = 'max_lease'",
                              {QByteArray::number(*maxLease)});
        if (!result.ok())
            return faultOf(result, QStringLiteral("setting the largest lease"));
    }

    // '[]' makes both bounds inclusive: 100..199 and 200..299 do not overlap, 100..199 and
    // 199..299 do. In the sort, name <> $1 is false for the range of the same name, and false
    // comes before true, so that row is first even when other ranges overlap too.
    result = session.exec("SELECT name, first_id, last_id FROM quorvix.ranges "
                          "WHERE name = $1 OR int8range(first_id, last_id, '[]') && int8range($2, $3, '[]') "
                          "ORDER BY name <> $1, first_id",
                          {name.toUtf8(), number(first), number(last)});
    if (!result.ok())
        return faultOf(result, QStringLiteral("reading the pool's ranges"));
    // The first row settles the outcome, since each path through the body returns. Thanks to the
    // sort order a name clash is reported before an overlap with a range of another name.
    for (const auto& row : result.rows) {
        const std::uint64_t otherFirst = row[1].toULongLong();
        const std::uint64_t otherLast = row[2].toULongLong();
        // The same name with the same bounds counts as success with *added still false, so the
        // command can be repeated without harm to the range or its next_id.
        if (row[0] == name && otherFirst == first && otherLast == last)
            return {}; // already there
        if (row[0] == name)
            return {PgFailure::Statement,
                    QStringLiteral("the pool already has a range \"%1\" from %2 to %3; give another --name")
                        .arg(name, protocol::nodeIdText(otherFirst), protocol::nodeIdText(otherLast))};
        return {PgFailure::Statement,
                QStringLiteral("the range %1 to %2 overlaps the pool's range \"%3\" from %4 to %5; NODE IDs "
                               "are never given twice, so ranges may not share any")
                    .arg(protocol::nodeIdText(first), protocol::nodeIdText(last), row[0],
                         protocol::nodeIdText(otherFirst), protocol::nodeIdText(otherLast))};
    }
    // $2 serves twice: next_id starts at first_id, which marks the range as not handed out at all.
    result =
        session.exec("INSERT INTO quorvix.ranges (name, first_id, last_id, next_id) VALUES ($1, $2, $3, $2)",
                     {name.toUtf8(), number(first), number(last)});
    // The query above and this insert are two statements, so another session can add a range in
    // between. 23P01 is PostgreSQL's code for an exclusion violation and 23505 for a unique
    // violation; both become the same refusal a visible overlap would have given.
    if (!result.ok()) {
        // Another init at the same moment: the exclusion constraint is the last word.
        if (result.sqlState == QLatin1String("23P01") || result.sqlState == QLatin1String("23505"))
            return {PgFailure::Statement,
                    QStringLiteral("the range %1 to %2 overlaps one that was just added: %3")
                        .arg(protocol::nodeIdText(first), protocol::nodeIdText(last), result.error)};
        return faultOf(result, QStringLiteral("adding the range"));
    }
    *added = true;
    return {};
}

// Reads the tables directly and reports the version without judging it. The three queries are
// separate statements, so stations at work in between can make the range counts and the station
// counts differ slightly.
PoolFault poolStatus(PgSession& session, PoolStatus* status) {
    PgResult result = session.exec("SELECT value FROM quorvix.meta WHERE key = 'schema_version'");
    if (!result.ok())
        return noSchema(result);
    status->version = result.value(0, 0).toInt();
    result = session.exec(
        "SELECT r.name, r.first_id, r.last_id, r.next_id, "
        "       (SELECT count(*) FROM quorvix.units u WHERE u.range_name = r.name), "
        "       (SELECT count(*) FROM quorvix.units u WHERE u.range_name = r.name AND u.state = 'released') "
        "FROM quorvix.ranges r ORDER BY r.first_id");
    if (!result.ok())
        return noSchema(result);
    status->ranges.clear();
    for (const auto& row : result.rows) {
        PoolStatus::Range r;
        r.range = PoolRange{row[0], row[1].toULongLong(), row[2].toULongLong(), row[3].toULongLong()};
        r.handedOut = row[4].toLongLong();
        r.released = row[5].toLongLong();
        // IDs from next to last were not handed out yet, and released ones can be given again.
        // With range 1000..1099, next 1010 and 2 released, this is 1099 + 1 - 1010 + 2 = 92.
        // Released IDs still have a row, so they count in handedOut as well, and handedOut plus
        // left can exceed the size of the range.
        r.left = static_cast<qint64>(r.range.last + 1 - r.range.next) + r.released;
        status->ranges.push_back(r);
    }
    // One pass over the units counts each state in a column of its own. The columns must stay in
    // the order of PoolStatus::Station's members, because the struct below is filled by position.
    result = session.exec(
        "SELECT station, "
        "  count(*) FILTER (WHERE state = 'leased'), count(*) FILTER (WHERE state = 'reserved'), "
        "  count(*) FILTER (WHERE state = 'passed'), count(*) FILTER (WHERE state = 'failed'), "
        "  count(*) FILTER (WHERE state = 'released'), count(*) FILTER (WHERE state = 'burned') "
        "FROM quorvix.units GROUP BY station ORDER BY station");
    if (!result.ok())
        return noSchema(result);
    // By now status->ranges is already replaced: a failure of the station query leaves new ranges
    // beside the old stations.
    status->stations.clear();
    for (const auto& row : result.rows)
        status->stations.push_back(PoolStatus::Station{row[0], row[1].toLongLong(), row[2].toLongLong(),
                                                       row[3].toLongLong(), row[4].toLongLong(),
                                                       row[5].toLongLong(), row[6].toLongLong()});
    return {};
}

// The columns of the SELECT and the names in the header line must stay in step, as nothing but
// their position ties them together. An ID is written as 12 upper-case hex digits, so 4096 becomes
// 000000001000.
PoolFault exportUnits(PgSession& session, QByteArray* csv) {
    const PgResult result = session.exec(
        "SELECT lpad(upper(to_hex(node_id)), 12, '0'), range_name, state, station, port, operator, batch, "
        "       attempt, reserved_at, result_at, released_at, record ->> 'result', station_seq "
        "FROM quorvix.units ORDER BY node_id");
    if (!result.ok())
        return noSchema(result);
    *csv = "node_id,range,state,station,port,operator,batch,attempt,reserved_at,result_at,released_at,result,"
           "station_seq\r\n";
    for (const auto& row : result.rows) {
        QList<QByteArray> fields;
        // Values such as operator or batch are free text, so each field passes through csvField
        // before the commas are put between them.
        for (const QString& value : row)
            fields << csvField(value);
        *csv += fields.join(',') + "\r\n";
    }
    return {};
}

// The server's function decides which IDs go back and which stay burned; this call only carries
// the rows over. ORDER BY 1 sorts them by NODE ID.
PoolFault releaseStation(PgSession& session, const QString& station, std::vector<ReleasedId>* ids) {
    const PgResult result =
        session.exec("SELECT node_id, released, seen_station, seen_type, seen_result, seen_at "
                     "FROM quorvix.release_station($1) ORDER BY 1",
                     {station.toUtf8()});
    if (!result.ok())
        return noSchema(result);
    ids->clear();
    // seenAs joins the record's type and its result with a space, "unit" and "already-programmed"
    // for example. A record without a result gives the type alone, with no trailing space.
    // PostgreSQL sends a boolean as the text "t" or "f".
    for (const auto& row : result.rows)
        ids->push_back(ReleasedId{row[0].toULongLong(), row[1] == QLatin1String("t"), row[2],
                                  row[4].isEmpty() ? row[3] : row[3] + QLatin1Char(' ') + row[4], row[5]});
    return {};
}

PoolFault addStation(PgSession& session, const QString& station, const QString& login, bool* added) {
    const PgResult result =
        session.exec("SELECT quorvix.add_station($1, $2)", {station.toUtf8(), login.toUtf8()});
    // A Statement failure is the server's refusal of this mapping and is worded as such; the other
    // kinds mean the pool could not be used, which noSchema describes. *added is not written on
    // failure.
    if (!result.ok())
        return result.failure == PgFailure::Statement ? faultOf(result, QStringLiteral("mapping the station"))
                                                      : noSchema(result);
    *added = result.value(0, 0) == QLatin1String("t");
    return {};
}

// The server's function tells whether a mapping was there to remove; *removed is false when there
// was none and keeps its old value on failure.
PoolFault removeStation(PgSession& session, const QString& station, bool* removed) {
    const PgResult result = session.exec("SELECT quorvix.remove_station($1)", {station.toUtf8()});
    if (!result.ok())
        return noSchema(result);
    *removed = result.value(0, 0) == QLatin1String("t");
    return {};
}

// The server formats the time, with OF adding the offset from UTC, so the text can be shown
// without parsing it here.
PoolFault stationLogins(PgSession& session, std::vector<StationLogin>* logins) {
    const PgResult result = session.exec(
        "SELECT station, login, to_char(added, 'YYYY-MM-DD HH24:MI:SSOF') FROM quorvix.station_logins "
        "ORDER BY station");
    if (!result.ok())
        return noSchema(result);
    logins->clear();
    for (const auto& row : result.rows)
        logins->push_back(StationLogin{row[0], row[1], row[2]});
    return {};
}

// With units of stations A, A and B and a login mapped to B only, the answer is A, once.
PoolFault unmappedStations(PgSession& session, QStringList* stations) {
    const PgResult result =
        session.exec("SELECT DISTINCT u.station FROM quorvix.units u "
                     "WHERE NOT EXISTS (SELECT 1 FROM quorvix.station_logins s WHERE s.station = u.station) "
                     "ORDER BY 1");
    if (!result.ok())
        return noSchema(result);
    stations->clear();
    for (const auto& row : result.rows)
        stations->append(row[0]);
    return {};
}

PoolFault logHead(PgSession& session, const QString& logId, std::optional<PoolLogHead>* head) {
    const PgResult result =
        session.exec("SELECT head_station, head_seq, head_hash FROM quorvix.log_head($1)", {logId.toUtf8()});
    if (!result.ok())
        return noSchema(result);
    // An empty head after success means the pool answered and does not know this log. On failure
    // *head is left untouched, so the fault has to be looked at first.
    head->reset();
    if (!result.rows.empty())
        *head = PoolLogHead{result.value(0, 0), result.value(0, 1).toULongLong(), result.value(0, 2)};
    return {};
}

// Appends to *verification and does not clear it. A returned fault means the comparison could not
// be made; a log that does not match is no fault and shows up in problems. A log the pool knows is
// judged by its head record, an unknown one by what the pool holds of the stations it names.
PoolFault verifyAgainstPool(PgSession& session, const LogContents& contents, PoolVerification* verification) {
    const QString logId = logIdOf(contents);
    std::optional<PoolLogHead> head;
    if (!logId.isEmpty()) {
        const PoolFault fault = logHead(session, logId, &head);
        if (!fault.ok())
            return fault;
    }
    const std::uint64_t lastSeq = contents.records.empty() ? 0 : contents.records.back().seq();
    if (head) {
        // Searched by sequence number, not by position, and then compared by hash.
        const auto at = std::find_if(contents.records.begin(), contents.records.end(),
                                     [&](const LogRecord& r) { return r.seq() == head->seq; });
        if (at == contents.records.end()) {
            verification->problems.push_back(
                QStringLiteral(
                    "the log is cut short: the pool holds record %1 of it (uploaded by station \"%2\"), "
                    "the log ends at record %3")
                    .arg(head->seq)
                    .arg(production::nameText(head->station))
                    .arg(lastSeq));
        } else if (at->hash != head->hash) {
            verification->problems.push_back(
                QStringLiteral(
                    "record %1 (line %2) is not the one the pool saw uploaded by station \"%3\": the "
                    "log was rewritten after its upload")
                    .arg(head->seq)
                    .arg(at->line)
                    .arg(production::nameText(head->station)));
        } else {
            // Only the record at the pool's head is compared. "Up to record 120 of 130" leaves the
            // last ten without a statement.
            verification->notes.push_back(
                QStringLiteral("the pool holds this log up to record %1 of %2, and it matches")
                    .arg(head->seq)
                    .arg(lastSeq));
        }
        return {};
    }
    // The pool never saw this first record: if it knows other logs of the stations named here, this one
    // was rewritten from its start (or is not theirs).
    std::set<QString> stations;
    // The set asks once for each station, however many batches it started in this log.
    for (const LogRecord& r : contents.records)
        if (r.type() == QLatin1String(kRecordBatchStart)) {
            const QString station = r.record.value(QStringLiteral("station")).toString();
            if (!station.isEmpty())
                stations.insert(station);
        }
    for (const QString& station : stations) {
        const PgResult result =
            session.exec("SELECT head_seq FROM quorvix.station_heads($1)", {station.toUtf8()});
        // Problems noted for stations earlier in the set stay in *verification when a later query
        // fails.
        if (!result.ok())
            return noSchema(result);
        if (!result.rows.empty())
            verification->problems.push_back(
                QStringLiteral(
                    "the pool holds %1 other log(s) of station \"%2\" but not this one: its first record "
                    "was rewritten, or it is not that station's log")
                    .arg(result.rows.size())
                    .arg(production::nameText(station)));
    }
    // Written only when nothing speaks against the log, so that the note does not stand beside a
    // problem that says more.
    if (verification->problems.empty())
        verification->notes.push_back(QStringLiteral("the pool holds no upload of this log"));
    return {};
}

} // namespace quorvix::pool
