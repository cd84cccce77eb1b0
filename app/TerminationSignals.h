#pragma once

#include <QObject>

class QSocketNotifier;

namespace quorvix::app {

// SIGTERM, SIGINT and SIGHUP (a session that ends, `kill`, Ctrl+C in the terminal that started the
// program) close the windows the way their close buttons do, so the settings are saved and the program
// ends with exit code 0.
//
// Construct it first thing in main(), before the application object starts any thread: it blocks the
// signals for the process and reads them from a signalfd, so no handler runs in signal context. Call
// watch() once the application object exists.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    TerminationSignals();
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Starts closing the windows on the signals. False when the signals could not be watched; they then
    // end the program as they would without this.
    bool watch();

private:
    void closeWindows();

    int signalFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace quorvix::app
