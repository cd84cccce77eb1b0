/*
 * Turns SIGTERM, SIGHUP and SIGINT into received(), emitted from the event loop;
 * blockTerminationSignals() has to come first, or a signal can still end the process by its
 * default action.
 */
#include "app/TerminationSignals.h"

#include "app/Toolkit.h"
#include "core/SignalFd.h"

#include <QSocketNotifier>

#include <csignal>

namespace quorvix::app {

void blockTerminationSignals() {
    if (const int code = core::blockSignals({SIGTERM, SIGHUP, SIGINT}); code != 0)
        printError(QStringLiteral("cannot hold back the termination signals: %1").arg(qt_error_string(code)));
}

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent),
      signalFd_(std::make_unique<core::SignalFd>(std::initializer_list<int>{SIGTERM, SIGHUP, SIGINT})) {
    if (!signalFd_->isValid()) {
        printError(QStringLiteral("cannot watch for the termination signals: %1")
                       .arg(qt_error_string(signalFd_->error())));
        // With no notifier, received() is never emitted; isValid() tells the caller.
        return;
    }
    notifier_ = new QSocketNotifier(signalFd_->handle(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::readSignals);
}

TerminationSignals::~TerminationSignals() {
    // Members are destroyed before QObject deletes its children, so the notifier goes here, while
    // signalFd_ still exists.
    delete notifier_;
}

bool TerminationSignals::isValid() const {
    return signalFd_->isValid();
}

void TerminationSignals::readSignals() {
    // One activation may cover several pending signals; 0, which is no signal's number, ends the
    // loop.
    while (const int signal = signalFd_->next())
        emit received(signal);
}

} // namespace quorvix::app
