#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <map>
#include <vector>

// What the dashboard sends, as plain functions: Server-Sent Events framing and the Prometheus text format
// (0.0.4), and the metrics of one reading of the line.
namespace quorvix::line {

// One event of a text/event-stream: "event: NAME" (when given) and one "data:" line per line of data (a CR,
// LF or CRLF in data starts a new "data:" line, so no payload can end the event early or forge a field),
// ended by an empty line. A name holding a line break is cut at it.
QByteArray sseEvent(const QByteArray& name, const QByteArray& data);
// A comment line, which clients ignore: keeps a quiet stream from looking dead to proxies and to us.
QByteArray sseComment(const QByteArray& text);

// A label value in the text format: backslash, double quote and line feed escaped.
QString escapeLabelValue(const QString& value);

// The families of a metrics page, each written once with its HELP and TYPE, its series sorted by label set;
// setting a label set again replaces its value (one series per label set).
class MetricsText {
public:
    enum class Type { Counter, Gauge };
    using Labels = std::vector<std::pair<QString, QString>>;

    // name: for a counter, with its "_total" suffix.
    void family(const QString& name, Type type, const QString& help);
    void set(const QString& name, const Labels& labels, double value);
    QByteArray text() const;

private:
    struct Family {
        Type type = Type::Gauge;
        QString help;
        std::map<QString, double> series; // rendered label set → value
    };
    std::map<QString, Family> families_;
};

// The /metrics page of one reading of the line (the JSON that /api/line serves).
QByteArray lineMetrics(const QJsonObject& line);

} // namespace quorvix::line
