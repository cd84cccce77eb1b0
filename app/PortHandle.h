#pragma once

#include "serial/PortDevice.h"

#include <memory>

// The program's one serial port. Only OpenPortHandle and ClosePort change it; every other part tells an
// open port from a closed one by comparing it with kClosedPort.
using PortHandleType = std::unique_ptr<quorvix::serial::PortDevice>;
extern PortHandleType PortHandle;
inline constexpr std::nullptr_t kClosedPort = nullptr;

inline bool PortIsOpen() {
    return PortHandle != kClosedPort;
}

// Opens name through backend and stores the outcome (an open port or the closed value) in PortHandle.
// The caller closes any port that is already open first.
void OpenPortHandle(quorvix::serial::PortBackend& backend, const QString& name);

// Closes the port if it is open. RTS is left as it is and nothing is purged.
void ClosePort();

// The modem line RTS of PortHandle. On a closed port they do nothing.
void SetRts();
void ClearRts();
