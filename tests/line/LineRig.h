#pragma once

// What the dashboard's tests share: quorvix-line as a real process, plain HTTP requests over a socket of
// the test's own (so that a test can send what no well-behaved client sends), and a station's report to
// the pool as that station's login.

#include "pool/PgConnection.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

namespace quorvix::testsupport {

struct HttpAnswer {
    int status = 0;                       // 0: no answer (the connection closed or timed out first)
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// Sends raw bytes and reads one response up to its Content-Length (or until the connection closes).
inline HttpAnswer httpRaw(quint16 port, const QByteArray& request, int timeoutMs = 15000) {
    HttpAnswer answer;
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(timeoutMs))
        return answer;
    socket.write(request);
    socket.waitForBytesWritten(timeoutMs);
    QByteArray data;
    QDeadlineTimer deadline(timeoutMs);
    qsizetype headerEnd = -1;
    qsizetype length = -1;
    while (!deadline.hasExpired()) {
        if (socket.bytesAvailable() == 0 &&
            !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            break;
        data += socket.readAll();
        if (headerEnd < 0 && (headerEnd = data.indexOf("\r\n\r\n")) >= 0) {
            const QList<QByteArray> lines = data.left(headerEnd).split('\n');
            answer.status = lines.value(0).split(' ').value(1).toInt();
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    answer.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                          lines[i].mid(colon + 1).trimmed());
            }
            length = answer.headers.value("content-length", "-1").toLongLong();
        }
        if (headerEnd >= 0 && length >= 0 && data.size() - headerEnd - 4 >= length)
            break;
    }
    if (headerEnd >= 0)
        answer.body = data.mid(headerEnd + 4, length >= 0 ? length : -1);
    return answer;
}

inline HttpAnswer httpGet(quint16 port, const QByteArray& path, const QByteArray& extraHeaders = {}) {
    return httpRaw(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
                             "Connection: close\r\n\r\n");
}

// quorvix-line as a child process, listening on a free loopback port unless told otherwise.
class LineProcess {
public:
    static QString programPath() { return QStringLiteral(QUORVIX_LINE_PATH); }

    // Starts it and waits for the line naming where it serves; false when it ended or said nothing in time.
    bool start(const QByteArray& pool, const QStringList& extra = {}) {
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        QStringList arguments{QStringLiteral("--pool"), QString::fromUtf8(pool)};
        if (!extra.contains(QStringLiteral("--listen")))
            arguments << QStringLiteral("--listen") << QStringLiteral("127.0.0.1:0");
        process_.start(programPath(), arguments + extra);
        QDeadlineTimer deadline(30000);
        static const QRegularExpression serving(QStringLiteral("on http://[^ ]*:(\\d+)/"));
        while (!deadline.hasExpired() && process_.state() != QProcess::NotRunning) {
            process_.waitForReadyRead(200);
            errors_ += process_.readAllStandardError();
            const QRegularExpressionMatch m = serving.match(QString::fromUtf8(errors_));
            if (m.hasMatch()) {
                port_ = static_cast<quint16>(m.captured(1).toUInt());
                return true;
            }
        }
        errors_ += process_.readAllStandardError();
        return false;
    }
    // Runs it to its end (for refusals at the start): the exit code, -1 when it did not end in time.
    int run(const QByteArray& pool, const QStringList& extra) {
        process_.start(programPath(), QStringList{QStringLiteral("--pool"), QString::fromUtf8(pool)} + extra);
        if (!process_.waitForFinished(30000))
            return -1;
        errors_ += process_.readAllStandardError();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    ~LineProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(10000))
                process_.kill();
            process_.waitForFinished(10000);
        }
    }
    quint16 port() const { return port_; }
    qint64 pid() const { return process_.processId(); }
    QString errors() {
        errors_ += process_.readAllStandardError();
        return QString::fromUtf8(errors_);
    }
    // The resident memory in KiB, from /proc.
    qint64 residentKiB() const {
        QFile status(QStringLiteral("/proc/%1/status").arg(process_.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        return -1;
    }

private:
    QProcess process_;
    QByteArray errors_;
    quint16 port_ = 0;
};

// One report of a station, as its own login would send it every 10 s; the failure, if any.
inline pool::PgResult reportAs(const QByteArray& login, const QString& station,
                                     const QByteArray& portsJson, int passed, int failed, int leaseLeft) {
    pool::PgSession session;
    pool::PgFailure failure{};
    QString error;
    if (!session.open(login, &failure, &error)) {
        pool::PgResult r;
        r.failure = failure;
        r.error = error;
        return r;
    }
    return session.exec("SELECT quorvix.report($1, 'batch', $2::jsonb, $3, $4, $5)",
                        {station.toUtf8(), portsJson, QByteArray::number(passed), QByteArray::number(failed),
                         QByteArray::number(leaseLeft)});
}

} // namespace quorvix::testsupport
