#include "protocol/NodeIdText.h"

namespace quorvix::protocol {

QString nodeIdText(std::uint64_t nodeId) {
    return QStringLiteral("%1").arg(static_cast<qulonglong>(nodeId), 12, 16, QLatin1Char('0')).toUpper();
}

std::uint64_t nextNodeId(std::uint64_t nodeId) {
    return nodeId >= kMaxNodeId ? 1 : nodeId + 1;
}

} // namespace quorvix::protocol
