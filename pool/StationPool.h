#pragma once

#include "production/BatchSession.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

// A station's side of the pool, one home for `quorvix-cli batch --pool` and `quorvix --production --pool`
// (the rules of the pool's options are production::BatchPlan's): the note on a password that `ps` shows,
// and the station's reports while its batch runs.
namespace quorvix::pool {

class PoolLedger;

// How often a station running a batch tells the pool that it is alive (quorvix-line shows a station
// offline after 30 s without a report).
inline constexpr std::chrono::seconds kStationReportEvery{10};
// How long the end of a pooled batch waits for the pool to take the last records and the unused lease.
inline constexpr std::chrono::seconds kPoolCloseWait{10};

// The note for a URL given as text that holds a password (which `ps` shows while the program starts);
// empty for any other.
QString passwordNote(const QString& url, const QByteArray& conninfo);

// While the engine's batch runs, tells the pool every kStationReportEvery (and once at the start) the
// ports and their states and the units passed and failed; stops when the batch finishes. The pool and the
// engine outlive it.
class StationReporter : public QObject {
    Q_OBJECT
public:
    StationReporter(PoolLedger& pool, production::BatchEngine& engine, QObject* parent = nullptr);
    void start();
    // One report now.
    void reportNow();

private:
    PoolLedger& pool_;
    production::BatchEngine& engine_;
    QTimer timer_;
};

} // namespace quorvix::pool
