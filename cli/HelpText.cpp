#include "cli/HelpText.h"

#include <QStringList>

namespace quorvix::cli {

namespace {

qsizetype indentOf(const QString& line) {
    qsizetype n = 0;
    while (n < line.size() && line.at(n) == QLatin1Char(' '))
        ++n;
    return n;
}

QStringList wordsOf(const QString& text) {
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Words filled into lines of at most width columns: the first line starts with first, the others with
// hanging spaces. A word longer than a line stands on a line of its own.
void fill(const QStringList& words, const QString& first, qsizetype hanging, int width, QString* out) {
    QString line = first;
    bool needsSpace = !first.isEmpty() && !first.endsWith(QLatin1Char(' '));
    bool hasWord = false;
    for (const QString& word : words) {
        if (hasWord && line.size() + 1 + word.size() > width) {
            *out += line + QLatin1Char('\n');
            line = QString(hanging, QLatin1Char(' '));
            needsSpace = false;
            hasWord = false;
        }
        if (needsSpace)
            line += QLatin1Char(' ');
        line += word;
        needsSpace = true;
        hasWord = true;
    }
    *out += line + QLatin1Char('\n');
}

bool endsParagraph(const QString& line) {
    const QString trimmed = line.trimmed();
    return trimmed.endsWith(QLatin1Char('.')) || trimmed.endsWith(QLatin1Char(':')) ||
           trimmed.endsWith(QLatin1Char(')'));
}

// Where the second column of a table row starts ("  show FILE      prints ..."), or 0 for a line that is
// no table row.
qsizetype tableColumn(const QString& line, qsizetype indent) {
    const qsizetype gap = line.indexOf(QLatin1String("  "), indent);
    if (indent == 0 || gap < 0)
        return 0;
    const qsizetype column = indentOf(line.mid(gap)) + gap;
    return column < line.size() ? column : 0;
}

} // namespace

QString wrapHelp(const QString& text, int width) {
    const bool endsInNewline = text.endsWith(QLatin1Char('\n'));
    QStringList lines = text.split(QLatin1Char('\n'));
    if (endsInNewline)
        lines.removeLast();

    QString out;
    qsizetype i = 0;
    // The usage lines, each broken at spaces on its own.
    if (!lines.isEmpty() && lines.first().startsWith(QLatin1String("Usage: "))) {
        constexpr qsizetype kUsageIndent = 7; // under the word after "Usage: "
        fill(wordsOf(lines.first().mid(kUsageIndent)), QStringLiteral("Usage:"), kUsageIndent + 2, width,
             &out);
        for (i = 1; i < lines.size() && indentOf(lines.at(i)) == kUsageIndent; ++i)
            fill(wordsOf(lines.at(i)), QString(kUsageIndent, QLatin1Char(' ')), kUsageIndent + 2, width,
                 &out);
    }

    // The paragraph being gathered: its first line's start, its words and its hanging indent.
    QString first;
    QStringList words;
    qsizetype hanging = 0;
    bool open = false;
    bool table = false;
    const auto flush = [&] {
        if (open)
            fill(words, first, hanging, width, &out);
        words.clear();
        open = false;
        table = false;
    };
    for (; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        if (line.trimmed().isEmpty()) {
            flush();
            out += QLatin1Char('\n');
            continue;
        }
        const qsizetype indent = indentOf(line);
        if (const qsizetype column = tableColumn(line, indent); column > 0 && indent < 8) {
            // A table row: its first column stays, its second is filled in place.
            flush();
            open = table = true;
            first = line.left(column);
            hanging = column;
            words = wordsOf(line.mid(column));
            continue;
        }
        const bool continues =
            open && (table ? indent >= hanging : indent > 0 || !endsParagraph(lines.at(i - 1)));
        if (continues) {
            if (!table && indent > 0)
                hanging = indent;
            words += wordsOf(line);
            continue;
        }
        flush();
        open = true;
        first = QString(indent, QLatin1Char(' '));
        hanging = indent;
        words = wordsOf(line);
    }
    flush();
    if (!endsInNewline && out.endsWith(QLatin1Char('\n')))
        out.chop(1);
    return out;
}

} // namespace quorvix::cli
