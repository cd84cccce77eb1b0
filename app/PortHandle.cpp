/*
 * Holds the port in one global owning pointer, which the RTS calls test before they use it.
 */
#include "app/PortHandle.h"

PortHandleType PortHandle;

void OpenPortHandle(quorvix::serial::PortBackend& backend, const QString& name) {
    PortHandle = backend.open(name);
}

void ClosePort() {
    PortHandle.reset();
}

void SetRts() {
    if (PortIsOpen())
        PortHandle->setRts();
}

void ClearRts() {
    if (PortIsOpen())
        PortHandle->clearRts();
}
