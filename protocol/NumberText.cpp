#include "protocol/NumberText.h"

#include <QStringView>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace quorvix::protocol {

namespace {

bool isDecimalDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

int hexDigitValue(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

qsizetype skipBlanks(QStringView text, qsizetype pos) {
    while (pos < text.size() && text[pos] == u' ')
        ++pos;
    return pos;
}

} // namespace

// A sign is accepted in front of a hexadecimal number too and applies to its 32-bit pattern with
// two's-complement wrap-around: "-$1F" is -31, "$FFFFFFFF" is -1 and "-$FFFFFFFF" is 1. Hexadecimal
// leading zeros are free ("$000000001F"); only a value above 0xFFFFFFFF fails.
std::optional<std::int32_t> textToInt(const QString& text) {
    const QStringView s(text);
    qsizetype pos = skipBlanks(s, 0);
    bool negative = false;
    if (pos < s.size() && (s[pos] == u'+' || s[pos] == u'-')) {
        negative = s[pos] == u'-';
        ++pos;
    }

    bool hex = false;
    if (pos < s.size() && (s[pos] == u'$' || s[pos] == u'x' || s[pos] == u'X')) {
        hex = true;
        ++pos;
    } else if (pos + 1 < s.size() && s[pos] == u'0' && (s[pos + 1] == u'x' || s[pos + 1] == u'X')) {
        hex = true;
        pos += 2;
    }

    if (pos == s.size())
        return std::nullopt;

    if (hex) {
        std::uint64_t value = 0;
        for (; pos < s.size(); ++pos) {
            const int digit = hexDigitValue(s[pos].unicode());
            if (digit < 0)
                return std::nullopt;
            value = value * 16 + static_cast<std::uint64_t>(digit);
            if (value > std::numeric_limits<std::uint32_t>::max())
                return std::nullopt;
        }
        auto pattern = static_cast<std::uint32_t>(value);
        if (negative)
            pattern = 0u - pattern;
        return static_cast<std::int32_t>(pattern);
    }

    // The magnitude of the most negative value is one more than that of the most positive one.
    const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
    std::int64_t value = 0;
    for (; pos < s.size(); ++pos) {
        if (!isDecimalDigit(s[pos].unicode()))
            return std::nullopt;
        value = value * 10 + (s[pos].unicode() - u'0');
        if (value > limit)
            return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

// Accepted: blanks, an optional sign, digits with at most one decimalSeparator (at least one digit in
// all), an optional exponent of 'e' or 'E', an optional sign and at least one digit, then blanks. A
// value too large for binary64 fails; one too small for its smallest subnormal gives a zero.
std::optional<double> textToFloat(const QString& text, QChar decimalSeparator) {
    const QStringView s(text);
    qsizetype pos = skipBlanks(s, 0);
    qsizetype end = s.size();
    while (end > pos && s[end - 1] == u' ')
        --end;

    // Rebuilt in the neutral form that std::from_chars reads: no '+', '.' as the separator.
    std::string neutral;
    neutral.reserve(static_cast<std::size_t>(end - pos) + 1);
    bool negative = false;
    if (pos < end && (s[pos] == u'+' || s[pos] == u'-')) {
        negative = s[pos] == u'-';
        if (negative)
            neutral += '-';
        ++pos;
    }

    // Decimal position of the leading non-zero digit, to tell an overflow from an underflow later.
    std::int64_t leadingPower = 0;
    bool nonZeroSeen = false;
    bool separatorSeen = false;
    qsizetype digits = 0;
    for (; pos < end; ++pos) {
        const char16_t c = s[pos].unicode();
        if (isDecimalDigit(c)) {
            ++digits;
            if (!nonZeroSeen && c != u'0')
                nonZeroSeen = true;
            if (nonZeroSeen && !separatorSeen)
                ++leadingPower;
            else if (!nonZeroSeen && separatorSeen)
                --leadingPower;
            neutral += static_cast<char>(c);
        } else if (c == decimalSeparator.unicode() && !separatorSeen) {
            separatorSeen = true;
            neutral += '.';
        } else {
            break;
        }
    }
    if (digits == 0)
        return std::nullopt;

    std::int64_t exponent = 0;
    if (pos < end && (s[pos] == u'e' || s[pos] == u'E')) {
        neutral += 'e';
        ++pos;
        bool exponentNegative = false;
        if (pos < end && (s[pos] == u'+' || s[pos] == u'-')) {
            exponentNegative = s[pos] == u'-';
            if (exponentNegative)
                neutral += '-';
            ++pos;
        }
        qsizetype exponentDigits = 0;
        for (; pos < end && isDecimalDigit(s[pos].unicode()); ++pos) {
            ++exponentDigits;
            if (exponent < 1'000'000'000)
                exponent = exponent * 10 + (s[pos].unicode() - u'0');
            neutral += static_cast<char>(s[pos].unicode());
        }
        if (exponentDigits == 0)
            return std::nullopt;
        if (exponentNegative)
            exponent = -exponent;
    }
    if (pos != end)
        return std::nullopt;

    double value = 0.0;
    const char* first = neutral.data();
    const char* last = first + neutral.size();
    const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        if (leadingPower + exponent > 0)
            return std::nullopt;
        return negative ? -0.0 : 0.0;
    }
    if (ec != std::errc() || ptr != last || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Fixed notation while the decimal exponent lies in -5..14, as "%.15G" chooses; outside it the
// mantissa is followed by 'E', a '-' for negative exponents and the exponent without leading zeros
// ("1E15", "1.5E-7"). Infinities and NaN come out as "INF", "-INF" and "NAN"; a negative zero as "0".
QString floatToText(double value, QChar decimalSeparator) {
    if (std::isnan(value))
        return QStringLiteral("NAN");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
    if (value == 0.0)
        return QStringLiteral("0");

    std::array<char, 64> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::general, 15);
    const std::string_view formatted(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));

    QString text;
    text.reserve(static_cast<qsizetype>(formatted.size()));
    std::size_t i = 0;
    for (; i < formatted.size() && formatted[i] != 'e'; ++i)
        text += formatted[i] == '.' ? decimalSeparator : QChar::fromLatin1(formatted[i]);
    if (i < formatted.size()) {
        text += u'E';
        ++i;
        if (formatted[i] == '-')
            text += u'-';
        ++i;
        while (i + 1 < formatted.size() && formatted[i] == '0')
            ++i;
        for (; i < formatted.size(); ++i)
            text += QChar::fromLatin1(formatted[i]);
    }
    return text;
}

} // namespace quorvix::protocol
