#pragma once
// A key policy under which every key has the same hash, so every key has
// the same positions, tag and filter bits: placements pile onto one probe
// sequence and the engines' last-resort paths run. Keys differ by id only.
// Releases are counted like IntKeyPolicy's, separately.

#include <atomic>
#include <cstdint>

#include "key/int_keys.hpp"
#include "key/policy.hpp"

namespace korvane::testing {

struct CollidingKeyPolicy {
    using Key = IntKey;
    using Value = std::uint64_t;

    static constexpr std::int64_t kSharedHash = 0x5eed;

    static inline std::atomic<std::uint64_t> released_keys{0};
    static inline std::atomic<std::uint64_t> released_values{0};

    static std::int64_t stored_hash(const Key&) noexcept { return kSharedHash; }
    static bool keys_equal(const Key& a, const Key& b) noexcept { return a.id == b.id; }
    static void release_key(Key&) noexcept { released_keys.fetch_add(1, std::memory_order_relaxed); }
    static void release_value(Value&) noexcept { released_values.fetch_add(1, std::memory_order_relaxed); }
};

static_assert(KeyPolicy<CollidingKeyPolicy>);

}  // namespace korvane::testing
