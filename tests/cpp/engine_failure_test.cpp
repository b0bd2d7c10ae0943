// Failures inside both engines: a key comparison that throws, and growth
// ahead of a load that is too large or refused. Either way the table must be
// exactly as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/engine.hpp"
#include "elastic/table.hpp"
#include "funnel/table.hpp"
#include "key/int_keys.hpp"
#include "key/policy.hpp"
#include "support/refused_allocation.hpp"

namespace korvane {
namespace {

struct ComparisonThrown : std::runtime_error {
    ComparisonThrown() : std::runtime_error("comparison raised") {}
};

// Every key has the same hash, so every key is compared with the keys
// stored before it; comparing two different keys when either is the
// poisoned one throws, as the Python policy does when __eq__ raises.
struct PoisonedKeyPolicy {
    using Key = IntKey;
    using Value = std::uint64_t;

    static constexpr std::int64_t kSharedHash = 0x7a11;
    static inline std::uint64_t poisoned = std::numeric_limits<std::uint64_t>::max();
    static inline std::atomic<std::uint64_t> released_keys{0};
    static inline std::atomic<std::uint64_t> released_values{0};

    static std::int64_t stored_hash(const Key&) noexcept { return kSharedHash; }
    static bool keys_equal(const Key& a, const Key& b) {
        if (a.id != b.id && (a.id == poisoned || b.id == poisoned)) throw ComparisonThrown();
        return a.id == b.id;
    }
    static void release_key(Key&) noexcept { released_keys.fetch_add(1, std::memory_order_relaxed); }
    static void release_value(Value&) noexcept { released_values.fetch_add(1, std::memory_order_relaxed); }
};

static_assert(KeyPolicy<PoisonedKeyPolicy>);

IntKey key(std::uint64_t id) { return IntKey{id, PoisonedKeyPolicy::kSharedHash}; }

class Poisoned {
public:
    explicit Poisoned(std::uint64_t id) { PoisonedKeyPolicy::poisoned = id; }
    ~Poisoned() { PoisonedKeyPolicy::poisoned = std::numeric_limits<std::uint64_t>::max(); }
};

using test::RefusedAllocation;

// Everything a caller can observe of a table, to compare before and after.
struct Snapshot {
    std::uint64_t size, slots, limit, released_keys, released_values;
    std::vector<std::pair<SlotIndex, std::uint64_t>> ids;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

template <class Table>
Snapshot snapshot(const Table& table) {
    Snapshot shot{table.size(),
                  table.slot_count(),
                  table.insertion_limit(),
                  PoisonedKeyPolicy::released_keys.load(),
                  PoisonedKeyPolicy::released_values.load(),
                  {}};
    SlotWalk walk = table.walk();
    while (std::optional<SlotIndex> slot = walk.next()) shot.ids.emplace_back(*slot, table.entry_at(*slot).key.id);
    return shot;
}

// Whether the table stored some key outside its own probe sequence, so
// that lookups end in the scan of every slot.
template <class Table>
bool scans_every_slot(const Table& table) {
    return table.displaced();
}

template <class Table>
class EngineFailure : public ::testing::Test {
protected:
    static constexpr bool kMap = Table::kKind == SlotKind::kMap;

    static void store(Table& table, std::uint64_t id) {
        if constexpr (kMap) {
            table.upsert(key(id), id);
        } else {
            table.add(key(id));
        }
    }

    // A table whose insertion limit is exactly `count`, holding ids 0 ..
    // count-1: the next new key would make it grow.
    static Table full_table(std::uint64_t capacity) {
        Table table = Table::create(capacity, kDefaultReserveExponent, 0x5eed);
        for (std::uint64_t id = 0; table.size() < table.insertion_limit(); ++id) store(table, id);
        return table;
    }
};

using Engines =
    ::testing::Types<ElasticTable<PoisonedKeyPolicy, SlotKind::kMap>, ElasticTable<PoisonedKeyPolicy, SlotKind::kSet>,
                     FunnelTable<PoisonedKeyPolicy, SlotKind::kMap>, FunnelTable<PoisonedKeyPolicy, SlotKind::kSet>>;
TYPED_TEST_SUITE(EngineFailure, Engines);

// Lookup, insertion (into a full table, which would grow next) and removal
// of an absent key compare it with the stored keys until the poisoned one
// throws. Poisoning the first stored key stops them on their first
// comparison; poisoning the last one, which a table of one shared hash has
// placed outside its sequence, stops them in the scan of every slot.
TYPED_TEST(EngineFailure, ThrowingComparisonLeavesTheTableAsItWas) {
    using Table = TypeParam;
    for (std::uint64_t capacity : {1u, 14u, 1000u}) {
        Table table = TestFixture::full_table(capacity);
        const std::uint64_t last = table.size() - 1;
        for (std::uint64_t poisoned : {std::uint64_t{0}, last}) {
            SCOPED_TRACE(::testing::Message() << "capacity " << capacity << ", poisoned " << poisoned);
            Poisoned poison(poisoned);
            const Snapshot before = snapshot(table);
            const IntKey absent = key(1'000'000);
            EXPECT_THROW(table.find(absent), ComparisonThrown);
            EXPECT_THROW(table.find_slot(absent), ComparisonThrown);
            EXPECT_THROW(table.remove(absent), ComparisonThrown);
            EXPECT_THROW(TestFixture::store(table, 1'000'000), ComparisonThrown);
            EXPECT_EQ(snapshot(table), before) << "a failed operation changed the table or released a reference";
        }
        // Checking looks every key up, so it runs with no key poisoned.
        EXPECT_NO_THROW(table.check_consistency());
    }
}

TYPED_TEST(EngineFailure, TheScanOfEverySlotIsReachedBeforeTheThrow) {
    // Guards the case above: with one shared hash, the last keys of a full
    // table of 1000 lie outside their own probe sequence.
    EXPECT_TRUE(scans_every_slot(TestFixture::full_table(1000)));
}

// Rebuilds, growth and copies move entries without comparing keys, so a
// poisoned key changes nothing about them.
TYPED_TEST(EngineFailure, RebuildsAndCopiesCompareNoKeys) {
    using Table = TypeParam;
    Table table = TestFixture::full_table(100);
    Table copy = Table::create(table.size(), kDefaultReserveExponent, 0xc0de);
    {
        Poisoned poison(0);
        EXPECT_NO_THROW(table.reserve_for(table.size() * 4));
        EXPECT_EQ(table.try_reserve_for(table.size() * 16), ReserveOutcome::kDone);
        SlotWalk walk = table.walk();
        while (std::optional<SlotIndex> slot = walk.next()) {
            EXPECT_NO_THROW(copy.insert_absent(table.entry_at(*slot)));
        }
    }
    EXPECT_EQ(copy.size(), table.size());
    EXPECT_NO_THROW(table.check_consistency());
    EXPECT_NO_THROW(copy.check_consistency());
    // The copy shares the original's entries; let neither release them twice.
    while (copy.size() > 0) copy.take_at(*copy.walk().next());
}

TYPED_TEST(EngineFailure, TryReserveAnswersTooLargeAndNoMemoryAsValues) {
    using Table = TypeParam;
    Table table = TestFixture::full_table(14);
    const Snapshot before = snapshot(table);
    EXPECT_EQ(table.try_reserve_for(std::numeric_limits<std::uint64_t>::max()), ReserveOutcome::kTooLarge);
    EXPECT_EQ(table.try_reserve_for(std::uint64_t{1} << 62), ReserveOutcome::kTooLarge);
    {
        RefusedAllocation refused;
        EXPECT_EQ(table.try_reserve_for(1000), ReserveOutcome::kNoMemory);
    }
    EXPECT_EQ(snapshot(table), before);
    EXPECT_NO_THROW(table.check_consistency());
    EXPECT_EQ(table.try_reserve_for(table.size()), ReserveOutcome::kDone) << "room enough: nothing to do";
    EXPECT_EQ(table.slot_count(), before.slots);
    EXPECT_EQ(table.try_reserve_for(1000), ReserveOutcome::kDone);
    EXPECT_GE(table.insertion_limit(), 1000u);
    EXPECT_EQ(table.size(), before.size);
    EXPECT_NO_THROW(table.check_consistency());
}

}  // namespace
}  // namespace korvane
