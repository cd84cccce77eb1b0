#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace quorvix::core {
class SignalFd;
}

namespace quorvix::app {

// SIGTERM, SIGHUP and SIGINT (a logout, a closed terminal, `kill`, Ctrl+C) as events of the window thread.
//
// No signal handler runs at all: blockTerminationSignals() blocks the three signals, and a
// TerminationSignals reads them from a signalfd that a socket notifier watches, so whatever is done about
// them runs on the window thread between two events, like a click. The block must come first thing in
// main(), before the application object starts a thread of its own: threads inherit the block, and a
// thread without it would let the signal's default action end the process.
//
// A signal that arrives while nothing reads them waits, blocked, until a TerminationSignals exists and the
// event loop runs.
void blockTerminationSignals();

class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // False when the signalfd could not be made; the reason has been printed on stderr.
    bool isValid() const;

signals:
    // One of the three signals arrived; emitted once per signal.
    void received(int signalNumber);

private:
    void readSignals();

    std::unique_ptr<core::SignalFd> signalFd_;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace quorvix::app
