/*
 * Turns the bytes of a production log into records and torn lines, and builds and checks the
 * objects that acknowledge torn bytes. parseLog cuts the bytes at newlines, lets recordOf judge
 * each finished line, and keeps the line's number, offset and hash for later checks. The chain,
 * the head and the acknowledgements share lineHash, so a change to it would stop existing logs
 * from verifying.
 */
#include "production/LogFormat.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

namespace quorvix::production {

QString counted(qint64 n, const char* one, const char* many) {
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

QString lineHash(QByteArrayView line) {
    return QString::fromLatin1(QCryptographicHash::hash(line, QCryptographicHash::Sha256).toHex());
}

QString LogRecord::type() const {
    return record.value(QStringLiteral("type")).toString();
}

std::uint64_t LogRecord::seq() const {
    return static_cast<std::uint64_t>(record.value(QStringLiteral("seq")).toInteger());
}

LogContents parseLog(QByteArrayView bytes) {
    LogContents contents;
    qint64 start = 0;
    qint64 line = 0;
    while (start < bytes.size()) {
        ++line;
        qint64 end = bytes.indexOf('\n', start);
        const bool atEnd = end < 0;
        if (atEnd)
            end = bytes.size();
        const QByteArrayView text = bytes.sliced(start, end - start);
        // A last line without its newline is torn even when its JSON would parse, so recordOf is
        // not asked about it.
        std::optional<QJsonObject> record = atEnd ? std::nullopt : recordOf(text);
        if (record)
            contents.records.push_back({line, start, std::move(*record), lineHash(text)});
        else
            contents.torn.push_back({line, start, text.toByteArray(), atEnd});
        // After a last line without a newline this is size + 1, which ends the loop. A file ending
        // in a newline gives size, so no empty line is added.
        start = end + 1;
    }
    contents.size = bytes.size();
    return contents;
}

std::optional<QJsonObject> recordOf(QByteArrayView line) {
    if (line.isEmpty() || line.front() != '{')
        return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    QJsonObject object = document.object();
    const QJsonValue seq = object.value(QStringLiteral("seq"));
    // toInteger gives 0 for a number that is not whole, so 1.5 fails the comparison. The lower
    // bound of 1 lets LogRecord::seq cast to unsigned.
    if (!object.value(QStringLiteral("type")).isString() || !seq.isDouble() || seq.toDouble() < 1 ||
        seq.toDouble() != static_cast<double>(seq.toInteger()))
        return std::nullopt;
    return object;
}

bool looksTorn(QByteArrayView bytes) {
    qint64 start = 0;
    while (start < bytes.size()) {
        // A blank line fails here, since its first byte is the newline; empty input passes.
        if (bytes[start] != '{')
            return false;
        const qint64 end = bytes.indexOf('\n', start);
        start = end < 0 ? bytes.size() : end + 1;
    }
    return true;
}

QJsonObject tornAcknowledgement(qint64 offset, QByteArrayView bytes) {
    return {{QStringLiteral("offset"), offset},
            {QStringLiteral("length"), static_cast<qint64>(bytes.size())},
            {QStringLiteral("lines"), static_cast<qint64>(bytes.count('\n'))},
            {QStringLiteral("sha256"), lineHash(bytes)}};
}

bool acknowledges(const QJsonValue& acknowledgement, qint64 offset, QByteArrayView bytes) {
    const QJsonObject a = acknowledgement.toObject();
    // A missing field reads as -1, which no length equals. "lines" is not compared.
    return a.value(QStringLiteral("offset")).toInteger(-1) == offset &&
           a.value(QStringLiteral("length")).toInteger(-1) == bytes.size() &&
           a.value(QStringLiteral("sha256")).toString() == lineHash(bytes);
}

std::vector<std::uint64_t> nodeIdsNamedIn(QByteArrayView bytes) {
    // A torn line may not parse as JSON, so IDs are matched in its text. One cut off before its
    // closing quote is not found.
    static const QRegularExpression pattern(QStringLiteral("\"node_id\"\\s*:\\s*\"([0-9A-Fa-f]{12})\""));
    std::vector<std::uint64_t> ids;
    auto matches = pattern.globalMatch(QString::fromUtf8(bytes));
    while (matches.hasNext())
        ids.push_back(matches.next().captured(1).toULongLong(nullptr, 16));
    return ids;
}

std::optional<LogHead> headOf(const LogContents& contents) {
    if (contents.records.empty())
        return std::nullopt;
    return LogHead{contents.records.back().seq(), contents.records.back().hash};
}

} // namespace quorvix::production
