#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrlQuery>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

class QTcpSocket;

// The HTTP side of the dashboard, and the only code that touches Qt HttpServer, whose 6.4 API is a
// technical preview (its streaming calls change in later versions): requests come in as plain HttpRequest
// values and leave as HttpResponse values or as an event stream, so nothing else depends on that API.
//
// It bounds what a client can cost: connections (beyond the limit a connection gets 503 and is closed),
// event-stream clients (503), the size and time of a request's header (431 / the connection is closed), and
// a client that stops reading (its connection is closed once that much is left unsent). Every response,
// the event stream and the front's own refusals included, carries the security headers.
namespace quorvix::line {

using HttpHeader = std::pair<QByteArray, QByteArray>;
using HttpHeaders = QList<HttpHeader>;

struct HttpRequest {
    QByteArray method;  // "GET", "HEAD", "POST", …
    QString path;       // decoded
    QByteArray rawPath; // as sent, percent-encoding and all
    QUrlQuery query;
    HttpHeaders headers;
    QHostAddress peer;
    // A header's value (names compare without case); empty when missing.
    QByteArray header(const QByteArray& name) const;
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType = "text/plain; charset=utf-8";
    QByteArray body;
    HttpHeaders headers; // beyond the security headers and the length
};

struct FrontLimits {
    int connections = 256;
    int streams = 100;
    qint64 headerBytes = 16 * 1024;
    std::chrono::milliseconds headerTime{10000};
    qint64 unsentBytes = 256 * 1024; // a client with more left unsent is dropped
};

// The headers every response carries.
HttpHeaders securityHeaders();

class HttpFront : public QObject {
    Q_OBJECT
public:
    // How a request is answered: once, now or later (a request whose connection went away in between is
    // answered into nothing).
    class Reply {
    public:
        void send(const HttpResponse& response);
        // Makes the connection an event stream that starts with first; false when the front has as many
        // streams as it may (then answer 503).
        bool stream(const QByteArray& first);

    private:
        friend class HttpFront;
        HttpFront* front_ = nullptr;
        QPointer<QTcpSocket> socket_;
        bool head_ = false;
        bool done_ = false;
    };
    using Handler = std::function<void(const HttpRequest&, std::shared_ptr<Reply>)>;

    explicit HttpFront(FrontLimits limits, Handler handler, QObject* parent = nullptr);
    ~HttpFront() override;

    // Listens on address:port (port 0: any free one); false with why in *error.
    bool listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const;

    // Sends an event to every stream; a client with more than the limit left unsent is dropped.
    void broadcast(const QByteArray& event);
    int streamCount() const { return static_cast<int>(streams_.size()); }
    int connectionCount() const { return connections_; }

private:
    class Server;
    class Listener;
    class Guard;
    friend class Reply;
    friend class Guard;

    void dispatch(const HttpRequest& request, QTcpSocket* socket);
    void write(QTcpSocket* socket, const HttpResponse& response, bool head);
    bool startStream(QTcpSocket* socket, const QByteArray& first, bool headOnly);
    void refuse(QTcpSocket* socket, int status);

    FrontLimits limits_;
    Handler handler_;
    std::unique_ptr<Server> server_;
    Listener* listener_ = nullptr;
    int connections_ = 0;
    std::set<QTcpSocket*> streams_;
    std::map<QTcpSocket*, Guard*> guards_;
};

// The reason phrase of a status code ("Not Found").
QByteArray reasonPhrase(int status);

} // namespace quorvix::line
