#pragma once

#include "pool/PgConnection.h"
#include "pool/PoolTerms.h"

#include <QObject>
#include <QStringList>

#include <chrono>
#include <memory>

// Whether a station can use a pool: the server answers, its version, this role's rights, the pool's
// version and the clock difference. One set of checks for `quorvix-cli doctor --pool` and the production
// view's "Check" button, run on the event loop through PgConnection: nothing here waits for the server.
namespace quorvix::pool {

struct PoolDoctor {
    int serverVersion = 0;
    QString user;
    bool schemaPresent = false;
    int schemaVersion = 0; // 0: not known (no pool, or this role may not read it)
    bool mayReserve = false;
    bool mayRead = false;
    bool mayRelease = false;
    qint64 clockDifferenceMs = 0; // the server's clock minus this machine's
};

struct PoolCheckResult {
    QString where;         // the server, as redactedConninfo names it
    bool answered = false; // connected and the facts were read: facts holds them
    PoolDoctor facts;
    // What stands in the way of a station (None: the pool can be used): the connection or a statement
    // failed, or the facts show no pool, no right to use it, or a pool of another version.
    PoolFault fault;
};

// The server's version as people read it ("15.18").
QString serverVersionText(int serverVersion);
// The facts, one line each, as `doctor --pool` prints them.
QStringList poolDoctorLines(const QString& where, const PoolDoctor& facts);
// What the facts leave in the way of a station; None when the pool can be used.
PoolFault poolDoctorProblem(const QString& where, const PoolDoctor& facts);

class PoolCheck : public QObject {
    Q_OBJECT
public:
    explicit PoolCheck(QObject* parent = nullptr);
    ~PoolCheck() override;

    // Starts the checks; finished() follows on the loop, once, also for a connection string that cannot
    // be read. A check still running is dropped (its finished() never comes). Not from a slot of
    // finished().
    void start(const QByteArray& conninfo, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool busy() const { return busy_; }

signals:
    void finished(const quorvix::pool::PoolCheckResult& result);

private:
    void askServer();
    void readRights();
    void readVersion();
    void finish(const PoolFault& fault);

    PoolCheckResult result_;
    bool busy_ = false;
    qint64 sentAt_ = 0; // when the clock's question went out, in this machine's ms since the epoch
    quint64 round_ = 0; // which start() the answers belong to
    std::unique_ptr<PgConnection> connection_; // last: it goes first, while the rest still stands
};

} // namespace quorvix::pool
