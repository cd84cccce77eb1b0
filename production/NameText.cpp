/*
 * Turns a typed name into one printable line by escaping it one UTF-16 unit at a time, and words
 * the refusal of a blank name, which sends the given text through the same escaping before quoting
 * it.
 */
#include "production/NameText.h"

namespace quorvix::production {

namespace {

bool isLayoutControl(char16_t c) {
    return c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0x200E || c == 0x200F || c == 0x061C;
}

} // namespace

QString nameText(const QString& name) {
    QString text;
    text.reserve(name.size());
    for (const QChar ch : name) {
        const char16_t c = ch.unicode();
        // Doubling the backslash keeps the result unambiguous: a real newline gives \n, while a
        // typed backslash and n give \\n.
        if (c == u'\\')
            text += QStringLiteral("\\\\");
        else if (c == u'\n')
            text += QStringLiteral("\\n");
        else if (c == u'\t')
            text += QStringLiteral("\\t");
        else if (c == u'\r')
            text += QStringLiteral("\\r");
        else if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            text += QStringLiteral("\\x%1").arg(static_cast<uint>(c), 2, 16, QLatin1Char('0'));
        else if (isLayoutControl(c))
            text += QStringLiteral("\\u%1").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'));
        else
            text += ch;
    }
    return text;
}

bool isBlankName(const QString& name) {
    return name.trimmed().isEmpty();
}

QString blankNameRefusal(const QString& option, const QString& given) {
    return QStringLiteral("%1 \"%2\" is blank: give the name that the records are to carry")
        .arg(option, nameText(given));
}

} // namespace quorvix::production
