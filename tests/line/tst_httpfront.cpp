// HttpFront, the part of the dashboard on Qt HttpServer, in this process with small limits: a stream
// client that stops reading is dropped while the others go on; connections beyond the limit get 503; a
// header beyond its size gets 431.

#include "line/HttpFront.h"
#include "line/LineText.h"

#include <QTcpSocket>
#include <QTest>

using namespace quorvix::line;

// Runs the HTTP front in the test's own process and drives it with plain QTcpSocket clients. A
// test builds a front with the limits it wants, opens clients against the port it got, and judges
// the bytes that come back together with the front's own stream and connection counts. The clients
// use no blocking wait, so they connect, send and receive only while the event loop turns; the
// QTRY macros and qWait are what keep it turning. A front belongs to one test function call, so
// its counts start at zero.
class TestHttpFront : public QObject {
    Q_OBJECT

private:
    // Port 0 lets the system choose a free port, which the clients then read from port(). The
    // result is null when listening fails, so callers check it before use.
    static std::unique_ptr<HttpFront> front(FrontLimits limits) {
        auto f = std::make_unique<HttpFront>(
            limits, [](const HttpRequest& request, std::shared_ptr<HttpFront::Reply> reply) {
                if (request.path == QLatin1String("/events")) {
                    // When stream() returns false the reply is still unanswered, and the handler
                    // has to send the 503 itself.
                    if (!reply->stream(sseEvent("hello", "1")))
                        reply->send(HttpResponse{503, "text/plain", "full", {}});
                    return;
                }
                reply->send(HttpResponse{200, "text/plain", "ok", {}});
            });
        QString error;
        if (!f->listen(QHostAddress::LocalHost, 0, &error))
            return nullptr;
        return f;
    }
    // Returns before the connection stands: the socket keeps the request in its write buffer and
    // sends it once connected. A receiveBuffer of 0 leaves Qt's read buffer unlimited.
    static std::unique_ptr<QTcpSocket> client(quint16 port, const QByteArray& request,
                                              qint64 receiveBuffer = 0) {
        auto s = std::make_unique<QTcpSocket>();
        if (receiveBuffer)
            s->setReadBufferSize(receiveBuffer);
        s->connectToHost(QStringLiteral("127.0.0.1"), port);
        s->write(request);
        return s;
    }

private slots:
    void aClientThatStopsReadingIsDropped() {
        FrontLimits limits;
        limits.unsentBytes = 64 * 1024;
        auto f = front(limits);
        QVERIFY(f);
        // Reads nothing: its read buffer is one byte, so whatever the kernel holds for it stays there.
        auto stuck = client(f->port(), "GET /events HTTP/1.1\r\nHost: x\r\n\r\n", 1);
        // This client is emptied in every round below, so its unsent bytes have no reason to pile
        // up.
        auto reader = client(f->port(), "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
        // Both streams must be open first, or the loop below would end before its first broadcast.
        QTRY_COMPARE_WITH_TIMEOUT(f->streamCount(), 2, 10000);
        const QByteArray chunk = sseEvent("line", QByteArray(16 * 1024, 'x'));
        qint64 readByReader = 0;
        // The kernel's buffers swallow an unknown amount before bytes count as unsent, so four
        // chunks of 16 KiB may not reach the 64 KiB limit. The loop goes on until a stream is
        // dropped, at most 2000 rounds or about 31 MiB.
        for (int i = 0; i < 2000 && f->streamCount() == 2; ++i) {
            f->broadcast(chunk);
            QTest::qWait(1);
            readByReader += reader->readAll().size();
        }
        // A count of 2 would mean the rounds ran out, 0 that the reader was dropped as well.
        QCOMPARE(f->streamCount(), 1);
        // Sent after the drop, so its arrival shows that the surviving stream is the reader's.
        f->broadcast(sseEvent("line", "after"));
        QByteArray tail;
        QTRY_VERIFY_WITH_TIMEOUT((tail += reader->readAll()).contains("data: after"), 10000);
        // The reader took more than the limit in total, so the limit holds for bytes waiting, not
        // for bytes sent.
        QVERIFY(readByReader > limits.unsentBytes);
    }

    // HEAD is answered with the headers a GET would get and nothing after them: on a page the next
    // request's answer follows the headers at once; on the event stream no stream opens and the
    // connection ends after the headers.
    void headIsHeadersOnly_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("contentType");
        QTest::newRow("a page") << QByteArray("/") << QByteArray("Content-Type: text/plain");
        QTest::newRow("the event stream")
            << QByteArray("/events") << QByteArray("Content-Type: text/event-stream");
    }
    void headIsHeadersOnly() {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, contentType);
        auto f = front(FrontLimits{});
        QVERIFY(f);
        auto s = client(f->port(), "HEAD " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray answer;
        QTRY_VERIFY_WITH_TIMEOUT((answer += s->readAll()).contains("\r\n\r\n"), 10000);
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
        QVERIFY2(answer.contains(contentType), answer.constData());
        QVERIFY(answer.contains("X-Content-Type-Options: nosniff"));
        // The 4 is the length of the blank line's "\r\n\r\n"; a body byte would stand from this
        // offset on.
        const qsizetype headersEnd = answer.indexOf("\r\n\r\n") + 4;
        if (path == "/events") {
            QTRY_VERIFY_WITH_TIMEOUT(s->state() == QAbstractSocket::UnconnectedState, 10000);
            answer += s->readAll();
            QCOMPARE(answer.size(), headersEnd);
            QCOMPARE(f->streamCount(), 0);
        } else {
            // The same connection is used again. Had HEAD sent its body, the text after the
            // headers would begin with "ok" and not with the next status line.
            s->write("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
            QTRY_VERIFY_WITH_TIMEOUT((answer += s->readAll()).endsWith("ok"), 10000);
            QVERIFY2(answer.mid(headersEnd).startsWith("HTTP/1.1 200"), answer.constData());
        }
    }

    void limits_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("clients");
        QTest::addColumn<QByteArray>("lastAnswer");
        QTest::newRow("a stream beyond the limit gets 503")
            << QByteArray("GET /events HTTP/1.1\r\nHost: x\r\n\r\n") << 4 << QByteArray("HTTP/1.1 503");
        QTest::newRow("a connection beyond the limit gets 503")
            << QByteArray("GET /events HTTP/1.1\r\nHost: x\r\n\r\n") << 7 << QByteArray("HTTP/1.1 503");
        QTest::newRow("a header beyond its size gets 431")
            << QByteArray("GET / HTTP/1.1\r\nX-A: " + QByteArray(8000, 'a') + "\r\n\r\n") << 1
            << QByteArray("HTTP/1.1 431");
    }
    void limits() {
        QFETCH(QByteArray, request);
        QFETCH(int, clients);
        QFETCH(QByteArray, lastAnswer);
        FrontLimits limits;
        limits.streams = 3;
        limits.connections = 6;
        limits.headerBytes = 4096;
        auto f = front(limits);
        QVERIFY(f);
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        std::vector<QByteArray> got;
        // Clients come one by one, each answered before the next connects, so the last one is the
        // one beyond the limit: the fourth against three streams, the seventh against six
        // connections.
        for (int i = 0; i < clients; ++i) {
            sockets.push_back(client(f->port(), request));
            got.emplace_back();
            QTRY_VERIFY_WITH_TIMEOUT((got.back() += sockets.back()->readAll()).startsWith("HTTP/1.1"), 10000);
        }
        QVERIFY2(got.back().startsWith(lastAnswer), got.back().constData());
        QVERIFY(got.back().contains("X-Content-Type-Options: nosniff"));
        QVERIFY(f->streamCount() <= limits.streams);
        QVERIFY(f->connectionCount() <= limits.connections);
        // The front still answers once the crowd is gone.
        sockets.clear();
        // The front learns of the closed sockets through the event loop; asking earlier could meet
        // the connection limit again.
        QTRY_VERIFY_WITH_TIMEOUT(f->connectionCount() == 0, 10000);
        auto later = client(f->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray answer;
        QTRY_VERIFY_WITH_TIMEOUT((answer += later->readAll()).contains("ok"), 10000);
    }
};

QTEST_GUILESS_MAIN(TestHttpFront)
#include "tst_httpfront.moc"
