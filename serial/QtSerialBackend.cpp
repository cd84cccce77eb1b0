#include "serial/QtSerialBackend.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QSerialPort>

#include <algorithm>
#include <chrono>
#include <limits>

#ifdef Q_OS_UNIX
#include <poll.h>
#include <sys/file.h>
#endif

namespace quorvix::serial {

namespace {

using namespace std::chrono_literals;

constexpr qint32 kLineBaudRate = 115200;
constexpr int kBitsPerByte = 10; // start bit, 8 data bits, stop bit
constexpr std::chrono::milliseconds kWriteMargin = 50ms;

// How long a write may take before the rest is given up: the bytes' time on the line plus a margin.
std::chrono::milliseconds writeBudget(std::uint32_t count) {
    const auto lineTime =
        std::chrono::milliseconds(std::uint64_t{count} * kBitsPerByte * 1000 / kLineBaudRate + 1);
    return lineTime + kWriteMargin;
}

#ifdef Q_OS_UNIX
// The device file that Qt would open for name, with symlinks resolved; empty when there is no such file.
// Qt names its lock file after the device, so opening through the resolved path makes a symlink and its
// target share one lock file, and a second name is refused before the device is touched (an open that
// goes on to be refused would already have put the holder's line at Qt's default settings).
QString resolvedDevicePath(const QString& name) {
    const QString location = name.contains(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
    return QFileInfo(location).canonicalFilePath();
}
#endif

class QtSerialDevice final : public PortDevice {
public:
    explicit QtSerialDevice(std::unique_ptr<QSerialPort> port) : port_(std::move(port)) {
        // When the device goes away between two operations, Qt's read notifier fires on every pass of
        // the event loop and each pass reports an error. The first such report has the hang-up checked
        // once the event loop is back (not inside Qt's own handler), which closes the port.
        QObject::connect(port_.get(), &QSerialPort::errorOccurred, port_.get(),
                         [this](QSerialPort::SerialPortError error) {
                             if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError ||
                                 hangupCheckQueued_)
                                 return;
                             hangupCheckQueued_ = true;
                             QMetaObject::invokeMethod(
                                 port_.get(),
                                 [this] {
                                     hangupCheckQueued_ = false;
                                     usable();
                                 },
                                 Qt::QueuedConnection);
                         });
    }

    bool applyLineSettings() override {
        if (!usable())
            return false;
        const bool applied = port_->setBaudRate(kLineBaudRate) && port_->setDataBits(QSerialPort::Data8) &&
                             port_->setParity(QSerialPort::NoParity) &&
                             port_->setStopBits(QSerialPort::OneStop);
        port_->clearError();
        return applied;
    }

    void purge(PurgeScope scope) override {
        if (!usable())
            return;
        // clear() drops Qt's own buffer and flushes the kernel's queue for the same direction; Qt's
        // pending writes live in its output buffer, so clearing Output also aborts them.
        port_->clear(scope == PurgeScope::All ? QSerialPort::AllDirections : QSerialPort::Input);
        port_->clearError();
    }

    std::uint32_t queuedBytes() override {
        if (!usable())
            return 0;
        // bytesAvailable() counts only what Qt has already taken from the kernel; a wait of 0 ms takes
        // everything the kernel holds at once. When nothing is there it returns at once and leaves a
        // TimeoutError behind, which means nothing here.
        port_->waitForReadyRead(0);
        port_->clearError();
        const qint64 available = port_->bytesAvailable();
        return static_cast<std::uint32_t>(
            std::clamp<qint64>(available, 0, std::numeric_limits<std::uint32_t>::max()));
    }

    void readQueued(std::uint8_t* buffer, std::uint32_t count) override {
        if (!usable() || count == 0)
            return;
        port_->read(reinterpret_cast<char*>(buffer), count);
        port_->clearError();
    }

    void writeBytes(const std::uint8_t* buffer, std::uint32_t count) override {
        if (!usable() || count == 0)
            return;
        if (port_->write(reinterpret_cast<const char*>(buffer), count) < 0) {
            port_->clearError();
            return;
        }
        // One wait may hand only a chunk to the kernel, so wait until Qt's buffer is empty, but never
        // longer than the bytes need on the line: a blocked port must not hold the window thread. No
        // wait is started with nothing pending, as it would sit out its whole time-out.
        const QDeadlineTimer deadline(writeBudget(count));
        while (port_->bytesToWrite() > 0 && !deadline.hasExpired()) {
            const auto remaining = static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0));
            if (!port_->waitForBytesWritten(remaining))
                break;
        }
        if (port_->bytesToWrite() > 0)
            port_->clear(QSerialPort::Output);
        port_->clearError();
    }

    // A pseudo-terminal has no modem lines, so setting RTS fails there with "Inappropriate ioctl for
    // device"; that is harmless.
    void setRts() override { setRequestToSend(true); }
    void clearRts() override { setRequestToSend(false); }

#ifdef Q_OS_UNIX
    int readableHandle() override {
        return usable() ? static_cast<int>(port_->handle()) : -1;
    }
#endif
    bool isGone() override {
        return !usable();
    }

private:
    void setRequestToSend(bool level) {
        if (!usable())
            return;
        port_->setRequestToSend(level);
        port_->clearError();
    }

    // False once the device has gone (a USB adapter pulled, the far end of a pseudo-terminal closed).
    // The descriptor is then hung up for good: reads return nothing, writes fail, and Qt's read notifier
    // would fire on every pass of the event loop. So the port is closed quietly at the first sign of it;
    // the device stays "open" for its owner, whose operations now simply have no effect.
    bool usable() {
        if (!port_->isOpen())
            return false;
#ifdef Q_OS_UNIX
        pollfd line{port_->handle(), POLLOUT, 0};
        if (::poll(&line, 1, 0) > 0 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            port_->close();
            port_->clearError();
            return false;
        }
#endif
        return true;
    }

    std::unique_ptr<QSerialPort> port_;
    bool hangupCheckQueued_ = false;
};

} // namespace

std::unique_ptr<PortDevice> QtSerialBackend::open(const QString& name) {
    if (name.isEmpty())
        return nullptr;
    auto port = std::make_unique<QSerialPort>();
#ifdef Q_OS_UNIX
    const QString device = resolvedDevicePath(name);
    if (device.isEmpty())
        return nullptr;
    port->setPortName(device);
#else
    port->setPortName(name);
#endif
    // The port keeps no flow control of its own: with hardware or software flow control left on, a
    // write would wait on CTS or XON, and every caller relies on writes finishing in a bounded time.
    port->setFlowControl(QSerialPort::NoFlowControl);
    if (!port->open(QIODevice::ReadWrite))
        return nullptr;
#ifdef Q_OS_UNIX
    // TIOCEXCL, which Qt sets, does not hold back root, and Qt's lock file is per name. An flock on the
    // open descriptor is per device, whoever asks and under whatever name.
    if (::flock(static_cast<int>(port->handle()), LOCK_EX | LOCK_NB) != 0) {
        port->close();
        return nullptr;
    }
#endif
    return std::make_unique<QtSerialDevice>(std::move(port));
}

} // namespace quorvix::serial
