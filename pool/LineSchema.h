#pragma once

// What the line dashboard (quorvix-line) reads and what stations report to it, in the pool's schema
// "quorvix": the stations' live reports (quorvix.report), summary rows kept by triggers so that the page and
// /metrics never scan the units, the views the read-only role quorvix_viewer may select, and a NOTIFY on the
// channel kLineChannel whenever units, leases or reports change.
namespace quorvix::pool {

// The channel the pool notifies when units, leases or station reports change (payload empty).
inline constexpr char kLineChannel[] = "quorvix_line";

// After this many seconds without a report a station counts as offline.
inline constexpr int kStationOfflineSeconds = 30;

// Run by `pool init` after poolSchemaScript(), in the same schema version: fixed text, safe to run again.
const char* lineSchemaScript();

} // namespace quorvix::pool
