#pragma once
// The tables under comparison, behind one small adapter shape:
//
//   Key                          the key type the table stores
//   key(id)                      the key for an integer id
//   empty()                      a new table with no reservation
//   reserved(n)                  a new table that holds n keys without growing
//   insert(table, key, value)    stores a key known to be absent
//   find(table, key)             the value stored for key, or empty
//   erase(table, key)            true when key was present and is now gone
//
// Every table hashes with mix64: the engines take it as their keys' "Python
// hash" (and fold it with their seed and process key as they always do),
// the others as their hasher. Keys and values are 64-bit words, so every
// flat table stores 16-byte entries; the IntKey rows keep the engines'
// 24-byte test entries, with the same hashes, for comparison with earlier
// reports.

#include <absl/container/flat_hash_map.h>

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "common/inline.hpp"
#include "elastic/table.hpp"
#include "funnel/table.hpp"
#include "key/hashing.hpp"
#include "key/int_keys.hpp"
#include "key/word_keys.hpp"

namespace korvane::bench {

struct Mix64Hash {
    // mix64's output bits all depend on every input bit: boost may use the
    // hash as it is instead of mixing it again.
    using is_avalanching = std::true_type;

    std::size_t operator()(std::uint64_t key) const noexcept { return mix64(key); }
};

template <class Map>
struct StandardAdapter {
    using Key = std::uint64_t;
    using Table = Map;

    static Key key(std::uint64_t id) noexcept { return id; }
    Map empty() const { return Map{}; }
    Map reserved(std::uint64_t n) const {
        Map map;
        map.reserve(n);
        return map;
    }
    static void insert(Map& map, Key key, std::uint64_t value) { map.try_emplace(key, value); }
    static std::optional<std::uint64_t> find(const Map& map, Key key) {
        auto found = map.find(key);
        if (found == map.end()) return std::nullopt;
        return found->second;
    }
    static bool erase(Map& map, Key key) { return map.erase(key) != 0; }
};

using BoostAdapter = StandardAdapter<boost::unordered_flat_map<std::uint64_t, std::uint64_t, Mix64Hash>>;
using AbslAdapter = StandardAdapter<absl::flat_hash_map<std::uint64_t, std::uint64_t, Mix64Hash>>;
using StdAdapter = StandardAdapter<std::unordered_map<std::uint64_t, std::uint64_t, Mix64Hash>>;

template <class EngineTable>
struct EngineAdapter {
    using Key = typename EngineTable::Key;
    using Table = EngineTable;

    std::uint32_t exponent;

    static Key key(std::uint64_t id) noexcept {
        if constexpr (std::is_same_v<Key, IntKey>) {
            return IntKey{id, static_cast<std::int64_t>(mix64(id))};
        } else {
            return id;
        }
    }
    Table empty() const { return Table::create(0, exponent, next_table_seed()); }
    Table reserved(std::uint64_t n) const { return Table::create(n, exponent, next_table_seed()); }
    static void insert(Table& table, const Key& key, std::uint64_t value) { table.upsert(key, value); }
    // Inline in the timed loop in every build, so that the loop times the
    // table and not what the compiler's budget for this large program left.
    KORVANE_INLINE static std::optional<std::uint64_t> find(const Table& table, const Key& key) {
        auto* entry = table.find(key);
        if (entry == nullptr) return std::nullopt;
        return entry->value;
    }
    static bool erase(Table& table, const Key& key) { return table.remove(key).has_value(); }
};

template <KeyPolicy Policy>
using ElasticAdapter = EngineAdapter<ElasticTable<Policy, SlotKind::kMap>>;
template <KeyPolicy Policy>
using FunnelAdapter = EngineAdapter<FunnelTable<Policy, SlotKind::kMap>>;

}  // namespace korvane::bench
