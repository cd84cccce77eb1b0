#pragma once

#include "pool/PoolTerms.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;
struct pg_conn;

// One connection to a PostgreSQL server on the event loop, through libpq's asynchronous calls: the connect
// is PQconnectStart / PQconnectPoll, each statement PQsendQueryParams, and a QSocketNotifier on PQsocket
// says when to go on. Nothing here waits for the server, so ports sharing the loop are never held up.
// (libpq resolves a host name inside PQconnectStart; give an address or a socket folder to avoid even that.)
namespace quorvix::pool {

struct PgResult {
    PgFailure failure = PgFailure::None;
    QString error;                          // for people: libpq's or the server's message, on one line
    QString sqlState;                       // the server's code for a statement's error
    std::vector<std::vector<QString>> rows; // text values of the last result; NULL reads as a null QString
    bool ok() const { return failure == PgFailure::None; }
    QString value(std::size_t row, std::size_t column) const {
        return row < rows.size() && column < rows[row].size() ? rows[row][column] : QString();
    }
};

class PgConnection : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const PgResult&)>;

    explicit PgConnection(QObject* parent = nullptr);
    ~PgConnection() override;

    // How long a connect or a statement may take before the server counts as unreachable (default 10 s).
    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    // Starts connecting; connected() or lost() follows on the loop. False with why in *error (never the
    // string itself, which may hold a password) when conninfo cannot be parsed.
    bool open(const QByteArray& conninfo, QString* error);
    // Drops the connection; queued statements are answered as Unreachable.
    void close();
    bool isReady() const { return ready_; }
    // Connected, and no statement queued or on its way: one sent now goes out at once.
    bool isIdle() const { return ready_ && queue_.empty(); }
    // The server's version as PQserverVersion gives it (150018 for 15.18); 0 when not connected.
    int serverVersion() const;

    // Queues one statement with its parameters ($1, $2, … as text; a null QByteArray is SQL NULL). The
    // callback runs on the loop once the whole result is in, or once the connection is lost. Statements go
    // to the server one after another in the order queued. With no parameters the text may hold several
    // statements (used for the schema, which is fixed text).
    void exec(const QByteArray& sql, const QList<QByteArray>& params, Callback callback);

signals:
    void connected();
    // The connect failed or the connection was lost; every statement still queued has been answered.
    void lost(PgFailure failure, const QString& error);

private:
    struct Pending {
        QByteArray sql;
        QList<QByteArray> params;
        Callback callback;
        PgResult result;
    };

    void pollConnect();
    void watch(bool read, bool write);
    void socketReadable();
    void socketWritable();
    void sendNext();
    void collect();
    void fail(PgFailure failure, const QString& error);
    // Drops the connection and answers every queued statement with this failure.
    void drop(PgFailure failure, const QString& why);

    pg_conn* conn_ = nullptr;
    int socket_ = -1;
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
    std::deque<Pending> queue_;
    bool connecting_ = false;
    bool ready_ = false;
    bool sent_ = false; // the front of the queue is on its way
    std::chrono::milliseconds timeout_{10000};
    QTimer deadline_;
};

// Runs statements on a connection and waits for each in a local event loop: for the command line's pool
// verbs, which have no ports to keep going, and for a pool ledger's open, before any port runs. Never use
// it on a loop that serves ports.
class PgSession {
public:
    PgSession(); // on a connection of its own
    // On a connection its owner keeps (and goes on to use without waiting once the session is gone).
    explicit PgSession(PgConnection& borrowed);
    ~PgSession();
    // Connects; false with why in *failure / *error.
    bool open(const QByteArray& conninfo, PgFailure* failure, QString* error,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    PgResult exec(const QByteArray& sql, const QList<QByteArray>& params = {});
    PgConnection& connection() { return *connection_; }

private:
    std::unique_ptr<PgConnection> owned_;
    PgConnection* connection_;
};

} // namespace quorvix::pool
