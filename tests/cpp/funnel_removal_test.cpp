// The funnel table's deleted-slot limit: one for the whole table, past
// which a removal rebuilds it at the same size. What both engines share is
// tested in engine_contract_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>

#include "funnel/table.hpp"
#include "key/int_keys.hpp"

namespace korvane {
namespace {

using namespace korvane::funnel;

using Map = FunnelTable<IntKeyPolicy, SlotKind::kMap>;

constexpr std::uint64_t kSeed = 0x13198a2e03707344ull;

Map filled(std::uint64_t capacity, std::uint64_t count) {
    Map table = Map::create(capacity, 3, kSeed);
    for (std::uint64_t id = 0; id < count; ++id) table.upsert(int_key(id), id);
    return table;
}

// One removal past the deleted-slot limit rebuilds the table at the same
// size: the deleted slots are gone and every remaining key is still there.
TEST(FunnelMaintain, MoreDeletedSlotsThanTheLimitRebuildAtTheSameSize) {
    struct Case {
        std::uint64_t capacity, slots, deleted_slot_limit;
    };
    for (const Case& c : {Case{126, 144, 108}, Case{1000, 1142, 635}}) {
        SCOPED_TRACE(c.slots);
        Map table = filled(c.capacity, c.capacity);
        ASSERT_EQ(table.slot_count(), c.slots);
        for (std::uint64_t id = 0; id < c.deleted_slot_limit; ++id) table.remove(int_key(id));
        EXPECT_EQ(table.deleted_slots(), c.deleted_slot_limit);
        table.remove(int_key(c.deleted_slot_limit));
        EXPECT_EQ(table.deleted_slots(), 0u);
        EXPECT_EQ(table.slot_count(), c.slots);
        EXPECT_EQ(table.insertion_limit(), c.capacity);
        EXPECT_EQ(table.filter_removals(), 0u);
        EXPECT_EQ(table.size(), c.capacity - c.deleted_slot_limit - 1);
        for (std::uint64_t id = c.deleted_slot_limit + 1; id < c.capacity; ++id)
            ASSERT_NE(table.find(int_key(id)), nullptr) << id;
        EXPECT_NO_THROW(table.check_consistency());
    }
}

// Deleting and adding different keys over and over keeps the slot count
// while the size stays below the insertion limit; deleted slots are dropped
// whenever they pass the deleted-slot limit (108 here). One at a time, insertions reuse deleted slots about as fast as
// removals make them; in batches they pile up.
TEST(FunnelMaintain, ChurnNeverGrowsAndDropsDeletedSlotsPastTheLimit) {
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
    EXPECT_GE(rebuilds, 20u) << "every batch of 120 removals passes the limit of 108";
    EXPECT_EQ(table.size(), 126u);
    for (std::uint64_t id = oldest; id < next_id; ++id) ASSERT_NE(table.find(int_key(id)), nullptr) << id;
    EXPECT_NO_THROW(table.check_consistency());
}

}  // namespace
}  // namespace korvane
