// A refused allocation leaves the funnel table as it was. Table storage is
// the only aligned allocation in this program, so refusing aligned
// operator new on request refuses exactly the table's blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "funnel/table.hpp"
#include "key/int_keys.hpp"
#include "support/refused_allocation.hpp"

namespace korvane {
namespace {

using namespace korvane::funnel;

using Map = FunnelTable<IntKeyPolicy, SlotKind::kMap>;

using test::RefusedAllocation;

void expect_holds(const Map& table, std::uint64_t from, std::uint64_t to) {
    EXPECT_EQ(table.size(), to - from);
    for (std::uint64_t id = from; id < to; ++id) {
        ASSERT_NE(table.find(int_key(id)), nullptr) << id;
        EXPECT_EQ(table.find(int_key(id))->value, id);
    }
    EXPECT_NO_THROW(table.check_consistency());
}

TEST(FunnelAllocation, RefusedConstructionThrowsBadAlloc) {
    RefusedAllocation refused;
    EXPECT_THROW(Map::create(100, 3, 1), std::bad_alloc);
    EXPECT_NO_THROW(Map::create(0, 3, 1)) << "the empty table allocates nothing";
    // The refusal names the size of the block that was asked for.
    try {
        Map::create(100, 3, 1);
    } catch (const StorageRefused& storage) {
        const std::string text = storage.what();
        EXPECT_EQ(text.rfind("memory allocation failed: ", 0), 0u) << text;
        EXPECT_NE(text.find(" bytes of table storage"), std::string::npos) << text;
    }
}

TEST(FunnelAllocation, RefusedGrowthKeepsTheOldStorage) {
    Map table = Map::create(126, 3, 1);
    for (std::uint64_t id = 0; id < 126; ++id) table.upsert(int_key(id), id);
    const std::uint64_t keys_before = IntKeyPolicy::released_keys.load();
    {
        RefusedAllocation refused;
        EXPECT_THROW(table.upsert(int_key(126), 126), std::bad_alloc);
        EXPECT_THROW(table.reserve_for(1000), std::bad_alloc);
    }
    EXPECT_EQ(IntKeyPolicy::released_keys.load(), keys_before) << "a failed insertion takes no reference";
    EXPECT_EQ(table.slot_count(), 144u);
    expect_holds(table, 0, 126);
    table.upsert(int_key(126), 126);
    EXPECT_EQ(table.slot_count(), 344u);
    expect_holds(table, 0, 127);
}

// The removal that would purge deleted slots cannot get new storage. The
// removal itself has succeeded and is reported as such; the table keeps its
// deleted slots, stays valid, and a later removal purges them.
TEST(FunnelAllocation, RefusedMaintenanceRebuildKeepsTheRemoval) {
    Map table = Map::create(126, 3, 1);
    for (std::uint64_t id = 0; id < 126; ++id) table.upsert(int_key(id), id);
    for (std::uint64_t id = 0; id < 108; ++id) table.remove(int_key(id));
    const std::uint64_t keys_before = IntKeyPolicy::released_keys.load();
    {
        RefusedAllocation refused;
        EXPECT_EQ(table.remove(int_key(108)), std::optional<std::uint64_t>(108));
    }
    EXPECT_EQ(IntKeyPolicy::released_keys.load(), keys_before + 1);
    EXPECT_EQ(table.deleted_slots(), 109u) << "more than T = 108, kept for want of memory";
    expect_holds(table, 109, 126);
    table.remove(int_key(109));
    EXPECT_EQ(table.deleted_slots(), 0u);
    expect_holds(table, 110, 126);
}

}  // namespace
}  // namespace korvane
