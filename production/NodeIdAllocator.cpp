/*
 * Serves NODE IDs from a sorted set of returned ones, then from a cursor that only moves up and
 * steps over IDs other writers took.
 */
#include "production/NodeIdAllocator.h"

#include <algorithm>
#include <iterator>

namespace quorvix::production {

NodeIdAllocator::NodeIdAllocator(std::uint64_t first, std::uint64_t last, std::uint64_t next)
    : first_(first), last_(last), next_(std::max(first, next)) {}

std::optional<std::uint64_t> NodeIdAllocator::take() {
    if (!returned_.empty()) {
        const std::uint64_t id = *returned_.begin();
        returned_.erase(returned_.begin());
        return id;
    }
    next_ = nextFree();
    if (next_ > last_)
        return std::nullopt;
    return next_++;
}

std::uint64_t NodeIdAllocator::nextFree() const {
    std::uint64_t next = next_;
    for (auto it = usedElsewhere_.lower_bound(next); it != usedElsewhere_.end() && *it == next; ++it)
        ++next;
    return next;
}

std::uint64_t NodeIdAllocator::remaining() const {
    const std::uint64_t next = nextFree();
    if (next > last_)
        return returned_.size();
    // With next 5, last_ 10 and 7 used elsewhere, 6 - 1 = 5 IDs remain ahead.
    const auto usedAhead = static_cast<std::uint64_t>(
        std::distance(usedElsewhere_.lower_bound(next), usedElsewhere_.upper_bound(last_)));
    return returned_.size() + (last_ - next + 1) - usedAhead;
}

void NodeIdAllocator::markUsed(std::uint64_t id) {
    returned_.erase(id);
    if (id >= next_ && id >= first_ && id <= last_)
        usedElsewhere_.insert(id);
}

void NodeIdAllocator::giveBack(std::uint64_t id) {
    // An ID at or past next_ comes up by itself later; taking it into returned_ would hand it out
    // twice.
    if (id >= first_ && id <= last_ && id < next_)
        returned_.insert(id);
}

} // namespace quorvix::production
