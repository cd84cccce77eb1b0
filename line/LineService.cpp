#include "line/LineService.h"

#include "line/LineText.h"
#include "protocol/NodeIdText.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

namespace quorvix::line {

namespace {

constexpr char kCookie[] = "quorvix_line";

HttpResponse text(int status, const QByteArray& body) {
    HttpResponse r;
    r.status = status;
    r.body = body + '\n';
    return r;
}

HttpResponse json(const QByteArray& body, int status = 200) {
    HttpResponse r;
    r.status = status;
    r.contentType = "application/json";
    r.body = body;
    return r;
}

// The page's files, from the resources compiled into the program.
std::optional<HttpResponse> asset(const QString& path) {
    static const std::map<QString, std::pair<QString, QByteArray>> files{
        {QStringLiteral("/"), {QStringLiteral(":/line/index.html"), "text/html; charset=utf-8"}},
        {QStringLiteral("/line.js"), {QStringLiteral(":/line/line.js"), "text/javascript; charset=utf-8"}},
        {QStringLiteral("/line.css"), {QStringLiteral(":/line/line.css"), "text/css; charset=utf-8"}},
        {QStringLiteral("/unit.js"), {QStringLiteral(":/line/unit.js"), "text/javascript; charset=utf-8"}},
    };
    QString key = path;
    if (path.startsWith(QStringLiteral("/unit/")) || path == QLatin1String("/unit"))
        key = QStringLiteral("/unit.html");
    if (key == QLatin1String("/unit.html")) {
        QFile file(QStringLiteral(":/line/unit.html"));
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        HttpResponse r;
        r.contentType = "text/html; charset=utf-8";
        r.body = file.readAll();
        return r;
    }
    const auto found = files.find(key);
    if (found == files.end())
        return std::nullopt;
    QFile file(found->second.first);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    HttpResponse r;
    r.contentType = found->second.second;
    r.body = file.readAll();
    return r;
}

QByteArray cookieValue(const QByteArray& cookies, const QByteArray& name) {
    for (QByteArray part : cookies.split(';')) {
        part = part.trimmed();
        if (part.startsWith(name + '='))
            return part.mid(name.size() + 1);
    }
    return {};
}

} // namespace

bool sameSecret(const QByteArray& a, const QByteArray& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const qsizetype n = std::max(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

LineService::LineService(LineReader& reader, ServiceOptions options, QObject* parent)
    : QObject(parent), reader_(reader), options_(std::move(options)) {
    quint64 random[4];
    QRandomGenerator::system()->fillRange(random);
    session_ = QByteArray(reinterpret_cast<const char*>(random), sizeof random).toHex();
    front_ = std::make_unique<HttpFront>(
        options_.limits, [this](const HttpRequest& request, std::shared_ptr<HttpFront::Reply> reply) {
            handle(request, reply);
        });
    connect(&reader_, &LineReader::changed, this,
            [this] { front_->broadcast(sseEvent("line", reader_.lineJson())); });
    connect(&reader_, &LineReader::refreshed, this, [this] {
        front_->broadcast(
            sseEvent("as_of", reader_.line().value(QStringLiteral("as_of")).toString().toUtf8()));
        keepAlive_.start();
    });
    keepAlive_.setInterval(options_.keepAlive);
    connect(&keepAlive_, &QTimer::timeout, this, [this] { front_->broadcast(sseComment("quiet")); });
    keepAlive_.start();
}

bool LineService::listen(const QHostAddress& address, quint16 port, QString* error) {
    return front_->listen(address, port, error);
}

bool LineService::authorised(const HttpRequest& request) const {
    if (options_.token.isEmpty())
        return true;
    const QByteArray authorization = request.header("Authorization");
    if (authorization.startsWith("Bearer ") && sameSecret(authorization.mid(7).trimmed(), options_.token))
        return true;
    return sameSecret(cookieValue(request.header("Cookie"), kCookie), session_);
}

void LineService::handle(const HttpRequest& request, std::shared_ptr<HttpFront::Reply> reply) {
    if (request.method != "GET" && request.method != "HEAD") {
        HttpResponse r = text(405, "only GET and HEAD");
        r.headers.append(HttpHeader{"Allow", "GET, HEAD"});
        reply->send(r);
        return;
    }
    if (request.rawPath.contains("..") || request.path.contains(QStringLiteral("..")) ||
        request.rawPath.toLower().contains("%2e") || !request.path.startsWith(u'/')) {
        reply->send(text(400, "no such path"));
        return;
    }
    const QString& path = request.path;
    if (path == QLatin1String("/healthz")) {
        reply->send(reader_.reachable() ? text(200, "ok") : text(503, "the database cannot be reached"));
        return;
    }
    if (!options_.token.isEmpty() && path == QLatin1String("/") && request.query.hasQueryItem("token")) {
        if (!sameSecret(request.query.queryItemValue("token").toUtf8(), options_.token)) {
            reply->send(text(401, "wrong token"));
            return;
        }
        HttpResponse r = text(303, "");
        r.headers.append(HttpHeader{"Location", "/"});
        r.headers.append(HttpHeader{"Set-Cookie", QByteArray(kCookie) + '=' + session_ +
                                                      "; Path=/; HttpOnly; SameSite=Strict"});
        reply->send(r);
        return;
    }
    if (!authorised(request)) {
        HttpResponse r = text(401, "a token is needed: open the link with ?token=… once, or send "
                                   "\"Authorization: Bearer …\"");
        r.headers.append(HttpHeader{"WWW-Authenticate", "Bearer"});
        reply->send(r);
        return;
    }
    if (path == QLatin1String("/events")) {
        const QByteArray first = "retry: 3000\n\n" + sseEvent("line", reader_.lineJson());
        if (!reply->stream(first))
            reply->send(text(503, "too many live pages: try again later"));
        return;
    }
    if (path == QLatin1String("/api/line")) {
        reply->send(json(reader_.lineJson()));
        return;
    }
    if (path == QLatin1String("/metrics")) {
        HttpResponse r;
        r.contentType = "text/plain; version=0.0.4; charset=utf-8";
        r.body = lineMetrics(reader_.line());
        reply->send(r);
        return;
    }
    if (path.startsWith(QStringLiteral("/api/unit/"))) {
        serveUnit(path.mid(10), reply);
        return;
    }
    if (path == QLatin1String("/unit") && request.query.hasQueryItem("id")) {
        HttpResponse r = text(303, "");
        const QString id = request.query.queryItemValue("id").trimmed();
        r.headers.append(HttpHeader{"Location", "/unit/" + QUrl::toPercentEncoding(id)});
        reply->send(r);
        return;
    }
    if (std::optional<HttpResponse> r = asset(path)) {
        reply->send(*r);
        return;
    }
    reply->send(text(404, "no such page"));
}

void LineService::serveUnit(const QString& idText, std::shared_ptr<HttpFront::Reply> reply) {
    // As typed anywhere else: hexadecimal, with or without 0x.
    QString why;
    const std::optional<std::uint64_t> id =
        protocol::nodeIdFromTypedText(idText, QStringLiteral("unit"), &why);
    if (!id) {
        reply->send(json(
            QJsonDocument(QJsonObject{{QStringLiteral("error"), why}}).toJson(QJsonDocument::Compact), 400));
        return;
    }
    reader_.unit(*id, [reply](const pool::PgResult& result) {
        if (!result.ok()) {
            reply->send(json(QJsonDocument(QJsonObject{{QStringLiteral("error"), result.error}})
                                 .toJson(QJsonDocument::Compact),
                             503));
            return;
        }
        const QByteArray body = result.value(0, 0).toUtf8();
        const bool known =
            !QJsonDocument::fromJson(body).object().value(QStringLiteral("unit")).isNull() ||
            !QJsonDocument::fromJson(body).object().value(QStringLiteral("records")).toArray().isEmpty();
        reply->send(json(body, known ? 200 : 404));
    });
}

} // namespace quorvix::line
