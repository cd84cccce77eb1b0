/*
 * Simulates serial ports in memory, with a virtual module or nothing at the far end. Backend and
 * device share one state per port name: writes go straight to the module, and its answers enter
 * the receive queue only when an open, purge, count or read pulls those due at the clock's time.
 * No thread or timer moves data. Each device operation is also noted in the port's record, which
 * stays after the device is destroyed. A port has to be added before it can be opened.
 */
#include "tests/support/FakePort.h"

#include <algorithm>

namespace quorvix::testsupport {

using serial::PurgeScope;
using Kind = PortOperation::Kind;

std::vector<PortOperation> PortRecord::ofKind(PortOperation::Kind kind) const {
    std::vector<PortOperation> found;
    std::copy_if(operations.begin(), operations.end(), std::back_inserter(found),
                 [kind](const PortOperation& operation) { return operation.kind == kind; });
    return found;
}

// The index counts operations of every kind, not just writes: after Open, Write A, Write B, a
// start of 2 gives B. An index past the end gives no bytes.
QByteArray PortRecord::written(std::size_t fromOperation) const {
    QByteArray bytes;
    for (std::size_t i = fromOperation; i < operations.size(); ++i) {
        if (operations[i].kind == Kind::Write)
            bytes += operations[i].bytes;
    }
    return bytes;
}

namespace {

PortOperation operationAt(Kind kind, tools::TimePoint time) {
    PortOperation operation;
    operation.kind = kind;
    operation.time = time;
    return operation;
}

} // namespace

struct VirtualModuleBackend::Port {
    std::unique_ptr<tools::VirtualModule> module; // null: nothing on the other end
    // Looked at only by open(); a device that is already open keeps working.
    bool held = false;
    bool refusesLineSettings = false;
    PortRecord record;
    QByteArray received; // what has arrived and not been read, while the port is open

    void note(PortOperation operation) { record.operations.push_back(std::move(operation)); }

    // Moves the module's answers that are due by now into the receive queue.
    void pull(tools::TimePoint now) {
        if (module)
            received += module->takeOutput(now);
    }
};

namespace {

class VirtualModuleDevice final : public serial::PortDevice {
public:
    VirtualModuleDevice(std::shared_ptr<VirtualModuleBackend::Port> port, Clock clock)
        : port_(std::move(port)), clock_(std::move(clock)) {}

    // Destroying the device is what closes the port and lets the next open() succeed. Unread bytes
    // are dropped, while the RTS level stays as it was.
    ~VirtualModuleDevice() override {
        port_->note(operationAt(Kind::Close, clock_()));
        port_->record.open = false;
        port_->received.clear();
    }

    bool applyLineSettings() override {
        const bool ok = !port_->refusesLineSettings;
        PortOperation operation = operationAt(Kind::ApplyLineSettings, clock_());
        operation.ok = ok;
        port_->note(operation);
        return ok;
    }

    void purge(PurgeScope scope) override {
        const auto now = clock_();
        // Pulling first makes the purge discard answers that are already due; later ones still
        // arrive. The queue is emptied whatever the scope, which is only recorded.
        port_->pull(now);
        port_->received.clear();
        PortOperation operation = operationAt(Kind::Purge, now);
        operation.scope = scope;
        port_->note(operation);
    }

    std::uint32_t queuedBytes() override {
        const auto now = clock_();
        port_->pull(now);
        PortOperation operation = operationAt(Kind::QueuedBytes, now);
        operation.count = static_cast<std::uint32_t>(port_->received.size());
        port_->note(operation);
        return operation.count;
    }

    void readQueued(std::uint8_t* buffer, std::uint32_t count) override {
        const auto now = clock_();
        port_->pull(now);
        // Asked for 10 bytes with 4 queued, this copies 4 and leaves the rest of the buffer
        // untouched; the record then holds those 4 bytes and the count 10.
        const auto n = std::min<qsizetype>(count, port_->received.size());
        std::copy_n(port_->received.constData(), n, reinterpret_cast<char*>(buffer));
        PortOperation operation = operationAt(Kind::Read, now);
        operation.bytes = port_->received.left(n);
        operation.count = count;
        port_->received.remove(0, n);
        port_->note(operation);
    }

    void writeBytes(const std::uint8_t* buffer, std::uint32_t count) override {
        const auto now = clock_();
        PortOperation operation = operationAt(Kind::Write, now);
        operation.bytes = QByteArray(reinterpret_cast<const char*>(buffer), count);
        // The module gets the same time as the record. Its answer stays with it until a later
        // pull, and on an empty port the write is only noted.
        if (port_->module)
            port_->module->receive(operation.bytes, now);
        port_->note(operation);
    }

    void setRts() override { setLevel(true); }
    void clearRts() override { setLevel(false); }

private:
    // Noted on every call, even when the level doesn't change.
    void setLevel(bool level) {
        port_->record.rts = level;
        port_->note(operationAt(level ? Kind::SetRts : Kind::ClearRts, clock_()));
    }

    std::shared_ptr<VirtualModuleBackend::Port> port_;
    Clock clock_;
};

} // namespace

VirtualModuleBackend::VirtualModuleBackend(Clock clock) : clock_(std::move(clock)) {
    // An empty function would throw when called, so the steady clock takes its place and clock_
    // can be called everywhere without a check.
    if (!clock_)
        clock_ = [] { return tools::ModuleClock::now(); };
}

VirtualModuleBackend::~VirtualModuleBackend() = default;

// Calling this again for a name replaces the module and ends the life of the one returned before,
// but keeps the port's record and flags. A device open on the port uses the new module from its
// next operation.
tools::VirtualModule& VirtualModuleBackend::addPort(const QString& name,
                                                    const tools::ModuleParameters& parameters) {
    auto& port = ports_[name];
    if (!port)
        port = std::make_shared<Port>();
    port->module = std::make_unique<tools::VirtualModule>(parameters);
    return *port->module;
}

void VirtualModuleBackend::addEmptyPort(const QString& name) {
    auto& port = ports_[name];
    if (!port)
        port = std::make_shared<Port>();
    port->module.reset();
}

// A name that was not added is ignored, so the port has to be added first.
void VirtualModuleBackend::setHeldByAnotherProgram(const QString& name, bool held) {
    if (const auto it = ports_.find(name); it != ports_.end())
        it->second->held = held;
}

void VirtualModuleBackend::setRefusesLineSettings(const QString& name, bool refuses) {
    if (const auto it = ports_.find(name); it != ports_.end())
        it->second->refusesLineSettings = refuses;
}

std::unique_ptr<serial::PortDevice> VirtualModuleBackend::open(const QString& name) {
    // Noted before the checks, so refused attempts are listed as well.
    openAttempts_.append(name);
    const auto it = ports_.find(name);
    if (it == ports_.end() || it->second->held || it->second->record.open)
        return nullptr;
    Port& port = *it->second;
    const auto now = clock_();
    // Whatever the module sent while the port was closed is lost.
    port.pull(now);
    port.received.clear();
    port.record.open = true;
    ++port.record.opens;
    port.note(operationAt(Kind::Open, now));
    return std::make_unique<VirtualModuleDevice>(it->second, clock_);
}

// Null for an unknown name and also for a port with nothing on the other end.
tools::VirtualModule* VirtualModuleBackend::module(const QString& name) {
    const auto it = ports_.find(name);
    return it == ports_.end() ? nullptr : it->second->module.get();
}

// An unknown name gets a shared empty record instead of a new map entry.
const PortRecord& VirtualModuleBackend::record(const QString& name) const {
    const auto it = ports_.find(name);
    return it == ports_.end() ? noRecord_ : it->second->record;
}

// Indexes for written() start at 0 again after this; one taken earlier no longer fits.
void VirtualModuleBackend::clearRecords() {
    for (auto& [name, port] : ports_)
        port->record.operations.clear();
}

} // namespace quorvix::testsupport
