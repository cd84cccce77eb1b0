#pragma once

#include "core/Exchange.h"
#include "core/ModuleParameters.h"

#include <QString>

#include <cstdint>
#include <optional>

// Why an exchange told nothing, in words for people: one text for the window's peers, the command line
// and the batch engine alike. Each caller adds what only it knows (a late echo, its own prefix).
namespace quorvix::core {

// "0xd2".
QString hexByte(std::uint8_t byte);

// Why the echo of the frame in tx (kWriteFrameSize bytes) is not good, or nothing when it is.
std::optional<QString> echoProblem(const EchoResult& echo, const std::uint8_t* tx, const std::uint8_t* rx);

// What a read reply says: the module's values, or why it tells nothing of them. A list byte that is no
// digit its list takes (a parity byte above 2, say) tells nothing, as the window's read leaves that list
// alone.
struct ReplyReading {
    std::optional<ModuleParameters> parameters;
    QString problem; // when there are no parameters
};
ReplyReading readReply(const Reception& reception, const std::uint8_t* rx);

} // namespace quorvix::core
