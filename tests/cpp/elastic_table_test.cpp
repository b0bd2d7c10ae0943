// ElasticTable: construction, placement by batches, growth, lookups,
// removal and its clean-ups, fallback placement, reserve, clear and the
// release of every key and value.

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/engine.hpp"
#include "elastic/table.hpp"
#include "key/hashing.hpp"
#include "key/int_keys.hpp"
#include "support/colliding_keys.hpp"
#include "support/failure_text.hpp"
#include "support/table_access.hpp"

namespace korvane {
namespace {

using Map = ElasticTable<IntKeyPolicy, SlotKind::kMap>;
using Set = ElasticTable<IntKeyPolicy, SlotKind::kSet>;
using CollidingMap = ElasticTable<testing::CollidingKeyPolicy, SlotKind::kMap>;

static_assert(EngineTable<Map>);
static_assert(EngineTable<Set>);
static_assert(EngineTable<CollidingMap>);

using testing::failure_text;

// Fixes the process key so that every run places keys identically, and
// tracks releases from the start of each test.
class ElasticTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        replace_process_hashing_key_for_testing(0x2545f4914f6cdd1dull);
        keys_at_start_ = IntKeyPolicy::released_keys.load();
        values_at_start_ = IntKeyPolicy::released_values.load();
    }

    std::uint64_t keys_released() const { return IntKeyPolicy::released_keys.load() - keys_at_start_; }
    std::uint64_t values_released() const { return IntKeyPolicy::released_values.load() - values_at_start_; }

    // Inserts ids [first, first + count) with value id * 10.
    static void fill(Map& map, std::uint64_t first, std::uint64_t count) {
        for (std::uint64_t id = first; id < first + count; ++id) ASSERT_FALSE(map.upsert(int_key(id), id * 10));
    }

    static unsigned level_of(const Map& map, std::uint64_t id) {
        return TableAccess(map).level_of_slot(*map.find_slot(int_key(id)));
    }

    static void expect_holds_exactly(const Map& map, const std::set<std::uint64_t>& ids) {
        EXPECT_NO_THROW(map.check_consistency());
        EXPECT_EQ(map.size(), ids.size());
        std::set<std::uint64_t> walked;
        SlotWalk walk = map.walk();
        while (auto slot = walk.next()) EXPECT_TRUE(walked.insert(map.entry_at(*slot).key.id).second);
        EXPECT_EQ(walked, ids);
        for (std::uint64_t id : ids) {
            const auto* entry = map.find(int_key(id));
            ASSERT_NE(entry, nullptr) << "id " << id;
            EXPECT_EQ(entry->value, id * 10);
        }
    }

private:
    std::uint64_t keys_at_start_ = 0;
    std::uint64_t values_at_start_ = 0;
};

TEST_F(ElasticTableTest, CapacityBecomesSlotsAndLimit) {
    struct Case {
        std::uint64_t capacity;
        std::uint32_t exponent;
        std::uint64_t slots;
        std::uint64_t limit;
    };
    for (const Case& c : {Case{0, 3, 0, 0}, Case{14, 3, 16, 14}, Case{15, 3, 32, 28}, Case{100, 3, 128, 112},
                          Case{1, 64, 16, 16}, Case{17, 64, 32, 32}, Case{1, 1, 16, 8}, Case{0, 64, 0, 0}}) {
        Map map = Map::create(c.capacity, c.exponent, 7);
        EXPECT_EQ(map.slot_count(), c.slots) << "capacity " << c.capacity << ", k=" << c.exponent;
        EXPECT_EQ(map.insertion_limit(), c.limit) << "capacity " << c.capacity << ", k=" << c.exponent;
        EXPECT_EQ(map.reserve_exponent(), c.exponent);
        EXPECT_EQ(map.seed(), 7u);
        EXPECT_EQ(map.size(), 0u);
    }
    Map sixteen = Map::create(14, 3, 7);
    ASSERT_EQ(TableAccess(sixteen).level_count(), 4u);
    EXPECT_EQ(TableAccess(sixteen).level_size(0), 8u);
    EXPECT_EQ(TableAccess(sixteen).level_size(1), 4u);
    EXPECT_EQ(TableAccess(sixteen).level_size(2), 2u);
    EXPECT_EQ(TableAccess(sixteen).level_size(3), 2u);
    EXPECT_EQ(TableAccess(sixteen).filter_buckets(), 2u);
    // Nothing on the heap beside the block: the probe list keeps run ends only.
    EXPECT_EQ(sixteen.allocated_bytes(), elastic::BlockLayout::of(16, sizeof(Map::Entry)).bytes);
}

TEST_F(ElasticTableTest, ConstructionFailures) {
    try {
        Map::create(std::uint64_t{1} << 40, 3, 1);
        ADD_FAILURE() << "2^40 entries were accepted";
    } catch (const ConstructionFailure& failure) {
        EXPECT_EQ(failure.error().kind, ConstructionError::Kind::kCapacity);
        EXPECT_STREQ(failure.what(), "capacity overflow");
    }
    EXPECT_EQ(failure_text([] { Map::create(10, 0, 1); }), "validated Elastic library geometry: ExponentZero");
    // 2^28 slots would need offsets beyond 32 bits: refused before allocating,
    // saying where the largest table ends.
    std::uint64_t limit_of_2_28 = insertion_limit(std::uint64_t{1} << 28, 3);
    const std::string largest =
        "capacity overflow: the largest elastic table holds 117440512 entries (134217728 slots at reserve exponent 3)";
    EXPECT_EQ(failure_text([&] { Map::create(limit_of_2_28, 3, 1); }), "too large: " + largest);
    EXPECT_EQ(failure_text([&] { Set::create(limit_of_2_28, 3, 1); }), "too large: " + largest);
}

TEST_F(ElasticTableTest, EmptyTablesFindNothing) {
    Map none = Map::create(0, 3, 1);
    Map empty = Map::create(100, 3, 1);
    for (const Map* map : {&none, &empty}) {
        EXPECT_EQ(map->find(int_key(5)), nullptr);
        EXPECT_FALSE(map->find_slot(int_key(5)));
        EXPECT_FALSE(map->walk().next());
        EXPECT_NO_THROW(map->check_consistency());
    }
    EXPECT_FALSE(none.remove(int_key(5)));
}

TEST_F(ElasticTableTest, FirstInsertionGrowsToSixteenAndLandsAtThePrimaryProbe) {
    Map map = Map::create(0, 3, 99);
    EXPECT_FALSE(map.upsert(int_key(42), 420));
    EXPECT_EQ(map.slot_count(), 16u);
    EXPECT_EQ(map.insertion_limit(), 14u);
    elastic::KeyHashes key = elastic::KeyHashes(mixed_hash(42, 99));
    EXPECT_EQ(map.find_slot(int_key(42)), elastic::slot_position(key.probe_hash(), 0, 8));
    EXPECT_EQ(TableAccess(map).probe_bound(), 13u);
    EXPECT_TRUE(TableAccess(map).probe_list().empty());
    EXPECT_FALSE(map.displaced());
}

// Entries 1 to 6 go to level 0, 7 to 11 to levels 0 and 1, 12 to 14 to
// levels 1 and 2; the 15th grows the table to 32 slots.
TEST_F(ElasticTableTest, SixteenSlotsFillByBatchesThenGrow) {
    const std::set<unsigned> levels_of_batch[] = {{0}, {0, 1}, {1, 2}};
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        Map map = Map::create(14, 3, seed);
        for (std::uint64_t n = 1; n <= 14; ++n) {
            std::uint64_t id = seed * 100 + n;
            map.upsert(int_key(id), id * 10);
            ASSERT_EQ(map.slot_count(), 16u) << "seed " << seed << ", entry " << n;
            if (map.displaced()) continue;  // placed by fallback, anywhere
            unsigned batch = n <= 6 ? 0 : n <= 11 ? 1 : 2;
            EXPECT_EQ(TableAccess(map).batch_window().index, batch);
            EXPECT_TRUE(levels_of_batch[batch].contains(level_of(map, id)))
                << "seed " << seed << ": entry " << n << " in level " << level_of(map, id);
        }
        map.upsert(int_key(seed * 100 + 15), 0);
        EXPECT_EQ(map.slot_count(), 32u);
        EXPECT_EQ(map.insertion_limit(), 28u);
        EXPECT_EQ(map.size(), 15u);
        EXPECT_NO_THROW(map.check_consistency());
    }
}

TEST_F(ElasticTableTest, UpsertOfAPresentKeyReplacesTheValue) {
    Map map = Map::create(0, 3, 5);
    fill(map, 1, 10);
    EXPECT_EQ(map.upsert(int_key(4), 7), std::optional<std::uint64_t>(40));
    EXPECT_EQ(map.size(), 10u);
    EXPECT_EQ(map.find(int_key(4))->value, 7u);
    // The caller's duplicate key was released; the old value went back to it.
    EXPECT_EQ(keys_released(), 1u);
    EXPECT_EQ(values_released(), 0u);
}

TEST_F(ElasticTableTest, SetAddsOnceAndRemoves) {
    Set set = Set::create(0, 3, 5);
    EXPECT_TRUE(set.add(int_key(1)));
    EXPECT_TRUE(set.add(int_key(2)));
    EXPECT_FALSE(set.add(int_key(1)));
    EXPECT_EQ(keys_released(), 1u);
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.remove(int_key(1)));
    EXPECT_FALSE(set.remove(int_key(1)));
    EXPECT_EQ(set.find(int_key(1)), nullptr);
    EXPECT_NE(set.find(int_key(2)), nullptr);
    EXPECT_EQ(keys_released(), 2u);
    set.check_consistency();
}

// The last key inserted, removed and inserted again meets the same slots
// in the same states, so it takes its old, now deleted, slot.
TEST_F(ElasticTableTest, ReinsertionReusesTheDeletedSlot) {
    Map map = Map::create(0, 3, 11);
    fill(map, 1, 10);
    SlotIndex slot = *map.find_slot(int_key(10));
    unsigned level = TableAccess(map).level_of_slot(slot);
    EXPECT_EQ(map.remove(int_key(10)), std::optional<std::uint64_t>(100));
    EXPECT_EQ(TableAccess(map).level_deleted(level), 1u);
    EXPECT_EQ(map.find(int_key(10)), nullptr);
    map.upsert(int_key(10), 100);
    EXPECT_EQ(map.find_slot(int_key(10)), slot);
    EXPECT_EQ(TableAccess(map).level_deleted(level), 0u);
    expect_holds_exactly(map, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
}

// Levels 8, 4, 2, 2: a size-2 level tolerates T(2) = 1 deleted slot, so
// losing both its entries rebuilds the table at once.
TEST_F(ElasticTableTest, SizeTwoLevelLosingBothEntriesRebuilds) {
    for (std::uint64_t seed = 1; seed < 1000; ++seed) {
        Map map = Map::create(14, 3, seed);
        fill(map, 1, 14);
        std::vector<std::uint64_t> in_level_two;
        for (std::uint64_t id = 1; id <= 14; ++id)
            if (level_of(map, id) == 2) in_level_two.push_back(id);
        if (in_level_two.size() != 2 || map.displaced()) continue;

        map.remove(int_key(in_level_two[0]));
        EXPECT_EQ(TableAccess(map).level_deleted(2), 1u);
        map.remove(int_key(in_level_two[1]));
        for (unsigned level = 0; level < TableAccess(map).level_count(); ++level)
            EXPECT_EQ(TableAccess(map).level_deleted(level), 0u) << "level " << level;
        EXPECT_EQ(map.slot_count(), 16u);
        std::set<std::uint64_t> left;
        for (std::uint64_t id = 1; id <= 14; ++id)
            if (id != in_level_two[0] && id != in_level_two[1]) left.insert(id);
        expect_holds_exactly(map, left);
        return;
    }
    FAIL() << "no seed put two entries in level 2";
}

TEST_F(ElasticTableTest, DeferredRemovalWaitsForMaintain) {
    for (std::uint64_t seed = 1; seed < 1000; ++seed) {
        Map map = Map::create(14, 3, seed);
        fill(map, 1, 14);
        std::vector<SlotIndex> level_two;
        for (std::uint64_t id = 1; id <= 14; ++id)
            if (level_of(map, id) == 2) level_two.push_back(*map.find_slot(int_key(id)));
        if (level_two.size() != 2 || map.displaced()) continue;

        for (SlotIndex slot : level_two) {
            Map::Entry taken = map.take_at(slot);
            EXPECT_EQ(taken.value, taken.key.id * 10);
            release_entry<IntKeyPolicy>(taken);
        }
        EXPECT_EQ(TableAccess(map).level_deleted(2), 2u);
        EXPECT_NO_THROW(map.check_consistency());
        map.maintain();
        EXPECT_EQ(TableAccess(map).level_deleted(2), 0u);
        EXPECT_EQ(map.size(), 12u);
        EXPECT_NO_THROW(map.check_consistency());
        EXPECT_EQ(failure_text([&] { map.take_at(level_two[0]); }), "Elastic slot to remove is not occupied");
        return;
    }
    FAIL() << "no seed put two entries in level 2";
}

// With every hash equal, all keys share one probe sequence; once the batch
// levels along it are full, the entry goes to the first free slot and the
// displaced flag makes lookups scan the table.
TEST_F(ElasticTableTest, FallbackPlacementSetsTheOverflowFlag) {
    CollidingMap map = CollidingMap::create(16, 64, 3);
    std::uint64_t inserted = 0;
    while (!map.displaced() && inserted < 2000) map.upsert(IntKey{inserted, 0}, inserted), ++inserted;
    ASSERT_TRUE(map.displaced()) << "no fallback placement in " << inserted << " insertions";
    EXPECT_NO_THROW(map.check_consistency());
    for (std::uint64_t id = 0; id < inserted; ++id) {
        const auto* entry = map.find(IntKey{id, 0});
        ASSERT_NE(entry, nullptr) << "id " << id;
        EXPECT_EQ(entry->value, id);
    }
    EXPECT_EQ(map.find(IntKey{inserted, 0}), nullptr);
    map.clear();
    EXPECT_FALSE(map.displaced());
    EXPECT_EQ(TableAccess(map).probe_bound(), 0u);
}

// A rebuild places every key by its own probe sequence again and clears the
// flag; colliding keys need a larger table for that to succeed.
TEST_F(ElasticTableTest, RebuildAfterFallbackClearsTheOverflowFlag) {
    for (std::uint64_t seed = 1; seed < 100; ++seed) {
        CollidingMap map = CollidingMap::create(0, 3, seed);
        std::uint64_t inserted = 0;
        while (!map.displaced() && inserted < 300) map.upsert(IntKey{inserted, 0}, inserted), ++inserted;
        if (!map.displaced()) continue;
        map.reserve_for(2 * map.insertion_limit());
        if (map.displaced()) continue;
        EXPECT_NO_THROW(map.check_consistency());
        EXPECT_EQ(map.size(), inserted);
        for (std::uint64_t id = 0; id < inserted; ++id) EXPECT_NE(map.find(IntKey{id, 0}), nullptr) << "id " << id;
        return;
    }
    FAIL() << "no seed both overflowed and rebuilt without fallback";
}

// Removals leave their keys' bits in the filter until more keys were
// removed than the table holds; then the filter is rebuilt from the
// live keys alone.
TEST_F(ElasticTableTest, SummaryIsRebuiltAfterRemovalsExceedTheLimit) {
    Map map = Map::create(14, 3, 21);
    ASSERT_EQ(TableAccess(map).filter_buckets(), 2u);
    auto bucket_of = [&](std::uint64_t id) {
        return scale_to(elastic::KeyHashes(mixed_hash(static_cast<std::int64_t>(id), map.seed())).probe_hash(), 2);
    };
    // `gone` is removed once; `churned`, in the other bucket, is removed and
    // re-inserted until the removals pass the limit of 14.
    const std::uint64_t gone = 1;
    std::uint64_t churned = 2;
    while (bucket_of(churned) == bucket_of(gone)) ++churned;
    map.upsert(int_key(gone), 10);
    map.upsert(int_key(churned), churned * 10);
    map.remove(int_key(gone));
    EXPECT_TRUE(TableAccess(map).filter_may_contain(int_key(gone))) << "removal does not clear filter bits";
    for (std::uint64_t round = 2; round <= 14; ++round) {
        map.remove(int_key(churned));
        map.upsert(int_key(churned), churned * 10);
        EXPECT_EQ(map.filter_removals(), round);
    }
    EXPECT_TRUE(TableAccess(map).filter_may_contain(int_key(gone)));
    map.remove(int_key(churned));  // the 15th removal
    EXPECT_EQ(map.filter_removals(), 0u);
    EXPECT_FALSE(TableAccess(map).filter_may_contain(int_key(gone)));
    EXPECT_FALSE(TableAccess(map).filter_may_contain(int_key(churned)));
    map.upsert(int_key(churned), churned * 10);
    EXPECT_TRUE(TableAccess(map).filter_may_contain(int_key(churned)));
    expect_holds_exactly(map, {churned});
    EXPECT_EQ(map.find(int_key(gone)), nullptr);
}

// An absent key whose filter bits are all set by other keys passes the
// filter; the probe-list walk still reports it absent.
TEST_F(ElasticTableTest, FilterFalsePositiveIsStillAbsent) {
    Map map = Map::create(0, 3, 31);
    fill(map, 1, 200);
    std::uint64_t passing = 0;
    for (std::uint64_t id = 1000; id < 100000 && passing < 20; ++id) {
        if (!TableAccess(map).filter_may_contain(int_key(id))) continue;
        ++passing;
        EXPECT_EQ(map.find(int_key(id)), nullptr) << "id " << id;
    }
    EXPECT_EQ(passing, 20u);
}

TEST_F(ElasticTableTest, ClearReleasesEverythingAndKeepsTheCapacity) {
    Map map = Map::create(0, 3, 41);
    fill(map, 1, 100);
    for (std::uint64_t id = 1; id <= 30; ++id) map.remove(int_key(id));
    std::uint64_t slots = map.slot_count();
    std::uint64_t limit = map.insertion_limit();
    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.slot_count(), slots);
    EXPECT_EQ(map.insertion_limit(), limit);
    EXPECT_EQ(keys_released(), 100u);
    EXPECT_EQ(values_released(), 70u);  // the other 30 went back to the caller
    for (unsigned level = 0; level < TableAccess(map).level_count(); ++level) {
        EXPECT_EQ(TableAccess(map).level_live(level), 0u);
        EXPECT_EQ(TableAccess(map).level_deleted(level), 0u);
    }
    EXPECT_EQ(TableAccess(map).probe_bound(), 0u);
    EXPECT_TRUE(TableAccess(map).probe_list().empty());
    EXPECT_EQ(map.filter_removals(), 0u);
    EXPECT_FALSE(TableAccess(map).filter_may_contain(int_key(50)) && TableAccess(map).filter_may_contain(int_key(51)) &&
                 TableAccess(map).filter_may_contain(int_key(52)));
    // A later insertion starts again in batch 0, in level 0.
    map.upsert(int_key(7), 70);
    EXPECT_EQ(TableAccess(map).batch_window().index, 0u);
    EXPECT_EQ(level_of(map, 7), 0u);
    expect_holds_exactly(map, {7});
}

TEST_F(ElasticTableTest, EveryKeyAndValueIsReleasedExactlyOnce) {
    std::uint64_t keys_in = 0;
    std::uint64_t values_in = 0;
    std::uint64_t values_back = 0;
    {
        Map map = Map::create(0, 3, 51);
        for (std::uint64_t round = 0; round < 3; ++round) {
            for (std::uint64_t id = 0; id < 500; ++id) {
                ++keys_in, ++values_in;
                if (map.upsert(int_key(id), id)) ++values_back;
            }
            for (std::uint64_t id = round; id < 500; id += 3)
                if (map.remove(int_key(id))) ++values_back;
        }
        Map moved = std::move(map);
        EXPECT_EQ(map.size(), 0u);
        EXPECT_GT(moved.size(), 0u);
    }
    EXPECT_EQ(keys_released(), keys_in);
    EXPECT_EQ(values_released() + values_back, values_in);

    std::uint64_t set_keys_before = keys_released();
    {
        Set set = Set::create(0, 3, 52);
        for (std::uint64_t id = 0; id < 300; ++id) set.add(int_key(id % 200));
        for (std::uint64_t id = 0; id < 50; ++id) set.remove(int_key(id));
    }
    EXPECT_EQ(keys_released() - set_keys_before, 300u);
}

TEST_F(ElasticTableTest, ReserveGrowsToTheSmallestDoublingThatFits) {
    Map map = Map::create(0, 3, 61);
    map.reserve_for(100);
    EXPECT_EQ(map.slot_count(), 128u);
    fill(map, 1, 50);
    map.reserve_for(112);
    EXPECT_EQ(map.slot_count(), 128u);
    map.reserve_for(113);
    EXPECT_EQ(map.slot_count(), 256u);
    std::set<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= 50; ++id) ids.insert(id);
    expect_holds_exactly(map, ids);
    for (std::uint64_t id = 51; id <= 224; ++id) map.upsert(int_key(id), id * 10);
    EXPECT_EQ(map.slot_count(), 256u);
}

// A reserve no table can satisfy fails before anything changes.
TEST_F(ElasticTableTest, ImpossibleReserveLeavesTheTableAsItWas) {
    Map map = Map::create(0, 3, 71);
    fill(map, 1, 20);
    std::set<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= 20; ++id) ids.insert(id);
    EXPECT_EQ(failure_text([&] { map.reserve_for(kMaxU64); }), "too large: capacity overflow");
    EXPECT_EQ(failure_text([&] { map.reserve_for(std::uint64_t{1} << 33); }), "too large: capacity overflow");
    EXPECT_EQ(failure_text([&] { map.reserve_for(std::uint64_t{1} << 28); }),
              "too large: capacity overflow: the largest elastic table holds 117440512 entries (134217728 slots at "
              "reserve exponent 3)");
    EXPECT_EQ(map.slot_count(), 32u);
    expect_holds_exactly(map, ids);
}

TEST_F(ElasticTableTest, NoReserveFillsEverySlot) {
    Map map = Map::create(16, 64, 81);
    EXPECT_EQ(map.insertion_limit(), 16u);
    fill(map, 1, 16);
    EXPECT_EQ(map.slot_count(), 16u);
    map.upsert(int_key(17), 170);
    EXPECT_EQ(map.slot_count(), 32u);
    EXPECT_NO_THROW(map.check_consistency());
}

TEST_F(ElasticTableTest, ConsistencyCheckCatchesACorruptedEntry) {
    Map map = Map::create(0, 3, 91);
    fill(map, 1, 10);
    EXPECT_NO_THROW(map.check_consistency());
    SlotIndex slot = *map.find_slot(int_key(3));
    map.entry_at(slot).key.hash ^= 0x1234;  // the key no longer matches its slot
    EXPECT_THROW(map.check_consistency(), InvariantFailure);
    map.entry_at(slot).key.hash ^= 0x1234;
    EXPECT_NO_THROW(map.check_consistency());
}

}  // namespace
}  // namespace korvane
