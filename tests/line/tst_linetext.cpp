// What the dashboard writes where a mistake goes unnoticed until a client misreads it: the event stream's
// framing and the metrics' text format, checked against the format's own checker (promtool).

#include "line/LineText.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

using namespace quorvix::line;

// Checks two text formats that other programs parse: server-sent events and the Prometheus metrics
// text. Qt Test runs a slot once for each row of the slot with the same name plus _data, and
// QFETCH picks the columns up by name and type. The framing, escaping and series tests compare
// whole outputs with literals. The last test renders a small status object through lineMetrics,
// pipes the result to promtool, then looks for particular sample lines. Each test builds its own
// input, so they can run alone or in any order, but promtool has to be on the PATH.
class TestLineText : public QObject {
    Q_OBJECT

private slots:
    void eventFraming_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("framed");
        QTest::newRow("one line") << QByteArray("line") << QByteArray("{}")
                                  << QByteArray("event: line\ndata: {}\n\n");
        // An empty name leaves out the event field altogether, and a browser then delivers the
        // event under its default type, message.
        QTest::newRow("no name") << QByteArray() << QByteArray("x") << QByteArray("data: x\n\n");
        // The data field is written even when it carries nothing, because an event stream client
        // drops an event that has no data field.
        QTest::newRow("empty data") << QByteArray("as_of") << QByteArray()
                                    << QByteArray("event: as_of\ndata: \n\n");
        QTest::newRow("LF in data is a new data line")
            << QByteArray("line") << QByteArray("a\nb") << QByteArray("event: line\ndata: a\ndata: b\n\n");
        // Treating CR and LF as two breaks would put an empty data line between a and b, and the
        // client would read a blank line that was never sent.
        QTest::newRow("CRLF in data is one break")
            << QByteArray("line") << QByteArray("a\r\nb") << QByteArray("event: line\ndata: a\ndata: b\n\n");
        // Stream parsers also end a line at a lone CR, so if it were left in place, b would be
        // read as an unknown field and lost.
        QTest::newRow("a lone CR is a break too")
            << QByteArray("line") << QByteArray("a\rb") << QByteArray("event: line\ndata: a\ndata: b\n\n");
        // A blank line ends an event. The input splits into "a", an empty piece and "event: evil",
        // and each gets its own data prefix, so the last stays text instead of naming a second
        // event.
        QTest::newRow("a blank line in data cannot end the event early")
            << QByteArray("line") << QByteArray("a\n\nevent: evil")
            << QByteArray("event: line\ndata: a\ndata: \ndata: event: evil\n\n");
        // A name has no multi-line form, so everything from the first break on is dropped and x
        // remains the only data.
        QTest::newRow("a name with a break is cut there")
            << QByteArray("line\ndata: forged") << QByteArray("x") << QByteArray("event: line\ndata: x\n\n");
    }
    void eventFraming() {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, framed);
        QCOMPARE(sseEvent(name, data), framed);
    }

    void labelEscaping_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("escaped");
        QTest::newRow("plain") << "bench-1"
                               << "bench-1";
        QTest::newRow("double quote") << "a\"b"
                                      << "a\\\"b";
        QTest::newRow("backslash") << "a\\b"
                                   << "a\\\\b";
        QTest::newRow("newline") << "a\nb"
                                 << "a\\nb";
        // The input is four characters: a, backslash, n, b. Only the backslash is doubled;
        // otherwise a reader would decode the pair as the newline of the row above.
        QTest::newRow("backslash before n stays two characters") << "a\\nb"
                                                                 << "a\\\\nb";
        QTest::newRow("markup is left alone") << "<img src=x onerror=alert(1)>"
                                              << "<img src=x onerror=alert(1)>";
        QTest::newRow("UTF-8") << "Müller-Straße"
                               << "Müller-Straße";
    }
    void labelEscaping() {
        QFETCH(QString, value);
        QFETCH(QString, escaped);
        QCOMPARE(escapeLabelValue(value), escaped);
    }

    // One series per label set; a family written once, whatever order the series came in.
    void oneSeriesPerLabelSet() {
        MetricsText m;
        m.family("quorvix_units_total", MetricsText::Type::Counter, "units");
        m.set("quorvix_units_total", {{"station", "b"}, {"result", "passed"}}, 1);
        m.set("quorvix_units_total", {{"station", "a"}, {"result", "passed"}}, 2);
        // Repeats the first label set, so its 3 replaces the 1: not a sum of 4, and not a second
        // line.
        m.set("quorvix_units_total", {{"station", "b"}, {"result", "passed"}}, 3);
        const QByteArray text = m.text();
        // Station a comes first although b was set first, while the labels inside the braces keep
        // the order they were given in.
        QCOMPARE(text, QByteArray("# HELP quorvix_units_total units\n# TYPE quorvix_units_total counter\n"
                                  "quorvix_units_total{station=\"a\",result=\"passed\"} 2\n"
                                  "quorvix_units_total{station=\"b\",result=\"passed\"} 3\n"));
    }

    // The whole page for stations with awkward names: the format's checker accepts it, every station has
    // its three result series, and the counters end in _total.
    void metricsPassPromtool_data() {
        QTest::addColumn<QString>("station");
        QTest::newRow("plain") << "bench-1";
        QTest::newRow("quotes") << "O'Brien \"two\"";
        QTest::newRow("backslash") << "line\\3";
        QTest::newRow("newline") << "two\nlines";
        QTest::newRow("markup") << "<img src=x onerror=alert(1)>";
    }
    void metricsPassPromtool() {
        QFETCH(QString, station);
        const QJsonObject line{
            {"database", QJsonObject{{"reachable", true}}},
            {"stations",
             QJsonArray{
                 QJsonObject{
                     {"station", station}, {"online", true}, {"lease_left", 7}, {"units_per_hour", 12}},
                 QJsonObject{
                     {"station", "other"}, {"online", false}, {"lease_left", 0}, {"units_per_hour", 0}}}},
            {"totals", QJsonArray{QJsonObject{{"station", station}, {"result", "passed"}, {"units", 5}},
                                  QJsonObject{{"station", station}, {"result", "failed"}, {"units", 2}}}},
            {"ranges", QJsonArray{QJsonObject{{"name", "main"}, {"ids_left", 999}}}},
        };
        const QByteArray text = lineMetrics(line);
        QProcess promtool;
        promtool.start("promtool", {"check", "metrics"});
        QVERIFY(promtool.waitForStarted(30000));
        promtool.write(text);
        // promtool reads its input to the end, so without this it would keep waiting and the next
        // check would time out.
        promtool.closeWriteChannel();
        QVERIFY(promtool.waitForFinished(30000));
        QVERIFY2(promtool.exitCode() == 0, (promtool.readAll() + "\n" + text).constData());
        const QByteArray label = "station=\"" + escapeLabelValue(station).toUtf8() + "\"";
        QVERIFY(text.contains("quorvix_units_total{" + label + ",result=\"passed\"} 5\n"));
        QVERIFY(text.contains("quorvix_units_total{" + label + ",result=\"failed\"} 2\n"));
        // The totals above have no entry for this result, yet a series with 0 is expected.
        QVERIFY(text.contains("quorvix_units_total{" + label + ",result=\"already_programmed\"} 0\n"));
        QVERIFY(text.contains("quorvix_station_up{" + label + "} 1\n"));
        QVERIFY(text.contains("quorvix_station_up{station=\"other\"} 0\n"));
        QVERIFY(text.contains("quorvix_range_ids_left{range=\"main\"} 999\n"));
        QCOMPARE(text.count("# TYPE quorvix_units_total counter\n"), 1);
        // The leading newline ties the match to the start of a sample line.
        QCOMPARE(text.count("\nquorvix_units_total{" + label + ",result=\"passed\"}"), 1);
    }
};

QTEST_GUILESS_MAIN(TestLineText)
#include "tst_linetext.moc"
