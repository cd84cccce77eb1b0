#include "line/LineText.h"

#include <QJsonArray>

#include <cmath>

namespace quorvix::line {

QByteArray sseEvent(const QByteArray& name, const QByteArray& data) {
    QByteArray out;
    out.reserve(data.size() + name.size() + 16);
    if (!name.isEmpty()) {
        qsizetype end = name.size();
        for (qsizetype i = 0; i < name.size(); ++i)
            if (name[i] == '\n' || name[i] == '\r') {
                end = i;
                break;
            }
        out += "event: " + name.left(end) + '\n';
    }
    out += "data: ";
    for (qsizetype i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n')
                ++i;
            out += "\ndata: ";
        } else {
            out += c;
        }
    }
    out += "\n\n";
    return out;
}

QByteArray sseComment(const QByteArray& text) {
    QByteArray clean = text;
    clean.replace('\r', ' ').replace('\n', ' ');
    return ": " + clean + '\n';
}

QString escapeLabelValue(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        if (c == u'\\')
            out += QStringLiteral("\\\\");
        else if (c == u'"')
            out += QStringLiteral("\\\"");
        else if (c == u'\n')
            out += QStringLiteral("\\n");
        else
            out += c;
    }
    return out;
}

void MetricsText::family(const QString& name, Type type, const QString& help) {
    Family& f = families_[name];
    f.type = type;
    f.help = help;
}

void MetricsText::set(const QString& name, const Labels& labels, double value) {
    QString rendered;
    for (const auto& [key, text] : labels) {
        rendered += rendered.isEmpty() ? QStringLiteral("{") : QStringLiteral(",");
        rendered += key + QStringLiteral("=\"") + escapeLabelValue(text) + u'"';
    }
    if (!rendered.isEmpty())
        rendered += u'}';
    families_[name].series[rendered] = value;
}

QByteArray MetricsText::text() const {
    QByteArray out;
    for (const auto& [name, f] : families_) {
        QString help = f.help;
        help.replace(u'\\', QStringLiteral("\\\\")).replace(u'\n', QStringLiteral("\\n"));
        out += "# HELP " + name.toUtf8() + ' ' + help.toUtf8() + '\n';
        out += "# TYPE " + name.toUtf8() + (f.type == Type::Counter ? " counter\n" : " gauge\n");
        for (const auto& [labels, value] : f.series) {
            const QByteArray number = std::isfinite(value) ? QByteArray::number(value, 'g', 17)
                                      : std::isnan(value)  ? QByteArray("NaN")
                                      : value > 0          ? QByteArray("+Inf")
                                                           : QByteArray("-Inf");
            out += name.toUtf8() + labels.toUtf8() + ' ' + number + '\n';
        }
    }
    return out;
}

QByteArray lineMetrics(const QJsonObject& line) {
    MetricsText m;
    using T = MetricsText::Type;
    m.family(QStringLiteral("quorvix_units_total"), T::Counter,
             QStringLiteral("Unit records the stations uploaded to the pool, by station and result "
                            "(passed, failed, already_programmed)."));
    m.family(QStringLiteral("quorvix_station_up"), T::Gauge,
             QStringLiteral("1 while the station's last report is less than 30 s old, else 0."));
    m.family(QStringLiteral("quorvix_range_ids_left"), T::Gauge,
             QStringLiteral("NODE IDs of the range never handed out or given back."));
    m.family(QStringLiteral("quorvix_lease_ids_left"), T::Gauge,
             QStringLiteral("NODE IDs of the station's lease it has not used."));
    m.family(
        QStringLiteral("quorvix_units_per_hour"), T::Gauge,
        QStringLiteral("Passed and failed units of the station in the current minute and the 59 before."));
    m.family(
        QStringLiteral("quorvix_database_up"), T::Gauge,
        QStringLiteral("1 when the last reading of the pool succeeded, else 0 (the other figures are then "
                       "those of the last good reading)."));

    const QJsonObject database = line.value(QStringLiteral("database")).toObject();
    m.set(QStringLiteral("quorvix_database_up"), {},
          database.value(QStringLiteral("reachable")).toBool() ? 1 : 0);
    for (const QJsonValue& value : line.value(QStringLiteral("stations")).toArray()) {
        const QJsonObject s = value.toObject();
        const QString name = s.value(QStringLiteral("station")).toString();
        for (const char* result : {"passed", "failed", "already_programmed"})
            m.set(
                QStringLiteral("quorvix_units_total"),
                {{QStringLiteral("station"), name}, {QStringLiteral("result"), QString::fromLatin1(result)}},
                0);
        m.set(QStringLiteral("quorvix_station_up"), {{QStringLiteral("station"), name}},
              s.value(QStringLiteral("online")).toBool() ? 1 : 0);
        m.set(QStringLiteral("quorvix_lease_ids_left"), {{QStringLiteral("station"), name}},
              s.value(QStringLiteral("lease_left")).toDouble());
        m.set(QStringLiteral("quorvix_units_per_hour"), {{QStringLiteral("station"), name}},
              s.value(QStringLiteral("units_per_hour")).toDouble());
    }
    for (const QJsonValue& value : line.value(QStringLiteral("totals")).toArray()) {
        const QJsonObject t = value.toObject();
        m.set(QStringLiteral("quorvix_units_total"),
              {{QStringLiteral("station"), t.value(QStringLiteral("station")).toString()},
               {QStringLiteral("result"), t.value(QStringLiteral("result")).toString()}},
              t.value(QStringLiteral("units")).toDouble());
    }
    for (const QJsonValue& value : line.value(QStringLiteral("ranges")).toArray()) {
        const QJsonObject r = value.toObject();
        m.set(QStringLiteral("quorvix_range_ids_left"),
              {{QStringLiteral("range"), r.value(QStringLiteral("name")).toString()}},
              r.value(QStringLiteral("ids_left")).toDouble());
    }
    return m.text();
}

} // namespace quorvix::line
