#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

namespace quorvix::settings {

// The text of a Windows profile (INI) file held in memory, read and changed the way the Windows profile
// functions do it. Names and values are plain 8-bit byte strings; no code page is ever applied.
//
// Reading:
// - A UTF-8 byte-order mark (EF BB BF) at the very start of the text, as a text editor may put there when
//   it saves the file as UTF-8, is no part of the first line; it is kept when the text is written.
// - A line splits at CR LF, LF or CR. Blanks and tabs around a line are ignored.
// - A line whose first non-blank byte is ';' is a comment.
// - "[name]" (blanks around it allowed) starts section "name": the name is what stands between the '['
//   and the line's last ']', taken as it is.
// - Any other line holding '=' is a key line: the key is what stands before the first '=', the value what
//   follows it, each without the blanks and tabs around it. A value wrapped in matching double or single
//   quotes is given without them, and at most kMaxValueLength bytes of it are given.
// - Section and key names match with ASCII letters compared case-insensitively; all other bytes, 0x80 and
//   up included, must match exactly. Only the first section of a name counts, and in it the first key of a
//   name; key lines before the first section belong to no section.
//
// Writing keeps every byte of the text that the change does not concern, line ends included; each line it
// writes itself ends in CR LF.
class ProfileText {
public:
    static constexpr qsizetype kMaxValueLength = 2047;
    static constexpr QByteArrayView kByteOrderMark{"\xEF\xBB\xBF"};

    ProfileText() = default;
    explicit ProfileText(QByteArrayView bytes);

    // Whether the text holds a section of that name.
    bool hasSection(QByteArrayView section) const { return findSection(section) >= 0; }
    // The key's value, or nothing when the section or the key is missing.
    std::optional<QByteArray> find(QByteArrayView section, QByteArrayView key) const;
    QByteArray value(QByteArrayView section, QByteArrayView key, const QByteArray& valueWhenMissing) const;

    // Sets the key's value, written exactly as given:
    // - an existing key keeps its line up to and including the '=' and gets the new value after it; a key
    //   whose value already reads as `value` before quotes are taken off is left alone;
    // - a missing key is added after the last line of its section that is neither blank nor a comment
    //   (right after the section line when there is none);
    // - a missing section is added at the end of the text.
    // A line that had no line end gets CR LF before anything is added after it.
    // Returns false, changing nothing, for what a profile line cannot hold (see isWritable).
    bool setValue(QByteArrayView section, QByteArrayView key, QByteArrayView value);

    // Whether setValue accepts these: no CR or LF anywhere; the key not empty, without '=', without blanks
    // or tabs at either end, and not starting with ';' or '[' (such a line would read as a comment or a
    // section).
    static bool isWritable(QByteArrayView section, QByteArrayView key, QByteArrayView value);

    QByteArray toBytes() const;

private:
    enum class Kind { Blank, Comment, Section, Key, Other };

    struct Line {
        QByteArray text; // without its line end
        QByteArray end;  // "\r\n", "\n", "\r", or empty for a last line without a line end
        Kind kind = Kind::Blank;
        // Section: the name. Key: the trimmed key, the '=' and the trimmed value, as offsets into text.
        qsizetype nameBegin = 0;
        qsizetype nameEnd = 0;
        qsizetype equals = -1;
        qsizetype valueBegin = 0;
        qsizetype valueEnd = 0;

        QByteArrayView name() const { return QByteArrayView(text).sliced(nameBegin, nameEnd - nameBegin); }
        QByteArrayView rawValue() const {
            return QByteArrayView(text).sliced(valueBegin, valueEnd - valueBegin);
        }
    };

    static Line makeLine(QByteArray text, QByteArray end);
    qsizetype findSection(QByteArrayView section) const;
    qsizetype findKey(qsizetype sectionLine, QByteArrayView key) const;
    void terminateLine(qsizetype index);

    QList<Line> m_lines;
    bool m_byteOrderMark = false;
};

} // namespace quorvix::settings
