// The engine contract (common/engine.hpp), one typed suite over the four
// tables, elastic and funnel, map and set: what a table owns and releases,
// empty tables, replacement, removal and deferred removal, clearing, the
// filter's rebuild, reserve and growth, copies, walks, the consistency check,
// and refused allocation during construction, growth and the rebuild that
// drops deleted slots. Where a case needs a size, it asks the engine's own
// create() for it; the exact sizes and placements of each engine are tested
// in its own files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/engine.hpp"
#include "elastic/table.hpp"
#include "funnel/table.hpp"
#include "key/hashing.hpp"
#include "key/int_keys.hpp"
#include "key/policy.hpp"
#include "support/failure_text.hpp"
#include "support/refused_allocation.hpp"
#include "support/table_access.hpp"

namespace korvane {
namespace {

using test::RefusedAllocation;
using testing::failure_text;

// One of the four tables, and the same engine and kind over another key
// policy.
template <template <class, SlotKind> class TableOf, SlotKind Kind>
struct Engine {
    template <class Policy>
    using With = TableOf<Policy, Kind>;
    using Table = With<IntKeyPolicy>;
};

// A key policy under which ids 5 and 1005 (with one hash) are equal but
// distinguishable, so that a test can tell which key object a table kept.
struct LooseIdPolicy : IntKeyPolicy {
    static bool keys_equal(const IntKey& a, const IntKey& b) noexcept {
        return a.hash == b.hash && a.id % 1000 == b.id % 1000;
    }
};

constexpr std::uint64_t kSeed = 0x243f6a8885a308d3ull;

template <class Param>
class EngineContract : public ::testing::Test {
protected:
    using Tested = typename Param::Table;
    static constexpr bool kMap = Tested::kKind == SlotKind::kMap;

    // Every run places keys alike, and releases count from the test's start.
    void SetUp() override {
        replace_process_hashing_key_for_testing(0x2545f4914f6cdd1dull);
        keys_at_start_ = IntKeyPolicy::released_keys.load();
        values_at_start_ = IntKeyPolicy::released_values.load();
    }

    std::uint64_t keys_released() const { return IntKeyPolicy::released_keys.load() - keys_at_start_; }
    std::uint64_t values_released() const { return IntKeyPolicy::released_values.load() - values_at_start_; }

    static Tested create(std::uint64_t capacity) { return Tested::create(capacity, kDefaultReserveExponent, kSeed); }

    // upsert(key, value) for maps, add(key) for sets: true when the key was
    // new. A replaced value goes back to the policy.
    template <class AnyTable>
    static bool store(AnyTable& table, const IntKey& key, std::uint64_t value) {
        if constexpr (kMap) {
            std::optional<std::uint64_t> old = table.upsert(key, value);
            if (old) AnyTable::Policy::release_value(*old);
            return !old;
        } else {
            return table.add(key);
        }
    }
    static bool store(Tested& table, std::uint64_t id) { return store(table, int_key(id), id); }

    // What a removal hands back: the value for maps, whether it removed for
    // sets; the value goes back to the policy.
    static bool remove(Tested& table, std::uint64_t id) {
        if constexpr (kMap) {
            std::optional<std::uint64_t> value = table.remove(int_key(id));
            if (value) IntKeyPolicy::release_value(*value);
            return value.has_value();
        } else {
            return table.remove(int_key(id));
        }
    }

    // Values and references a test handed over for `count` new keys.
    static constexpr std::uint64_t values_per_key() { return kMap ? 1 : 0; }

    // A table of `capacity` holding ids [0, count), each id its own value.
    static Tested filled(std::uint64_t capacity, std::uint64_t count) {
        Tested table = create(capacity);
        for (std::uint64_t id = 0; id < count; ++id) EXPECT_TRUE(store(table, id));
        return table;
    }

    // A table filled up to its insertion limit: the next new key grows it.
    static Tested full(std::uint64_t capacity) {
        Tested table = create(capacity);
        for (std::uint64_t id = 0; table.size() < table.insertion_limit(); ++id) store(table, id);
        return table;
    }

    static void expect_holds(const Tested& table, const std::set<std::uint64_t>& ids) {
        EXPECT_NO_THROW(table.check_consistency());
        EXPECT_EQ(table.size(), ids.size());
        std::set<std::uint64_t> walked;
        SlotWalk walk = table.walk();
        while (std::optional<SlotIndex> slot = walk.next()) {
            EXPECT_TRUE(walked.insert(table.entry_at(*slot).key.id).second);
        }
        EXPECT_EQ(walked, ids);
        for (std::uint64_t id : ids) {
            const auto* entry = table.find(int_key(id));
            ASSERT_NE(entry, nullptr) << "id " << id;
            if constexpr (kMap) {
                EXPECT_EQ(entry->value, id);
            }
        }
    }

    static std::set<std::uint64_t> ids(std::uint64_t from, std::uint64_t to) {
        std::set<std::uint64_t> range;
        for (std::uint64_t id = from; id < to; ++id) range.insert(id);
        return range;
    }

private:
    std::uint64_t keys_at_start_ = 0;
    std::uint64_t values_at_start_ = 0;
};

using Engines = ::testing::Types<Engine<ElasticTable, SlotKind::kMap>, Engine<ElasticTable, SlotKind::kSet>,
                                 Engine<FunnelTable, SlotKind::kMap>, Engine<FunnelTable, SlotKind::kSet>>;
TYPED_TEST_SUITE(EngineContract, Engines);

static_assert(EngineTable<ElasticTable<IntKeyPolicy, SlotKind::kMap>>);
static_assert(EngineTable<ElasticTable<IntKeyPolicy, SlotKind::kSet>>);
static_assert(EngineTable<FunnelTable<IntKeyPolicy, SlotKind::kMap>>);
static_assert(EngineTable<FunnelTable<IntKeyPolicy, SlotKind::kSet>>);

// ---- Empty tables ----------------------------------------------------------

// A table made for no entries has no storage; one made for some has storage
// and no entries. Neither finds anything; the first insertion into the
// storage-less one gives it the smallest table the engine makes.
TYPED_TEST(EngineContract, EmptyTablesFindNothingAndTheFirstInsertionGrows) {
    using Table = typename TestFixture::Tested;
    Table none = TestFixture::create(0);
    Table empty = TestFixture::create(100);
    EXPECT_EQ(none.slot_count(), 0u);
    EXPECT_EQ(none.insertion_limit(), 0u);
    for (Table* table : {&none, &empty}) {
        EXPECT_EQ(table->find(int_key(5)), nullptr);
        EXPECT_FALSE(table->find_slot(int_key(5)));
        EXPECT_FALSE(TestFixture::remove(*table, 5));
        EXPECT_FALSE(table->walk().next());
        EXPECT_FALSE(table->first_occupied());
        EXPECT_NO_THROW(table->check_consistency());
    }
    EXPECT_TRUE(TestFixture::store(none, 1));
    EXPECT_EQ(none.slot_count(), TestFixture::create(1).slot_count());
    EXPECT_EQ(none.insertion_limit(), TestFixture::create(1).insertion_limit());
    TestFixture::expect_holds(none, {1});
}

// ---- What a table owns and releases ----------------------------------------

// Everything handed to a table comes back exactly once: replaced values to
// the caller, replaced and removed keys to the policy, the rest when the
// table goes; a moved-from table holds nothing.
TYPED_TEST(EngineContract, EveryKeyAndValueIsReleasedExactlyOnce) {
    using Table = typename TestFixture::Tested;
    struct Case {
        std::uint64_t stores, distinct, rounds, removal_stride;
    };
    for (const Case& c : {Case{1000, 700, 1, 2}, Case{500, 500, 3, 3}}) {
        SCOPED_TRACE(::testing::Message() << c.stores << " stores of " << c.distinct << " ids");
        const std::uint64_t keys_before = this->keys_released();
        const std::uint64_t values_before = this->values_released();
        std::uint64_t stores = 0;
        std::uint64_t stored_at_the_end = 0;
        {
            Table table = TestFixture::create(0);
            for (std::uint64_t round = 0; round < c.rounds; ++round) {
                for (std::uint64_t id = 0; id < c.stores; ++id, ++stores) TestFixture::store(table, id % c.distinct);
                for (std::uint64_t id = round; id < c.distinct; id += c.removal_stride) TestFixture::remove(table, id);
            }
            Table moved = std::move(table);
            EXPECT_EQ(table.size(), 0u);
            EXPECT_FALSE(table.walk().next());
            stored_at_the_end = moved.size();
            EXPECT_GT(stored_at_the_end, 0u);
        }
        EXPECT_EQ(this->keys_released() - keys_before, stores) << "replaced, removed, or released with the table";
        // Replaced and removed values went back through the fixture's store
        // and remove; the rest went with the table.
        EXPECT_EQ(this->values_released() - values_before, stores * TestFixture::values_per_key());
    }
}

// Storing a key that is present keeps the stored key object and the table's
// size, even at the insertion limit; the caller's key is released and a
// map's old value goes back to the caller.
TYPED_TEST(EngineContract, StoringAPresentKeyKeepsTheStoredKeyAndNeverGrows) {
    using Loose = typename TypeParam::template With<LooseIdPolicy>;
    Loose table = Loose::create(126, kDefaultReserveExponent, kSeed);
    for (std::uint64_t id = 0; table.size() < table.insertion_limit(); ++id) {
        EXPECT_TRUE(TestFixture::store(table, int_key(id), id));
    }
    const std::uint64_t slots = table.slot_count();
    const std::uint64_t size = table.size();
    const std::uint64_t keys_before = this->keys_released();
    const std::uint64_t values_before = this->values_released();
    if constexpr (TestFixture::kMap) {
        EXPECT_EQ(table.upsert(IntKey{1005, 5}, 99), std::optional<std::uint64_t>(5)) << "the old value comes back";
        EXPECT_EQ(table.find(IntKey{5, 5})->value, 99u);
    } else {
        EXPECT_FALSE(table.add(IntKey{1005, 5}));
    }
    ASSERT_NE(table.find(IntKey{5, 5}), nullptr);
    EXPECT_EQ(table.find(IntKey{5, 5})->key.id, 5u) << "the first key object stays";
    EXPECT_EQ(table.slot_count(), slots) << "a present key never grows the table";
    EXPECT_EQ(table.size(), size);
    EXPECT_EQ(this->keys_released() - keys_before, 1u) << "the new key object is released";
    EXPECT_EQ(this->values_released() - values_before, 0u) << "no value is released by the table";
    EXPECT_NO_THROW(table.check_consistency());
}

// A removal releases the stored key and hands a map's value to the caller;
// removing an absent key changes nothing.
TYPED_TEST(EngineContract, RemovalHandsBackTheValueAndReleasesTheKey) {
    using Table = typename TestFixture::Tested;
    Table table = TestFixture::filled(0, 50);
    const std::uint64_t keys_before = this->keys_released();
    const std::uint64_t values_before = this->values_released();
    if constexpr (TestFixture::kMap) {
        EXPECT_EQ(table.remove(int_key(17)), std::optional<std::uint64_t>(17));
        EXPECT_FALSE(table.remove(int_key(17)).has_value()) << "removing an absent key changes nothing";
    } else {
        EXPECT_TRUE(table.remove(int_key(17)));
        EXPECT_FALSE(table.remove(int_key(17))) << "removing an absent key changes nothing";
    }
    EXPECT_EQ(this->keys_released() - keys_before, 1u);
    EXPECT_EQ(this->values_released() - values_before, 0u) << "the value went to the caller";
    EXPECT_EQ(table.find(int_key(17)), nullptr);
    EXPECT_EQ(table.size(), 49u);
    EXPECT_EQ(table.deleted_slots(), 1u);
    EXPECT_EQ(table.filter_removals(), 1u);
    std::set<std::uint64_t> left = TestFixture::ids(0, 50);
    left.erase(17);
    TestFixture::expect_holds(table, left);
}

// ---- Clearing --------------------------------------------------------------

TYPED_TEST(EngineContract, ClearReleasesEverythingAndKeepsTheStorage) {
    using Table = typename TestFixture::Tested;
    Table table = TestFixture::filled(0, 300);
    for (std::uint64_t id = 0; id < 300; id += 4) TestFixture::remove(table, id);
    const std::uint64_t slots = table.slot_count();
    const std::uint64_t limit = table.insertion_limit();
    const std::uint64_t keys_before = this->keys_released();
    const std::uint64_t values_before = this->values_released();
    table.clear();
    EXPECT_EQ(this->keys_released() - keys_before, 225u);
    EXPECT_EQ(this->values_released() - values_before, 225u * TestFixture::values_per_key());
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.deleted_slots(), 0u);
    EXPECT_EQ(table.filter_removals(), 0u);
    EXPECT_EQ(table.slot_count(), slots);
    EXPECT_EQ(table.insertion_limit(), limit);
    EXPECT_FALSE(table.walk().next());
    for (std::uint64_t id = 0; id < 300; ++id) {
        EXPECT_FALSE(TableAccess(table).filter_may_contain(int_key(id))) << "a cleared filter lets nothing through";
    }
    EXPECT_NO_THROW(table.check_consistency());
    for (std::uint64_t id = 0; id < limit; ++id) TestFixture::store(table, id + 1000);
    EXPECT_EQ(table.slot_count(), slots) << "a cleared table takes as many entries as before without growing";
    EXPECT_NO_THROW(table.check_consistency());
}

// Keys of one hash share one probe sequence; past its end they are placed
// outside it, which marks the table displaced until the next rebuild or
// clear.
TYPED_TEST(EngineContract, ClearForgetsThatTheTableWasDisplaced) {
    using Table = typename TestFixture::Tested;
    Table table = TestFixture::create(1000);
    for (std::uint64_t id = 0; id < 1000 && !table.displaced(); ++id) TestFixture::store(table, IntKey{id, 5}, id);
    ASSERT_TRUE(table.displaced()) << "no key of the shared hash was placed outside its sequence";
    table.clear();
    EXPECT_FALSE(table.displaced());
    EXPECT_EQ(table.find(IntKey{3, 5}), nullptr);
    EXPECT_NO_THROW(table.check_consistency());
}

// ---- Deferred removal ------------------------------------------------------

// take_at does the bookkeeping of a removal and nothing else, however many
// deleted slots pile up; maintain() drops them in one rebuild.
TYPED_TEST(EngineContract, DeferredRemovalWaitsForMaintain) {
    using Table = typename TestFixture::Tested;
    Table table = TestFixture::filled(126, 126);
    const std::uint64_t slots = table.slot_count();
    std::vector<SlotIndex> occupied;
    SlotWalk walk = table.walk();
    while (std::optional<SlotIndex> slot = walk.next()) occupied.push_back(*slot);
    std::set<std::uint64_t> left = TestFixture::ids(0, 126);
    for (std::size_t i = 0; i < 110; ++i) {
        typename Table::Entry taken = table.take_at(occupied[i]);
        if constexpr (TestFixture::kMap) {
            EXPECT_EQ(taken.value, taken.key.id);
        }
        left.erase(taken.key.id);
        release_entry<IntKeyPolicy>(taken);
    }
    EXPECT_EQ(table.deleted_slots(), 110u) << "take_at never rebuilds";
    EXPECT_NO_THROW(table.check_consistency());
    table.maintain();
    EXPECT_EQ(table.deleted_slots(), 0u);
    EXPECT_EQ(table.slot_count(), slots) << "the rebuild keeps the size";
    TestFixture::expect_holds(table, left);
}

// A drain as popitem and retain run it: the sweep takes in slot order, stops
// when asked, and maintenance runs once at its end.
TYPED_TEST(EngineContract, DrainTakesInSlotOrderAndMaintainsOnce) {
    using Table = typename TestFixture::Tested;
    using Entry = typename Table::Entry;
    Table table = TestFixture::filled(126, 126);
    const std::uint64_t slots = table.slot_count();
    const std::uint64_t lowest_id = table.entry_at(*table.walk().next()).key.id;
    EXPECT_EQ(table.first_occupied(), table.walk().next());

    // Drains the entries `wanted` names, `limit` at most, and says which ids
    // it took, in the order it took them.
    auto drain = [&](auto wanted, std::uint64_t limit) {
        std::vector<std::uint64_t> taken;
        TableAccess(table).drain(wanted, [&](Entry&& entry) {
            taken.push_back(entry.key.id);
            release_entry<IntKeyPolicy>(entry);
            return taken.size() < limit;
        });
        return taken;
    };
    const auto every = [](const Entry&) { return true; };

    std::vector<std::uint64_t> popped = drain(every, 1);
    ASSERT_EQ(popped, std::vector<std::uint64_t>{lowest_id});
    EXPECT_EQ(table.find(int_key(lowest_id)), nullptr);
    EXPECT_EQ(table.first_occupied(), table.walk().next()) << "the low-water cursor follows the front";

    // Every odd id in one sweep, then everything left in another: the second
    // leaves more deleted slots than an immediate removal would let stand,
    // dropped by the one rebuild at its end.
    drain([](const Entry& entry) { return entry.key.id % 2 == 1; }, kMaxU64);
    for (std::uint64_t id = 1; id < 126; id += 2) EXPECT_EQ(table.find(int_key(id)), nullptr) << id;
    EXPECT_NO_THROW(table.check_consistency());
    std::vector<std::uint64_t> in_slot_order;
    SlotWalk walk = table.walk();
    while (std::optional<SlotIndex> slot = walk.next()) in_slot_order.push_back(table.entry_at(*slot).key.id);
    std::vector<std::uint64_t> drained = drain(every, kMaxU64);
    EXPECT_EQ(drained, in_slot_order);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.deleted_slots(), 0u) << "rebuilt at the end of the sweep";
    EXPECT_EQ(table.slot_count(), slots);
    EXPECT_NO_THROW(table.check_consistency());
}

// ---- The filter ------------------------------------------------------------

// A removal cannot clear filter bits; after more removals than the
// insertion limit (with no rebuild in between) the filter is rebuilt from
// the live keys, and the removed ones are turned away again.
TYPED_TEST(EngineContract, FilterIsRebuiltAfterMoreRemovalsThanTheInsertionLimit) {
    using Table = typename TestFixture::Tested;
    Table table = TestFixture::create(14);
    const std::uint64_t limit = table.insertion_limit();
    const std::uint64_t gone = 1, churned = 2;
    TestFixture::store(table, gone);
    TestFixture::store(table, churned);
    TestFixture::remove(table, gone);
    EXPECT_TRUE(TableAccess(table).filter_may_contain(int_key(gone))) << "removal does not clear filter bits";
    // Removing and storing `churned` again reuses its deleted slot each
    // time: the removals climb, the deleted slots stay.
    for (std::uint64_t removals = 2; removals <= limit; ++removals) {
        TestFixture::remove(table, churned);
        TestFixture::store(table, churned);
        ASSERT_EQ(table.filter_removals(), removals);
    }
    const std::uint64_t deleted = table.deleted_slots();
    EXPECT_TRUE(TableAccess(table).filter_may_contain(int_key(gone)));
    TestFixture::remove(table, churned);
    EXPECT_EQ(table.filter_removals(), 0u) << "one removal past the insertion limit rebuilds the filter";
    EXPECT_EQ(table.deleted_slots(), deleted + 1) << "only the filter was rebuilt";
    EXPECT_FALSE(TableAccess(table).filter_may_contain(int_key(gone)));
    EXPECT_FALSE(TableAccess(table).filter_may_contain(int_key(churned)));
    TestFixture::store(table, churned);
    EXPECT_TRUE(TableAccess(table).filter_may_contain(int_key(churned)));
    TestFixture::expect_holds(table, {churned});
}

// An absent key whose filter bits are all set by other keys passes the
// filter; the probes still report it absent.
TYPED_TEST(EngineContract, AKeyThatPassesTheFilterIsStillAbsent) {
    using Table = typename TestFixture::Tested;
    Table table = TestFixture::filled(0, 200);
    std::uint64_t passing = 0;
    for (std::uint64_t id = 1000; id < 100000 && passing < 20; ++id) {
        if (!TableAccess(table).filter_may_contain(int_key(id))) continue;
        ++passing;
        EXPECT_EQ(table.find(int_key(id)), nullptr) << "id " << id;
    }
    EXPECT_EQ(passing, 20u);
}

// ---- Reserve and growth ----------------------------------------------------

// A table filled to its insertion limit grows on the next new key, to the
// table create() makes for twice the limit, keeping its seed and entries.
TYPED_TEST(EngineContract, GrowsAtTheInsertionLimitToTwiceTheLimit) {
    using Table = typename TestFixture::Tested;
    Table table = TestFixture::full(1);
    const std::uint64_t slots = table.slot_count();
    const std::uint64_t limit = table.insertion_limit();
    EXPECT_EQ(slots, TestFixture::create(1).slot_count()) << "filling up to the limit never grows";
    TestFixture::store(table, limit);
    EXPECT_EQ(table.slot_count(), TestFixture::create(2 * limit).slot_count());
    EXPECT_GE(table.insertion_limit(), 2 * limit);
    EXPECT_EQ(table.seed(), kSeed);
    TestFixture::expect_holds(table, TestFixture::ids(0, limit + 1));
}

// reserve_for(n) grows once, to the table create(n) would make; n entries
// then go in without growing; it never shrinks; past the limit it grows to
// at least twice the limit.
TYPED_TEST(EngineContract, ReserveGrowsOnceAhead) {
    using Table = typename TestFixture::Tested;
    Table table = TestFixture::create(0);
    table.reserve_for(1000);
    const std::uint64_t slots = table.slot_count();
    EXPECT_EQ(slots, TestFixture::create(1000).slot_count());
    EXPECT_GE(table.insertion_limit(), 1000u);
    table.reserve_for(500);
    EXPECT_EQ(table.slot_count(), slots) << "reserve never shrinks";
    for (std::uint64_t id = 0; id < 1000; ++id) TestFixture::store(table, id);
    EXPECT_EQ(table.slot_count(), slots);
    const std::uint64_t limit = table.insertion_limit();
    table.reserve_for(limit + 1);
    EXPECT_EQ(table.slot_count(), TestFixture::create(2 * limit).slot_count()) << "at least twice the previous limit";
    TestFixture::expect_holds(table, TestFixture::ids(0, 1000));
}

// A reserve no table can satisfy fails before anything changes.
TYPED_TEST(EngineContract, ImpossibleReserveLeavesTheTableAsItWas) {
    using Table = typename TestFixture::Tested;
    Table table = TestFixture::filled(0, 20);
    const std::uint64_t slots = table.slot_count();
    for (std::uint64_t needed : {kMaxU64, kMaxU64 - 1, std::uint64_t{1} << 63}) {
        EXPECT_EQ(failure_text([&] { table.reserve_for(needed); }).rfind("too large: capacity overflow", 0), 0u)
            << needed;
    }
    EXPECT_EQ(table.slot_count(), slots);
    TestFixture::expect_holds(table, TestFixture::ids(0, 20));
}

// ---- Copies and walks ------------------------------------------------------

// An entry-for-entry copy through insert_absent, as the Python copy does,
// into a table of another seed; each table then releases what it holds.
TYPED_TEST(EngineContract, InsertAbsentCopiesBetweenTables) {
    using Table = typename TestFixture::Tested;
    for (std::uint64_t capacity : {std::uint64_t{0}, std::uint64_t{300}}) {
        SCOPED_TRACE(::testing::Message() << "copy made for " << capacity);
        const std::uint64_t keys_before = this->keys_released();
        {
            Table source = TestFixture::filled(300, 300);
            Table copy = Table::create(capacity, kDefaultReserveExponent, kSeed ^ 1);
            SlotWalk walk = source.walk();
            while (std::optional<SlotIndex> slot = walk.next()) copy.insert_absent(source.entry_at(*slot));
            TestFixture::expect_holds(copy, TestFixture::ids(0, 300));
            TestFixture::expect_holds(source, TestFixture::ids(0, 300));
        }
        EXPECT_EQ(this->keys_released() - keys_before, 600u) << "each table released its own entries";
    }
}

TYPED_TEST(EngineContract, WalkVisitsOccupiedSlotsInSlotOrder) {
    using Table = typename TestFixture::Tested;
    Table table = TestFixture::filled(500, 400);
    for (std::uint64_t id = 0; id < 400; id += 3) TestFixture::remove(table, id);
    SlotWalk walk = table.walk();
    EXPECT_EQ(walk.size_hint(), table.size());
    std::vector<SlotIndex> slots;
    while (std::optional<SlotIndex> slot = walk.next()) slots.push_back(*slot);
    EXPECT_EQ(slots.size(), table.size());
    EXPECT_TRUE(std::is_sorted(slots.begin(), slots.end()));
    EXPECT_EQ(table.first_occupied(), std::optional<SlotIndex>(slots.front()));
    for (SlotIndex slot : slots) EXPECT_NE(table.entry_at(slot).key.id % 3, 0u);
}

// ---- The consistency check -------------------------------------------------

TYPED_TEST(EngineContract, ConsistencyCheckCatchesACorruptedEntry) {
    using Table = typename TestFixture::Tested;
    Table table = TestFixture::filled(0, 10);
    EXPECT_NO_THROW(table.check_consistency());
    SlotIndex slot = *table.find_slot(int_key(3));
    table.entry_at(slot).key.hash ^= 0x1234;  // the key no longer matches its slot
    EXPECT_THROW(table.check_consistency(), InvariantFailure);
    table.entry_at(slot).key.hash ^= 0x1234;
    EXPECT_NO_THROW(table.check_consistency());
}

// ---- Refused allocation ----------------------------------------------------
// Table storage is the only aligned allocation the engines make, so
// RefusedAllocation refuses exactly the tables' blocks.

TYPED_TEST(EngineContract, RefusedConstructionThrowsBadAlloc) {
    RefusedAllocation refused;
    EXPECT_THROW(TestFixture::create(100), std::bad_alloc);
    EXPECT_NO_THROW(TestFixture::create(0)) << "the empty table allocates nothing";
    // The refusal names the size of the block that was asked for.
    try {
        TestFixture::create(100);
        ADD_FAILURE() << "construction was not refused";
    } catch (const StorageRefused& storage) {
        const std::string text = storage.what();
        EXPECT_EQ(text.rfind("memory allocation failed: ", 0), 0u) << text;
        EXPECT_NE(text.find(" bytes of table storage"), std::string::npos) << text;
    }
}

// Growth refused by the allocator, on insertion or reserve, keeps the old
// storage and the caller's references; the table grows once memory is there.
TYPED_TEST(EngineContract, RefusedGrowthKeepsTheOldStorage) {
    using Table = typename TestFixture::Tested;
    Table table = TestFixture::full(126);
    const std::uint64_t limit = table.insertion_limit();
    const std::uint64_t slots = table.slot_count();
    const std::uint64_t keys_before = this->keys_released();
    {
        RefusedAllocation refused;
        EXPECT_THROW(TestFixture::store(table, limit), std::bad_alloc);
        EXPECT_THROW(table.reserve_for(8 * limit), std::bad_alloc);
    }
    EXPECT_EQ(this->keys_released(), keys_before) << "a failed insertion takes no reference";
    EXPECT_EQ(table.slot_count(), slots);
    TestFixture::expect_holds(table, TestFixture::ids(0, limit));
    TestFixture::store(table, limit);
    EXPECT_GT(table.slot_count(), slots);
    TestFixture::expect_holds(table, TestFixture::ids(0, limit + 1));
}

// The rebuild that would drop deleted slots cannot get new storage, whether
// a removal or maintain() asked for it. The removal itself has succeeded
// and is reported as such; the table keeps its deleted slots and stays
// valid, and a later clean-up drops them.
TYPED_TEST(EngineContract, RefusedRebuildKeepsTheRemoval) {
    using Table = typename TestFixture::Tested;
    // The removal, in id order, that asks for the first rebuild: where the
    // deleted slots fall back.
    std::uint64_t rebuilding = 0;
    {
        Table probe = TestFixture::filled(126, 126);
        while (rebuilding < 126) {
            const std::uint64_t before = probe.deleted_slots();
            TestFixture::remove(probe, rebuilding);
            if (probe.deleted_slots() <= before) break;
            ++rebuilding;
        }
        ASSERT_LT(rebuilding, 126u) << "no removal rebuilt the table";
    }
    Table table = TestFixture::filled(126, 126);
    for (std::uint64_t id = 0; id < rebuilding; ++id) TestFixture::remove(table, id);
    const std::uint64_t slots = table.slot_count();
    const std::uint64_t keys_before = this->keys_released();
    {
        RefusedAllocation refused;
        EXPECT_TRUE(TestFixture::remove(table, rebuilding));
        EXPECT_EQ(table.deleted_slots(), rebuilding + 1) << "kept for want of memory";
        EXPECT_NO_THROW(table.maintain()) << "a refused clean-up is no failure";
        EXPECT_EQ(table.deleted_slots(), rebuilding + 1);
    }
    EXPECT_EQ(this->keys_released(), keys_before + 1);
    EXPECT_EQ(table.slot_count(), slots);
    TestFixture::expect_holds(table, TestFixture::ids(rebuilding + 1, 126));
    table.maintain();
    EXPECT_EQ(table.deleted_slots(), 0u);
    TestFixture::expect_holds(table, TestFixture::ids(rebuilding + 1, 126));
}

}  // namespace
}  // namespace korvane
