/*
 * Hands out one SQL text that adds the line's live figures to the pool's database. A unit record
 * inserted into quorvix.reports fires line_count(), which adds it to the summary tables;
 * line_stations joins those with the row each station last wrote through report(). Statement
 * triggers then tell listeners that something changed. The order of the text matters: records
 * already uploaded are counted first, under a table lock held to the end of the transaction, and
 * the counting trigger is created after that. The script therefore has to run as one transaction,
 * or units uploaded in between would be missed.
 */
#include "pool/LineSchema.h"

namespace quorvix::pool {

// The line's part of the pool, run after the pool's own script and written the same way: tables only when
// missing, functions, views and triggers replaced, rights granted again.
//
// The figures are defined here once, and the README says them in words:
// - a unit is one "unit" record a station uploaded; its result class is passed (result "ok"),
//   already_programmed (result "already-programmed") or failed (every other result);
// - today is from midnight in the reading session's time zone (the server's TimeZone unless the client
//   sets one) up to now;
// - units per hour: the passed and failed units of the current minute and the 59 before it (0 when idle);
// - first-pass yield: of the units today that were their NODE ID's first attempt (passed or failed), the
//   share that passed; a retried NODE ID (attempt 2 and on) counts in passed or failed but not here;
// - a station is online while its last report is less than kStationOfflineSeconds old.
//
// The page and /metrics read summary rows that the trigger on quorvix.reports keeps per station and minute,
// so no figure scans the units: "today" is at most 1440 rows per station, whatever the pool holds.
const char* lineSchemaScript() {
    // The SQL spells out '30 seconds' and 'quorvix_line', so change them together with
    // kStationOfflineSeconds and kLineChannel. The class rule stands twice, in line_count() and in
    // the fill. At 10:30:20 the hourly figure takes the minutes from 09:31 to 10:30, 60 rows at
    // most. A unit with result "ok" and attempt "2" adds 1 to passed and nothing to first_tries; 9
    // passed of 10 first tries give 0.9000, no first try gives NULL. CREATE OR REPLACE VIEW takes
    // new columns only at the end. The viewer's rights are revoked before the grants, so a view
    // taken off the list closes on the next run.
    return R"SQL(
SELECT pg_advisory_xact_lock(hashtext('quorvix pool schema'));

-- Each station's last report: its ports and their states, its batch's counts and its lease left. One row
-- per station, replaced every report; no unit record.
CREATE TABLE IF NOT EXISTS quorvix.station_reports (
    station text PRIMARY KEY,
    batch text,
    ports jsonb NOT NULL DEFAULT '[]',
    passed integer NOT NULL DEFAULT 0,
    failed integer NOT NULL DEFAULT 0,
    lease_left integer,
    reported_at timestamptz NOT NULL DEFAULT now()
);

-- A station says it is alive. p_ports is a JSON array of {"port": NAME, "state": STATE} (at most 64);
-- p_passed and p_failed count this batch's units; p_lease_left the IDs of its lease it has not used.
CREATE OR REPLACE FUNCTION quorvix.report(p_station text, p_batch text, p_ports jsonb, p_passed integer,
                                          p_failed integer, p_lease_left integer)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    PERFORM quorvix.assert_station(p_station);
    IF p_ports IS NULL OR jsonb_typeof(p_ports) <> 'array' OR jsonb_array_length(p_ports) > 64 THEN
        RAISE EXCEPTION 'a report names its ports as a JSON array of at most 64 entries'
            USING ERRCODE = '22023';
    END IF;
    -- A report lost in a crash is replaced by the next one, ten seconds later: no need to wait for the disk.
    PERFORM set_config('synchronous_commit', 'off', true);
    INSERT INTO quorvix.station_reports AS r (station, batch, ports, passed, failed, lease_left, reported_at)
        VALUES (p_station, p_batch, p_ports, coalesce(p_passed, 0), coalesce(p_failed, 0), p_lease_left, now())
        ON CONFLICT (station) DO UPDATE
            SET batch = EXCLUDED.batch, ports = EXCLUDED.ports, passed = EXCLUDED.passed,
                failed = EXCLUDED.failed, lease_left = EXCLUDED.lease_left, reported_at = EXCLUDED.reported_at;
END
$f$;

-- Summary rows, kept by the trigger on quorvix.reports: per station and minute, the units by result class
-- and the first attempts; per station, minute and result, the failures; per station and class, the units
-- ever (the counters of /metrics); per station, its last unit.
CREATE TABLE IF NOT EXISTS quorvix.line_sum_minutes (
    station text NOT NULL,
    minute timestamptz NOT NULL,
    passed integer NOT NULL DEFAULT 0,
    failed integer NOT NULL DEFAULT 0,
    already_programmed integer NOT NULL DEFAULT 0,
    first_tries integer NOT NULL DEFAULT 0,
    first_passed integer NOT NULL DEFAULT 0,
    PRIMARY KEY (station, minute)
);
CREATE TABLE IF NOT EXISTS quorvix.line_sum_causes (
    station text NOT NULL,
    minute timestamptz NOT NULL,
    cause text NOT NULL,
    units integer NOT NULL DEFAULT 0,
    PRIMARY KEY (station, minute, cause)
);
CREATE INDEX IF NOT EXISTS line_sum_causes_minute ON quorvix.line_sum_causes (minute);
CREATE TABLE IF NOT EXISTS quorvix.line_sum_totals (
    station text NOT NULL,
    result text NOT NULL CHECK (result IN ('passed', 'failed', 'already_programmed')),
    units bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (station, result)
);
CREATE TABLE IF NOT EXISTS quorvix.line_sum_last (
    station text PRIMARY KEY,
    node_id bigint,
    result text NOT NULL,
    port text,
    at timestamptz NOT NULL
);
-- One NODE ID's records, for the traceability page, are found through the pool's index reports_node_id.

CREATE OR REPLACE FUNCTION quorvix.line_count() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $f$
DECLARE
    v_result text := coalesce(NEW.record ->> 'result', '');
    v_class text;
    v_first boolean := coalesce(NEW.record ->> 'attempt', '1') = '1';
    v_minute timestamptz := date_trunc('minute', NEW.received);
BEGIN
    v_class := CASE v_result WHEN 'ok' THEN 'passed' WHEN 'already-programmed' THEN 'already_programmed'
                             ELSE 'failed' END;
    INSERT INTO quorvix.line_sum_minutes AS m (station, minute, passed, failed, already_programmed, first_tries,
                                               first_passed)
        VALUES (NEW.station, v_minute, (v_class = 'passed')::integer, (v_class = 'failed')::integer,
                (v_class = 'already_programmed')::integer,
                (v_first AND v_class <> 'already_programmed')::integer,
                (v_first AND v_class = 'passed')::integer)
        ON CONFLICT (station, minute) DO UPDATE
            SET passed = m.passed + EXCLUDED.passed, failed = m.failed + EXCLUDED.failed,
                already_programmed = m.already_programmed + EXCLUDED.already_programmed,
                first_tries = m.first_tries + EXCLUDED.first_tries,
                first_passed = m.first_passed + EXCLUDED.first_passed;
    IF v_class = 'failed' THEN
        INSERT INTO quorvix.line_sum_causes AS c (station, minute, cause, units)
            VALUES (NEW.station, v_minute, v_result, 1)
            ON CONFLICT (station, minute, cause) DO UPDATE SET units = c.units + 1;
    END IF;
    INSERT INTO quorvix.line_sum_totals AS t (station, result, units) VALUES (NEW.station, v_class, 1)
        ON CONFLICT (station, result) DO UPDATE SET units = t.units + 1;
    INSERT INTO quorvix.line_sum_last AS l (station, node_id, result, port, at)
        VALUES (NEW.station, NEW.node_id, v_result, NEW.record ->> 'port', NEW.received)
        ON CONFLICT (station) DO UPDATE
            SET node_id = EXCLUDED.node_id, result = EXCLUDED.result, port = EXCLUDED.port, at = EXCLUDED.at
            WHERE l.at <= EXCLUDED.at;
    RETURN NULL;
END
$f$;

-- A pool that had units before the line's part came: its uploaded unit records are counted once, under
-- the lock that keeps uploads out until the trigger below is in place.
DO $fill$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM quorvix.meta WHERE key = 'line_summary') THEN
        LOCK TABLE quorvix.reports IN SHARE ROW EXCLUSIVE MODE;
        CREATE TEMPORARY TABLE line_fill ON COMMIT DROP AS
            SELECT r.station, date_trunc('minute', r.received) AS minute, r.received, r.node_id,
                   coalesce(r.record ->> 'result', '') AS result, r.record ->> 'port' AS port,
                   CASE coalesce(r.record ->> 'result', '') WHEN 'ok' THEN 'passed'
                        WHEN 'already-programmed' THEN 'already_programmed' ELSE 'failed' END AS class,
                   coalesce(r.record ->> 'attempt', '1') = '1' AS first
            FROM quorvix.reports r WHERE r.type = 'unit';
        INSERT INTO quorvix.line_sum_minutes
            SELECT station, minute, count(*) FILTER (WHERE class = 'passed'),
                   count(*) FILTER (WHERE class = 'failed'), count(*) FILTER (WHERE class = 'already_programmed'),
                   count(*) FILTER (WHERE first AND class <> 'already_programmed'),
                   count(*) FILTER (WHERE first AND class = 'passed')
            FROM line_fill GROUP BY station, minute ON CONFLICT DO NOTHING;
        INSERT INTO quorvix.line_sum_causes
            SELECT station, minute, result, count(*) FROM line_fill WHERE class = 'failed'
            GROUP BY station, minute, result ON CONFLICT DO NOTHING;
        INSERT INTO quorvix.line_sum_totals
            SELECT station, class, count(*) FROM line_fill GROUP BY station, class ON CONFLICT DO NOTHING;
        INSERT INTO quorvix.line_sum_last
            SELECT DISTINCT ON (station) station, node_id, result, port, received FROM line_fill
            ORDER BY station, received DESC ON CONFLICT DO NOTHING;
        INSERT INTO quorvix.meta (key, value) VALUES ('line_summary', '1');
    END IF;
END
$fill$;

CREATE OR REPLACE TRIGGER line_count AFTER INSERT ON quorvix.reports
    FOR EACH ROW WHEN (NEW.type = 'unit') EXECUTE FUNCTION quorvix.line_count();

-- Listeners (the dashboard) hear of every change to units, leases, ranges and reports; one notification
-- per transaction, however many rows it touched.
CREATE OR REPLACE FUNCTION quorvix.line_notify() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    PERFORM pg_notify('quorvix_line', '');
    RETURN NULL;
END
$f$;
CREATE OR REPLACE TRIGGER line_notify AFTER INSERT OR UPDATE OR DELETE ON quorvix.units
    FOR EACH STATEMENT EXECUTE FUNCTION quorvix.line_notify();
CREATE OR REPLACE TRIGGER line_notify AFTER INSERT OR UPDATE OR DELETE ON quorvix.reports
    FOR EACH STATEMENT EXECUTE FUNCTION quorvix.line_notify();
CREATE OR REPLACE TRIGGER line_notify AFTER INSERT OR UPDATE OR DELETE ON quorvix.station_reports
    FOR EACH STATEMENT EXECUTE FUNCTION quorvix.line_notify();
CREATE OR REPLACE TRIGGER line_notify AFTER INSERT OR UPDATE OR DELETE ON quorvix.ranges
    FOR EACH STATEMENT EXECUTE FUNCTION quorvix.line_notify();

-- What the dashboard reads. The views use built-in functions only: whoever selects a view needs the right
-- to call the functions in it, and quorvix_viewer may call none of the pool's.
CREATE OR REPLACE VIEW quorvix.line_stations AS
SELECT s.station,
       r.reported_at,
       coalesce(r.reported_at > now() - interval '30 seconds', false) AS online,
       r.batch,
       coalesce(r.ports, '[]'::jsonb) AS ports,
       -- What the station holds now: a report's figure goes stale once the lease is given back.
       (SELECT count(*) FROM quorvix.units u WHERE u.station = s.station AND u.state = 'leased') AS lease_left,
       d.passed, d.failed, d.already_programmed, d.first_tries, d.first_passed,
       h.units AS units_per_hour,
       CASE WHEN d.first_tries > 0 THEN round(d.first_passed::numeric / d.first_tries, 4) END
           AS first_pass_yield,
       l.node_id AS last_node_id, l.result AS last_result, l.port AS last_port, l.at AS last_at
FROM (SELECT station FROM quorvix.station_reports UNION SELECT station FROM quorvix.line_sum_last) s
LEFT JOIN quorvix.station_reports r ON r.station = s.station
LEFT JOIN quorvix.line_sum_last l ON l.station = s.station
CROSS JOIN LATERAL (
    SELECT coalesce(sum(m.passed), 0)::bigint AS passed, coalesce(sum(m.failed), 0)::bigint AS failed,
           coalesce(sum(m.already_programmed), 0)::bigint AS already_programmed,
           coalesce(sum(m.first_tries), 0)::bigint AS first_tries,
           coalesce(sum(m.first_passed), 0)::bigint AS first_passed
    FROM quorvix.line_sum_minutes m
    WHERE m.station = s.station AND m.minute >= date_trunc('day', now())) d
CROSS JOIN LATERAL (
    SELECT coalesce(sum(m.passed + m.failed), 0)::bigint AS units
    FROM quorvix.line_sum_minutes m
    WHERE m.station = s.station AND m.minute >= date_trunc('minute', now()) - interval '59 minutes') h;

CREATE OR REPLACE VIEW quorvix.line_ranges AS
SELECT r.name, r.first_id, r.last_id, r.next_id,
       (r.last_id - r.next_id + 1)
           + (SELECT count(*) FROM quorvix.units u WHERE u.range_name = r.name AND u.state = 'released')
           AS ids_left
FROM quorvix.ranges r;

CREATE OR REPLACE VIEW quorvix.line_failures AS
SELECT c.cause, sum(c.units)::bigint AS units
FROM quorvix.line_sum_causes c WHERE c.minute >= date_trunc('day', now())
GROUP BY c.cause;

CREATE OR REPLACE VIEW quorvix.line_unit_counts AS
SELECT t.station, t.result, t.units FROM quorvix.line_sum_totals t;

CREATE OR REPLACE VIEW quorvix.line_units AS
SELECT u.node_id, u.range_name, u.state, u.station, u.port, u.operator, u.batch, u.attempt, u.reserved_at,
       u.result_at, u.released_at, u.record
FROM quorvix.units u;

CREATE OR REPLACE VIEW quorvix.line_unit_records AS
SELECT p.node_id, p.station, p.batch, p.seq, p.type, p.received, p.record
FROM quorvix.reports p WHERE p.node_id IS NOT NULL;

DO $roles$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'quorvix_viewer') THEN
        CREATE ROLE quorvix_viewer NOLOGIN;
    END IF;
END
$roles$;

REVOKE ALL ON FUNCTION quorvix.report(text, text, jsonb, integer, integer, integer), quorvix.line_count(),
                       quorvix.line_notify()
    FROM PUBLIC;
REVOKE ALL ON ALL TABLES IN SCHEMA quorvix FROM quorvix_viewer;
REVOKE ALL ON ALL FUNCTIONS IN SCHEMA quorvix FROM quorvix_viewer;
GRANT USAGE ON SCHEMA quorvix TO quorvix_viewer;
GRANT SELECT ON quorvix.line_stations, quorvix.line_ranges, quorvix.line_failures, quorvix.line_unit_counts,
                quorvix.line_units, quorvix.line_unit_records
    TO quorvix_viewer;
GRANT EXECUTE ON FUNCTION quorvix.report(text, text, jsonb, integer, integer, integer) TO quorvix_station;
GRANT SELECT ON ALL TABLES IN SCHEMA quorvix TO quorvix_operator;
)SQL";
}

} // namespace quorvix::pool
