#pragma once

// The pool's tables, functions and roles in PostgreSQL (schema "quorvix"): what `pool init` creates or
// upgrades. Stations (role quorvix_station) may only call the pool's functions; operators (role
// quorvix_operator) may read every table and release a station's unreported lease.
namespace quorvix::pool {

// The version this program creates and works with; a pool of another version is refused (an older one
// is upgraded by running `pool init` again). 2: stations ask the pool whether another station gave a
// module's NODE ID (quorvix.standing). 3: each station acts only under the login mapped to it
// (quorvix.station_logins), an ID seen on a module is never released, a lease is capped.
inline constexpr int kPoolSchemaVersion = 3;

// The whole schema as one script of fixed text, safe to run again (run it in one transaction).
const char* poolSchemaScript();

} // namespace quorvix::pool
