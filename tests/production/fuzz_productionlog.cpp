// Feeds the production log reader arbitrary bytes: parsing, verification (with the log's own head too),
// the history a resume continues from, the summary and the CSV export must never crash, and whatever is
// read must be consistent.

#include "production/LogHistory.h"
#include "production/LogFormat.h"
#include "production/LogVerifier.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace quorvix::production;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const LogContents contents = parseLog(bytes);
    const Verification verification = verifyLog(contents);
    if (verification.records != contents.records.size())
        std::abort();
    if (verification.ok() && contents.records.empty())
        std::abort(); // a file without a record is never an intact log
    // A log always reaches its own head: giving it changes nothing.
    if (verifyLog(contents, headOf(contents)).ok() != verification.ok())
        std::abort();
    const LogHistory history = historyOf(contents);
    const std::uint64_t from = resumeFrom(history, 1, 0xFFFF'FFFF'FFFEULL);
    for (const auto& [id, passed] : history.ids)
        if (id >= 1 && id <= 0xFFFF'FFFF'FFFEULL && id >= from)
            std::abort(); // a resume would hand out an ID the log holds
    for (std::uint64_t id : history.tornIds)
        if (id >= 1 && id <= 0xFFFF'FFFF'FFFEULL && id >= from)
            std::abort();
    (void)summaryText(contents, history);
    (void)unitsCsv(contents);
    return 0;
}
