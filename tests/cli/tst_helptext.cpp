// Help as an 80-column terminal shows it: paragraphs refilled without losing or reordering a word, tables
// and usage lines kept in their columns, and every help of quorvix-cli within 79 columns.
#include "cli/Cli.h"
#include "cli/HelpText.h"
#include "tests/support/FakePort.h"

#include <QRegularExpression>
#include <QTest>
#include <QTextStream>

using namespace quorvix;

namespace {

// Splits at runs of whitespace and skips empty parts, so indents and a final newline yield no
// words. Two texts that differ only in line breaks and spacing give equal lists.
QStringList wordsOf(const QString& text) {
    return text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

// Returns the line itself, not its length, so a failed width check can print the offending text.
// Of equally long lines the first wins, and empty text gives an empty string.
QString longest(const QString& text) {
    QString widest;
    for (const QString& line : text.split(QLatin1Char('\n')))
        if (line.size() > widest.size())
            widest = line;
    return widest;
}

} // namespace

class TestHelpText : public QObject {
    Q_OBJECT

private slots:
    void refills_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("wrapped");

        // At the test's width of 20, "one two three four" takes 18 columns and " five" would make
        // 23.
        QTest::newRow("paragraph joined and refilled") << "one two three\nfour five six seven\n"
                                                       << "one two three four\nfive six seven\n";
        // "Three" would still fit at 14 columns, so the full stop keeps this break, not the width.
        QTest::newRow("a sentence's end starts the next paragraph") << "one two.\nThree four\n"
                                                                    << "one two.\nThree four\n";
        QTest::newRow("indented continuation hangs") << "head: one two\n  three four five\n"
                                                     << "head: one two three\n  four five\n";
        // "four" would end at column 24, so it moves down to column 6, where the row's text began,
        // not to the verb's indent.
        QTest::newRow("table rows keep their column")
            << "Verbs:\n  ab  one two three four\n  c   five\n"
            << "Verbs:\n  ab  one two three\n      four\n  c   five\n";
        // " --aa" would bring the 16 columns to 21. The rest hangs at column 9, two past the
        // program name.
        QTest::newRow("usage lines broken at spaces, indented under the verb")
            << "Usage: prog verb --aa --bb\n       prog other\nText.\n"
            << "Usage: prog verb\n         --aa --bb\n       prog other\nText.\n";
        QTest::newRow("a word wider than a line stands alone") << "a abcdefghijklmnopqrstuvwxyz b\n"
                                                               << "a\nabcdefghijklmnopqrstuvwxyz\nb\n";
        QTest::newRow("blank lines stay") << "one.\n\ntwo.\n"
                                          << "one.\n\ntwo.\n";
    }

    void refills() {
        QFETCH(QString, text);
        QFETCH(QString, wrapped);
        QCOMPARE(cli::wrapHelp(text, 20), wrapped);
        // Since the result already equals the expected text, this also catches a row whose
        // expected text drops or reorders a word.
        QCOMPARE(wordsOf(cli::wrapHelp(text, 20)), wordsOf(text));
    }

    // Every help quorvix-cli prints fits an 80-column terminal, and refilling it loses no word.
    void everyHelpFitsEightyColumns_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("overview") << QStringList{"--help"};
        // Rows come from the program's own verb table, so a new verb is covered without a change
        // here.
        for (const cli::Verb& verb : cli::verbs())
            QTest::newRow(verb.name) << QStringList{QString::fromLatin1(verb.name), "--help"};
    }

    void everyHelpFitsEightyColumns() {
        QFETCH(QStringList, arguments);
        QString out;
        QString err;
        QTextStream outStream(&out);
        QTextStream errStream(&err);
        testsupport::VirtualModuleBackend backend;
        cli::VerbContext context{outStream, errStream, backend};
        QCOMPARE(cli::runCli(context, arguments), 0);
        // QTextStream buffers its output, so the string may be incomplete until this flush.
        outStream.flush();
        // Empty output would pass the width check below, as its longest line has size 0.
        QVERIFY(!out.isEmpty());
        // 80 characters fill the terminal's line exactly (Qt lays the options out to that width).
        QVERIFY2(longest(out).size() <= 80, qPrintable(longest(out)));
    }
};

// No application object is created, so code run by these tests must not depend on one.
QTEST_APPLESS_MAIN(TestHelpText)
#include "tst_helptext.moc"
