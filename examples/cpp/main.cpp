// An elastic map and a funnel map from 64-bit keys to 64-bit values: insert,
// find, erase, and what the probe counters saw. Exits non-zero if a table
// answers wrongly.

#include <cstdint>
#include <cstdio>

#include "common/probe_stats.hpp"
#include "elastic/table.hpp"
#include "funnel/table.hpp"
#include "key/hashing.hpp"
#include "key/word_keys.hpp"

using korvane::SlotKind;
using korvane::WordKeyPolicy;

// Where keys go follows from the table seed and the process key: fixing both
// makes a run repeat exactly.
constexpr std::uint64_t kProcessKey = 0x243f6a8885a308d3ull;
constexpr std::uint64_t kTableSeed = 0x13198a2e03707344ull;
constexpr std::uint64_t kKeys = 100'000;

double mean(const korvane::ProbeCounter& counter) {
    return counter.operations == 0 ? 0.0 : double(counter.total) / double(counter.operations);
}

template <class Map>
bool exercise(const char* name) {
    // Room for every key up front, reserve exponent 3 (an eighth of the
    // slots stays free): the table never grows.
    Map map = Map::create(kKeys, 3, kTableSeed);
    korvane::ProbeStats& probes = korvane::probe_stats();

    // An insertion looks for the key first (presence), then for a free slot
    // (placement); each slot examined counts under one of the two.
    probes.reset();
    for (std::uint64_t key = 0; key < kKeys; ++key) map.upsert(key, key * key);
    double looking = mean(probes.presence);
    double placing = mean(probes.placement);
    double per_insertion = looking + placing;

    probes.reset();
    bool right = map.size() == kKeys;
    for (std::uint64_t key = 0; key < kKeys; ++key) {
        auto* entry = map.find(key);
        right = right && entry != nullptr && entry->value == key * key;
    }
    double per_hit = mean(probes.lookup_hit);
    right = right && map.find(kKeys) == nullptr;

    // Erase the even keys: remove hands back the value it took out.
    for (std::uint64_t key = 0; key < kKeys; key += 2) right = right && map.remove(key) == key * key;
    right = right && map.size() == kKeys / 2 && map.find(2) == nullptr && map.find(3) != nullptr;

    std::printf(
        "%-7s %llu slots: %.2f probes per insertion (%.2f looking for the key, %.2f placing it), %.2f per hit: %s\n",
        name, static_cast<unsigned long long>(map.slot_count()), per_insertion, looking, placing, per_hit,
        right ? "ok" : "WRONG");
    return right;
}

int main() {
    korvane::replace_process_hashing_key_for_testing(kProcessKey);
    bool elastic = exercise<korvane::ElasticTable<WordKeyPolicy, SlotKind::kMap>>("elastic");
    bool funnel = exercise<korvane::FunnelTable<WordKeyPolicy, SlotKind::kMap>>("funnel");
    return elastic && funnel ? 0 : 1;
}
