// Removal, maintenance, clearing and draining of the funnel table.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "funnel/table.hpp"
#include "key/int_keys.hpp"
#include "support/table_access.hpp"

namespace korvane {
namespace {

using namespace korvane::funnel;

using Map = FunnelTable<IntKeyPolicy, SlotKind::kMap>;
using Set = FunnelTable<IntKeyPolicy, SlotKind::kSet>;

constexpr std::uint64_t kSeed = 0x13198a2e03707344ull;

Map filled(std::uint64_t capacity, std::uint64_t count) {
    Map table = Map::create(capacity, 3, kSeed);
    for (std::uint64_t id = 0; id < count; ++id) table.upsert(int_key(id), id);
    return table;
}

TEST(FunnelRemove, ReturnsTheValueAndReleasesTheKey) {
    Map table = filled(0, 50);
    const std::uint64_t keys_before = IntKeyPolicy::released_keys.load();
    const std::uint64_t values_before = IntKeyPolicy::released_values.load();
    EXPECT_EQ(table.remove(int_key(17)), std::optional<std::uint64_t>(17));
    EXPECT_EQ(IntKeyPolicy::released_keys.load(), keys_before + 1);
    EXPECT_EQ(IntKeyPolicy::released_values.load(), values_before) << "the value went to the caller";
    EXPECT_EQ(table.find(int_key(17)), nullptr);
    EXPECT_FALSE(table.remove(int_key(17)).has_value()) << "removing an absent key changes nothing";
    EXPECT_EQ(table.size(), 49u);
    EXPECT_EQ(table.deleted_slots(), 1u);
    EXPECT_EQ(table.filter_removals(), 1u);
    EXPECT_NO_THROW(table.check_consistency());
}

// One removal past T(n) rebuilds the table at the same size: the deleted
// slots are gone and every remaining key is still there.
TEST(FunnelMaintain, MoreDeletedSlotsThanTheThresholdRebuildAtTheSameSize) {
    struct Case {
        std::uint64_t capacity, slots, threshold;
    };
    for (const Case& c : {Case{126, 144, 108}, Case{1000, 1142, 635}}) {
        SCOPED_TRACE(c.slots);
        Map table = filled(c.capacity, c.capacity);
        ASSERT_EQ(table.slot_count(), c.slots);
        for (std::uint64_t id = 0; id < c.threshold; ++id) table.remove(int_key(id));
        EXPECT_EQ(table.deleted_slots(), c.threshold);
        table.remove(int_key(c.threshold));
        EXPECT_EQ(table.deleted_slots(), 0u);
        EXPECT_EQ(table.slot_count(), c.slots);
        EXPECT_EQ(table.insertion_limit(), c.capacity);
        EXPECT_EQ(table.filter_removals(), 0u);
        EXPECT_EQ(table.size(), c.capacity - c.threshold - 1);
        for (std::uint64_t id = c.threshold + 1; id < c.capacity; ++id)
            ASSERT_NE(table.find(int_key(id)), nullptr) << id;
        EXPECT_NO_THROW(table.check_consistency());
    }
}

// Deleting and adding different keys over and over keeps the slot count
// while len stays below the limit; deleted slots are purged whenever they
// pass T(n). One at a time, insertions reuse deleted slots about as fast as
// removals make them; in batches they pile up.
TEST(FunnelMaintain, ChurnNeverGrowsAndPurgesDeletedSlotsPastTheThreshold) {
    Map table = filled(126, 126);
    std::uint64_t next_id = 126, oldest = 0, rebuilds = 0;
    for (std::uint64_t round = 0; round < 40; ++round) {
        const std::uint64_t batch = round % 2 == 0 ? 1 : 120;
        for (std::uint64_t step = 0; step < 120; step += batch) {
            for (std::uint64_t i = 0; i < batch; ++i) {
                const std::uint64_t before = table.deleted_slots();
                ASSERT_TRUE(table.remove(int_key(oldest++)).has_value());
                if (table.deleted_slots() < before) ++rebuilds;
                ASSERT_LE(table.deleted_slots(), 108u);
            }
            for (std::uint64_t i = 0; i < batch; ++i) table.upsert(int_key(next_id++), 0);
            ASSERT_EQ(table.slot_count(), 144u);
        }
    }
    EXPECT_GE(rebuilds, 20u) << "every batch of 120 removals passes T = 108";
    EXPECT_EQ(table.size(), 126u);
    for (std::uint64_t id = oldest; id < next_id; ++id) ASSERT_NE(table.find(int_key(id)), nullptr) << id;
    EXPECT_NO_THROW(table.check_consistency());
}

// Removal cannot clear filter bits; after more removals than the limit
// (with no full rebuild in between) the filter is rebuilt from the live keys
// and the removed ones are again turned away without a walk.
TEST(FunnelMaintain, FilterIsRebuiltAfterMoreRemovalsThanTheLimit) {
    Map table = filled(1000, 500);  // 1142 slots, limit 1000, T = 635
    for (std::uint64_t id = 1; id < 500; ++id) table.remove(int_key(id));
    std::uint64_t stale = 0;
    for (std::uint64_t id = 1; id < 500; ++id) stale += TableAccess(table).filter_may_contain(int_key(id));
    EXPECT_EQ(stale, 499u) << "removed keys keep their bits";
    EXPECT_EQ(table.filter_removals(), 499u);

    // Removing and re-adding key 0 reuses a deleted slot each time, so the
    // deleted count stays put while the removal count climbs.
    while (table.filter_removals() < 1000) {
        table.remove(int_key(0));
        table.upsert(int_key(0), 0);
    }
    EXPECT_EQ(table.deleted_slots(), 499u);
    table.remove(int_key(0));
    EXPECT_EQ(table.filter_removals(), 0u) << "the 1001st removal rebuilds the filter";
    EXPECT_EQ(table.deleted_slots(), 500u) << "only the filter was rebuilt";
    stale = 0;
    for (std::uint64_t id = 1; id < 500; ++id) stale += TableAccess(table).filter_may_contain(int_key(id));
    EXPECT_EQ(stale, 0u) << "an empty table's filter lets nothing through";
    table.upsert(int_key(0), 0);
    EXPECT_TRUE(TableAccess(table).filter_may_contain(int_key(0)));
    EXPECT_NO_THROW(table.check_consistency());
}

TEST(FunnelClear, KeepsCapacityAndReleasesEverything) {
    Map table = filled(0, 300);
    for (std::uint64_t id = 0; id < 300; id += 4) table.remove(int_key(id));
    const std::uint64_t slots = table.slot_count();
    const std::uint64_t keys_before = IntKeyPolicy::released_keys.load();
    const std::uint64_t values_before = IntKeyPolicy::released_values.load();
    table.clear();
    EXPECT_EQ(IntKeyPolicy::released_keys.load() - keys_before, 225u);
    EXPECT_EQ(IntKeyPolicy::released_values.load() - values_before, 225u);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.deleted_slots(), 0u);
    EXPECT_EQ(table.filter_removals(), 0u);
    EXPECT_EQ(table.slot_count(), slots);
    EXPECT_FALSE(TableAccess(table).filter_may_contain(int_key(1)));
    EXPECT_NO_THROW(table.check_consistency());
    const std::uint64_t limit = table.insertion_limit();
    for (std::uint64_t id = 0; id < limit; ++id) table.upsert(int_key(id + 1000), id);
    EXPECT_EQ(table.slot_count(), slots) << "a cleared table takes as many entries as before without growing";
    EXPECT_NO_THROW(table.check_consistency());
}

TEST(FunnelClear, ClearsTheDisplacedMark) {
    Map table = Map::create(1000, 3, kSeed);
    // Keys of one hash share a sequence of at most 152 slots; more of them
    // fall back outside it.
    for (std::uint64_t id = 0; id < 160; ++id) table.upsert(IntKey{id, 5}, id);
    ASSERT_TRUE(table.displaced());
    table.clear();
    EXPECT_FALSE(table.displaced());
    EXPECT_EQ(table.find(IntKey{3, 5}), nullptr);
    EXPECT_NO_THROW(table.check_consistency());
}

// drain sweeps slots from 0 up; popitem takes the lowest occupied slot and
// stops, a retain pass takes what its predicate names. Maintenance runs once,
// at the end of the sweep.
TEST(FunnelDrain, TakesInSlotOrderAndMaintainsOnce) {
    Map table = filled(126, 126);
    SlotWalk walk = table.walk();
    const SlotIndex lowest = *walk.next();
    const std::uint64_t lowest_id = table.entry_at(lowest).key.id;

    std::vector<std::uint64_t> popped;
    TableAccess(table).drain([](const auto&) { return true; },
                              [&](Map::Entry&& entry) {
                                  popped.push_back(entry.key.id);
                                  release_entry<IntKeyPolicy>(entry);
                                  return false;
                              });
    ASSERT_EQ(popped, std::vector<std::uint64_t>{lowest_id});
    EXPECT_EQ(table.find(int_key(lowest_id)), nullptr);

    // Take every odd id: 62 or 63 removals, then every even one: well past
    // T = 108 in one sweep, so the deferred maintenance rebuilds once.
    TableAccess(table).drain([](const Map::Entry& entry) { return entry.key.id % 2 == 1; },
                              [&](Map::Entry&& entry) {
                                  release_entry<IntKeyPolicy>(entry);
                                  return true;
                              });
    for (std::uint64_t id = 1; id < 126; id += 2) EXPECT_EQ(table.find(int_key(id)), nullptr) << id;
    EXPECT_LE(table.deleted_slots(), 108u);
    std::vector<std::uint64_t> in_slot_order;
    walk = table.walk();
    while (auto slot = walk.next()) in_slot_order.push_back(table.entry_at(*slot).key.id);
    std::vector<std::uint64_t> drained;
    TableAccess(table).drain([](const auto&) { return true; },
                              [&](Map::Entry&& entry) {
                                  drained.push_back(entry.key.id);
                                  release_entry<IntKeyPolicy>(entry);
                                  return true;
                              });
    EXPECT_EQ(drained, in_slot_order);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.deleted_slots(), 0u) << "more than T deleted slots: rebuilt at the end of the sweep";
    EXPECT_EQ(table.slot_count(), 144u);
    EXPECT_NO_THROW(table.check_consistency());
}

TEST(FunnelTakeAt, DefersMaintenanceUntilAsked) {
    Map table = filled(126, 126);
    std::vector<SlotIndex> slots;
    SlotWalk walk = table.walk();
    while (auto slot = walk.next()) slots.push_back(*slot);
    for (std::size_t i = 0; i < 110; ++i) {
        Map::Entry taken = table.take_at(slots[i]);
        release_entry<IntKeyPolicy>(taken);
    }
    EXPECT_EQ(table.deleted_slots(), 110u) << "take_at never rebuilds";
    EXPECT_NO_THROW(table.check_consistency());
    table.maintain();
    EXPECT_EQ(table.deleted_slots(), 0u);
    EXPECT_EQ(table.size(), 16u);
    EXPECT_NO_THROW(table.check_consistency());
}

TEST(FunnelSetRemove, SetsReportWhetherTheyRemoved) {
    Set set = Set::create(10, 3, kSeed);
    for (std::uint64_t id = 0; id < 10; ++id) set.add(int_key(id));
    EXPECT_TRUE(set.remove(int_key(3)));
    EXPECT_FALSE(set.remove(int_key(3)));
    EXPECT_EQ(set.size(), 9u);
    EXPECT_NO_THROW(set.check_consistency());
}

}  // namespace
}  // namespace korvane
