#pragma once
// From a key's Python hash to the per-table 64-bit value the engines use.
//
//   x = (unsigned) python_hash XOR table_seed
//   M = fold(x, process_hashing_key)      high XOR low half of the 128-bit product
//
// The table seed makes positions differ from table to table (so iteration
// order is not predictable from the keys), the process key makes them differ
// from run to run. Neither is ever a fixed constant.

#include <atomic>
#include <cstdint>

#include "common/uint128.hpp"

namespace korvane {

constexpr std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
    uint128_t product = static_cast<uint128_t>(a) * b;
    return static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product);
}

// The high 64 bits of the 128-bit product: maps a uniform 64-bit value onto
// [0, range) without division.
constexpr std::uint64_t scale_to(std::uint64_t value, std::uint64_t range) noexcept {
    return static_cast<std::uint64_t>((static_cast<uint128_t>(value) * range) >> 64);
}

// SplitMix64's output function.
constexpr std::uint64_t mix64(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

namespace hashing_detail {
// The process key once published; 0 before (a built key is always odd).
// Read on every hash, so it is a plain inline load, not a call.
inline std::atomic<std::uint64_t> published_process_key{0};
// Builds and publishes the key; concurrent first callers wait for it.
std::uint64_t publish_process_key() noexcept;
}  // namespace hashing_detail

// Built once per process from run-time entropy, on first use.
inline std::uint64_t process_hashing_key() noexcept {
    std::uint64_t key = hashing_detail::published_process_key.load(std::memory_order_relaxed);
    return key != 0 ? key : hashing_detail::publish_process_key();
}

// C++ callers only (never reachable from Python): replaces the process key
// so that a run repeats exactly, a randomized test that failed or an
// experiment (with the table seeds it passes to create). Call it before any
// table exists; tables built under another key would lose their keys.
void replace_process_hashing_key_for_testing(std::uint64_t key) noexcept;

// A fresh seed from the calling thread's own sequence; makes sure the process
// key exists. Every newly constructed table draws one.
std::uint64_t next_table_seed() noexcept;

inline std::uint64_t mixed_hash(std::int64_t python_hash, std::uint64_t table_seed) noexcept {
    return fold(static_cast<std::uint64_t>(python_hash) ^ table_seed, process_hashing_key());
}

// A table's seed with a copy of the process key beside it, taken when the
// table is built: hashing a key then reads both from the table, where a
// call for the process key would cost more than the fold itself. The copy
// is the process key for the table's whole life (tests replace the key
// only before any table exists).
struct TableHashing {
    std::uint64_t seed = 0;
    std::uint64_t process_key = 0;

    static TableHashing for_seed(std::uint64_t seed) noexcept { return TableHashing{seed, process_hashing_key()}; }

    std::uint64_t mixed(std::int64_t python_hash) const noexcept {
        return fold(static_cast<std::uint64_t>(python_hash) ^ seed, process_key);
    }
};

}  // namespace korvane
