// ElasticTable's geometry and placement: construction, placement by
// batches, growth, the levels' deleted-slot limits, fallback placement,
// what clear() and reserve_for() do to the levels. What both engines share
// is tested in engine_contract_test.cpp.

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

// These checks happen at compile time, so an instantiation that stops meeting the EngineTable
// concept breaks the build instead of failing one test.
static_assert(EngineTable<Map>);
static_assert(EngineTable<Set>);
static_assert(EngineTable<CollidingMap>);

using testing::failure_text;

// Fixes the process key so that every run places keys identically.
class ElasticTableTest : public ::testing::Test {
protected:
    void SetUp() override { replace_process_hashing_key_for_testing(0x2545f4914f6cdd1dull); }

    // Inserts ids [first, first + count) with value id * 10.
    static void fill(Map& map, std::uint64_t first, std::uint64_t count) {
        // upsert returns the old value when the key is present, so this also asserts that each id
        // is new to the map. ASSERT leaves only this helper on failure; the calling test carries
        // on.
        for (std::uint64_t id = first; id < first + count; ++id) ASSERT_FALSE(map.upsert(int_key(id), id * 10));
    }

    // The id must be stored in the map: the result of find_slot is dereferenced without a check.
    static unsigned level_of(const Map& map, std::uint64_t id) {
        return TableAccess(map).level_of_slot(*map.find_slot(int_key(id)));
    }

    // Compares the map with ids from both directions: a walk over the slots must yield these ids
    // and no others, and a lookup must reach each one. Values must follow the id * 10 rule of
    // fill, so a test that stores other values cannot use it.
    static void expect_holds_exactly(const Map& map, const std::set<std::uint64_t>& ids) {
        EXPECT_NO_THROW(map.check_consistency());
        EXPECT_EQ(map.size(), ids.size());
        // A set collects the walked ids so that a second sighting of the same id fails at its
        // insertion, which a comparison of the two sets alone would hide.
        std::set<std::uint64_t> walked;
        SlotWalk walk = map.walk();
        while (auto slot = walk.next()) EXPECT_TRUE(walked.insert(map.entry_at(*slot).key.id).second);
        EXPECT_EQ(walked, ids);
        for (std::uint64_t id : ids) {
            const auto* entry = map.find(int_key(id));
            // ASSERT rather than EXPECT, because the next line dereferences the entry.
            ASSERT_NE(entry, nullptr) << "id " << id;
            EXPECT_EQ(entry->value, id * 10);
        }
    }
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
    // Nothing on the heap beside the block and its header: the probe list
    // keeps run ends only, and the header the store's cold state, in 80
    // bytes with the block's extent.
    using Header = elastic::ElasticStore<IntKeyPolicy, SlotKind::kMap>::Header;
    EXPECT_EQ(HeadedBlock::front_for(sizeof(Header)), 80u);
    EXPECT_EQ(sixteen.allocated_bytes(),
              elastic::BlockLayout::of(16, sizeof(Map::Entry)).bytes + 80 + HeadedBlock::kSlack);
    // An empty table has neither.
    EXPECT_EQ(Map::create(0, 3, 7).allocated_bytes(), 0u);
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
    // Indexed by batch number: after batch 0, each batch may use the level before its own as well
    // as its own.
    const std::set<unsigned> levels_of_batch[] = {{0}, {0, 1}, {1, 2}};
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        Map map = Map::create(14, 3, seed);
        for (std::uint64_t n = 1; n <= 14; ++n) {
            // Ids differ from seed to seed, so the runs vary in both keys and seed. Seed 3, for
            // example, uses 301 to 315.
            std::uint64_t id = seed * 100 + n;
            map.upsert(int_key(id), id * 10);
            ASSERT_EQ(map.slot_count(), 16u) << "seed " << seed << ", entry " << n;
            // The flag belongs to the whole table, not to one entry. Once it is set, the remaining
            // entries of this seed skip the batch and level checks, but the slot count above is
            // still checked for each.
            if (map.displaced()) continue;  // placed by fallback, anywhere
            // The batches take 6, 5 and 3 entries: n=6 is the last of batch 0, n=7 opens batch 1,
            // and n=12 opens batch 2, which ends at the limit of 14.
            unsigned batch = n <= 6 ? 0 : n <= 11 ? 1 : 2;
            EXPECT_EQ(TableAccess(map).batch_window().index, batch);
            EXPECT_TRUE(levels_of_batch[batch].contains(level_of(map, id)))
                << "seed " << seed << ": entry " << n << " in level " << level_of(map, id);
        }
        // One entry past the limit of 14. The value 0 is never read back, so it need not follow
        // the id * 10 rule.
        map.upsert(int_key(seed * 100 + 15), 0);
        EXPECT_EQ(map.slot_count(), 32u);
        EXPECT_EQ(map.insertion_limit(), 28u);
        EXPECT_EQ(map.size(), 15u);
        EXPECT_NO_THROW(map.check_consistency());
    }
}

// The last key inserted, removed and inserted again meets the same slots
// in the same states, so it takes its old, now deleted, slot.
TEST_F(ElasticTableTest, ReinsertionReusesTheDeletedSlot) {
    Map map = Map::create(0, 3, 11);
    fill(map, 1, 10);
    // Slot and level are noted while the key is still present, since neither can be looked up
    // after the removal.
    SlotIndex slot = *map.find_slot(int_key(10));
    unsigned level = TableAccess(map).level_of_slot(slot);
    EXPECT_EQ(map.remove(int_key(10)), std::optional<std::uint64_t>(100));
    // Removal marks the slot deleted instead of free, and the level counts it until an insertion
    // reuses the slot or a rebuild drops it.
    EXPECT_EQ(TableAccess(map).level_deleted(level), 1u);
    EXPECT_EQ(map.find(int_key(10)), nullptr);
    map.upsert(int_key(10), 100);
    EXPECT_EQ(map.find_slot(int_key(10)), slot);
    EXPECT_EQ(TableAccess(map).level_deleted(level), 0u);
    expect_holds_exactly(map, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
}

// Levels 8, 4, 2, 2: the deleted-slot limit of a size-2 level is 1, so
// losing both its entries rebuilds the table at once.
TEST_F(ElasticTableTest, SizeTwoLevelLosingBothEntriesRebuilds) {
    // Which keys reach level 2 depends on the seed, so the loop searches for a suitable one and
    // runs the real test once.
    for (std::uint64_t seed = 1; seed < 1000; ++seed) {
        Map map = Map::create(14, 3, seed);
        fill(map, 1, 14);
        std::vector<std::uint64_t> in_level_two;
        for (std::uint64_t id = 1; id <= 14; ++id)
            if (level_of(map, id) == 2) in_level_two.push_back(id);
        // Level 2 must be full for the second removal to pass the tolerance, and displaced tables
        // are skipped because a fallback may have put the entries there.
        if (in_level_two.size() != 2 || map.displaced()) continue;

        map.remove(int_key(in_level_two[0]));
        EXPECT_EQ(TableAccess(map).level_deleted(2), 1u);
        // The second deletion makes 2, above the tolerated 1. The rebuild happens inside remove,
        // so the next lines expect zero deletions in every level, not just level 2, with the slot
        // count unchanged.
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

// take_at leaves a level past its deleted-slot limit (one, for a level of
// two slots) until maintain(), where remove() would have rebuilt at once.
TEST_F(ElasticTableTest, DeferredRemovalLetsALevelPassItsDeletedSlotLimit) {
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

// remove_at is the immediate removal the Python module makes: keep() gets the
// entry after the bookkeeping and before the clean-up, and the clean-up
// looks only at the level the entry left. Level 2 has two slots and a limit
// of one deleted slot. Left past it by deferred removals, it is not rebuilt
// for by a removal from level 0 (maintain() would be); a removal that takes
// it past the limit itself rebuilds the table.
TEST_F(ElasticTableTest, ImmediateRemovalAtASlotCleansUpOnlyTheLevelItLeft) {
    for (std::uint64_t seed = 1; seed < 1000; ++seed) {
        Map map = Map::create(14, 3, seed);
        fill(map, 1, 14);
        std::vector<std::uint64_t> level_two;
        std::vector<std::uint64_t> level_zero;
        for (std::uint64_t id = 1; id <= 14; ++id) {
            if (level_of(map, id) == 2) level_two.push_back(id);
            if (level_of(map, id) == 0) level_zero.push_back(id);
        }
        if (level_two.size() != 2 || map.displaced()) continue;

        auto remove_at = [](Map& table, std::uint64_t id, unsigned level, std::uint64_t deleted_when_kept) {
            std::uint64_t kept = 0;
            Map::Entry removed = table.remove_at(*table.find_slot(int_key(id)), [&](const Map::Entry& entry) {
                kept = entry.key.id;
                EXPECT_EQ(table.find(int_key(id)), nullptr) << "the bookkeeping comes first";
                EXPECT_EQ(TableAccess(table).level_deleted(level), deleted_when_kept) << "the clean-up comes last";
            });
            EXPECT_EQ(kept, id);
            EXPECT_EQ(removed.key.id, id);
            EXPECT_EQ(removed.value, id * 10);
            release_entry<IntKeyPolicy>(removed);
        };
        auto take = [](Map& table, std::uint64_t id) {
            Map::Entry taken = table.take_at(*table.find_slot(int_key(id)));
            release_entry<IntKeyPolicy>(taken);
        };

        take(map, level_two[0]);
        take(map, level_two[1]);
        remove_at(map, level_zero[0], 0, 1);
        EXPECT_EQ(TableAccess(map).level_deleted(2), 2u) << "level 2 waits for maintain()";
        EXPECT_EQ(TableAccess(map).level_deleted(0), 1u);
        EXPECT_NO_THROW(map.check_consistency());

        Map again = Map::create(14, 3, seed);
        fill(again, 1, 14);
        take(again, level_two[0]);
        remove_at(again, level_two[1], 2, 2);
        for (unsigned level = 0; level < TableAccess(again).level_count(); ++level)
            EXPECT_EQ(TableAccess(again).level_deleted(level), 0u) << "level " << level;
        std::set<std::uint64_t> left;
        for (std::uint64_t id = 1; id <= 14; ++id)
            if (id != level_two[0] && id != level_two[1]) left.insert(id);
        expect_holds_exactly(again, left);
        return;
    }
    FAIL() << "no seed put two entries in level 2";
}

// With every hash equal, all keys share one probe sequence; once the batch
// levels along it are full, the entry goes to the first free slot and the
// table is displaced: lookups that miss scan every slot.
TEST_F(ElasticTableTest, FallbackPlacementMarksTheTableDisplaced) {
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

// A rebuild places every key by its own probe sequence again, and the table
// is no longer displaced; colliding keys need a larger table for that.
TEST_F(ElasticTableTest, RebuildAfterFallbackEndsTheDisplacement) {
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
    FAIL() << "no seed was both displaced and rebuilt without fallback";
}

// What clear() keeps and releases is the engine contract
// (engine_contract_test.cpp); here, that every level starts empty again.
TEST_F(ElasticTableTest, ClearEmptiesEveryLevelAndStartsAgainAtBatchZero) {
    Map map = Map::create(0, 3, 41);
    fill(map, 1, 100);
    for (std::uint64_t id = 1; id <= 30; ++id) map.remove(int_key(id));
    map.clear();
    for (unsigned level = 0; level < TableAccess(map).level_count(); ++level) {
        EXPECT_EQ(TableAccess(map).level_live(level), 0u);
        EXPECT_EQ(TableAccess(map).level_deleted(level), 0u);
    }
    EXPECT_EQ(TableAccess(map).probe_bound(), 0u);
    EXPECT_TRUE(TableAccess(map).probe_list().empty());
    // A later insertion starts again in batch 0, in level 0.
    map.upsert(int_key(7), 70);
    EXPECT_EQ(TableAccess(map).batch_window().index, 0u);
    EXPECT_EQ(level_of(map, 7), 0u);
    expect_holds_exactly(map, {7});
}

TEST_F(ElasticTableTest, ReserveGrowsToTheSmallestDoublingThatFits) {
    Map map = Map::create(0, 3, 61);
    // Limits at k=3 are 14, 28, 56 and 112 for 16, 32, 64 and 128 slots, so 128 is the first size
    // with room for 100.
    map.reserve_for(100);
    EXPECT_EQ(map.slot_count(), 128u);
    fill(map, 1, 50);
    // The argument is a total, not an addition to the 50 entries already stored: 112 equals the
    // limit and needs no growth, while 113 needs 256 slots.
    map.reserve_for(112);
    EXPECT_EQ(map.slot_count(), 128u);
    map.reserve_for(113);
    EXPECT_EQ(map.slot_count(), 256u);
    std::set<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= 50; ++id) ids.insert(id);
    expect_holds_exactly(map, ids);
    // Fills up to id 224, the limit of 256 slots (256 - 32), so the reserved room must last
    // without another growth.
    for (std::uint64_t id = 51; id <= 224; ++id) map.upsert(int_key(id), id * 10);
    EXPECT_EQ(map.slot_count(), 256u);
}

// A reserve past the largest table fails before anything changes, naming
// where the largest table ends.
TEST_F(ElasticTableTest, ReserveBeyondTheLargestTableNamesIt) {
    Map map = Map::create(0, 3, 71);
    fill(map, 1, 20);
    std::set<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= 20; ++id) ids.insert(id);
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
    // All 16 slots are occupied, so the 17th key has no free slot and must grow the table first.
    map.upsert(int_key(17), 170);
    EXPECT_EQ(map.slot_count(), 32u);
    EXPECT_NO_THROW(map.check_consistency());
}

}  // namespace
}  // namespace korvane
