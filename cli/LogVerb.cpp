// `log`: a production log read back: its summary, its verification and its units as CSV.
#include "cli/Verb.h"
#include "production/LogHistory.h"
#include "production/PoolAdmin.h"
#include "production/ProductionLog.h"
#include "production/UnitResult.h"

namespace quorvix::cli {

namespace {

using namespace quorvix::production;

const char* const kLogHelp =
    "Usage: quorvix-cli log summary FILE\n"
    "       quorvix-cli log verify FILE [--pool URL]\n"
    "       quorvix-cli log export --csv FILE\n"
    "summary: per batch the operator, station, range and units passed / failed / started\n"
    "  without result, and which modules to check.\n"
    "verify: checks the records' sequence numbers and their SHA-256 chain; torn lines\n"
    "  (a kill or a full disk during an append) are noted. Exit 0 when intact, 3 when not.\n"
    "  With --pool, the log is also compared with the head the pool keeps of it: a log cut\n"
    "  short at its tail or rewritten after its upload is a problem.\n"
    "export --csv: one CSV row per unit on stdout.\n";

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
        context.out << kLogHelp;
        context.out.flush();
        return kExitOk;
    }
    if (arguments.isEmpty())
        return fail(QStringLiteral("give summary, verify or export (see quorvix-cli log --help)"));
    const QString action = arguments[0];
    QStringList rest = arguments.mid(1);
    if (action == QLatin1String("export")) {
        if (!rest.removeOne(QStringLiteral("--csv")))
            return fail(QStringLiteral("export needs --csv"));
    } else if (action != QLatin1String("summary") && action != QLatin1String("verify")) {
        return fail(QStringLiteral("unknown action \"%1\": give summary, verify or export").arg(action));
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
    QString error;
    const std::optional<LogContents> contents = readLog(rest[0], &error);
    if (!contents) {
        say(QStringLiteral("quorvix-cli log: %1").arg(error));
        return kExitInput;
    }
    if (action == QLatin1String("verify")) {
        Verification v = verifyLog(*contents);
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
        context.out << QStringLiteral("%1: %2 records, %3 torn lines, %4\n")
                           .arg(rest[0])
                           .arg(v.records)
                           .arg(contents->torn.size())
                           .arg(v.ok() ? QStringLiteral("sequence and chain intact")
                                       : QStringLiteral("%1 problems").arg(v.problems.size()));
        context.out.flush();
        return v.ok() ? kExitOk : kExitInput;
    }
    if (action == QLatin1String("summary")) {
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
    return {"log", "summary|verify FILE [--pool URL] | export --csv FILE", "reads a production log back",
            runLog};
}

} // namespace quorvix::cli
