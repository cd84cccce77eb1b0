/*
 * Drives libpq without blocking: open() starts a connect that pollConnect() carries on whenever
 * watch()'s notifiers report the socket, until ready_ is set. exec() puts statements in queue_,
 * sendNext() sends the front one, and collect() gathers its results, runs its callback and sends
 * the next, so one statement at a time is under way. Each failure of the connection goes through
 * fail(), which has drop() reset the state and answer the queue before lost() is emitted.
 * PgSession turns the same calls into waiting ones by running a local event loop until the answer
 * comes.
 */
#include "pool/PgConnection.h"

#include <QEventLoop>
#include <QSocketNotifier>

#include <libpq-fe.h>

namespace quorvix::pool {

namespace {

// libpq's and the server's messages come in lines: a line that starts at its left edge begins a sentence,
// an indented one goes on with the sentence before it. One line of sentences, for people and logs.
QString oneLine(const char* text) {
    // A message of "could not connect" followed by an indented "Is the server running?" becomes
    // "could not connect Is the server running?", while two unindented lines without end marks are
    // joined by "; ".
    QString joined;
    // PQresultErrorField() gives null for a field the error lacks, and that has to come out as an
    // empty string.
    if (!text)
        return joined;
    for (const QString& line : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
        const QString words = line.simplified();
        if (words.isEmpty())
            continue;
        if (!joined.isEmpty()) {
            // front() needs a line that is not empty, which the check on words above has made sure
            // of.
            const bool continued = line.front().isSpace();
            const bool ended = joined.back() == QLatin1Char('.') || joined.back() == QLatin1Char('?') ||
                               joined.back() == QLatin1Char('!') || joined.back() == QLatin1Char(':');
            joined += continued || ended ? QStringLiteral(" ") : QStringLiteral("; ");
        }
        joined += words;
    }
    return joined;
}

// libpq speaks of a failed connect in words only; these are the words it and the server use.
PgFailure connectFailure(const QString& message) {
    // The match is on English text: a translated message that holds none of these words comes out
    // as Unreachable. The order counts only for a message that fits both tests, where
    // Authentication wins.
    if (message.contains(QLatin1String("authentication failed")) ||
        message.contains(QLatin1String("no password supplied")) ||
        message.contains(QLatin1String("pg_hba.conf")) ||
        message.contains(QLatin1String("not permitted to log in")) ||
        message.contains(QLatin1String("permission denied for database")))
        return PgFailure::Authentication;
    // Both halves are needed, because a missing role is also reported as one that "does not
    // exist".
    if (message.contains(QLatin1String("database \"")) && message.contains(QLatin1String("does not exist")))
        return PgFailure::NoDatabase;
    return PgFailure::Unreachable;
}

PgFailure statementFailure(const QString& sqlState) {
    if (sqlState == QLatin1String("42501"))
        return PgFailure::NotAllowed;
    // invalid schema name, undefined function, undefined table
    if (sqlState == QLatin1String("3F000") || sqlState == QLatin1String("42883") ||
        sqlState == QLatin1String("42P01"))
        return PgFailure::NoSchema;
    // the connection's class, and the server shutting down (admin_shutdown, crash_shutdown,
    // cannot_connect_now)
    if (sqlState.startsWith(QLatin1String("08")) || sqlState.startsWith(QLatin1String("57P")))
        return PgFailure::Unreachable;
    // Everything else is the statement's own error: 22023, which quorvix.report raises for bad
    // ports, ends here, and so does 57014, a cancelled query, since it starts with 57 but not with
    // 57P.
    return PgFailure::Statement;
}

// Owns the option list of PQconninfoParse() and frees it on every way out of a function. Hand it
// on by pointer: a copy would free the same list a second time.
struct Options {
    PQconninfoOption* options = nullptr;
    ~Options() {
        if (options)
            PQconninfoFree(options);
    }
};

// The parsed string; libpq's own parse error is not kept, since it quotes the string, password and all.
bool parse(const QByteArray& conninfo, Options* parsed) {
    // libpq allocates this message, so it has to be released with PQfreemem() even though nobody
    // reads it.
    char* error = nullptr;
    parsed->options = PQconninfoParse(conninfo.constData(), &error);
    if (error)
        PQfreemem(error);
    // The list decides, not the message: when memory runs out, both can be null.
    return parsed->options != nullptr;
}

} // namespace

// Works from a list of keys that may be shown, so a password, or an option added to libpq later,
// stays out unless someone names it here. "port=5433 password=x host=db1" gives "host=db1
// port=5433", in the order of the keys and not of the string. A string that cannot be parsed gives
// a null QString.
QString redactedConninfo(const QByteArray& conninfo) {
    Options parsed;
    if (!parse(conninfo, &parsed))
        return {};
    QStringList parts;
    for (const char* key : {"service", "host", "hostaddr", "port", "dbname", "user"})
        for (PQconninfoOption* o = parsed.options; o->keyword; ++o)
            if (qstrcmp(o->keyword, key) == 0 && o->val && *o->val)
                parts << QStringLiteral("%1=%2").arg(QLatin1String(key), QString::fromUtf8(o->val));
    // PQconninfoParse() fills in only what the string itself sets, so values libpq would take from
    // the environment do not show here.
    return parts.isEmpty() ? QStringLiteral("(libpq's defaults)") : parts.join(QLatin1Char(' '));
}

// Looks at the string alone: a password from the environment or a password file does not count,
// nor does an empty one, and a string that cannot be parsed gives false.
bool conninfoHasPassword(const QByteArray& conninfo) {
    Options parsed;
    if (!parse(conninfo, &parsed))
        return false;
    for (PQconninfoOption* o = parsed.options; o->keyword; ++o)
        if (qstrcmp(o->keyword, "password") == 0 && o->val && *o->val)
            return true;
    return false;
}

PgConnection::PgConnection(QObject* parent) : QObject(parent) {
    // One timer is enough for connects and statements, since no statement is sent before the
    // connect is done. It is started anew for each.
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] {
        fail(PgFailure::Unreachable,
             QStringLiteral("the server did not answer within %1 s").arg(timeout_.count() / 1000.0));
    });
}

// Unlike close(), this runs no callbacks: statements still queued are discarded unanswered. The
// notifiers go first, so that none is left watching a socket PQfinish() has closed.
PgConnection::~PgConnection() {
    readNotifier_.reset();
    writeNotifier_.reset();
    if (conn_)
        PQfinish(conn_);
}

int PgConnection::serverVersion() const {
    return conn_ && ready_ ? PQserverVersion(conn_) : 0;
}

// An earlier connection is closed first, which answers its queued statements as Unreachable.
// Statements queued after this returns true wait in queue_ until the connect is done.
bool PgConnection::open(const QByteArray& conninfo, QString* error) {
    close();
    Options parsed;
    if (!parse(conninfo, &parsed)) {
        *error = QStringLiteral("the pool's address cannot be read: give a libpq connection string "
                                "(host=… dbname=…) or a postgresql:// URI");
        return false;
    }
    // The result is null only when memory runs out; other failures show in PQstatus() below.
    conn_ = PQconnectStart(conninfo.constData());
    if (conn_)
        PQsetNoticeProcessor(
            conn_, [](void*, const char*) {}, nullptr); // notices are not for the operator
    if (!conn_) {
        *error = QStringLiteral("out of memory starting a connection");
        return false;
    }
    connecting_ = true;
    // One deadline covers the whole connect, however many hosts of a list are tried.
    deadline_.start(timeout_);
    if (PQstatus(conn_) == CONNECTION_BAD) {
        // Reported on the loop like every other failure, so callers have one path.
        QTimer::singleShot(0, this, [this] {
            fail(connectFailure(oneLine(PQerrorMessage(conn_))), oneLine(PQerrorMessage(conn_)));
        });
        return true;
    }
    // The first poll on the loop too, so that even a refusal the kernel gives at once is reported after
    // the caller has connected to lost().
    QTimer::singleShot(0, this, [this] {
        // close() may have run before the loop got here, leaving no connection to poll.
        if (connecting_)
            pollConnect();
    });
    return true;
}

// Goes to drop() and not to fail(), so lost() is not emitted for a close the caller asked for.
// Without a connection it still answers whatever is queued, which exec() relies on.
void PgConnection::close() {
    drop(PgFailure::Unreachable, QStringLiteral("the connection to the pool was closed"));
}

// Sets which socket events wake the connection, making new notifiers when libpq has moved to
// another socket. Ask for write only while something waits to be sent: a socket with room in its
// buffer is always writable and would keep the loop spinning.
void PgConnection::watch(bool read, bool write) {
    const int socket = conn_ ? PQsocket(conn_) : -1;
    if (socket != socket_) {
        // The socket changes while libpq tries the hosts of a list in turn.
        readNotifier_.reset();
        writeNotifier_.reset();
        socket_ = socket;
        // A new notifier starts enabled, so the setEnabled() calls below have to follow in the
        // same pass.
        if (socket_ >= 0) {
            readNotifier_ = std::make_unique<QSocketNotifier>(socket_, QSocketNotifier::Read);
            writeNotifier_ = std::make_unique<QSocketNotifier>(socket_, QSocketNotifier::Write);
            connect(readNotifier_.get(), &QSocketNotifier::activated, this, &PgConnection::socketReadable);
            connect(writeNotifier_.get(), &QSocketNotifier::activated, this, &PgConnection::socketWritable);
        }
    }
    if (readNotifier_)
        readNotifier_->setEnabled(read);
    if (writeNotifier_)
        writeNotifier_->setEnabled(write);
}

// Takes the connect one step further. libpq wants the next poll only once the socket is ready in
// the direction the last one named, so exactly that direction is watched.
void PgConnection::pollConnect() {
    switch (PQconnectPoll(conn_)) {
    case PGRES_POLLING_READING:
        watch(true, false);
        return;
    case PGRES_POLLING_WRITING:
        watch(false, true);
        return;
    case PGRES_POLLING_FAILED: {
        // Copied out before fail(), whose PQfinish() frees libpq's message buffer.
        const QString message = oneLine(PQerrorMessage(conn_));
        fail(connectFailure(message), message);
        return;
    }
    case PGRES_POLLING_OK:
    default:
        break;
    }
    connecting_ = false;
    deadline_.stop();
    // Without this, sending a large statement could block the whole loop while the socket's buffer
    // is full.
    if (PQsetnonblocking(conn_, 1) != 0) {
        fail(PgFailure::Unreachable, oneLine(PQerrorMessage(conn_)));
        return;
    }
    // Set before connected() is emitted, so that a slot can call exec() and have it sent at once,
    // after anything queued during the connect. If a slot calls close() instead, sendNext() finds
    // ready_ false and does nothing.
    ready_ = true;
    watch(true, false);
    emit connected();
    sendNext();
}

void PgConnection::socketReadable() {
    if (connecting_) {
        pollConnect();
        return;
    }
    if (!conn_)
        return;
    // Also when idle: a server that goes away closes the socket, and this is where that shows.
    if (!PQconsumeInput(conn_)) {
        fail(PgFailure::Unreachable, oneLine(PQerrorMessage(conn_)));
        return;
    }
    // Without a statement under way, notifications are taken out and freed, as PQnotifies() leaves
    // that to its caller; they are not passed on.
    if (sent_)
        collect();
    else
        while (PGnotify* notify = PQnotifies(conn_))
            PQfreemem(notify);
}

void PgConnection::socketWritable() {
    if (connecting_) {
        pollConnect();
        return;
    }
    if (!conn_)
        return;
    // PQflush() gives 0 when all is sent, 1 when some is left and -1 on failure, so write events
    // stay on only for 1. Reading stays on meanwhile, because the server may take no more input
    // until its own output has been read.
    const int flushed = PQflush(conn_);
    if (flushed < 0) {
        fail(PgFailure::Unreachable, oneLine(PQerrorMessage(conn_)));
        return;
    }
    watch(true, flushed == 1);
}

void PgConnection::exec(const QByteArray& sql, const QList<QByteArray>& params, Callback callback) {
    // Queued before any check, so a statement given without a connection is answered through its
    // callback like the others.
    queue_.push_back(Pending{sql, params, std::move(callback), {}});
    // The answer is posted to the loop, so the callback does not run inside this call. The state
    // is tested again there because open() may have been called in the meantime; the statement
    // then waits for that connection.
    if (!conn_ && !connecting_) {
        QTimer::singleShot(0, this, [this] {
            if (!conn_ && !connecting_)
                close();
        });
        return;
    }
    sendNext();
}

// Does nothing unless the connection is ready, no statement is under way and one is queued, so it
// may be called after any change of state. libpq takes no new command until the results of the
// last one have been read to the end.
void PgConnection::sendNext() {
    if (!ready_ || sent_ || queue_.empty())
        return;
    Pending& p = queue_.front();
    int sentOk = 0;
    // Only PQsendQuery() takes several statements in one text. The server runs them as a single
    // transaction unless the text has transaction commands of its own; with parameters just one
    // statement is allowed.
    if (p.params.isEmpty()) {
        sentOk = PQsendQuery(conn_, p.sql.constData());
    } else {
        std::vector<const char*> values;
        values.reserve(static_cast<std::size_t>(p.params.size()));
        for (const QByteArray& v : p.params)
            values.push_back(v.isNull() ? nullptr : v.constData());
        // The pointers in values lead into p.params, which stays in the queue during the call.
        // Without a type list the server infers the types, and the closing 0 asks for results as
        // text, which collect() reads as UTF-8.
        sentOk = PQsendQueryParams(conn_, p.sql.constData(), static_cast<int>(values.size()), nullptr,
                                   values.data(), nullptr, nullptr, 0);
    }
    if (!sentOk) {
        fail(PgFailure::Unreachable, oneLine(PQerrorMessage(conn_)));
        return;
    }
    sent_ = true;
    // The time runs from sending, not from queuing: with a limit of 10 s, three queued statements
    // of 4 s each all finish, though the last is answered after 12 s.
    deadline_.start(timeout_);
    const int flushed = PQflush(conn_);
    if (flushed < 0) {
        fail(PgFailure::Unreachable, oneLine(PQerrorMessage(conn_)));
        return;
    }
    watch(true, flushed == 1);
}

// Reads results for as long as PQisBusy() says that PQgetResult() would not block. When more data
// is needed it simply returns; what has been gathered stays in the front entry, and the next
// socketReadable() goes on from there.
void PgConnection::collect() {
    while (conn_ && sent_ && !PQisBusy(conn_)) {
        PGresult* result = PQgetResult(conn_);
        Pending& p = queue_.front();
        // A text of several statements gives several results, and a null one marks the end of them
        // all.
        if (result) {
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_TUPLES_OK) {
                // Rows of a later result replace those of an earlier one, while a command without
                // rows leaves them as they are.
                p.result.rows.clear();
                const int rows = PQntuples(result);
                const int columns = PQnfields(result);
                p.result.rows.resize(static_cast<std::size_t>(rows));
                for (int r = 0; r < rows; ++r) {
                    auto& row = p.result.rows[static_cast<std::size_t>(r)];
                    row.reserve(static_cast<std::size_t>(columns));
                    for (int c = 0; c < columns; ++c)
                        row.push_back(PQgetisnull(result, r, c)
                                          ? QString()
                                          : QString::fromUtf8(PQgetvalue(result, r, c)));
                }
            } else if (status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY && p.result.ok()) {
                // Only the first error is kept: once failure is set, ok() is false and this branch
                // is passed over.
                p.result.sqlState = QString::fromLatin1(PQresultErrorField(result, PG_DIAG_SQLSTATE));
                // What the server says and what it advises; not where in its functions it was.
                p.result.error = oneLine(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
                // A message "duplicate key" with the detail "Key (id)=(7) already exists." reads
                // "duplicate key (Key (id)=(7) already exists.)".
                for (const int field : {PG_DIAG_MESSAGE_DETAIL, PG_DIAG_MESSAGE_HINT})
                    if (const char* more = PQresultErrorField(result, field))
                        p.result.error += QStringLiteral(" (%1)").arg(oneLine(more));
                // An error without a primary message field falls back to the whole text of the
                // result, and after that to the connection's own message.
                if (p.result.error.isEmpty())
                    p.result.error = oneLine(PQresultErrorMessage(result));
                p.result.failure = statementFailure(p.result.sqlState);
                if (p.result.error.isEmpty())
                    p.result.error = oneLine(PQerrorMessage(conn_));
            }
            PQclear(result);
            continue;
        }
        // The whole answer is in.
        sent_ = false;
        deadline_.stop();
        // The entry leaves the queue before its callback runs, so that the callback may call
        // exec() or close() without touching the entry being answered.
        Pending done = std::move(queue_.front());
        queue_.pop_front();
        // Read before the callback, which may close the connection.
        const bool connectionGone = PQstatus(conn_) == CONNECTION_BAD;
        if (connectionGone && done.result.ok()) {
            done.result.failure = PgFailure::Unreachable;
            done.result.error = oneLine(PQerrorMessage(conn_));
        }
        // The callback must not delete this connection, as its members are used again right after.
        // A statement it queues goes behind those already waiting.
        done.callback(done.result);
        if (connectionGone) {
            fail(PgFailure::Unreachable, oneLine(PQerrorMessage(conn_)));
            return;
        }
        // If the callback's exec() has already sent the next statement, sent_ is true and this
        // does nothing.
        sendNext();
        return;
    }
}

// Tells waiting statements less than lost(): with a missing database they are answered as
// Unreachable, while lost() carries NoDatabase. Only Authentication reaches both. lost() comes
// last, when the state is reset, so a slot may call open() again.
void PgConnection::fail(PgFailure failure, const QString& error) {
    const QString why = error.isEmpty() ? QStringLiteral("the connection was lost") : error;
    drop(failure == PgFailure::Authentication ? failure : PgFailure::Unreachable, why);
    emit lost(failure, why);
}

void PgConnection::drop(PgFailure failure, const QString& why) {
    readNotifier_.reset();
    writeNotifier_.reset();
    socket_ = -1;
    if (conn_) {
        PQfinish(conn_);
        conn_ = nullptr;
    }
    connecting_ = false;
    ready_ = false;
    sent_ = false;
    deadline_.stop();
    // The queue is moved to a local one, with all state already reset, because a callback may call
    // exec() again. Its new statement lands in the fresh queue_ and is not answered by this loop,
    // which could otherwise go on without end.
    std::deque<Pending> dropped;
    dropped.swap(queue_);
    for (Pending& p : dropped) {
        // Rows gathered before the connection went are thrown away, so a failed result does not
        // carry half an answer.
        p.result.rows.clear();
        p.result.failure = failure;
        p.result.error = why;
        p.callback(p.result);
    }
}

// owned_ is declared before connection_ and so is built first, which makes owned_.get() valid
// here.
PgSession::PgSession() : owned_(std::make_unique<PgConnection>()), connection_(owned_.get()) {}

// owned_ stays empty, so the end of the session leaves the borrowed connection open.
PgSession::PgSession(PgConnection& borrowed) : connection_(&borrowed) {}

PgSession::~PgSession() = default;

bool PgSession::open(const QByteArray& conninfo, PgFailure* failure, QString* error,
                     std::chrono::milliseconds timeout) {
    // The limit stays set on the connection afterwards, a borrowed one included, and also bounds
    // its statements.
    connection_->setTimeout(timeout);
    if (!connection_->open(conninfo, error)) {
        *failure = PgFailure::BadConnectionString;
        return false;
    }
    QEventLoop loop;
    bool ok = false;
    // The signals can be connected after open() because it reports its outcome only from the loop.
    // With loop as the context object these connections end when it is destroyed, before the
    // locals they refer to are gone.
    QObject::connect(connection_, &PgConnection::connected, &loop, [&] {
        ok = true;
        loop.quit();
    });
    QObject::connect(connection_, &PgConnection::lost, &loop, [&](PgFailure f, const QString& why) {
        *failure = f;
        *error = why;
        loop.quit();
    });
    loop.exec();
    return ok;
}

// The callback writes to locals of this call, so this must not return before it has run. The
// connection's deadline ends the wait when the server stays silent.
PgResult PgSession::exec(const QByteArray& sql, const QList<QByteArray>& params) {
    QEventLoop loop;
    PgResult result;
    bool done = false;
    connection_->exec(sql, params, [&](const PgResult& r) {
        result = r;
        done = true;
        loop.quit();
    });
    // A failed send answers the statement inside exec() itself. quit() has no effect on a loop not
    // yet running, so entering it then would wait for good.
    if (!done)
        loop.exec();
    return result;
}

} // namespace quorvix::pool
