#include "app/QuorvixApplication.h"

#include "app/Toolkit.h"
#include "app/UserFeedback.h"

#include <QDebug>

namespace quorvix::app {

QuorvixApplication::QuorvixApplication(int& argc, char** argv) : QApplication(argc, argv) {}

void QuorvixApplication::setErrorDisplay(UserFeedback* feedback) {
    errorDisplay_ = feedback;
}

UserFeedback* QuorvixApplication::errorDisplay() const {
    return errorDisplay_;
}

void QuorvixApplication::showException(const std::exception_ptr& error) {
    const QString message = exceptionMessage(error);
    if (errorDisplay_ == nullptr) {
        qWarning().noquote() << "Unhandled error:" << errorBoxText(message);
        return;
    }
    // The box runs an event loop, so errors of other handlers during it come back through notify() and
    // get boxes of their own. An error thrown by the display itself cannot be shown by that same display;
    // it is dropped rather than let out into the event loop.
    try {
        errorDisplay_->errorBox(message);
    } catch (...) {
        qWarning().noquote() << "The error display failed while showing:" << errorBoxText(message);
    }
}

bool QuorvixApplication::notify(QObject* receiver, QEvent* event) {
    std::exception_ptr error;
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        error = std::current_exception();
    }
    // Shown outside the handler block: the box runs an event loop of its own. The event did reach a
    // handler, so it counts as handled and goes no further.
    showException(error);
    return true;
}

} // namespace quorvix::app
