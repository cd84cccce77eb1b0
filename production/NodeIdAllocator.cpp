#include "production/NodeIdAllocator.h"

#include <algorithm>

namespace quorvix::production {

NodeIdAllocator::NodeIdAllocator(std::uint64_t first, std::uint64_t last, std::uint64_t next)
    : first_(first), last_(last), next_(std::max(first, next)) {}

std::optional<std::uint64_t> NodeIdAllocator::take() {
    if (!returned_.empty()) {
        const std::uint64_t id = *returned_.begin();
        returned_.erase(returned_.begin());
        return id;
    }
    if (next_ > last_)
        return std::nullopt;
    return next_++;
}

void NodeIdAllocator::giveBack(std::uint64_t id) {
    if (id >= first_ && id <= last_ && id < next_)
        returned_.insert(id);
}

} // namespace quorvix::production
