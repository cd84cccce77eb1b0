#pragma once

#include "line/HttpFront.h"
#include "line/LineReader.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <memory>

// What quorvix-line serves, on top of HttpFront: the page and its assets (Qt resources), the event
// stream, the JSON API, /healthz and /metrics. Only GET and HEAD; with a token, nothing but /healthz without
// it (a Bearer header, or the cookie that opening "/?token=…" once sets).
namespace quorvix::line {

struct ServiceOptions {
    QByteArray token; // empty: no token asked (loopback only)
    FrontLimits limits;
    std::chrono::milliseconds keepAlive{15000}; // a comment on quiet streams, so a gone client shows
};

class LineService : public QObject {
    Q_OBJECT
public:
    LineService(LineReader& reader, ServiceOptions options, QObject* parent = nullptr);
    bool listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const { return front_->port(); }
    HttpFront& front() { return *front_; }

    // The response to one request that needs no database look-up (for the tests: routing, auth, headers).
    void handle(const HttpRequest& request, std::shared_ptr<HttpFront::Reply> reply);

private:
    bool authorised(const HttpRequest& request) const;
    void serveUnit(const QString& idText, std::shared_ptr<HttpFront::Reply> reply);

    LineReader& reader_;
    ServiceOptions options_;
    QByteArray session_; // the cookie's value, new at each start
    std::unique_ptr<HttpFront> front_;
    QTimer keepAlive_;
};

// Whether two secrets are equal, in a time that does not depend on where they differ.
bool sameSecret(const QByteArray& a, const QByteArray& b);

} // namespace quorvix::line
