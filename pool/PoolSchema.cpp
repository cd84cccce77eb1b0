/*
 * Hands out and tracks the pool's NODE IDs inside PostgreSQL, through one script of tables,
 * functions and rights returned as fixed text. reserve() and lease() pick IDs and write them to
 * units; upload() copies a station's log into reports, moves heads and lets newly stored records
 * set the state of units. return_lease() and release_station() put unused leased IDs back, for
 * reserve() and lease() to pick again. The reports table links these paths: seen_elsewhere() reads
 * it to keep an ID that another station reported from being released. Those station calls pass
 * assert_station() first, and the grants at the end decide who may call what.
 */
#include "pool/PoolSchema.h"

namespace quorvix::pool {

// The pool, written so that running it again changes nothing: tables only when missing, functions
// replaced, rights granted again. A later version adds its steps after these and raises
// kPoolSchemaVersion. Version 2 adds standing(), with which a station asks whether a module's NODE ID
// was handed out to any station. Version 3 maps each station to the one login that may act for it
// (station_logins: every station function checks session_user against it), keeps an ID that any station
// saw on a module out of every release, and caps a lease. `pool init` upgrades an older pool.
//
// Every function that stations call runs as the pool's owner (SECURITY DEFINER) with a search_path of
// pg_catalog and pg_temp only, and names every table with its schema, so nothing a caller puts on its own
// path can stand in for them. Station, port, operator and batch are parameters, never part of the text.
const char* poolSchemaScript() {
    // The script is a raw string, so its quotes, backslashes and $f$ bodies need no C++ escaping;
    // the text may hold anything but the closing sequence of the literal. The pointer returned
    // refers to static storage and must not be freed. The advisory lock at the top lasts until its
    // transaction ends, which is why the script belongs in one transaction: two runs at the same
    // time then follow one another, and a failure part way leaves the earlier pool as it was, with
    // its old schema_version.
    return R"SQL(
SELECT pg_advisory_xact_lock(hashtext('quorvix pool schema'));

CREATE SCHEMA IF NOT EXISTS quorvix;
REVOKE ALL ON SCHEMA quorvix FROM PUBLIC;

CREATE TABLE IF NOT EXISTS quorvix.meta (
    key text PRIMARY KEY,
    value text NOT NULL
);

-- One row per range of NODE IDs; next_id is the counter that reservations advance.
CREATE TABLE IF NOT EXISTS quorvix.ranges (
    name text PRIMARY KEY,
    first_id bigint NOT NULL CHECK (first_id >= 1),
    last_id bigint NOT NULL CHECK (last_id <= 281474976710654),
    next_id bigint NOT NULL,
    created timestamptz NOT NULL DEFAULT now(),
    CHECK (first_id <= last_id),
    CHECK (next_id BETWEEN first_id AND last_id + 1),
    CONSTRAINT ranges_do_not_overlap EXCLUDE USING gist (int8range(first_id, last_id, '[]') WITH &&)
);

-- One row per NODE ID ever handed out. leased: in a station's lease, not yet used; reserved: given to a
-- unit (its module may hold it); passed / failed: the unit's result (a failed module may hold it);
-- released: surely held by no module, handed out again; burned: never handed out again.
CREATE TABLE IF NOT EXISTS quorvix.units (
    node_id bigint NOT NULL,
    range_name text NOT NULL REFERENCES quorvix.ranges (name),
    state text NOT NULL CHECK (state IN ('leased', 'reserved', 'passed', 'failed', 'released', 'burned')),
    lease boolean NOT NULL DEFAULT false,
    station text NOT NULL,
    port text,
    operator text,
    batch text,
    attempt integer NOT NULL DEFAULT 1,
    reserved_at timestamptz NOT NULL DEFAULT now(),
    result_at timestamptz,
    released_at timestamptz,
    station_seq bigint,
    record jsonb,
    CONSTRAINT units_node_id_once UNIQUE (node_id)
);
CREATE INDEX IF NOT EXISTS units_state ON quorvix.units (range_name, state, node_id);
CREATE INDEX IF NOT EXISTS units_station ON quorvix.units (station, state);

-- Every record a station uploaded from its log, once: the key is the station, the batch and the record's
-- sequence number, so a replayed upload inserts nothing twice.
CREATE TABLE IF NOT EXISTS quorvix.reports (
    station text NOT NULL,
    batch text NOT NULL,
    seq bigint NOT NULL,
    log_id text NOT NULL,
    type text NOT NULL,
    node_id bigint,
    line_hash text NOT NULL,
    record jsonb NOT NULL,
    received timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (station, batch, seq)
);

-- The last record of each station's log that the pool has seen: a log cut short or rewritten after its
-- upload no longer matches it. log_id is the SHA-256 of the log's first record line.
CREATE TABLE IF NOT EXISTS quorvix.heads (
    station text NOT NULL,
    log_id text NOT NULL,
    seq bigint NOT NULL,
    line_hash text NOT NULL,
    updated timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (station, log_id)
);

-- Which login may act as which station. A station's name belongs to one login; a login may serve several
-- stations. The pool's owner is held to no mapping (it can change the tables anyway).
CREATE TABLE IF NOT EXISTS quorvix.station_logins (
    station text PRIMARY KEY CHECK (btrim(station) <> ''),
    login name NOT NULL,
    added timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS reports_node_id ON quorvix.reports (node_id) WHERE node_id IS NOT NULL;

INSERT INTO quorvix.meta (key, value) VALUES ('max_lease', '100') ON CONFLICT (key) DO NOTHING;

-- Whether the session's login owns the pool (or is a superuser): the owner acts as any station.
CREATE OR REPLACE FUNCTION quorvix.session_owns_pool() RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
    SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_namespace n
                   WHERE n.nspname = 'quorvix' AND pg_catalog.pg_has_role(session_user, n.nspowner, 'MEMBER'))
$f$;

-- Refuses, with SQLSTATE 42501, a login that may not act as p_station: every function that takes a
-- station's name calls it first, so a login speaks only for the stations mapped to it.
CREATE OR REPLACE FUNCTION quorvix.assert_station(p_station text) RETURNS void
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
DECLARE
    v_login name;
BEGIN
    IF p_station IS NULL OR btrim(p_station) = '' THEN
        RAISE EXCEPTION 'a station''s name may not be blank' USING ERRCODE = '22023';
    END IF;
    IF quorvix.session_owns_pool() THEN
        RETURN;
    END IF;
    SELECT s.login INTO v_login FROM quorvix.station_logins s WHERE s.station = p_station;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'the login % may not act as the station %: no login is mapped to that station (the pool''s owner or an operator maps it with: quorvix-cli pool station add URL % --login %)',
            pg_catalog.quote_ident(session_user), pg_catalog.quote_literal(p_station),
            pg_catalog.quote_literal(p_station), pg_catalog.quote_ident(session_user)
            USING ERRCODE = '42501';
    END IF;
    IF v_login <> session_user THEN
        RAISE EXCEPTION 'the login % may not act as the station %, which belongs to the login %',
            pg_catalog.quote_ident(session_user), pg_catalog.quote_literal(p_station),
            pg_catalog.quote_ident(v_login)
            USING ERRCODE = '42501';
    END IF;
END
$f$;

-- Whether any station reported seeing id on a module other than in the records of the station that holds
-- it: such an ID is held by some module and is never handed out again.
CREATE OR REPLACE FUNCTION quorvix.seen_elsewhere(p_node_id bigint, p_holder text)
RETURNS TABLE (seen_station text, seen_type text, seen_result text, seen_at timestamptz)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
    SELECT r.station, r.type, r.record ->> 'result', r.received FROM quorvix.reports r
    WHERE r.node_id = p_node_id AND r.station <> p_holder
    ORDER BY r.received LIMIT 1
$f$;

-- The pool's operators map a station to its login, and take a mapping away.
CREATE OR REPLACE FUNCTION quorvix.add_station(p_station text, p_login text) RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
DECLARE
    v_login name;
BEGIN
    IF p_station IS NULL OR btrim(p_station) = '' THEN
        RAISE EXCEPTION 'a station''s name may not be blank' USING ERRCODE = '22023';
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles r WHERE r.rolname = p_login) THEN
        RAISE EXCEPTION 'there is no login %: create it first (createuser --pwprompt --role=quorvix_station %)',
            pg_catalog.quote_ident(p_login), pg_catalog.quote_ident(p_login) USING ERRCODE = '22023';
    END IF;
    SELECT s.login INTO v_login FROM quorvix.station_logins s WHERE s.station = p_station FOR UPDATE;
    IF FOUND THEN
        IF v_login = p_login THEN
            RETURN false;
        END IF;
        RAISE EXCEPTION 'the station % belongs to the login % already: remove it first (quorvix-cli pool station remove)',
            pg_catalog.quote_literal(p_station), pg_catalog.quote_ident(v_login) USING ERRCODE = '23505';
    END IF;
    INSERT INTO quorvix.station_logins (station, login) VALUES (p_station, p_login);
    RETURN true;
END
$f$;

CREATE OR REPLACE FUNCTION quorvix.remove_station(p_station text) RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    DELETE FROM quorvix.station_logins s WHERE s.station = p_station;
    RETURN FOUND;
END
$f$;

-- The most NODE IDs one lease may take: a share of the range, so one station cannot hold it all.
CREATE OR REPLACE FUNCTION quorvix.lease_cap() RETURNS integer
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
    SELECT coalesce((SELECT m.value::integer FROM quorvix.meta m WHERE m.key = 'max_lease'), 100)
$f$;

CREATE OR REPLACE FUNCTION quorvix.node_id_of(p_text text) RETURNS bigint
LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp AS $f$
    SELECT CASE WHEN p_text ~ '^[0-9A-Fa-f]{1,12}$'
                THEN ('x' || lpad(p_text, 16, '0'))::bit(64)::bigint END
$f$;

CREATE OR REPLACE FUNCTION quorvix.check_range(p_range text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    PERFORM 1 FROM quorvix.ranges r WHERE r.name = p_range;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'the pool has no range named "%"', p_range USING ERRCODE = 'P0002';
    END IF;
END
$f$;

-- The pool's version and ranges, for stations (which may not read the tables).
CREATE OR REPLACE FUNCTION quorvix.pool_info()
RETURNS TABLE (schema_version integer, range_name text, first_id bigint, last_id bigint, next_id bigint)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
    SELECT (SELECT m.value::integer FROM quorvix.meta m WHERE m.key = 'schema_version'),
           r.name, r.first_id, r.last_id, r.next_id
    FROM quorvix.ranges r ORDER BY r.first_id
$f$;

-- The next NODE ID for one unit: an ID given back first, else the counter advanced by one. The counter's
-- row lock orders reservations; the unit's row is written in the same transaction.
CREATE OR REPLACE FUNCTION quorvix.reserve(p_range text, p_station text, p_port text, p_operator text,
                                           p_batch text)
RETURNS TABLE (reserved_id bigint, reserved_attempt integer)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
DECLARE
    v_id bigint;
    v_attempt integer := 1;
BEGIN
    PERFORM quorvix.assert_station(p_station);
    PERFORM quorvix.check_range(p_range);
    SELECT u.node_id INTO v_id FROM quorvix.units u
        WHERE u.range_name = p_range AND u.state = 'released'
        ORDER BY u.node_id LIMIT 1 FOR UPDATE SKIP LOCKED;
    IF FOUND THEN
        UPDATE quorvix.units u
            SET state = 'reserved', lease = false, station = p_station, port = p_port, operator = p_operator,
                batch = p_batch, attempt = u.attempt + 1, reserved_at = now(), result_at = NULL,
                released_at = NULL, station_seq = NULL, record = NULL
            WHERE u.node_id = v_id RETURNING u.attempt INTO v_attempt;
    ELSE
        UPDATE quorvix.ranges r SET next_id = r.next_id + 1
            WHERE r.name = p_range AND r.next_id <= r.last_id
            RETURNING r.next_id - 1 INTO v_id;
        IF NOT FOUND THEN
            RETURN; -- the range is used up
        END IF;
        INSERT INTO quorvix.units (node_id, range_name, state, station, port, operator, batch)
            VALUES (v_id, p_range, 'reserved', p_station, p_port, p_operator, p_batch);
    END IF;
    reserved_id := v_id;
    reserved_attempt := v_attempt;
    RETURN NEXT;
END
$f$;

-- A block of up to p_count NODE IDs for a station to use while the server may be away.
CREATE OR REPLACE FUNCTION quorvix.lease(p_range text, p_station text, p_operator text, p_batch text,
                                         p_count integer)
RETURNS TABLE (leased_id bigint, leased_attempt integer)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
DECLARE
    v_got integer;
    v_first bigint;
    v_next bigint;
BEGIN
    PERFORM quorvix.assert_station(p_station);
    PERFORM quorvix.check_range(p_range);
    IF p_count IS NULL OR p_count < 1 OR p_count > 100000 THEN
        RAISE EXCEPTION 'a lease takes 1 to 100000 NODE IDs, not %', p_count USING ERRCODE = '22023';
    END IF;
    p_count := LEAST(p_count, quorvix.lease_cap());
    RETURN QUERY
        UPDATE quorvix.units u
            SET state = 'leased', lease = true, station = p_station, port = NULL, operator = p_operator,
                batch = p_batch, attempt = u.attempt + 1, reserved_at = now(), result_at = NULL,
                released_at = NULL, station_seq = NULL, record = NULL
            WHERE u.node_id IN (SELECT x.node_id FROM quorvix.units x
                                WHERE x.range_name = p_range AND x.state = 'released'
                                ORDER BY x.node_id LIMIT p_count FOR UPDATE SKIP LOCKED)
            RETURNING u.node_id, u.attempt;
    GET DIAGNOSTICS v_got = ROW_COUNT;
    IF v_got >= p_count THEN
        RETURN;
    END IF;
    SELECT r.next_id INTO v_first FROM quorvix.ranges r WHERE r.name = p_range FOR UPDATE;
    UPDATE quorvix.ranges r SET next_id = LEAST(r.next_id + (p_count - v_got), r.last_id + 1)
        WHERE r.name = p_range RETURNING r.next_id INTO v_next;
    IF v_next > v_first THEN
        INSERT INTO quorvix.units (node_id, range_name, state, lease, station, operator, batch)
            SELECT g, p_range, 'leased', true, p_station, p_operator, p_batch
            FROM generate_series(v_first, v_next - 1) g;
        RETURN QUERY SELECT g, 1 FROM generate_series(v_first, v_next - 1) g;
    END IF;
END
$f$;

-- Records of a station's log, in order: each stored once under (station, batch, seq); the first time a
-- record comes, the unit it names takes its state from it. The log's head moves to the last one.
CREATE OR REPLACE FUNCTION quorvix.upload(p_station text, p_log_id text, p_records jsonb)
RETURNS TABLE (stored integer, head_seq bigint)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
DECLARE
    v_item jsonb;
    v_record jsonb;
    v_type text;
    v_seq bigint;
    v_id bigint;
    v_rows integer;
    v_stored integer := 0;
    v_state text;
BEGIN
    PERFORM quorvix.assert_station(p_station);
    -- The log on the station's disk is the record; an upload the server loses in a crash is sent again
    -- from it (the head is lost with it), so this commit need not wait for the server's disk.
    PERFORM pg_catalog.set_config('synchronous_commit', 'off', true);
    FOR v_item IN SELECT e FROM jsonb_array_elements(p_records) e LOOP
        v_record := v_item -> 'record';
        v_seq := (v_item ->> 'seq')::bigint;
        v_type := coalesce(v_record ->> 'type', '');
        v_id := quorvix.node_id_of(v_record ->> 'node_id');
        INSERT INTO quorvix.reports (station, batch, seq, log_id, type, node_id, line_hash, record)
            VALUES (p_station, coalesce(v_record ->> 'batch', ''), v_seq, p_log_id, v_type, v_id,
                    v_item ->> 'hash', v_record)
            ON CONFLICT DO NOTHING;
        GET DIAGNOSTICS v_rows = ROW_COUNT;
        CONTINUE WHEN v_rows = 0;
        v_stored := v_stored + 1;
        IF v_id IS NULL THEN
            CONTINUE;
        END IF;
        IF v_type = 'unit-start' THEN
            UPDATE quorvix.units u SET state = 'reserved', port = v_record ->> 'port', station_seq = v_seq
                WHERE u.node_id = v_id AND u.station = p_station AND u.state IN ('leased', 'reserved');
        ELSIF v_type = 'unit' THEN
            -- A module found holding an ID tells of that ID's module, not of a unit written with it: the
            -- unit it names keeps its state.
            CONTINUE WHEN v_record ->> 'result' = 'already-programmed';
            v_state := CASE WHEN v_record ->> 'result' = 'ok' THEN 'passed'
                            WHEN coalesce((v_record ->> 'id_released')::boolean, false)
                                 AND NOT EXISTS (SELECT 1 FROM quorvix.seen_elsewhere(v_id, p_station))
                                THEN 'released'
                            ELSE 'failed' END;
            UPDATE quorvix.units u
                SET state = v_state, port = v_record ->> 'port', record = v_record, result_at = now(),
                    released_at = CASE WHEN v_state = 'released' THEN now() END, station_seq = v_seq
                WHERE u.node_id = v_id AND u.station = p_station AND u.state IN ('leased', 'reserved');
        END IF;
    END LOOP;
    INSERT INTO quorvix.heads AS h (station, log_id, seq, line_hash)
        SELECT p_station, p_log_id, (e ->> 'seq')::bigint, e ->> 'hash'
        FROM jsonb_array_elements(p_records) e ORDER BY (e ->> 'seq')::bigint DESC LIMIT 1
        ON CONFLICT (station, log_id) DO UPDATE
            SET seq = EXCLUDED.seq, line_hash = EXCLUDED.line_hash, updated = now()
            WHERE h.seq < EXCLUDED.seq;
    RETURN QUERY SELECT v_stored, h.seq FROM quorvix.heads h WHERE h.station = p_station AND h.log_id = p_log_id;
END
$f$;

-- Where a station's upload of one log stands.
CREATE OR REPLACE FUNCTION quorvix.head(p_station text, p_log_id text)
RETURNS TABLE (head_seq bigint, head_hash text)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    IF NOT pg_catalog.pg_has_role(session_user, 'quorvix_operator', 'MEMBER') THEN
        PERFORM quorvix.assert_station(p_station);
    END IF;
    RETURN QUERY SELECT h.seq, h.line_hash FROM quorvix.heads h
        WHERE h.station = p_station AND h.log_id = p_log_id;
END
$f$;

-- The furthest record of one log that any station uploaded, for `log verify --pool`.
CREATE OR REPLACE FUNCTION quorvix.log_head(p_log_id text)
RETURNS TABLE (head_station text, head_seq bigint, head_hash text)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
    SELECT h.station, h.seq, h.line_hash FROM quorvix.heads h WHERE h.log_id = p_log_id
    ORDER BY h.seq DESC LIMIT 1
$f$;

-- Every log a station uploaded, for `log verify --pool` of a log whose first record the pool never saw.
CREATE OR REPLACE FUNCTION quorvix.station_heads(p_station text)
RETURNS TABLE (head_log_id text, head_seq bigint, head_hash text)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    IF NOT pg_catalog.pg_has_role(session_user, 'quorvix_operator', 'MEMBER') THEN
        PERFORM quorvix.assert_station(p_station);
    END IF;
    RETURN QUERY SELECT h.log_id, h.seq, h.line_hash FROM quorvix.heads h
        WHERE h.station = p_station ORDER BY h.updated;
END
$f$;

-- Whether the pool ever handed out one NODE ID, to which station and in what state it is now: a station
-- asks before it writes a module found holding an ID of the pool's ranges that its own log does not know.
CREATE OR REPLACE FUNCTION quorvix.standing(p_node_id bigint)
RETURNS TABLE (unit_state text, unit_station text)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
    SELECT u.state, u.station FROM quorvix.units u WHERE u.node_id = p_node_id
$f$;

-- A lease's IDs that its batch did not use, given back while the server answers.
CREATE OR REPLACE FUNCTION quorvix.return_lease(p_station text, p_batch text, p_ids bigint[])
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
DECLARE
    v_rows integer;
BEGIN
    PERFORM quorvix.assert_station(p_station);
    UPDATE quorvix.units u
        SET state = CASE WHEN EXISTS (SELECT 1 FROM quorvix.seen_elsewhere(u.node_id, p_station))
                         THEN 'burned' ELSE 'released' END,
            released_at = now()
        WHERE u.node_id = ANY (p_ids) AND u.station = p_station AND u.batch = p_batch
          AND u.state = 'leased';
    GET DIAGNOSTICS v_rows = ROW_COUNT;
    RETURN v_rows;
END
$f$;

-- An operator's word, after checking the modules: the station's leased IDs that were never reported are
-- held by no module and go back to the pool, except an ID that some station saw on a module: that one is
-- burned (kept) and listed with where it was seen. The function's result type changed in version 3.
DROP FUNCTION IF EXISTS quorvix.release_station(text);
CREATE FUNCTION quorvix.release_station(p_station text)
RETURNS TABLE (node_id bigint, released boolean, seen_station text, seen_type text, seen_result text,
               seen_at timestamptz)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    RETURN QUERY
        WITH held AS (
            SELECT u.node_id AS id, s.seen_station, s.seen_type, s.seen_result, s.seen_at
            FROM quorvix.units u
            LEFT JOIN LATERAL quorvix.seen_elsewhere(u.node_id, p_station) s ON true
            WHERE u.station = p_station AND u.state = 'leased'
            FOR UPDATE OF u
        ), changed AS (
            UPDATE quorvix.units u
                SET state = CASE WHEN h.seen_station IS NULL THEN 'released' ELSE 'burned' END,
                    released_at = now()
                FROM held h WHERE u.node_id = h.id
                RETURNING u.node_id AS id, u.state
        )
        SELECT c.id, c.state = 'released', h.seen_station, h.seen_type, h.seen_result, h.seen_at
        FROM changed c JOIN held h ON h.id = c.id ORDER BY c.id;
END
$f$;

DO $roles$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'quorvix_station') THEN
        CREATE ROLE quorvix_station NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'quorvix_operator') THEN
        CREATE ROLE quorvix_operator NOLOGIN;
    END IF;
END
$roles$;

REVOKE ALL ON ALL TABLES IN SCHEMA quorvix FROM PUBLIC, quorvix_station, quorvix_operator;
REVOKE ALL ON ALL FUNCTIONS IN SCHEMA quorvix FROM PUBLIC, quorvix_station, quorvix_operator;
GRANT USAGE ON SCHEMA quorvix TO quorvix_station, quorvix_operator;
GRANT EXECUTE ON FUNCTION quorvix.pool_info(), quorvix.head(text, text), quorvix.log_head(text),
                          quorvix.station_heads(text)
    TO quorvix_station, quorvix_operator;
GRANT EXECUTE ON FUNCTION quorvix.assert_station(text), quorvix.lease_cap() TO quorvix_station;
GRANT EXECUTE ON FUNCTION quorvix.reserve(text, text, text, text, text),
                          quorvix.lease(text, text, text, text, integer),
                          quorvix.upload(text, text, jsonb),
                          quorvix.return_lease(text, text, bigint[]),
                          quorvix.standing(bigint)
    TO quorvix_station;
GRANT SELECT ON ALL TABLES IN SCHEMA quorvix TO quorvix_operator;
GRANT EXECUTE ON FUNCTION quorvix.release_station(text), quorvix.add_station(text, text),
                          quorvix.remove_station(text)
    TO quorvix_operator;

INSERT INTO quorvix.meta (key, value) VALUES ('schema_version', '3')
    ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value;
)SQL";
}

} // namespace quorvix::pool
