// quorvix-line: the line dashboard. Reads the pool as quorvix_viewer and serves one page for the whole
// line, its event stream, a JSON API, /healthz and /metrics.

#include "core/ExitCode.h"
#include "line/LineReader.h"
#include "line/LineService.h"
#include "pool/HidePasswords.h"
#include "pool/PgConnection.h"
#include "pool/PoolTerms.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QJsonObject>

#include <optional>

#include <cstdio>

using namespace quorvix;

namespace {

constexpr quint16 kDefaultPort = 8720;

int fail(int code, const QString& message) {
    std::fprintf(stderr, "quorvix-line: %s\n", qPrintable(message));
    return code;
}

} // namespace

int main(int argc, char* argv[]) {
    // Qt keeps its own copy of the arguments; the process's own memory, which `ps` shows, loses any
    // database password in them.
    quorvix::pool::ArgumentCopy argumentCopy(argc, argv);
    QCoreApplication app(argumentCopy.count(), argumentCopy.values());
    quorvix::pool::hidePasswords(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvix-line"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUORVIX_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The line dashboard: one live page for every station of a pool."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(
        {QStringLiteral("pool"),
         QStringLiteral("The pool: a libpq connection string or URI, @FILE or env:NAME, for a login "
                        "with the role quorvix_viewer."),
         QStringLiteral("URL")});
    parser.addOption(
        {QStringLiteral("listen"),
         QStringLiteral("Address and port to listen on (default 127.0.0.1:8720); an address beyond "
                        "loopback needs --token-file."),
         QStringLiteral("ADDR:PORT")});
    parser.addOption({QStringLiteral("token-file"),
                      QStringLiteral("A file whose first line is the token that opens the page and the API."),
                      QStringLiteral("FILE")});
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(core::exits::kExitUsage, parser.errorText() + QStringLiteral("; see --help"));
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("quorvix-line %s\n", QUORVIX_VERSION);
        return 0;
    }
    constexpr int usage = core::exits::kExitUsage;
    if (!parser.isSet(QStringLiteral("pool")))
        return fail(usage,
                    QStringLiteral("--pool URL is needed: the pool to show, e.g. --pool \"host=db.line "
                                   "dbname=line user=dashboard\""));
    QString error;
    const std::optional<QByteArray> pool =
        pool::resolvePoolAddress(parser.value(QStringLiteral("pool")), &error);
    if (!pool)
        return fail(usage, QStringLiteral("cannot read --pool: %1").arg(error));
    if (pool::redactedConninfo(*pool).isEmpty())
        return fail(usage, QStringLiteral("--pool is no connection string libpq can read; give "
                                          "\"host=… dbname=… user=…\" or a postgresql:// URI"));

    QHostAddress address(QHostAddress::LocalHost);
    quint16 port = kDefaultPort;
    if (parser.isSet(QStringLiteral("listen"))) {
        const QString text = parser.value(QStringLiteral("listen"));
        const qsizetype colon = text.lastIndexOf(u':');
        bool portOk = false;
        const uint number = colon > 0 ? text.mid(colon + 1).toUInt(&portOk) : 0;
        QString host = colon > 0 ? text.left(colon) : QString();
        if (host.startsWith(u'[') && host.endsWith(u']'))
            host = host.mid(1, host.size() - 2);
        if (!portOk || number > 65535 || !address.setAddress(host))
            return fail(
                usage,
                QStringLiteral("--listen %1 is not ADDR:PORT (e.g. 127.0.0.1:8720 or [::1]:8720)").arg(text));
        port = static_cast<quint16>(number);
    }
    line::ServiceOptions options;
    if (parser.isSet(QStringLiteral("token-file"))) {
        QFile file(parser.value(QStringLiteral("token-file")));
        if (!file.open(QIODevice::ReadOnly))
            return fail(
                core::exits::kExitInput,
                QStringLiteral("cannot read the token file %1: %2").arg(file.fileName(), file.errorString()));
        options.token = file.readLine().trimmed();
        if (options.token.size() < 16)
            return fail(core::exits::kExitInput,
                        QStringLiteral("the token in %1 is shorter than 16 characters; put a long random one "
                                       "there (e.g. openssl rand -hex 24)")
                            .arg(file.fileName()));
    }
    if (!address.isLoopback() && options.token.isEmpty())
        return fail(usage,
                    QStringLiteral("--listen %1 is beyond this machine: give --token-file FILE too, so that "
                                   "only those with the token see the line")
                        .arg(address.toString()));
    if (pool::conninfoHasPassword(*pool))
        std::fprintf(stderr, "quorvix-line: note: --pool holds a password, which `ps` shows; keep it in "
                             "~/.pgpass or a PGSERVICE entry instead\n");

    line::LineReader reader(*pool);
    line::LineService service(reader, options);
    if (!service.listen(address, port, &error))
        return fail(core::exits::kExitUsage,
                    QStringLiteral("cannot listen on %1 port %2: %3; give another --listen")
                        .arg(address.toString())
                        .arg(port)
                        .arg(error));
    // The database's state on stderr, once per change: what failed, why, and that nothing needs doing
    // but to bring the server back (or fix the login) while the page shows its banner.
    const QString where = pool::redactedConninfo(*pool);
    QObject::connect(
        &reader, &line::LineReader::changed, &reader,
        [&reader, where, reachable = std::optional<bool>()]() mutable {
            if (reachable == reader.reachable())
                return;
            reachable = reader.reachable();
            const QString why = reader.line()
                                    .value(QStringLiteral("database"))
                                    .toObject()
                                    .value(QStringLiteral("error"))
                                    .toString();
            if (*reachable)
                std::fprintf(stderr, "quorvix-line: the pool at %s answers; the page shows its data\n",
                             qPrintable(where));
            else
                std::fprintf(
                    stderr,
                    "quorvix-line: cannot read the pool at %s: %s; the page shows a banner and the last "
                    "data, "
                    "and reading resumes by itself once the server answers (check that it runs, and that "
                    "this login exists with the role quorvix_viewer)\n",
                    qPrintable(where), qPrintable(why));
        });
    reader.start();
    std::fprintf(stderr, "quorvix-line: serving the line of %s on http://%s:%u/\n",
                 qPrintable(pool::redactedConninfo(*pool)),
                 qPrintable(address.protocol() == QAbstractSocket::IPv6Protocol
                                ? "[" + address.toString() + "]"
                                : address.toString()),
                 unsigned(service.port()));
    return app.exec();
}
