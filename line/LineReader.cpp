/*
 * Keeps a JSON picture of the line current from two PostgreSQL connections, listen_ for
 * notifications and query_ for statements. Notifications, new connections and the reread timer
 * lead to read(), which stores a good result in content_; failures lead to lost(), which records
 * the error and schedules a reconnect. Both end in publish(), which rebuilds line_ and lineJson_
 * together, and signals are emitted only afterwards, so a receiver sees the new state.
 */
#include "line/LineReader.h"

#include "pool/LineSchema.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

namespace quorvix::line {

using pool::PgConnection;
using pool::PgFailure;
using pool::PgResult;

// One statement, one JSON object: the views of the line (pool/LineSchema.cpp defines every figure)
// and the line's day in total. NODE IDs as the 12 hex digits the stations print.
const char* const kLineQuery = R"SQL(
WITH s AS (SELECT * FROM quorvix.line_stations)
SELECT json_build_object(
    'as_of', now(),
    'stations', coalesce((SELECT json_agg(json_build_object(
        'station', s.station, 'online', s.online, 'reported_at', s.reported_at, 'batch', s.batch,
        'ports', s.ports, 'lease_left', s.lease_left, 'passed', s.passed, 'failed', s.failed,
        'already_programmed', s.already_programmed, 'units_per_hour', s.units_per_hour,
        'first_pass_yield', s.first_pass_yield,
        'last_unit', CASE WHEN s.last_at IS NOT NULL THEN json_build_object(
            'node_id', lpad(upper(to_hex(s.last_node_id)), 12, '0'), 'result', s.last_result,
            'port', s.last_port, 'at', s.last_at) END) ORDER BY s.station) FROM s), '[]'),
    'today', (SELECT json_build_object(
        'passed', coalesce(sum(s.passed), 0), 'failed', coalesce(sum(s.failed), 0),
        'already_programmed', coalesce(sum(s.already_programmed), 0),
        'yield', CASE WHEN sum(s.passed + s.failed) > 0
                      THEN round(sum(s.passed)::numeric / sum(s.passed + s.failed), 4) END,
        'first_pass_yield', CASE WHEN sum(s.first_tries) > 0
                                 THEN round(sum(s.first_passed)::numeric / sum(s.first_tries), 4) END,
        'units_per_hour', coalesce(sum(s.units_per_hour), 0)) FROM s),
    'ranges', coalesce((SELECT json_agg(json_build_object(
        'name', r.name, 'first', lpad(upper(to_hex(r.first_id)), 12, '0'),
        'last', lpad(upper(to_hex(r.last_id)), 12, '0'), 'ids_left', r.ids_left) ORDER BY r.first_id)
        FROM quorvix.line_ranges r), '[]'),
    'failures', coalesce((SELECT json_agg(json_build_object('cause', f.cause, 'units', f.units)
        ORDER BY f.units DESC, f.cause) FROM quorvix.line_failures f), '[]'),
    'totals', coalesce((SELECT json_agg(json_build_object('station', t.station, 'result', t.result,
        'units', t.units) ORDER BY t.station, t.result) FROM quorvix.line_unit_counts t), '[]'))
)SQL";

// Gives one row with one JSON value even for an unknown NODE ID: "unit" is then null, and coalesce
// turns the null that json_agg yields for no rows into an empty list. lpad restores leading zeros,
// so 1 is shown as 000000000001.
const char* const kUnitQuery = R"SQL(
SELECT json_build_object(
    'node_id', lpad(upper(to_hex($1::bigint)), 12, '0'),
    'unit', (SELECT row_to_json(u) FROM quorvix.line_units u WHERE u.node_id = $1::bigint),
    'records', coalesce((SELECT json_agg(json_build_object('station', r.station, 'batch', r.batch,
        'seq', r.seq, 'type', r.type, 'received', r.received, 'record', r.record) ORDER BY r.received, r.seq)
        FROM quorvix.line_unit_records r WHERE r.node_id = $1::bigint), '[]'))
)SQL";

LineReader::LineReader(QByteArray conninfo, ReaderTimes times, QObject* parent)
    : QObject(parent), conninfo_(std::move(conninfo)), times_(times) {
    for (PgConnection* c : {&listen_, &query_})
        c->setTimeout(times_.timeout);
    reread_.setInterval(times_.reread);
    connect(&reread_, &QTimer::timeout, this, &LineReader::read);
    reconnect_.setSingleShot(true);
    reconnect_.setInterval(times_.reconnect);
    // Opens only what is down, so losing one connection leaves the other in use.
    connect(&reconnect_, &QTimer::timeout, this, [this] {
        for (PgConnection* c : {&listen_, &query_})
            if (!c->isReady())
                open(*c);
    });
    // A LISTEN belongs to its database session, so it is issued again after each connect.
    connect(&listen_, &PgConnection::connected, this, [this] {
        listen_.exec(QByteArray("LISTEN ") + pool::kLineChannel, {}, [this](const PgResult& r) {
            if (!r.ok())
                lost(r.error);
            read(); // what changed while nobody listened
        });
    });
    connect(&listen_, &PgConnection::notified, this, [this](const QString& channel) {
        if (channel == QLatin1String(pool::kLineChannel))
            read();
    });
    connect(&query_, &PgConnection::connected, this, &LineReader::read);
    for (PgConnection* c : {&listen_, &query_})
        connect(c, &PgConnection::lost, this, [this](PgFailure, const QString& error) { lost(error); });
    since_ = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    error_ = QStringLiteral("not connected yet");
    // Gives line() and lineJson() a valid "not connected yet" reading before start() is called.
    publish();
}

LineReader::~LineReader() = default;

void LineReader::start() {
    open(listen_);
    open(query_);
    // Runs through outages too; read() returns at once while query_ is not ready.
    reread_.start();
}

void LineReader::open(PgConnection& connection) {
    QString error;
    if (!connection.open(conninfo_, &error))
        lost(error);
}

// Repeated failures with the same text publish nothing, so retries during an outage stay silent.
// since_ moves only on the step from reachable to unreachable: if a retry fails with a different
// error, the new text is published with the time the outage began.
void LineReader::lost(const QString& error) {
    if (reachable_ || error_ != error) {
        if (reachable_)
            since_ = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        reachable_ = false;
        error_ = error;
        publish();
        emit changed();
    }
    // A running timer is left alone, so a second failure does not postpone the retry.
    if (!reconnect_.isActive())
        reconnect_.start();
}

void LineReader::read() {
    if (!query_.isReady())
        return;
    // However many requests arrive during a read, they set one flag and lead to one further read.
    if (reading_) {
        again_ = true;
        return;
    }
    reading_ = true;
    query_.exec(kLineQuery, {}, [this](const PgResult& result) {
        // This is the only place that clears reading_, so later reads depend on exec() calling
        // back for a failed statement as well.
        reading_ = false;
        if (!result.ok()) {
            lost(result.error);
        } else {
            QJsonObject content = QJsonDocument::fromJson(result.value(0, 0).toUtf8()).object();
            // The time is taken out before the comparison below; it differs with each reading and
            // would make every one look changed.
            asOf_ = content.take(QStringLiteral("as_of")).toString();
            // Coming back from an outage counts as a change even when the figures are the same,
            // because the database state shown is different.
            const bool changedNow = !reachable_ || content != content_;
            if (!reachable_)
                since_ = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
            // A good reading alone is not enough: without listen_ no notifications arrive, so the
            // state stays unreachable and the error is kept.
            reachable_ = listen_.isReady();
            if (reachable_)
                error_.clear();
            content_ = std::move(content);
            publish();
            if (changedNow)
                emit changed();
            else
                emit refreshed();
        }
        // The flag is cleared before the new read starts, so a request arriving during that read
        // is remembered in turn.
        if (std::exchange(again_, false))
            read();
    });
}

// Before the first good reading the four lists are filled in as empty arrays and as_of is null,
// but "today" is absent, so users of the JSON must allow for that.
void LineReader::publish() {
    QJsonObject line = content_;
    for (const char* key : {"stations", "ranges", "failures", "totals"})
        if (!line.contains(QLatin1String(key)))
            line.insert(QLatin1String(key), QJsonArray());
    line.insert(QStringLiteral("as_of"), asOf_.isEmpty() ? QJsonValue() : QJsonValue(asOf_));
    line.insert(QStringLiteral("database"),
                QJsonObject{{QStringLiteral("reachable"), reachable_},
                            {QStringLiteral("error"), reachable_ ? QJsonValue() : QJsonValue(error_)},
                            {QStringLiteral("since"), since_}});
    line_ = line;
    lineJson_ = QJsonDocument(line_).toJson(QJsonDocument::Compact);
}

// Shares query_ with the line's reading but not its reading_ flag. The id is sent as decimal text
// for the bigint parameter, and the result, good or failed, goes to done without changing the
// published state here.
void LineReader::unit(std::uint64_t nodeId, std::function<void(const PgResult&)> done) {
    query_.exec(kUnitQuery, {QByteArray::number(static_cast<qulonglong>(nodeId))}, std::move(done));
}

} // namespace quorvix::line
