/*
 * Turns the findings of an opened log into messages: first the torn lines, gathered into runs,
 * then the units that were started and have no result. When both lists are empty, nothing is said.
 */
#include "cli/BatchFindings.h"

#include "protocol/WriteInputs.h"

namespace quorvix::cli {

void sayFindings(VerbContext& context, const production::Findings& findings) {
    const std::vector<production::TornLine>& torn = findings.torn;
    for (std::size_t from = 0; from < torn.size();) {
        std::size_t to = from;
        while (to + 1 < torn.size() && torn[to + 1].line == torn[to].line + 1)
            ++to;
        say(context, from == to ? QStringLiteral("line %1 of the log is not a whole record (an append cut "
                                                 "short); the NODE IDs it names count as used")
                                      .arg(torn[from].line)
                                : QStringLiteral("lines %1 to %2 of the log are not whole records (appends "
                                                 "cut short); the NODE IDs they name count as used")
                                      .arg(torn[from].line)
                                      .arg(torn[to].line));
        from = to + 1;
    }
    for (const production::OpenUnit& open : findings.openUnits)
        say(context,
            QStringLiteral("check the module written on %1 at %2: NODE ID %3 was about to be written "
                           "and no result was recorded; that ID is not given again, and a module "
                           "that holds it is read and its unit recorded without a second write")
                .arg(open.port, open.time, protocol::nodeIdText(open.nodeId)));
}

} // namespace quorvix::cli
