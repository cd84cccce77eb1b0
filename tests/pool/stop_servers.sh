#!/bin/sh
# The cleanup of the database tests' fixture: stops any PostgreSQL server that a test program of this build
# tree left running (a crash skips its own stop) and removes its folder.
tag="$1"
for data in "${TMPDIR:-/tmp}"/quorvix-pg-*-"$tag"/data; do
    [ -f "$data/postmaster.pid" ] || continue
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$data" -m immediate -w stop
    else
        /usr/lib/postgresql/15/bin/pg_ctl -D "$data" -m immediate -w stop
    fi
    rm -rf "$(dirname "$data")"
done
exit 0
