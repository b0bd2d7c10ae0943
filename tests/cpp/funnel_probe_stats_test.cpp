// What lookups cost, seen through the probe counters (compiled in for this
// test only).
#define KORVANE_PROBE_STATS 1

#include <gtest/gtest.h>

#include <cstdint>

#include "funnel/table.hpp"
#include "key/hashing.hpp"
#include "key/int_keys.hpp"
#include "support/table_access.hpp"

namespace korvane {
namespace {

using Map = FunnelTable<IntKeyPolicy, SlotKind::kMap>;

// Where the shared sequence lies depends on the process key: fixed, before
// any table exists, so that every run counts the same sequence (under some
// keys two of its uniform probes name one slot, and one more key of hash 5
// is displaced).
const bool kProcessKeyFixed = (replace_process_hashing_key_for_testing(0x6a09e667f3bcc909ull), true);

// A table of 1142 slots marked displaced: 160 keys of hash 5 outnumber the
// slots of their shared sequence, at most 152.
Map displaced_table() {
    Map table = Map::create(1000, 3, 0x452821e638d01377ull);
    for (std::uint64_t id = 0; id < 160; ++id) table.upsert(IntKey{id, 5}, id);
    for (std::uint64_t id = 1000; id < 1300; ++id) table.upsert(int_key(id), id);
    EXPECT_TRUE(table.displaced());
    return table;
}

TEST(FunnelProbeStats, FilterTurnsAbsentKeysAwayWithoutExaminingASlot) {
    Map table = displaced_table();
    std::uint64_t id = 5000;
    while (TableAccess(table).filter_may_contain(int_key(id))) ++id;
    probe_stats().reset();
    EXPECT_EQ(table.find(int_key(id)), nullptr);
    EXPECT_EQ(probe_stats().lookup_miss.operations, 1u);
    EXPECT_EQ(probe_stats().lookup_miss.total, 0u) << "not one control byte examined, displaced or not";
}

// Past its sequence, a miss looks at the displaced entries of its own hash
// and at no other slot: a key of another hash that passes the filter costs
// its walk alone, however many entries are displaced.
TEST(FunnelProbeStats, DisplacedMissesLookAtTheDisplacedEntriesOfTheirHashOnly) {
    Map table = displaced_table();
    const std::uint64_t sequence = 22u * 6 + 4 + 16;
    probe_stats().reset();
    EXPECT_EQ(table.find(IntKey{999, 5}), nullptr);
    EXPECT_EQ(probe_stats().lookup_miss.operations, 1u);
    EXPECT_EQ(probe_stats().lookup_miss.total, 160u) << "the 152 slots of the sequence, then the 8 displaced entries";

    std::uint64_t id = 5000;
    while (!TableAccess(table).filter_may_contain(int_key(id))) ++id;
    probe_stats().reset();
    EXPECT_EQ(table.find(int_key(id)), nullptr);
    EXPECT_LE(probe_stats().lookup_miss.total, sequence);
}

TEST(FunnelProbeStats, HitsStopAtTheirSlot) {
    Map table = Map::create(1000, 3, 0x452821e638d01377ull);
    probe_stats().reset();
    for (std::uint64_t id = 0; id < 800; ++id) table.upsert(int_key(id), id);
    EXPECT_EQ(probe_stats().presence.operations, 800u);
    EXPECT_EQ(probe_stats().placement.operations, 800u);
    EXPECT_GE(probe_stats().presence.total + probe_stats().placement.total, 800u)
        << "every insertion examines at least its slot";
    probe_stats().reset();
    for (std::uint64_t id = 0; id < 800; ++id) ASSERT_NE(table.find(int_key(id)), nullptr);
    const ProbeCounter& hits = probe_stats().lookup_hit;
    EXPECT_EQ(hits.operations, 800u);
    EXPECT_GE(hits.total, 800u);
    // A sequence has 22 buckets of 6, 4 uniform probes and 16 two-choice
    // slots; an undisplaced hit never looks further.
    EXPECT_FALSE(table.displaced());
    EXPECT_LE(hits.max, 22u * 6 + 4 + 16);
}

}  // namespace
}  // namespace korvane
