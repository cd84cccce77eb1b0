#pragma once

#include <QChar>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvix::protocol {

// Text to a signed 32-bit integer: optional leading blanks, then an optional sign and decimal digits, or
// hexadecimal digits after "$", "x" or "0x" (either case). Anything else, trailing characters included,
// and any value outside the 32-bit range gives nothing.
std::optional<std::int32_t> textToInt(const QString& text);

// Text to binary64, with decimalSeparator as the only accepted decimal separator and an optional
// exponent ("1e3"). Gives nothing for text that is not a number.
std::optional<double> textToFloat(const QString& text, QChar decimalSeparator);

// General form: at most 15 significant digits, no trailing zeros or trailing separator, decimalSeparator
// between the integer and fraction parts.
QString floatToText(double value, QChar decimalSeparator);

} // namespace quorvix::protocol
