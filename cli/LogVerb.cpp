// `log`: a production log read back: its summary, its verification, its head and its units as CSV.
#include "cli/HelpText.h"
#include "cli/Verb.h"
#include "pool/PoolAdmin.h"
#include "production/LogFormat.h"
#include "production/LogHistory.h"
#include "production/LogVerifier.h"
#include "production/LogWriter.h"
#include "production/RecordKinds.h"

#include <QRegularExpression>

#include <variant>

namespace quorvix::cli {

namespace {

using namespace quorvix::production;
using namespace quorvix::pool;

// The text passes through wrapHelp(), so its line breaks are not final, but its layout carries
// meaning. A section starts at the margin, and the line before it must end in ".", ":" or ")", or
// the two run together into one paragraph. The two-space indent becomes the section's hanging
// indent. Further usage lines need exactly seven spaces to count as usage.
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

// Gives nothing for text of another form, which readVerifyOptions() turns into a usage failure.
// The number may not be 0 or start with 0, and has at most 19 digits: the largest,
// 9999999999999999999, still fits in 64 bits. The hash is lower-cased, so a head typed in capitals
// gives the same LogHead.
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

// What `log` was asked for.
struct LogRequest {
    // Set together with path, and only once the whole command line has been accepted.
    QString action;
    QString path;
    // When absent, verify ends with the note that a chain cannot show records removed from its
    // end.
    std::optional<LogHead> head; // verify --head
    // Empty means that no pool is asked.
    QString poolUrl;             // verify --pool
};

// One line for people on stderr.
void sayLine(VerbContext& context, const QString& text) {
    // Messages go to stderr so that stdout carries only results, such as the head or the CSV rows,
    // and can be redirected to a file.
    context.err << text << '\n';
    context.err.flush();
}

// Returns the status as well as saying why, so a caller can report and leave in one statement,
// whether it returns an int, an optional or takeOption()'s variant.
int usageFailure(VerbContext& context, const QString& message) {
    sayLine(context, QStringLiteral("quorvix-cli log: %1").arg(message));
    return kExitUsage;
}

// Takes "--name VALUE" out of rest: nothing when absent, the value, or an exit status when it has none.
std::variant<std::monostate, QString, int> takeOption(VerbContext& context, QStringList& rest,
                                                      const QString& name, const QString& missingValue) {
    // Only the first occurrence is taken. A repeated option stays in rest and fails the one-file
    // check: "FILE --head A --head B" leaves three arguments.
    const qsizetype at = rest.indexOf(name);
    if (at < 0)
        return std::monostate{};
    // Whatever follows the name is its value, even when it looks like another option, so only the
    // end of the list counts as a missing value.
    if (at + 1 >= rest.size())
        return usageFailure(context, missingValue);
    const QString value = rest.at(at + 1);
    // Name and value both go, so that what is left can be counted as files: "--pool URL FILE"
    // leaves just FILE.
    rest.remove(at, 2);
    return value;
}

// The options of verify; an exit status after bad usage.
std::optional<int> readVerifyOptions(VerbContext& context, QStringList& rest, LogRequest* request) {
    // Options may stand before or after the file, since each is searched for in the whole of rest.
    const auto head =
        takeOption(context, rest, QStringLiteral("--head"),
                   QStringLiteral("--head needs SEQ:SHA256, as quorvix-cli log head printed it"));
    // An int here means that takeOption() has already told the user what is missing; the status is
    // only passed on.
    if (const int* status = std::get_if<int>(&head))
        return *status;
    if (const QString* text = std::get_if<QString>(&head)) {
        request->head = headOption(*text);
        // A head that cannot be read must end the command. Going on without it would leave out the
        // very comparison the user asked for.
        if (!request->head)
            return usageFailure(context,
                                QStringLiteral("--head needs SEQ:SHA256 (a record's sequence number, a colon "
                                               "and 64 hex digits, as quorvix-cli log head printed it), "
                                               "not \"%1\"")
                                    .arg(*text));
    }
    const auto pool =
        takeOption(context, rest, QStringLiteral("--pool"), QStringLiteral("--pool needs the pool's URL"));
    if (const int* status = std::get_if<int>(&pool))
        return *status;
    if (const QString* url = std::get_if<QString>(&pool))
        request->poolUrl = *url;
    return std::nullopt;
}

// The arguments after `log`; an exit status when the verb ends here (help, bad usage).
std::optional<int> readLogRequest(VerbContext& context, const QStringList& arguments, LogRequest* request) {
    if (arguments.size() == 1 &&
        (arguments[0] == QLatin1String("--help") || arguments[0] == QLatin1String("-h"))) {
        context.out << wrapHelp(QString::fromUtf8(kLogHelp));
        context.out.flush();
        return kExitOk;
    }
    if (arguments.isEmpty())
        return usageFailure(
            context, QStringLiteral("give summary, verify, head or export (see quorvix-cli log --help)"));
    const QString action = arguments[0];
    QStringList rest = arguments.mid(1);
    // removeOne() finds --csv on either side of the file name and takes it out, so that the file
    // alone remains.
    if (action == QLatin1String("export")) {
        if (!rest.removeOne(QStringLiteral("--csv")))
            return usageFailure(context, QStringLiteral("export needs --csv"));
    } else if (action == QLatin1String("verify")) {
        // Only verify has its options taken out. Given to another action, "--head X FILE" stays
        // three arguments and is refused below.
        if (const std::optional<int> status = readVerifyOptions(context, rest, request))
            return status;
    } else if (action != QLatin1String("summary") && action != QLatin1String("head")) {
        return usageFailure(
            context,
            QStringLiteral("unknown action \"%1\": give summary, verify, head or export").arg(action));
    }
    // This also catches options the action does not know, because they are still in rest beside
    // the file name.
    if (rest.size() != 1)
        return usageFailure(context, QStringLiteral("%1 takes one log file").arg(action));
    request->action = action;
    request->path = rest[0];
    return std::nullopt;
}

// Adds what the pool finds of the log (its head as the pool keeps it) to v; an exit status when the pool
// cannot be asked.
std::optional<int> verifyWithPool(VerbContext& context, const QString& url, const LogContents& contents,
                                  Verification& v) {
    // Three steps, each needing the one before: resolve the address, open the session, compare. An
    // address that cannot be resolved counts as bad usage, while a later fault gets the status
    // that poolExitStatus() gives it.
    QString error;
    const std::optional<QByteArray> conninfo = resolvePoolAddress(url, &error);
    if (!conninfo)
        return usageFailure(context, error);
    PgSession session;
    PgFailure failure = PgFailure::None;
    PoolVerification pooled;
    PoolFault fault;
    // A bad connection string is reported with its own error alone, as no server was involved.
    // Other failures name the pool through redactedConninfo(), because a connection string may
    // carry a password.
    if (!session.open(*conninfo, &failure, &error))
        fault = {failure, failure == PgFailure::BadConnectionString
                              ? error
                              : QStringLiteral("cannot connect to the pool at %1: %2")
                                    .arg(redactedConninfo(*conninfo), error)};
    else
        fault = verifyAgainstPool(session, contents, &pooled);
    // Leaving here makes runVerify() return before it prints anything, so the findings already in
    // v are not shown either.
    if (!fault.ok()) {
        const QString advice = poolAdvice(fault.failure);
        sayLine(context, QStringLiteral("quorvix-cli log: %1")
                             .arg(advice.isEmpty() ? fault.message : fault.message + "; " + advice));
        return poolExitStatus(fault.failure);
    }
    // The pool's findings join the lists of the chain check, so runVerify() prints them the same
    // way and includes the problems in its count.
    v.problems.insert(v.problems.end(), pooled.problems.begin(), pooled.problems.end());
    v.notes.insert(v.notes.end(), pooled.notes.begin(), pooled.notes.end());
    return std::nullopt;
}

// `log verify` and `log head`: the chain checked (and with --pool compared with the pool's head).
int runVerify(VerbContext& context, const LogRequest& request, const LogContents& contents) {
    // For `log head` both options are unset, because only verify reads them, so it runs the plain
    // chain check.
    Verification v = verifyLog(contents, request.head);
    if (!request.poolUrl.isEmpty())
        if (const std::optional<int> status = verifyWithPool(context, request.poolUrl, contents, v))
            return *status;
    // Notes and problems are printed before the verdict, so they appear whether or not the log
    // passes.
    for (const QString& note : v.notes)
        sayLine(context, QStringLiteral("note: %1").arg(note));
    for (const QString& problem : v.problems)
        sayLine(context, QStringLiteral("problem: %1").arg(problem));
    // One line that is no record takes "is"; none or several take "are". Both the failure and the
    // success message use this text.
    const QString counts = QStringLiteral("%1, %2 that %3 no record")
                               .arg(counted(static_cast<qint64>(v.records), "record", "records"),
                                    counted(static_cast<qint64>(v.tornLines), "line", "lines"),
                                    v.tornLines == 1 ? QStringLiteral("is") : QStringLiteral("are"));
    if (!v.ok()) {
        sayLine(context,
                QStringLiteral("quorvix-cli log: %1: %2; %3 found: this is not a sound production log")
                    .arg(request.path, counts,
                         counted(static_cast<qint64>(v.problems.size()), "problem", "problems")));
        // Nothing has gone to stdout by now, so a script that stores the output of `log head` gets
        // no head from a log that failed.
        return kExitInput;
    }
    // Dereferenced without a test: this relies on verification not passing a log that has no
    // record.
    const LogHead last = *headOf(contents);
    if (request.action == QLatin1String("head")) {
        // The same SEQ:SHA256 form that headOption() reads, so the line can be given back to
        // --head unchanged.
        context.out << QStringLiteral("%1:%2\n").arg(last.seq).arg(last.hash);
        context.out.flush();
        return kExitOk;
    }
    context.out << QStringLiteral("%1: %2; intact up to record %3%4\n")
                       .arg(request.path, counts)
                       .arg(last.seq)
                       .arg(request.head
                                ? QStringLiteral(", which reaches the head %1 kept").arg(request.head->seq)
                                : QString());
    context.out.flush();
    // Printed even after a --pool comparison; only a given --head makes it needless.
    if (!request.head)
        sayLine(context,
                QStringLiteral("note: a chain cannot show records removed from its end: keep the head "
                               "(quorvix-cli log head %1) elsewhere and give it with --head")
                    .arg(request.path));
    return kExitOk;
}

// The arguments are settled before the file is opened, so bad usage is reported even when the file
// does not exist. The log is then read once, and every action works on that same LogContents.
int runLog(VerbContext& context, const QStringList& arguments) {
    LogRequest request;
    if (const std::optional<int> status = readLogRequest(context, arguments, &request))
        return *status;
    QString error;
    const std::optional<LogContents> contents = readLog(request.path, &error);
    if (!contents) {
        sayLine(context, QStringLiteral("quorvix-cli log: %1").arg(error));
        return kExitInput;
    }
    if (request.action == QLatin1String("verify") || request.action == QLatin1String("head"))
        return runVerify(context, request, *contents);
    if (request.action == QLatin1String("summary")) {
        // Summary has to test this itself because it does not run the verification that verify and
        // head go through.
        if (contents->records.empty()) {
            sayLine(context, QStringLiteral("quorvix-cli log: %1 holds no record: it is not a production log")
                                 .arg(request.path));
            return kExitInput;
        }
        context.out << summaryText(*contents, historyOf(*contents));
        context.out.flush();
        return kExitOk;
    }
    // Only export is left here, as readLogRequest() refuses unknown actions.
    context.out << QString::fromUtf8(unitsCsv(*contents));
    context.out.flush();
    // Tested after the flush, when buffered rows have been handed on and a write error, such as a
    // full disk, can show in the status. Without this, a truncated CSV would count as success.
    return context.out.status() == QTextStream::Ok ? kExitOk : kExitInternal;
}

} // namespace

// runLog receives the arguments that follow `log`, and its return value is the exit status.
Verb logVerb() {
    return {"log",
            "summary|verify|head FILE | verify FILE [--head SEQ:SHA256] [--pool URL] | export --csv FILE",
            "Read a production log back: summary, verify, head, export.", runLog};
}

} // namespace quorvix::cli
