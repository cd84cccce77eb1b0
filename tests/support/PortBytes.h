#pragma once

#include "serial/PortDevice.h"

#include <QByteArray>
#include <QTest>

#include <cstdint>

// Byte-level helpers for tests that talk to a PortDevice directly.
namespace quorvix::testsupport {

// The presence probe as it goes over the line: 160 bytes, 0xAA and 0xFF alternating.
inline QByteArray probeBytes() {
    QByteArray bytes;
    for (int i = 0; i < 80; ++i)
        bytes.append(char(0xAA)).append(char(0xFF));
    return bytes;
}

inline void writePort(serial::PortDevice& port, const QByteArray& bytes) {
    port.writeBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::uint32_t(bytes.size()));
}

// Everything queued on the port right now.
inline QByteArray readQueuedBytes(serial::PortDevice& port) {
    QByteArray bytes(qsizetype(port.queuedBytes()), '\0');
    port.readQueued(reinterpret_cast<std::uint8_t*>(bytes.data()), std::uint32_t(bytes.size()));
    return bytes;
}

// Reads until count bytes have come, running the event loop in between. A time-out shows as a short
// result in the caller's comparison.
inline QByteArray receiveBytes(serial::PortDevice& port, qsizetype count) {
    QByteArray bytes;
    static_cast<void>(QTest::qWaitFor([&] {
        bytes += readQueuedBytes(port);
        return bytes.size() >= count;
    }));
    return bytes;
}

} // namespace quorvix::testsupport
