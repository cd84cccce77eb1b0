#pragma once

#include "pool/PgConnection.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>

// The line as the pool shows it to quorvix_viewer, kept current on the event loop: one connection LISTENs
// on the pool's channel, one reads. A notification, a reconnect (either connection) and a slow timer each
// read the line again; a read asked for while one runs is made once that one is answered, so a burst of
// changes costs at most two reads. Nothing here waits for the server.
namespace quorvix::line {

struct ReaderTimes {
    std::chrono::milliseconds reread{5000};    // the safety net, and how soon a silent station turns offline
    std::chrono::milliseconds reconnect{2000}; // after a connection was lost or could not be made
    std::chrono::milliseconds timeout{5000};   // a connect or a statement taking longer counts as lost
};

class LineReader : public QObject {
    Q_OBJECT
public:
    LineReader(QByteArray conninfo, ReaderTimes times = {}, QObject* parent = nullptr);
    ~LineReader() override;

    void start();

    // The last reading: {"as_of", "database": {"reachable", "error", "since"}, "today", "stations",
    // "ranges", "failures", "totals"}; stations etc. are those of the last good reading.
    QJsonObject line() const { return line_; }
    QByteArray lineJson() const { return lineJson_; }
    bool reachable() const { return reachable_; }

    // Everything the pool knows of one NODE ID, as JSON text ({"node_id", "unit": null or the unit,
    // "records": […]}), or the failure.
    void unit(std::uint64_t nodeId, std::function<void(const pool::PgResult&)> done);

signals:
    // The line's figures or the database's state changed (lineJson() holds the new reading).
    void changed();
    // A reading found nothing changed; only its time moved.
    void refreshed();

private:
    void open(pool::PgConnection& connection);
    void read();
    void lost(const QString& error);
    void publish();

    QByteArray conninfo_;
    ReaderTimes times_;
    pool::PgConnection listen_;
    pool::PgConnection query_;
    QTimer reread_;
    QTimer reconnect_;
    bool reading_ = false;
    bool again_ = false;
    bool reachable_ = false;
    QString error_;
    QString since_;
    QJsonObject content_; // the last good reading, without its time
    QString asOf_;
    QJsonObject line_;
    QByteArray lineJson_;
};

// The statements, for the benchmark and the tests.
extern const char* const kLineQuery;
extern const char* const kUnitQuery;

} // namespace quorvix::line
