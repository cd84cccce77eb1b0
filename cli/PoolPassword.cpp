/*
 * Looks for a password in the resolved connection string but for @ or env: in the address as
 * typed, since with those `ps` shows only the reference.
 */
#include "cli/PoolPassword.h"

#include "pool/PoolTerms.h"

namespace quorvix::cli {

QString passwordInPsNote(const QString& given, const QByteArray& conninfo) {
    if (!pool::conninfoHasPassword(conninfo) || given.startsWith(QLatin1Char('@')) ||
        given.startsWith(QLatin1String("env:")))
        return QString();
    return QStringLiteral(
        "note: the URL holds a password, which other users of this machine can read in `ps` "
        "while the program starts (it is blanked after); keep it in ~/.pgpass or give the "
        "URL as @FILE or env:NAME");
}

} // namespace quorvix::cli
