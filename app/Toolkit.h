#pragma once

#include <QString>

#include <cstdint>
#include <exception>
#include <stdexcept>

class QComboBox;
class QTimer;

namespace quorvix::app {

// The application title: the caption of the application's error box and its taskbar name.
inline constexpr char kApplicationTitle[] = "Quorvix";

// The toolkit's error type: a message for the operator. Raised by the conversions and by the settings
// file; an error that escapes an event handler is shown by the application's error box.
class ToolkitError : public std::runtime_error {
public:
    explicit ToolkitError(const QString& message, const QString& reason = {});
    // The message exactly as given; what() holds it in UTF-8.
    QString message() const;
    // Why it failed, when the message does not say ("No space left on device"): the box shows the message
    // alone, and the reason goes to stderr beside it (printError). Empty when there is nothing to add.
    QString reason() const;

private:
    QString message_;
    QString reason_;
};

// Writes "quorvix: " and text as one line on stderr, for the operator or a support person to read what
// failed and why beside what the window shows.
void printError(const QString& text);
// The stderr line of an error: its message, and its reason after a colon when it has one.
QString errorReport(const ToolkitError& error);

// The text the error display shows for a caught exception: a ToolkitError's message, what() of any other
// std::exception (read as UTF-8), and an empty text for anything else. Gives an empty text for a null
// pointer.
QString exceptionMessage(const std::exception_ptr& error);

// The error box's text: message with a full stop added when its last character sorts after ".".
QString errorBoxText(const QString& message);

// Conversions with the toolkit's semantics; the locale's decimal separator is taken from QLocale().
// Text to integer: optional leading blanks, then a sign and decimal digits, or hexadecimal digits after
// "$", "x" or "0x"; 32-bit range. Throws ToolkitError "'%s' is not a valid integer value".
std::int32_t StrToInt(const QString& text);
// Throws ToolkitError "'%s' is not a valid floating point value".
double StrToFloat(const QString& text);
// General form, at most 15 significant digits, no trailing zeros.
QString FloatToStr(double value);
QString IntToStr(std::int64_t value);

// Enabling a timer that already runs leaves its countdown alone; enabling a stopped one starts a full
// interval. (QTimer::start() restarts a running timer.)
void SetTimerEnabled(QTimer& timer, bool enabled);

// Selects item index in a drop-down list without raising its change event; an index that names no
// item (negative, or past the end) leaves the list with no selection.
void SetItemIndex(QComboBox& box, int index);

} // namespace quorvix::app
