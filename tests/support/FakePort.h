#pragma once

#include "serial/PortDevice.h"
#include "tools/VirtualModule.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

// Ports that sit on in-process virtual modules, for tests that drive the program's port code without a
// device. Every operation on every port is recorded, RTS changes included, so a test can check exact
// sequences even where a pseudo-terminal would have no RTS line to look at.
namespace quorvix::testsupport {

using Clock = std::function<tools::TimePoint()>;

// A clock that moves only when told to, for deterministic tests.
class ManualClock {
public:
    tools::TimePoint now() const { return now_; }
    void advance(std::chrono::milliseconds step) { now_ += step; }
    Clock function() {
        return [this] { return now_; };
    }

private:
    tools::TimePoint now_{std::chrono::hours(1)};
};

struct PortOperation {
    enum class Kind { Open, ApplyLineSettings, Purge, QueuedBytes, Read, Write, SetRts, ClearRts, Close };

    Kind kind = Kind::Open;
    tools::TimePoint time;
    QByteArray bytes;        // Write: the bytes of the call; Read: the bytes handed out
    std::uint32_t count = 0; // QueuedBytes: the answer; Read: the count asked for
    serial::PurgeScope scope = serial::PurgeScope::All; // Purge only
    bool ok = true;                                     // ApplyLineSettings: whether the settings were taken
};

// What happened on one port name, across all its opens.
struct PortRecord {
    std::vector<PortOperation> operations;
    bool rts = false; // the line's level; it keeps its last level while the port is closed
    int opens = 0;    // successful opens
    bool open = false;

    std::vector<PortOperation> ofKind(PortOperation::Kind kind) const;
    // The bytes of all writes since the index'th operation, in order.
    QByteArray written(std::size_t fromOperation = 0) const;
};

class VirtualModuleBackend : public serial::PortBackend {
public:
    // Without a clock the ports run on the real steady clock, so a wait that pumps events for 300 ms sees
    // the module's echo arrive.
    explicit VirtualModuleBackend(Clock clock = {});
    ~VirtualModuleBackend() override;

    // Puts a module on the port name; the backend owns it. A name without a module fails to open.
    tools::VirtualModule& addPort(const QString& name, const tools::ModuleParameters& parameters = {});
    // A port that exists but opens to nothing on the other end: writes vanish, nothing comes back.
    void addEmptyPort(const QString& name);
    // Another program holds the port: opening it fails.
    void setHeldByAnotherProgram(const QString& name, bool held);
    // The driver refuses 115200 8N1 on this port: applyLineSettings returns false.
    void setRefusesLineSettings(const QString& name, bool refuses);

    std::unique_ptr<serial::PortDevice> open(const QString& name) override;

    tools::VirtualModule* module(const QString& name);
    const PortRecord& record(const QString& name) const;
    QStringList openAttempts() const { return openAttempts_; }
    // Forgets the recorded operations of every port (levels and open state stay).
    void clearRecords();

    tools::TimePoint now() const { return clock_(); }

    struct Port; // the state of one port name, shared with the devices opened on it

private:
    Clock clock_;
    const PortRecord noRecord_;
    std::map<QString, std::shared_ptr<Port>> ports_;
    QStringList openAttempts_;
};

} // namespace quorvix::testsupport
