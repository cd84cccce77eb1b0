/*
 * Forwards port operations to the single global PortHandle; while no port is open they do nothing,
 * and the queue count is 0.
 */
#include "serial/PortAccess.h"

PortHandleType PortHandle;

// The new port is opened before the old handle is replaced, so call ClosePort first when reopening
// the same device.
void OpenPortHandle(quorvix::serial::PortBackend& backend, const QString& name) { PortHandle = backend.open(name); }

void ClosePort() { PortHandle.reset(); }

void PurgePort(quorvix::serial::PurgeScope scope) {
    if (PortIsOpen())
        PortHandle->purge(scope);
}

std::uint32_t QueuedBytes() { return PortIsOpen() ? PortHandle->queuedBytes() : 0; }

void ReadQueued(std::uint8_t* buffer, std::uint32_t count) {
    if (PortIsOpen() && count > 0)
        PortHandle->readQueued(buffer, count);
}

void WriteBytes(const std::uint8_t* buffer, std::uint32_t count) {
    if (PortIsOpen() && count > 0)
        PortHandle->writeBytes(buffer, count);
}

void SetRts() {
    if (PortIsOpen())
        PortHandle->setRts();
}

void ClearRts() {
    if (PortIsOpen())
        PortHandle->clearRts();
}
