/*
 * Turns what can go wrong with a pool into terms for the command line: a failure becomes advice
 * and an exit status, and a version mismatch becomes a message. It also resolves the address an
 * operator typed, directly or through a file or environment variable, before any connection is
 * made, and names a log by its first record. The functions share no state and can be called in any
 * order.
 */
#include "pool/PoolTerms.h"

#include "core/ExitCode.h"
#include "pool/PoolSchema.h"

#include <QFile>

namespace quorvix::pool {

// Gives an empty string where there is nothing general to suggest, as for None and Statement, so a
// caller must be ready to print no advice.
QString poolAdvice(PgFailure failure) {
    switch (failure) {
    case PgFailure::None:
        return {};
    case PgFailure::BadConnectionString:
        return QStringLiteral("write it as host=… dbname=… user=… or postgresql://user@host/dbname");
    case PgFailure::Unreachable:
        return QStringLiteral("check that the server runs and this machine may reach it "
                              "(quorvix-cli doctor --pool URL)");
    case PgFailure::Authentication:
        return QStringLiteral("check the user and its password (~/.pgpass, PGPASSFILE or PGSERVICE) and the "
                              "server's pg_hba.conf");
    case PgFailure::NotAllowed:
        return QStringLiteral(
            "grant the role quorvix_station (stations) or quorvix_operator (status, export, "
            "release) to this user");
    case PgFailure::NoDatabase:
        return QStringLiteral("check the database's name (dbname=) in the URL; the pool's owner creates it "
                              "(createdb NAME) and sets the pool up in it with quorvix-cli pool init URL "
                              "--range LO-HI");
    case PgFailure::NoSchema:
        return QStringLiteral(
            "set the pool up or upgrade it with quorvix-cli pool init URL --range LO-HI as its "
            "owner, or use a quorvix-cli of the pool's version");
    case PgFailure::Statement:
        return {};
    }
    // Reached only by a value outside the listed cases. The switch has no default, so a compiler
    // that checks enum switches can point out a newly added PgFailure.
    return {};
}

int poolExitStatus(PgFailure failure) {
    using core::ExitCode;
    switch (failure) {
    case PgFailure::None:
        return core::exitStatus(ExitCode::Ok);
    case PgFailure::BadConnectionString:
        return core::exitStatus(ExitCode::Usage);
    case PgFailure::Unreachable:
        return core::exitStatus(ExitCode::PoolUnreachable);
    case PgFailure::Authentication:
    case PgFailure::NotAllowed:
        return core::exitStatus(ExitCode::Permission);
    // A missing database, a missing schema and a failed statement share one status; a script can
    // tell them apart only by the message.
    case PgFailure::NoDatabase:
    case PgFailure::NoSchema:
    case PgFailure::Statement:
        return core::exitStatus(ExitCode::Input);
    }
    return core::exitStatus(ExitCode::Internal);
}

// On failure the result is nullopt and *error holds the reason, so error must not be null; on
// success *error is left as it was.
std::optional<QByteArray> resolvePoolAddress(const QString& text, QString* error) {
    constexpr auto kForms =
        "a libpq connection string such as \"host=db.line dbname=line\", a postgresql:// URI, "
        "@FILE or env:NAME";
    QByteArray address;
    QString source;
    if (text.startsWith(QLatin1Char('@'))) {
        QFile file(text.mid(1));
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read the pool's address from %1: %2")
                         .arg(file.fileName(), file.errorString());
            return std::nullopt;
        }
        // Only the first line counts, so further lines may hold notes; trimming removes the line's
        // end, which would otherwise become part of the address.
        address = file.readLine().trimmed();
        source = QStringLiteral("the first line of %1").arg(file.fileName());
    } else if (text.startsWith(QLatin1String("env:"))) {
        const QByteArray name = text.mid(4).toLocal8Bit();
        // A variable that is set but blank passes here and is refused by the common check below,
        // with a message that names its source.
        if (name.isEmpty() || !qEnvironmentVariableIsSet(name.constData())) {
            *error = QStringLiteral("the environment variable %1 holding the pool's address is not set")
                         .arg(text.mid(4));
            return std::nullopt;
        }
        address = qgetenv(name.constData()).trimmed();
        source = QStringLiteral("the environment variable %1").arg(text.mid(4));
    } else {
        address = text.toUtf8();
        source = QStringLiteral("the address given");
    }
    // A blank address would have libpq try its defaults (a local server, the user's own name): a pool the
    // operator never named.
    if (address.trimmed().isEmpty()) {
        *error =
            QStringLiteral("the pool's address is empty (%1): give %2").arg(source, QLatin1String(kForms));
        return std::nullopt;
    }
    return address;
}

QString poolVersionProblem(const QString& where, int version) {
    if (version == kPoolSchemaVersion)
        return {};
    // With the program at 3, a pool at 2 gets this message and a pool at 4 the one below, which
    // does not call the pool older.
    if (version < kPoolSchemaVersion)
        return QStringLiteral("the pool at %1 is of version %2, older than this program's %3: it cannot tell "
                              "a station whether another station gave a module's NODE ID")
            .arg(where)
            .arg(version)
            .arg(kPoolSchemaVersion);
    return QStringLiteral("the pool at %1 is of version %2; this program works with version %3")
        .arg(where)
        .arg(version)
        .arg(kPoolSchemaVersion);
}

// The first record's hash stays the same while records are appended, so it can identify the log in
// heads; a log without records gives a null string, which callers must handle before asking the
// pool.
QString logIdOf(const LogContents& contents) {
    return contents.records.empty() ? QString() : contents.records.front().hash;
}

} // namespace quorvix::pool
