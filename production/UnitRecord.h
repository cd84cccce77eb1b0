#pragma once

#include "core/ModuleSettings.h"
#include "production/ProductionLog.h"
#include "production/UnitResult.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvix::production {

// What a unit record says about one module, whoever wrote it: a batch, or the window.
struct UnitFacts {
    QString batch;
    int unit = 0;                          // 1, 2, … within the batch
    std::optional<std::uint64_t> startSeq; // the unit-start record before the write, when there was one
    BatchPort port;
    core::ModuleSettings written;
    std::optional<core::ModuleSettings> held; // what the module read back, when it answered
    bool frameSent = true;
    UnitResult result = UnitResult::Ok;
    QString verifiedBy = QStringLiteral("read-back"); // or "echo", when nothing was read back
    int attempt = 1;
    qint64 durationMs = 0;
    bool released = false;
    QString detail;
};

// The unit record (type "unit"; "seq" and "prev" are added by the append).
QJsonObject unitRecord(const UnitFacts& facts);

// The window's good writes in a production log: each one a unit record of the window's own batch, made
// by the same code as a batch's.
class WriteRecorder {
public:
    // Opens the log for appending and records the window's batch-start. False with why in *error.
    bool open(const QString& path, const QString& tool, QString* error);
    bool isOpen() const { return open_; }
    // Appends the unit record of a write whose echo was good. False with why in *error.
    bool recordWrite(const QString& portName, const core::ModuleSettings& written, qint64 durationMs,
                     QString* error);

private:
    LogWriter writer_;
    QString batch_;
    int units_ = 0;
    bool open_ = false;
    QString openError_;
};

} // namespace quorvix::production
