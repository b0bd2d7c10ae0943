#pragma once
// A key policy over plain integers, for tests, fuzzing and benchmarks.
//
// A key is an integer id plus the "Python hash" the table mixes; tests make
// keys collide by giving different ids the same hash. Releases are counted
// so that tests can check every stored key and value is released exactly
// once.

#include <atomic>
#include <cstdint>

#include "key/policy.hpp"

namespace korvane {

struct IntKey {
    std::uint64_t id;
    std::int64_t hash;

    friend bool operator==(const IntKey&, const IntKey&) = default;
};

struct IntKeyPolicy {
    using Key = IntKey;
    using Value = std::uint64_t;

    static inline std::atomic<std::uint64_t> released_keys{0};
    static inline std::atomic<std::uint64_t> released_values{0};

    static std::int64_t stored_hash(const Key& key) noexcept { return key.hash; }
    static bool keys_equal(const Key& a, const Key& b) noexcept { return a.hash == b.hash && a.id == b.id; }
    static void release_key(Key&) noexcept { released_keys.fetch_add(1, std::memory_order_relaxed); }
    static void release_value(Value&) noexcept { released_values.fetch_add(1, std::memory_order_relaxed); }
};

// The ordinary case: the id is its own hash.
constexpr IntKey int_key(std::uint64_t id) noexcept { return IntKey{id, static_cast<std::int64_t>(id)}; }

static_assert(KeyPolicy<IntKeyPolicy>);
static_assert(sizeof(IntKey) == 16, "the same footprint as the Python key record");

}  // namespace korvane
