// `log`: a production log read back: its summary, its verification, its head and its units as CSV.
#include "cli/HelpText.h"
#include "cli/Verb.h"
#include "production/LogHistory.h"
#include "pool/PoolAdmin.h"
#include "production/LogFormat.h"
#include "production/LogVerifier.h"
#include "production/LogWriter.h"
#include "production/RecordKinds.h"

#include <QRegularExpression>

namespace quorvix::cli {

namespace {

using namespace quorvix::production;
using namespace quorvix::pool;

const char* const kLogHelp =
    "Usage: quorvix-cli log summary FILE\n"
    "       quorvix-cli log verify FILE [--head SEQ:SHA256] [--pool URL]\n"
    "       quorvix-cli log head FILE\n"
    "       quorvix-cli log export --csv FILE\n"
    "summary: per batch the operator, station and range, units passed / failed / started\n"
    "  without result per port, the highest NODE ID passed, the NODE IDs left in the range,\n"
    "  the failed units, whether the log verifies, and which modules to check (exit 3 for a\n"
    "  file that holds no record).\n"
    "verify: checks that the file is a production log (its first record a batch-start), the\n"
    "  records' sequence numbers and their SHA-256 chain, that every line that is no record\n"
    "  (an append cut short by a kill or a full disk) is acknowledged by the record after it,\n"
    "  and each batch-end's counts. Exit 0 when intact, 3 when not. A chain cannot show\n"
    "  records removed from its end: keep the head elsewhere and give it with --head, which\n"
    "  fails when the log no longer reaches that record or differs from it. With --pool, the\n"
    "  log is also compared with the head the pool keeps of it: a log cut short at its tail\n"
    "  or rewritten after its upload is a problem.\n"
    "head: prints the last record's sequence number and SHA-256 as SEQ:SHA256, to keep\n"
    "  apart from the log (exit 3 when the log does not verify).\n"
    "export --csv: one CSV row per unit on stdout.\n";

std::optional<LogHead> headOption(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^([1-9][0-9]{0,18}):([0-9A-Fa-f]{64})$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const std::uint64_t seq = match.captured(1).toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return LogHead{seq, match.captured(2).toLower()};
}

int runLog(VerbContext& context, const QStringList& arguments) {
    const auto say = [&](const QString& text) {
        context.err << text << '\n';
        context.err.flush();
    };
    const auto fail = [&](const QString& message) {
        say(QStringLiteral("quorvix-cli log: %1").arg(message));
        return kExitUsage;
    };
    if (arguments.size() == 1 &&
        (arguments[0] == QLatin1String("--help") || arguments[0] == QLatin1String("-h"))) {
        context.out << wrapHelp(QString::fromUtf8(kLogHelp));
        context.out.flush();
        return kExitOk;
    }
    if (arguments.isEmpty())
        return fail(QStringLiteral("give summary, verify, head or export (see quorvix-cli log --help)"));
    const QString action = arguments[0];
    QStringList rest = arguments.mid(1);
    std::optional<LogHead> head;
    if (action == QLatin1String("export")) {
        if (!rest.removeOne(QStringLiteral("--csv")))
            return fail(QStringLiteral("export needs --csv"));
    } else if (action == QLatin1String("verify")) {
        const qsizetype at = rest.indexOf(QStringLiteral("--head"));
        if (at >= 0) {
            if (at + 1 >= rest.size())
                return fail(QStringLiteral("--head needs SEQ:SHA256, as quorvix-cli log head printed it"));
            head = headOption(rest[at + 1]);
            if (!head)
                return fail(QStringLiteral("--head needs SEQ:SHA256 (a record's sequence number, a colon and "
                                           "64 hex digits, as quorvix-cli log head printed it), not \"%1\"")
                                .arg(rest[at + 1]));
            rest.remove(at, 2);
        }
    } else if (action != QLatin1String("summary") && action != QLatin1String("head")) {
        return fail(
            QStringLiteral("unknown action \"%1\": give summary, verify, head or export").arg(action));
    }
    QString poolUrl;
    if (action == QLatin1String("verify")) {
        const qsizetype at = rest.indexOf(QStringLiteral("--pool"));
        if (at >= 0) {
            if (at + 1 >= rest.size())
                return fail(QStringLiteral("--pool needs the pool's URL"));
            poolUrl = rest.at(at + 1);
            rest.remove(at, 2);
        }
    }
    if (rest.size() != 1)
        return fail(QStringLiteral("%1 takes one log file").arg(action));
    const QString path = rest[0];
    QString error;
    const std::optional<LogContents> contents = readLog(path, &error);
    if (!contents) {
        say(QStringLiteral("quorvix-cli log: %1").arg(error));
        return kExitInput;
    }
    if (action == QLatin1String("verify") || action == QLatin1String("head")) {
        Verification v = verifyLog(*contents, head);
        if (!poolUrl.isEmpty()) {
            const std::optional<QByteArray> conninfo = resolvePoolAddress(poolUrl, &error);
            if (!conninfo)
                return fail(error);
            PgSession session;
            PgFailure failure = PgFailure::None;
            PoolVerification pooled;
            PoolFault fault;
            if (!session.open(*conninfo, &failure, &error))
                fault = {failure, failure == PgFailure::BadConnectionString
                                      ? error
                                      : QStringLiteral("cannot connect to the pool at %1: %2")
                                            .arg(redactedConninfo(*conninfo), error)};
            else
                fault = verifyAgainstPool(session, *contents, &pooled);
            if (!fault.ok()) {
                const QString advice = poolAdvice(fault.failure);
                say(QStringLiteral("quorvix-cli log: %1")
                        .arg(advice.isEmpty() ? fault.message : fault.message + "; " + advice));
                return poolExitStatus(fault.failure);
            }
            v.problems.insert(v.problems.end(), pooled.problems.begin(), pooled.problems.end());
            v.notes.insert(v.notes.end(), pooled.notes.begin(), pooled.notes.end());
        }
        for (const QString& note : v.notes)
            say(QStringLiteral("note: %1").arg(note));
        for (const QString& problem : v.problems)
            say(QStringLiteral("problem: %1").arg(problem));
        const QString counts = QStringLiteral("%1, %2 that %3 no record")
                                   .arg(counted(static_cast<qint64>(v.records), "record", "records"),
                                        counted(static_cast<qint64>(v.tornLines), "line", "lines"),
                                        v.tornLines == 1 ? QStringLiteral("is") : QStringLiteral("are"));
        if (!v.ok()) {
            say(QStringLiteral("quorvix-cli log: %1: %2; %3 found: this is not a sound production log")
                    .arg(path, counts,
                         counted(static_cast<qint64>(v.problems.size()), "problem", "problems")));
            return kExitInput;
        }
        const LogHead last = *headOf(*contents);
        if (action == QLatin1String("head")) {
            context.out << QStringLiteral("%1:%2\n").arg(last.seq).arg(last.hash);
            context.out.flush();
            return kExitOk;
        }
        context.out << QStringLiteral("%1: %2; intact up to record %3%4\n")
                           .arg(path, counts)
                           .arg(last.seq)
                           .arg(head ? QStringLiteral(", which reaches the head %1 kept").arg(head->seq)
                                     : QString());
        context.out.flush();
        if (!head)
            say(QStringLiteral("note: a chain cannot show records removed from its end: keep the head "
                               "(quorvix-cli log head %1) elsewhere and give it with --head")
                    .arg(path));
        return kExitOk;
    }
    if (action == QLatin1String("summary")) {
        if (contents->records.empty()) {
            say(QStringLiteral("quorvix-cli log: %1 holds no record: it is not a production log").arg(path));
            return kExitInput;
        }
        context.out << summaryText(*contents, historyOf(*contents));
        context.out.flush();
        return kExitOk;
    }
    context.out << QString::fromUtf8(unitsCsv(*contents));
    context.out.flush();
    return context.out.status() == QTextStream::Ok ? kExitOk : kExitInternal;
}

} // namespace

Verb logVerb() {
    return {"log",
            "summary|verify|head FILE | verify FILE [--head SEQ:SHA256] [--pool URL] | export --csv FILE",
            "Read a production log back: summary, verify, head, export.", runLog};
}

} // namespace quorvix::cli
