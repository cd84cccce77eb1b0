/*
 * Splits profile text into lines, each tagged with a kind and offsets, and edits it line by line,
 * so untouched lines go out byte for byte as they came in. The constructor cuts the bytes, and
 * makeLine classifies every line, parsed or newly written, so lookups need not parse again. find
 * and setValue share findSection and findKey, which scan the line list in order and stop at the
 * first match. setValue replaces or inserts lines in that list, and toBytes joins it back
 * together.
 */
#include "settings/ProfileText.h"

#include <utility>

namespace quorvix::settings {

namespace {

constexpr char kCrLf[] = "\r\n";

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

char foldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(QByteArrayView a, QByteArrayView b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (foldAscii(a[i]) != foldAscii(b[i]))
            return false;
    }
    return true;
}

// Looks at the half-open range from..to and returns to when it holds nothing but blanks, which
// makeLine uses to detect a blank line.
qsizetype skipBlanks(QByteArrayView text, qsizetype from, qsizetype to) {
    while (from < to && isBlank(text[from]))
        ++from;
    return from;
}

qsizetype dropBlanks(QByteArrayView text, qsizetype from, qsizetype to) {
    while (to > from && isBlank(text[to - 1]))
        --to;
    return to;
}

} // namespace

ProfileText::ProfileText(QByteArrayView bytes) {
    // Left in place, the mark would be the first non-blank text of line one, and a "[name]" there
    // would not be seen as a section.
    if (bytes.startsWith(kByteOrderMark)) {
        m_byteOrderMark = true;
        bytes = bytes.sliced(kByteOrderMark.size());
    }
    qsizetype start = 0;
    const qsizetype size = bytes.size();
    while (start < size) {
        qsizetype stop = start;
        while (stop < size && bytes[stop] != '\r' && bytes[stop] != '\n')
            ++stop;
        qsizetype endLength = 0;
        // CR LF counts as one end of 2 bytes, a lone CR or LF as 1, and the end of the text as 0.
        // An empty line still has an end, so start moves forward on each pass.
        if (stop < size)
            endLength = (bytes[stop] == '\r' && stop + 1 < size && bytes[stop + 1] == '\n') ? 2 : 1;
        m_lines.append(makeLine(bytes.sliced(start, stop - start).toByteArray(),
                                bytes.sliced(stop, endLength).toByteArray()));
        start = stop + endLength;
    }
}

// The offsets index line.text, so a changed text must go through here again; changing only the end
// leaves them valid.
ProfileText::Line ProfileText::makeLine(QByteArray text, QByteArray end) {
    Line line;
    line.text = std::move(text);
    line.end = std::move(end);
    const QByteArrayView view(line.text);
    const qsizetype first = skipBlanks(view, 0, view.size());
    const qsizetype last = dropBlanks(view, first, view.size());
    if (first == last) {
        line.kind = Kind::Blank;
        return line;
    }
    if (view[first] == ';') {
        line.kind = Kind::Comment;
        return line;
    }
    if (view[first] == '[') {
        const qsizetype close = view.sliced(first, last - first).lastIndexOf(']');
        // Index 0 is the '[' itself, so a ']' is found above 0 or not at all (-1). Without one,
        // the line is still tried as a key line.
        if (close > 0) {
            line.kind = Kind::Section;
            line.nameBegin = first + 1;
            line.nameEnd = first + close;
            return line;
        }
    }
    const qsizetype equals = view.sliced(first, last - first).indexOf('=');
    if (equals < 0) {
        line.kind = Kind::Other;
        return line;
    }
    // For "  a = 1 ", first is 2 and last 7; equals becomes 4, the name spans 2 to 3 and the value
    // 6 to 7.
    line.kind = Kind::Key;
    line.equals = first + equals;
    line.nameBegin = first;
    line.nameEnd = dropBlanks(view, first, line.equals);
    line.valueBegin = skipBlanks(view, line.equals + 1, last);
    line.valueEnd = last;
    return line;
}

qsizetype ProfileText::findSection(QByteArrayView section) const {
    for (qsizetype i = 0; i < m_lines.size(); ++i) {
        if (m_lines[i].kind == Kind::Section && sameName(m_lines[i].name(), section))
            return i;
    }
    return -1;
}

qsizetype ProfileText::findKey(qsizetype sectionLine, QByteArrayView key) const {
    for (qsizetype i = sectionLine + 1; i < m_lines.size() && m_lines[i].kind != Kind::Section; ++i) {
        if (m_lines[i].kind == Kind::Key && sameName(m_lines[i].name(), key))
            return i;
    }
    return -1;
}

std::optional<QByteArray> ProfileText::find(QByteArrayView section, QByteArrayView key) const {
    const qsizetype sectionLine = findSection(section);
    if (sectionLine < 0)
        return std::nullopt;
    const qsizetype keyLine = findKey(sectionLine, key);
    if (keyLine < 0)
        return std::nullopt;
    QByteArrayView value = m_lines[keyLine].rawValue();
    // The size test keeps a lone quote as it is. Quotes go before the cut, so a quoted value of
    // 2049 bytes still gives all 2047 inside.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.sliced(1, value.size() - 2);
    return value.first(qMin(value.size(), kMaxValueLength)).toByteArray();
}

QByteArray ProfileText::value(QByteArrayView section, QByteArrayView key,
                              const QByteArray& valueWhenMissing) const {
    return find(section, key).value_or(valueWhenMissing);
}

// A ']' in the section name needs no check, because makeLine reads the name up to the last one.
bool ProfileText::isWritable(QByteArrayView section, QByteArrayView key, QByteArrayView value) {
    const auto holdsLineEnd = [](QByteArrayView text) { return text.contains('\r') || text.contains('\n'); };
    if (holdsLineEnd(section) || holdsLineEnd(key) || holdsLineEnd(value))
        return false;
    if (key.isEmpty() || key.contains('=') || isBlank(key.front()) || isBlank(key.back()))
        return false;
    return key.front() != ';' && key.front() != '[';
}

void ProfileText::terminateLine(qsizetype index) {
    // The index is -1 when the text has no lines yet.
    if (index >= 0 && m_lines[index].end.isEmpty())
        m_lines[index].end = kCrLf;
}

bool ProfileText::setValue(QByteArrayView section, QByteArrayView key, QByteArrayView value) {
    if (!isWritable(section, key, value))
        return false;
    const QByteArray keyLineText = key.toByteArray() + '=' + value.toByteArray();

    const qsizetype sectionLine = findSection(section);
    if (sectionLine < 0) {
        terminateLine(m_lines.size() - 1);
        m_lines.append(makeLine('[' + section.toByteArray() + ']', kCrLf));
        m_lines.append(makeLine(keyLineText, kCrLf));
        return true;
    }

    const qsizetype keyLine = findKey(sectionLine, key);
    if (keyLine >= 0) {
        const Line& old = m_lines[keyLine];
        if (old.rawValue() == value)
            return true;
        // With value 7, " Port = 5" becomes " Port =7": the blanks before the value go, those
        // before '=' stay.
        m_lines[keyLine] = makeLine(old.text.first(old.equals + 1) + value.toByteArray(), kCrLf);
        return true;
    }

    qsizetype anchor = sectionLine;
    for (qsizetype i = sectionLine + 1; i < m_lines.size() && m_lines[i].kind != Kind::Section; ++i) {
        if (m_lines[i].kind == Kind::Key || m_lines[i].kind == Kind::Other)
            anchor = i;
    }
    terminateLine(anchor);
    m_lines.insert(anchor + 1, makeLine(keyLineText, kCrLf));
    return true;
}

QByteArray ProfileText::toBytes() const {
    qsizetype size = m_byteOrderMark ? kByteOrderMark.size() : 0;
    for (const Line& line : m_lines)
        size += line.text.size() + line.end.size();
    QByteArray bytes;
    bytes.reserve(size);
    if (m_byteOrderMark)
        bytes.append(kByteOrderMark);
    for (const Line& line : m_lines) {
        bytes.append(line.text);
        bytes.append(line.end);
    }
    return bytes;
}

} // namespace quorvix::settings
