#pragma once

#include "core/ModuleParameters.h"
#include "production/ProductionLog.h"
#include "production/UnitResult.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>

namespace quorvix::production {

// What a unit record says about one module, whoever wrote it: a batch, or the window.
struct UnitFacts {
    QString batch;                         // the ID of the batch, or of the window's session
    int unit = 0;                          // 1, 2, … within it
    std::optional<std::uint64_t> startSeq; // the unit-start record before the write, when there was one
    BatchPort port;
    core::ModuleParameters
        written; // NODE ID 0: none was given (the module was not written); "node_id" is null
    std::optional<core::ModuleParameters> held; // what the module read back, when it answered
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

// The record of a port whose device went away during a batch (type "port-lost"): the port with its by-id and
// by-path names, why, and the unit it cut off (0: none).
QJsonObject portLostRecord(const QString& batch, const BatchPort& port, const QString& reason, int cutUnit);

// The window's writes in a production log, as a session of the window's own, which opens with a
// batch-start record and has the same records as a batch: before each frame a unit-start record naming the
// port and the NODE ID, and after a good echo the unit record, which names its unit-start. A write whose echo
// failed leaves its unit-start alone, as a batch that was stopped in the middle does: whether that module
// holds the NODE ID is not known.
class WriteRecorder {
public:
    // Opens the log for appending and opens the window's session with a batch-start record. False with why
    // in *error.
    bool open(const QString& path, const QString& tool, QString* error);
    bool isOpen() const { return open_; }
    // Appends the unit-start record of the write about to go out on portName with nodeId ("attempt" counts
    // the writes of that NODE ID in this session). True only once it is on disk; false with why in *error,
    // and then the frame must not go out.
    bool recordStart(const QString& portName, std::uint64_t nodeId, QString* error);
    // Appends the unit record of a write whose echo was good; it names the unit-start of that write when
    // recordStart was called for it. False with why in *error.
    bool recordWrite(const QString& portName, const core::ModuleParameters& written, qint64 durationMs,
                     QString* error);
    // Ends the session with its batch-end record, which counts its unit records (every one passed: a
    // failed write has none), once it is on disk. Nothing more is recorded after it. True when there was
    // no session to end; false with why in *error when the record could not be stored.
    bool close(QString* error);

private:
    struct Started {
        std::uint64_t nodeId = 0;
        std::uint64_t seq = 0;
        int attempt = 1;
    };

    bool notOpen(QString* error) const;

    LogWriter writer_;
    QString sessionId_; // the "batch" field of the session's records
    int units_ = 0;
    bool open_ = false;
    QString openError_;
    std::optional<Started> started_;
    std::map<std::uint64_t, int> attempts_;
};

} // namespace quorvix::production
