#pragma once

#include "production/LogFormat.h"

#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

namespace quorvix::production {

// What `log verify` finds. A problem means the file is no intact production log: it holds no record; its
// first record is no batch-start; a sequence number or a "prev" is wrong (a record was edited, removed
// or put in between); lines that are no record are not acknowledged by the record after them (an edit,
// or an append cut short at the end that no later append has acknowledged yet); a batch-end's counts
// differ from its batch's unit records, or a unit record lies outside its batch; or the log no longer
// reaches the head given, or differs from it. Notes name acknowledged lines that are no record.
struct Verification {
    std::vector<QString> problems;
    std::vector<QString> notes;
    std::size_t records = 0;
    std::size_t tornLines = 0; // lines that are no record, acknowledged or not
    bool ok() const { return problems.empty(); }
};
Verification verifyLog(const LogContents& contents, const std::optional<LogHead>& head = std::nullopt);

} // namespace quorvix::production
