#pragma once

#include "production/BatchSession.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>

// A station's side of the pool, one home for `quorvix-cli batch --pool` and `quorvix --production --pool`:
// the rules of the pool's options, worded with the options' names, and the station's reports while its
// batch runs.
namespace quorvix::pool {

class PoolLedger;

// How often a station running a batch tells the pool that it is alive (quorvix-line shows a station
// offline after 30 s without a report).
inline constexpr std::chrono::seconds kStationReportEvery{10};
// How long the end of a pooled batch waits for the pool to take the last records and the unused lease.
inline constexpr std::chrono::seconds kPoolCloseWait{10};

// The refusals of the pool's option rules.
QString notWithPool(const QString& option); // --node-id-start, --count, … given with --pool
QString poolNeedsStation();
QString poolOptionsNeedPool(); // --pool-name or --lease without --pool

// The plan's pool from the texts of --pool URL (URL, @FILE or env:NAME), --pool-name and --lease (nothing:
// none). Nothing, with the refusal in *error, when the address cannot be read or the lease is no number
// from 1 to 100000.
std::optional<production::BatchPlan::Pool> poolOfOptions(const QString& url, const QString& range,
                                                         const std::optional<QString>& lease, QString* error);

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
