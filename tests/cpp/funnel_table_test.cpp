// The funnel table's geometry and placement: construction, the largest
// table, and where keys that share one hash land. What both engines share
// is tested in engine_contract_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/engine.hpp"
#include "funnel/table.hpp"
#include "key/int_keys.hpp"
#include "support/failure_text.hpp"
#include "support/table_access.hpp"

namespace korvane {
namespace {

using namespace korvane::funnel;

using Map = FunnelTable<IntKeyPolicy, SlotKind::kMap>;
using Set = FunnelTable<IntKeyPolicy, SlotKind::kSet>;

// Checked when the file is compiled, so a member that either slot kind lacks stops the build here,
// even if no test below calls it.
static_assert(EngineTable<Map>, "the Python layer drives both engines through one interface");
static_assert(EngineTable<Set>, "the Python layer drives both engines through one interface");

// Fixed so that slot numbers can be compared exactly; growth has to carry it over unchanged, which
// the growth test checks.
constexpr std::uint64_t kSeed = 0x243f6a8885a308d3ull;

// Keys whose hash is shared by every id: they all follow one probe sequence.
IntKey colliding(std::uint64_t id, std::int64_t hash) { return IntKey{id, hash}; }

// The slots of a key's probe sequence, each once, in the order a walk first
// meets them: where successive colliding keys must land.
std::vector<SlotIndex> distinct_sequence(const Map& table, const IntKey& key) {
    std::vector<SlotIndex> slots;
    std::set<SlotIndex> seen;
    visit_probe_windows(TableAccess(table).layout(), TableAccess(table).hashes_of(key), [&](const ProbeWindow& window) {
        for (unsigned p = 0; p < window.span; ++p) {
            if (seen.insert(window.slot(p)).second) slots.push_back(window.slot(p));
        }
        return false;
    });
    return slots;
}

using testing::failure_text;

TEST(FunnelConstruction, CapacityBecomesTheSmallestAdmissibleTable) {
    struct Case {
        std::uint64_t capacity;
        std::uint32_t exponent;
        std::uint64_t slots, limit, filter_words;
    };
    for (const Case& c : {Case{0, 3, 0, 0, 0}, Case{1, 3, 144, 126, 15}, Case{126, 3, 144, 126, 15},
                          Case{127, 3, 145, 127, 15}, Case{1000, 3, 1142, 1000, 115}, Case{1, 4, 344, 323, 35},
                          Case{1, 8, 5472, 5451, 548}, Case{0, 64, 0, 0, 0}, Case{0, 1000, 0, 0, 0}}) {
        Map table = Map::create(c.capacity, c.exponent, kSeed);
        EXPECT_EQ(table.slot_count(), c.slots) << c.capacity << " k=" << c.exponent;
        EXPECT_EQ(table.insertion_limit(), c.limit) << c.capacity << " k=" << c.exponent;
        EXPECT_EQ(TableAccess(table).filter_words(), c.filter_words);
        EXPECT_EQ(table.reserve_exponent(), c.exponent);
        EXPECT_EQ(table.seed(), kSeed);
        EXPECT_EQ(table.size(), 0u);
        EXPECT_NO_THROW(table.check_consistency());
    }
}

// The exponent is checked even for capacity 0, which needs no slots. Above the minimum, an
// exponent that allows no layout fails only once the capacity is nonzero: 1 with k=64 throws,
// while 0 with k=64 is accepted in the test above.
TEST(FunnelConstruction, Errors) {
    struct Case {
        std::uint64_t capacity;
        std::uint32_t exponent;
        const char* text;
    };
    for (const Case& c : {
             Case{0, 0, "construction: Funnel reserve exponent 0 is below the minimum 3"},
             Case{5, 2, "construction: Funnel reserve exponent 2 is below the minimum 3"},
             Case{1, 64, "construction: capacity overflow"},
             Case{1, 59, "construction: capacity overflow"},  // no layout below 2^64
             Case{1, 58, "construction: capacity overflow"},  // a layout near 2^63 slots, too big to store
             Case{kMaxU64, 3, "construction: capacity overflow"},
         }) {
        EXPECT_EQ(failure_text([&] { Map::create(c.capacity, c.exponent, kSeed); }), c.text)
            << c.capacity << " k=" << c.exponent;
    }
}

// Catches the exception by hand because the test reads the error's fields, not only its text. It
// goes through the set, so that create is exercised for both slot kinds.
TEST(FunnelConstruction, ExponentErrorCarriesItsNumbers) {
    try {
        Set::create(10, 1, kSeed);
        FAIL() << "exponent 1 accepted";
    } catch (const ConstructionFailure& failure) {
        EXPECT_EQ(failure.error().kind, ConstructionError::Kind::kExponentBelowMinimum);
        EXPECT_EQ(failure.error().exponent, 1u);
        EXPECT_EQ(failure.error().minimum, 3u);
    }
}

// An empty table whose exponent allows no layout accepts nothing; the failed
// insertion leaves the table and the caller's references alone.
TEST(FunnelInsert, GrowthPastTheLargestTableFails) {
    Map table = Map::create(0, 64, kSeed);
    // The counter is static and runs on across tests, so only differences from a value read
    // beforehand mean anything.
    std::uint64_t keys_before = IntKeyPolicy::released_keys.load();
    // The same overflow is reported as "too large" when it comes from growth and as "construction"
    // when it comes from create.
    EXPECT_EQ(failure_text([&] { table.upsert(int_key(1), 1); }), "too large: capacity overflow");
    // An unchanged count shows that the failed upsert did not release the key, which therefore
    // still belongs to the caller.
    EXPECT_EQ(IntKeyPolicy::released_keys.load(), keys_before);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.slot_count(), 0u);
    EXPECT_NO_THROW(table.check_consistency());
}

// A key policy under which ids 5 and 1005 (with one hash) are equal but
// distinguishable, so the test can tell which key object a table kept.
struct LooseIdPolicy : IntKeyPolicy {
    // This hides the inherited static function rather than overriding it, so it takes effect only
    // in tables that name this policy as their parameter. The release counters are still those of
    // the base policy.
    static bool keys_equal(const IntKey& a, const IntKey& b) noexcept {
        return a.hash == b.hash && a.id % 1000 == b.id % 1000;
    }
};

// Keys that share one hash fill their probe sequence in order: the level
// buckets, then the uniform probes, then the two two-choice buckets taking
// turns (the first one on ties); beyond that they fall back to the first
// free slot of the table, which marks it displaced.
TEST(FunnelInsert, CollidingKeysFillLevelsThenUniformThenTwoChoiceThenFallBack) {
    Map table = Map::create(1000, 3, kSeed);
    ASSERT_EQ(table.slot_count(), 1142u);
    // A hash whose two choices name different buckets.
    std::int64_t hash = 1;
    while (true) {
        std::vector<SlotIndex> slots = distinct_sequence(table, colliding(0, hash));
        if (slots.size() > 132 + 4 + 8) break;
        ++hash;
    }
    const std::vector<SlotIndex> sequence = distinct_sequence(table, colliding(0, hash));
    const FunnelLayout& layout = TableAccess(table).layout();
    const std::size_t uniform_count = sequence.size() - 132 - 16;

    std::uint64_t id = 0;
    std::vector<SlotIndex> landed;
    for (; id < sequence.size(); ++id) {
        EXPECT_FALSE(table.upsert(colliding(id, hash), id).has_value());
        std::optional<SlotIndex> slot = table.find_slot(colliding(id, hash));
        ASSERT_TRUE(slot.has_value()) << id;
        landed.push_back(*slot);
        EXPECT_FALSE(table.displaced()) << id;
    }
    EXPECT_EQ(landed, sequence) << "each key takes the first free slot of the shared sequence";
    for (std::size_t i = 0; i < 132; ++i) {
        const FunnelLevel& level = layout.levels()[i / 6];
        EXPECT_GE(landed[i], level.start);
        EXPECT_LT(landed[i], level.start + level.buckets * 6) << "key " << i << " belongs to level " << i / 6;
    }
    for (std::size_t i = 132; i < 132 + uniform_count; ++i) {
        EXPECT_GE(landed[i], layout.main_size);
        EXPECT_LT(landed[i], layout.two_choice_start) << "key " << i << " belongs to the uniform half";
    }
    const SlotIndex first_bucket = landed[132 + uniform_count];
    const SlotIndex second_bucket = landed[132 + uniform_count + 1];
    EXPECT_EQ((first_bucket - layout.two_choice_start) % 8, 0u);
    EXPECT_EQ((second_bucket - layout.two_choice_start) % 8, 0u);
    for (std::size_t i = 0; i < 16; ++i) {
        SlotIndex expected = (i % 2 == 0 ? first_bucket : second_bucket) + i / 2;
        EXPECT_EQ(landed[132 + uniform_count + i], expected) << "two-choice key " << i;
    }

    // The sequence is full: the next key falls back to the lowest free slot.
    std::set<SlotIndex> taken(sequence.begin(), sequence.end());
    SlotIndex lowest_free = 0;
    while (taken.contains(lowest_free)) ++lowest_free;
    table.upsert(colliding(id, hash), id);
    EXPECT_TRUE(table.displaced());
    EXPECT_EQ(table.find_slot(colliding(id, hash)), std::optional<SlotIndex>(lowest_free));
    ++id;
    table.upsert(colliding(id, hash), id);
    ++id;
    EXPECT_EQ(table.find(colliding(id, hash)), nullptr) << "an absent colliding key is still absent";
    EXPECT_NO_THROW(table.check_consistency());

    // A rebuild re-places everything and every key stays findable.
    table.reserve_for(2000);
    EXPECT_GT(table.slot_count(), 1142u);
    for (std::uint64_t k = 0; k < id; ++k) {
        ASSERT_NE(table.find(colliding(k, hash)), nullptr) << k;
        EXPECT_EQ(table.find(colliding(k, hash))->value, k);
    }
    EXPECT_EQ(table.size(), id);
    EXPECT_NO_THROW(table.check_consistency());
}

// A reinserted key takes the first deleted slot of its sequence, not the
// empty slot the walk stops at.
TEST(FunnelInsert, ReusesTheFirstDeletedSlotOfTheSequence) {
    Map table = Map::create(1, 3, kSeed);  // 144 slots: level i is slots 6i .. 6i+5
    const std::int64_t hash = 77;
    for (std::uint64_t id = 0; id < 10; ++id) table.upsert(colliding(id, hash), id);
    for (std::uint64_t id = 0; id < 10; ++id)
        ASSERT_EQ(table.find_slot(colliding(id, hash)), std::optional<SlotIndex>(id));
    table.remove(colliding(7, hash));
    table.remove(colliding(2, hash));
    EXPECT_EQ(table.deleted_slots(), 2u);

    struct Step {
        std::uint64_t id;
        SlotIndex slot;
        std::uint64_t deleted_after;
    };
    for (const Step& step : {Step{2, 2, 1}, Step{100, 7, 0}, Step{101, 10, 0}}) {
        EXPECT_EQ(TableAccess(table).walk_sequence(colliding(step.id, hash)).end, WalkEnd::kVacant);
        table.upsert(colliding(step.id, hash), step.id);
        EXPECT_EQ(table.find_slot(colliding(step.id, hash)), std::optional<SlotIndex>(step.slot)) << step.id;
        EXPECT_EQ(table.deleted_slots(), step.deleted_after);
    }
    EXPECT_NO_THROW(table.check_consistency());
}

// Tables of one shape share one layout, and a table keeps its layout when
// the thread that laid it out (and its memo with it) is gone: built and
// grown on a thread of its own, then used, grown and destroyed here.
TEST(FunnelLayoutSharing, TablesShareTheLayoutOfTheirShapeAndKeepItPastItsThread) {
    Map small = Map::create(1, 3, kSeed);
    Map other = Map::create(126, 3, kSeed + 1);
    ASSERT_EQ(small.slot_count(), other.slot_count());
    EXPECT_EQ(&TableAccess(small).layout(), &TableAccess(other).layout());

    std::optional<Map> moved;
    std::thread([&] {
        Map grown = Map::create(0, 3, kSeed);
        for (std::uint64_t id = 0; id < 1000; ++id) grown.upsert(int_key(id), id);
        moved.emplace(std::move(grown));
    }).join();
    for (std::uint64_t id = 0; id < 1000; ++id) ASSERT_TRUE(moved->find(int_key(id))) << id;
    EXPECT_NO_THROW(moved->check_consistency());
    const std::uint64_t slots = moved->slot_count();
    for (std::uint64_t id = 1000; id < 3000; ++id) moved->upsert(int_key(id), id);
    EXPECT_GT(moved->slot_count(), slots);
    for (std::uint64_t id = 0; id < 3000; ++id) ASSERT_TRUE(moved->find(int_key(id))) << id;
    EXPECT_NO_THROW(moved->check_consistency());
    moved.reset();
}

}  // namespace
}  // namespace korvane
