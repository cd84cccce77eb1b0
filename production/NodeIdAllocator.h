#pragma once

#include <cstdint>
#include <optional>
#include <set>

namespace quorvix::production {

// Hands out the NODE IDs of one range, each once: first the IDs given back (known not to be held by any
// module), smallest first, then the next one after every ID handed out so far.
class NodeIdAllocator {
public:
    // The range first..last (both included); next is the first ID still free (last + 1: none).
    NodeIdAllocator(std::uint64_t first, std::uint64_t last, std::uint64_t next);

    std::optional<std::uint64_t> take();
    // An ID taken from this allocator that no module holds (its frame never went out, or the module read
    // back another NODE ID): it may be handed out again.
    void giveBack(std::uint64_t id);
    // An ID that another writer of the same log took: it is never handed out here.
    void markUsed(std::uint64_t id);

    bool usedUp() const { return returned_.empty() && nextFree() > last_; }
    std::uint64_t first() const { return first_; }
    std::uint64_t last() const { return last_; }
    std::uint64_t remaining() const;

private:
    std::uint64_t nextFree() const;

    std::uint64_t first_;
    std::uint64_t last_;
    std::uint64_t next_;
    std::set<std::uint64_t> returned_;
    std::set<std::uint64_t> usedElsewhere_; // at or after next_
};

} // namespace quorvix::production
