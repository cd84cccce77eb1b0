#pragma once

#include <QByteArray>
#include <QString>

namespace quorvix::cli {

// The note for a pool's address typed on the command line with its password in it, which other users
// see in `ps` until the program blanks it; empty when there is nothing to note (no password, or the
// address came from @FILE or env:NAME).
QString passwordInPsNote(const QString& given, const QByteArray& conninfo);

} // namespace quorvix::cli
