#pragma once
// A key policy over bare 64-bit words, for benchmarks against other hash
// tables.
//
// A map entry is then 16 bytes (key and value), the entry every flat table
// in a comparison stores, where IntKey's 24 would put the engines at a
// disadvantage that is not theirs. The "Python hash" is mix64 of the word,
// the same function the other tables are given as their hasher, so every
// table starts from equally spread hashes. Releases do nothing: a word owns
// nothing, and a counter here would be work the other tables do not do.

#include <cstdint>

#include "key/hashing.hpp"
#include "key/policy.hpp"

namespace korvane {

struct WordKeyPolicy {
    using Key = std::uint64_t;
    using Value = std::uint64_t;

    static std::int64_t stored_hash(const Key& key) noexcept { return static_cast<std::int64_t>(mix64(key)); }
    static bool keys_equal(const Key& a, const Key& b) noexcept { return a == b; }
    static void release_key(Key&) noexcept {}
    static void release_value(Value&) noexcept {}
};

static_assert(KeyPolicy<WordKeyPolicy>);
static_assert(sizeof(MapEntry<WordKeyPolicy::Key, WordKeyPolicy::Value>) == 16,
              "the entry size of a flat map from 64-bit keys to 64-bit values");

}  // namespace korvane
