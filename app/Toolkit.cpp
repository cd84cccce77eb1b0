/*
 * Turns text into numbers and back, carries failures to the operator, and sets timers and lists. A
 * conversion hands its text to the protocol parsers and turns a missing result into a ToolkitError
 * that quotes the input. A catcher can print errorReport() through printError(), or take the text
 * from exceptionMessage(). Nothing is kept between calls, but floating point results depend on the
 * current default locale.
 */
#include "app/Toolkit.h"

#include "protocol/NumberText.h"

#include <QComboBox>
#include <QLocale>
#include <QTimer>

#include <cstdio>

namespace quorvix::app {

namespace {

QChar localeDecimalSeparator() {
    // QLocale gives the separator as a string; every locale Qt knows uses a single character.
    const QString point = QLocale().decimalPoint();
    return point.isEmpty() ? QLatin1Char('.') : point.front();
}

} // namespace

// The base class gets only the message, so code that catches std::exception never sees the reason.
ToolkitError::ToolkitError(const QString& message, const QString& reason)
    : std::runtime_error(message.toStdString()), message_(message), reason_(reason) {}

QString ToolkitError::message() const {
    return message_;
}

QString ToolkitError::reason() const {
    return reason_;
}

void printError(const QString& text) {
    const QByteArray line = "quorvix: " + text.toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

QString errorReport(const ToolkitError& error) {
    return error.reason().isEmpty() ? error.message()
                                    : error.message() + QStringLiteral(": ") + error.reason();
}

// Rethrowing is the way to learn the stored type. ToolkitError must be caught before its base
// class std::exception, or its branch would never run.
QString exceptionMessage(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const ToolkitError& toolkitError) {
        return toolkitError.message();
    } catch (const std::exception& standardError) {
        return QString::fromUtf8(standardError.what());
    } catch (...) {
        return {};
    }
}

// The comparison is by character code: "failed" gains a stop because "d" sorts after ".", while
// "Error!!" stays as it is because "!" sorts before it.
QString errorBoxText(const QString& message) {
    if (!message.isEmpty() && message.back() > QLatin1Char('.')) {
        return message + QLatin1Char('.');
    }
    return message;
}

std::int32_t StrToInt(const QString& text) {
    // Tests whether there is a result, not its value, so "0" converts instead of throwing.
    if (const auto value = protocol::textToInt(text)) {
        return *value;
    }
    throw ToolkitError(QLatin1Char('\'') + text + QStringLiteral("' is not a valid integer value"));
}

double StrToFloat(const QString& text) {
    if (const auto value = protocol::textToFloat(text, localeDecimalSeparator())) {
        return *value;
    }
    throw ToolkitError(QLatin1Char('\'') + text + QStringLiteral("' is not a valid floating point value"));
}

QString FloatToStr(double value) {
    return protocol::floatToText(value, localeDecimalSeparator());
}

QString IntToStr(std::int64_t value) {
    return QString::number(value);
}

void SetTimerEnabled(QTimer& timer, bool enabled) {
    if (!enabled) {
        timer.stop();
    } else if (!timer.isActive()) {
        timer.start();
    }
}

void SetItemIndex(QComboBox& box, int index) {
    // setCurrentIndex() emits currentIndexChanged but never activated, which is the signal a user's pick
    // raises and the one the window's handlers listen to.
    box.setCurrentIndex(index >= 0 && index < box.count() ? index : -1);
}

} // namespace quorvix::app
