#pragma once

#include <QString>

namespace quorvix::app {

// Claims a desktop-wide name for this process. Returns false when a running process already holds it.
// The claim lasts as long as the process, however it ends (SIGKILL included), and no longer. When the
// claim cannot be made for another reason (no place for the lock), the start goes on as the first
// instance.
bool claimSingleInstance(const QString& name);

} // namespace quorvix::app
