#pragma once

#include "production/LogFormat.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// The pool's vocabulary, shared by the station's ledger, the operator's queries and whoever reports them:
// what can go wrong with the server and what to do about it, the connection string and how it is shown,
// a range of NODE IDs, and a log's identity in the pool.
namespace quorvix::pool {

// The pool keeps the production log's records and speaks of them in the log's own terms.
using namespace quorvix::production;

// Why the server could not be used.
enum class PgFailure {
    None,
    BadConnectionString, // the URL cannot be parsed; nothing was contacted
    Unreachable,         // refused, timed out, lost, or the database is missing
    Authentication,      // the server refused this user or its password
    NotAllowed,          // the statement was refused: this role lacks the right (SQLSTATE 42501)
    NoDatabase,          // the server answers but has no database of that name
    NoSchema,            // the pool's schema or one of its functions is missing
    Statement,           // any other error of a statement
};

struct PoolFault {
    PgFailure failure = PgFailure::None;
    QString message; // what failed and why, without the password
    bool advised = false; // the message already says what to do: poolAdvice() would only mislead
    bool ok() const { return failure == PgFailure::None; }
};

// What to do about a fault, in words for the operator.
QString poolAdvice(PgFailure failure);
// The exit status for a fault: 2 usage (an unreadable URL), 12 pool-unreachable, 5 permission (login
// refused, or the role lacks the right), 3 input (no such database, no pool there or of another version;
// a refused statement).
int poolExitStatus(PgFailure failure);

// What a connection string names, for messages: host, port, database and user, never the password
// ("host=/tmp/pg port=5432 dbname=line user=station"). Empty when it cannot be parsed.
QString redactedConninfo(const QByteArray& conninfo);
// Whether the connection string itself holds a password (it then shows in `ps` when given as an argument).
// (Both parse the string with libpq, in PgConnection.cpp.)
bool conninfoHasPassword(const QByteArray& conninfo);

// The connection string to use: text as given, or read from a file (@FILE, its first line) or an
// environment variable (env:NAME), so that it need not stand on the command line where `ps` shows it.
// Nothing, with why in *error, when the file or variable cannot be read or the address is blank.
std::optional<QByteArray> resolvePoolAddress(const QString& text, QString* error);

struct PoolRange {
    QString name;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t next = 0; // the counter: the next ID never handed out
};

// Why this program cannot work with a pool of the given version (where: the pool's redacted address),
// or an empty text when it can. A fault with it is NoSchema, whose advice names the upgrade.
QString poolVersionProblem(const QString& where, int version);

// The log's identity in the pool: the SHA-256 of its first record's line (empty for an empty log).
QString logIdOf(const LogContents& contents);

} // namespace quorvix::pool
