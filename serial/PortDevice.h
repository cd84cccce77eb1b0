#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

namespace quorvix::serial {

// What PortDevice::purge discards.
enum class PurgeScope {
    All,     // abort pending transfers, discard the transmit and the receive queue
    Receive, // discard the receive queue only
};

// One open serial port. The operations never block on the line and never report an error: a failed
// call simply has no effect (a failed queue query reports 0 bytes, a failed read leaves the buffer as
// it was). Callers judge an exchange by what they receive, not by return codes.
class PortDevice {
public:
    virtual ~PortDevice() = default;

    // Sets 115200 baud, 8 data bits, no parity, one stop bit and nothing else.
    // Returns false when the driver refuses the settings; the port then keeps its previous ones.
    virtual bool applyLineSettings() = 0;

    virtual void purge(PurgeScope scope) = 0;

    // Number of received bytes that readQueued can take at once without waiting; 0 when the query fails.
    virtual std::uint32_t queuedBytes() = 0;

    // Copies up to count already-received bytes into buffer. Never waits. Bytes it could not read leave
    // the buffer untouched.
    virtual void readQueued(std::uint8_t* buffer, std::uint32_t count) = 0;

    // Hands count bytes to the line and returns once they have gone out, or once a bounded time has
    // passed on a dead or blocked port (the rest is then dropped).
    virtual void writeBytes(const std::uint8_t* buffer, std::uint32_t count) = 0;

    // RTS control. A line without modem control (a pseudo-terminal) ignores these.
    virtual void setRts() = 0;
    virtual void clearRts() = 0;

    // For callers that sleep until bytes arrive instead of polling queuedBytes() (the command line):
    // a descriptor that turns readable when the line has received bytes, or -1 when there is none
    // (then wait by the clock) or the device has gone. Bytes already counted by queuedBytes() do not
    // make it readable again.
    virtual int readableHandle() { return -1; }

    // Whether the device has gone away since it was opened (a USB adapter pulled, the far end of a
    // pseudo-terminal closed). Every operation on a gone device has no effect.
    virtual bool isGone() { return false; }
};

// Opens ports by name. The real back end opens the operating system's devices; tests hand in one that
// opens ports on an in-process virtual module.
class PortBackend {
public:
    virtual ~PortBackend() = default;

    // Opens the named port for exclusive reading and writing, only if it exists. Returns nullptr when the
    // port cannot be opened (missing, held by another handle or process, access denied, empty name).
    virtual std::unique_ptr<PortDevice> open(const QString& name) = 0;
};

} // namespace quorvix::serial
