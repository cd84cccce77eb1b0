#pragma once

#include "core/ModuleParameters.h"
#include "production/LogWriter.h"
#include "production/RecordKinds.h"

#include <QString>

#include <cstdint>
#include <map>
#include <optional>

namespace quorvix::production {

// The window's writes in a production log, as a session of the window's own, which opens with a
// batch-start record and has the same records as a batch: before each frame a unit-start record naming the
// port and the NODE ID, and after a good echo the unit record, which names its unit-start. A write whose echo
// failed leaves its unit-start alone, as a batch that was stopped in the middle does: whether that module
// holds the NODE ID is not known.
class WindowLogSession {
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
