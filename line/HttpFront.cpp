/*
 * Accepts TCP connections, limits what each may cost and passes requests to one handler. The
 * Listener gives an accepted socket a Guard, then queues it for the Server, whose handleRequest()
 * copies the request into plain values; dispatch() calls the handler with a Reply, which ends in
 * write() or startStream(). The Guard shares connections_, guards_ and streams_ with the front and
 * takes its socket out of them when the connection ends, so broadcast() writes only to sockets
 * still in streams_.
 */
#include "line/HttpFront.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace quorvix::line {

QByteArray HttpRequest::header(const QByteArray& name) const {
    // The first match wins when a header is repeated; an empty result can mean a missing header or
    // an empty value.
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

// With default-src 'none', a page may load only the kinds of resource listed here, and only from
// its own origin; inline scripts and styles are refused, so they must be served as files.
HttpHeaders securityHeaders() {
    return {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
         "connect-src 'self'; form-action 'self'; base-uri 'none'; "
         "frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    };
}

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 303:
        return "See Other";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

namespace {

// Builds the status line and headers for normal answers, streams and refusals alike, so the
// security headers cannot be left out of one. The empty line at the end closes the header block; a
// body may follow directly.
QByteArray head(int status, const HttpHeaders& headers) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto& [key, value] : securityHeaders())
        out += key + ": " + value + "\r\n";
    for (const auto& [key, value] : headers)
        out += key + ": " + value + "\r\n";
    return out + "\r\n";
}

// dispatch() compares this text with "HEAD" to decide whether a body is sent, so the spelling
// matters.
const char* methodName(QHttpServerRequest::Method method) {
    switch (method) {
    case QHttpServerRequest::Method::Get:
        return "GET";
    case QHttpServerRequest::Method::Head:
        return "HEAD";
    case QHttpServerRequest::Method::Post:
        return "POST";
    case QHttpServerRequest::Method::Put:
        return "PUT";
    case QHttpServerRequest::Method::Delete:
        return "DELETE";
    case QHttpServerRequest::Method::Options:
        return "OPTIONS";
    case QHttpServerRequest::Method::Patch:
        return "PATCH";
    case QHttpServerRequest::Method::Trace:
        return "TRACE";
    case QHttpServerRequest::Method::Connect:
        return "CONNECT";
    default:
        return "UNKNOWN";
    }
}

} // namespace

// Watches one connection: the bytes and the time its next request's header may take, and whether it
// became a stream. Lives as the socket's child; its end is the connection's end for the count.
class HttpFront::Guard : public QObject {
public:
    Guard(HttpFront* front, QTcpSocket* socket) : QObject(socket), front_(front), socket_(socket) {
        ++front_->connections_;
        front_->guards_[socket] = this;
        timer_.setSingleShot(true);
        // Only answered() restarts this timer, so a client that sends its header a few bytes at a
        // time gains no extra time.
        connect(&timer_, &QTimer::timeout, this, [this] { socket_->abort(); });
        timer_.start(front_->limits_.headerTime);
        // Connected before Qt HttpServer's own reader, so a header beyond the limit never reaches it.
        connect(socket, &QTcpSocket::readyRead, this, [this] { received(); });
        connect(socket, &QTcpSocket::disconnected, this, [this] { end(); });
    }
    ~Guard() override { end(); }
    void answered() {
        received_ = 0;
        if (!streaming_)
            timer_.start(front_->limits_.headerTime); // the next request, on a kept connection
    }
    void streaming() {
        streaming_ = true;
        timer_.stop();
    }

private:
    void received() {
        if (streaming_)
            return;
        received_ += socket_->bytesAvailable();
        if (received_ > front_->limits_.headerBytes) {
            timer_.stop();
            front_->refuse(socket_, 431);
        }
    }
    // Runs on disconnection and again from the destructor; ended_ makes the second call do
    // nothing, so connections_ drops by one per Guard. The socket serves only as a map key here,
    // because it may already be in destruction when the destructor calls.
    void end() {
        if (ended_)
            return;
        ended_ = true;
        timer_.stop();
        --front_->connections_;
        front_->streams_.erase(socket_);
        front_->guards_.erase(socket_);
    }

    HttpFront* front_;
    QTcpSocket* socket_;
    QTimer timer_;
    qint64 received_ = 0;
    bool streaming_ = false;
    bool ended_ = false;
};

// Accepts connections up to the limit; one beyond it is answered 503 and closed.
class HttpFront::Listener : public QTcpServer {
public:
    Listener(HttpFront* front) : QTcpServer(front), front_(front) {}

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // With a limit of 256, the 256th connection sees a count of 255 and is accepted; the next
        // sees 256 and is refused. A refused socket gets no Guard and is not counted.
        if (front_->connections_ >= front_->limits_.connections) {
            // Connected before the close below, since the socket may disconnect at once and
            // nothing else would delete it before the listener goes.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            socket->write(
                head(503, {{"Content-Length", "0"}, {"Connection", "close"}, {"Retry-After", "5"}}));
            socket->disconnectFromHost();
            return;
        }
        // The Guard must exist before the socket is queued: Qt calls slots in the order they were
        // connected, and the Guard's has to run ahead of the server's. The socket owns it as its
        // child.
        new Guard(front_, socket);
        addPendingConnection(socket);
    }

private:
    HttpFront* front_;
};

class HttpFront::Server : public QAbstractHttpServer {
public:
    explicit Server(HttpFront* front) : front_(front) {}

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
        HttpRequest plain;
        plain.method = methodName(request.method());
        // The decoded path loses a distinction that rawPath keeps: "/a%2Fb" becomes "/a/b" here
        // but still shows the escaped slash there.
        plain.path = request.url().path(QUrl::FullyDecoded);
        plain.rawPath = request.url().path(QUrl::FullyEncoded).toUtf8();
        plain.query = request.query();
        plain.headers = request.headers();
        plain.peer = request.remoteAddress();
        // Marks the header as complete before the handler runs, so a handler that starts a stream
        // at once stops the timer that answered() has just started.
        if (const auto guard = front_->guards_.find(socket); guard != front_->guards_.end())
            guard->second->answered();
        front_->dispatch(plain, socket);
        // True tells Qt that the request is taken, even if the handler replies later.
        return true;
    }
    void missingHandler(const QHttpServerRequest&, QTcpSocket* socket) override {
        front_->refuse(socket, 404);
    }

private:
    HttpFront* front_;
};

HttpFront::HttpFront(FrontLimits limits, Handler handler, QObject* parent)
    : QObject(parent), limits_(limits), handler_(std::move(handler)),
      server_(std::make_unique<Server>(this)) {}

// Each Guard's destructor removes its own entry from guards_, which is what ends the loop.
HttpFront::~HttpFront() {
    // The sockets' guards count down into this object: let them go first.
    while (!guards_.empty())
        delete guards_.begin()->second;
    streams_.clear();
}

// error must not be null. The server is bound only after listening has succeeded, as bind()
// expects a listening server.
bool HttpFront::listen(const QHostAddress& address, quint16 port, QString* error) {
    listener_ = new Listener(this);
    if (!listener_->listen(address, port)) {
        *error = listener_->errorString();
        return false;
    }
    server_->bind(listener_);
    return true;
}

// Gives the port actually in use, which matters after listening on port 0; 0 when not listening.
quint16 HttpFront::port() const {
    return listener_ ? listener_->serverPort() : 0;
}

// The handler may keep the shared Reply and answer later. Its socket pointer turns null when the
// socket is deleted, and send() then does nothing.
void HttpFront::dispatch(const HttpRequest& request, QTcpSocket* socket) {
    auto reply = std::make_shared<Reply>();
    reply->front_ = this;
    reply->socket_ = socket;
    reply->head_ = request.method == "HEAD";
    handler_(request, reply);
}

void HttpFront::Reply::send(const HttpResponse& response) {
    if (done_ || !socket_ || !front_)
        return;
    done_ = true;
    front_->write(socket_, response, head_);
}

// A false result leaves done_ unset, so the handler can still send() a 503. A reply already used
// or without a socket returns true, so the caller does not try that fallback.
bool HttpFront::Reply::stream(const QByteArray& first) {
    if (done_ || !socket_ || !front_)
        return true;
    done_ = front_->startStream(socket_, first, head_);
    return done_;
}

// A HEAD answer carries the Content-Length of the body it leaves out.
void HttpFront::write(QTcpSocket* socket, const HttpResponse& response, bool headOnly) {
    HttpHeaders headers = response.headers;
    headers.append(HttpHeader{"Content-Type", response.contentType});
    headers.append(HttpHeader{"Content-Length", QByteArray::number(response.body.size())});
    socket->write(head(response.status, headers));
    if (!headOnly)
        socket->write(response.body);
    // The body's own size is allowed for, so a large answer does not count against its reader:
    // with the default limit of 262144 and a body of 1000000 bytes, the connection is dropped only
    // above 1262144 unsent bytes.
    if (socket->bytesToWrite() > limits_.unsentBytes + response.body.size())
        socket->abort(); // it has stopped reading what came before
}

bool HttpFront::startStream(QTcpSocket* socket, const QByteArray& first, bool headOnly) {
    const HttpHeaders headers{{"Content-Type", "text/event-stream; charset=utf-8"},
                              {"Connection", "close"},
                              {"X-Accel-Buffering", "no"}};
    if (headOnly) {
        // A HEAD is told what a GET would start, and the connection ends there: no stream, no body.
        socket->write(head(200, headers));
        socket->flush();
        socket->disconnectFromHost();
        return true;
    }
    // Checked before anything is written, so the socket can still carry an ordinary answer after
    // false. A HEAD returned above and takes no place in the count.
    if (static_cast<int>(streams_.size()) >= limits_.streams)
        return false;
    // Stops the header timer and the byte count, which would otherwise end a long-lived stream.
    if (const auto guard = guards_.find(socket); guard != guards_.end())
        guard->second->streaming();
    streams_.insert(socket);
    // No length: the stream ends when the connection does.
    socket->write(head(200, headers));
    socket->write(first);
    return true;
}

void HttpFront::broadcast(const QByteArray& event) {
    // Slow clients are collected first because abort() emits disconnected, and the Guard then
    // erases from streams_, which would break the loop over it. The limit is tested before the
    // write, so one event may carry a client past it; a later broadcast drops it if it has not
    // caught up.
    std::vector<QTcpSocket*> slow;
    for (QTcpSocket* socket : streams_) {
        if (socket->bytesToWrite() > limits_.unsentBytes)
            slow.push_back(socket);
        else
            socket->write(event);
    }
    for (QTcpSocket* socket : slow) {
        streams_.erase(socket);
        socket->abort();
    }
}

void HttpFront::refuse(QTcpSocket* socket, int status) {
    socket->write(head(status, {{"Content-Length", "0"}, {"Connection", "close"}}));
    // Pushes the answer out now; disconnectFromHost() then closes once the remaining bytes are
    // written, whereas abort() would discard them.
    socket->flush();
    socket->disconnectFromHost();
    if (socket->state() != QAbstractSocket::UnconnectedState) {
        // Whatever else it sends is not read.
        socket->readAll();
    }
}

} // namespace quorvix::line
