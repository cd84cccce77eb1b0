#pragma once

#include <QApplication>

#include <exception>

namespace quorvix::app {

class UserFeedback;

// The application object. Every event and timer tick is delivered through notify(), which is the one place
// where an exception escaping a handler is caught: it is shown by the error display and the event loop
// carries on. Exceptions never cross Qt's event loop.
//
// Calls that skip event delivery are not covered: QAbstractButton::click() from code, or a direct
// signal emission outside a handler, throw straight to their caller.
class QuorvixApplication : public QApplication {
    Q_OBJECT

public:
    QuorvixApplication(int& argc, char** argv);

    // The error display; not owned, and it must outlive its use here. Without one, errors are written
    // to the debug log instead.
    void setErrorDisplay(UserFeedback* feedback);
    UserFeedback* errorDisplay() const;

    // Shows a caught exception the way notify() does; for the outermost guard of the program.
    void showException(const std::exception_ptr& error);

    bool notify(QObject* receiver, QEvent* event) override;

private:
    UserFeedback* errorDisplay_ = nullptr;
};

} // namespace quorvix::app
