// The order of key comparisons, pinned for keys that share one hash (and so
// one tag and one probe sequence): a lookup compares the stored keys of the
// slots its probes name, in probe order, each once, and stops at the key it
// looks for.
// The expected order comes from each engine's list of probes (elastic: the
// primary probe, then the probe list; funnel: the probe windows up to the
// first empty slot), never from the lookup itself, so a lookup that
// evaluates its probes in blocks must still compare in that order: a Python
// __eq__ runs at each comparison, with whatever it does.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/iter/slot_walk.hpp"
#include "elastic/probe.hpp"
#include "elastic/probe_list.hpp"
#include "elastic/table.hpp"
#include "funnel/probe.hpp"
#include "funnel/table.hpp"
#include "key/hashing.hpp"
#include "key/int_keys.hpp"
#include "support/table_access.hpp"

namespace korvane {
namespace {

// Every key has one hash; keys_equal records the id of the stored key (the
// left operand) of each comparison.
struct RecordingPolicy {
    using Key = IntKey;
    using Value = std::uint64_t;

    static constexpr std::int64_t kSharedHash = 0x5eed;
    static inline std::vector<std::uint64_t> compared;

    static std::int64_t stored_hash(const Key&) noexcept { return kSharedHash; }
    static bool keys_equal(const Key& stored, const Key& query) {
        compared.push_back(stored.id);
        return stored.id == query.id;
    }
    static void release_key(Key&) noexcept {}
    static void release_value(Value&) noexcept {}
};

static_assert(KeyPolicy<RecordingPolicy>);

using ElasticMap = ElasticTable<RecordingPolicy, SlotKind::kMap>;
using FunnelMap = FunnelTable<RecordingPolicy, SlotKind::kMap>;

constexpr std::uint64_t kSeed = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t kAbsent = 1'000'000;

IntKey key(std::uint64_t id) { return IntKey{id, RecordingPolicy::kSharedHash}; }

// A table of colliding keys as a case leaves it, and the slots whose removal
// left them deleted (the funnel walk goes on past those, not past empty ones).
template <class Table>
struct Filled {
    Table table;
    std::set<SlotIndex> deleted;
};

struct Case {
    const char* name;
    std::vector<std::uint64_t> removed;  // after ids 0 .. count - 1 went in
    std::vector<std::uint64_t> added;    // after the removals
};

const Case kCases[] = {
    {"fresh", {}, {}},
    {"after removals and reinsertions", {3, 10, 17, 25, 26}, {100, 101}},
};

template <class Table>
Filled<Table> fill(Table table, std::uint64_t count, const Case& c) {
    for (std::uint64_t id = 0; id < count; ++id) table.upsert(key(id), id);
    std::set<SlotIndex> deleted;
    for (std::uint64_t id : c.removed) {
        deleted.insert(*table.find_slot(key(id)));
        table.remove(key(id));
    }
    for (std::uint64_t id : c.added) {
        table.upsert(key(id), id);
        deleted.erase(*table.find_slot(key(id)));
    }
    return {std::move(table), deleted};
}

template <class Table>
std::set<SlotIndex> occupied_slots(const Table& table) {
    std::set<SlotIndex> slots;
    SlotWalk walk = table.walk();
    while (std::optional<SlotIndex> slot = walk.next()) slots.insert(*slot);
    return slots;
}

// The slots the shared hash names, in query position order: the primary
// probe, then every admissible coordinate of the table's levels: those of
// the probe list, then those past its bound, where keys that arrived once
// their twins had filled the shared coordinates sit. A level the filter
// rules out holds none of these keys, so its slots are free here and
// compare nothing either way.
std::vector<SlotIndex> probe_order(Filled<ElasticMap>& filled) {
    ElasticMap& table = filled.table;
    TableAccess access(table);
    const std::uint64_t a = elastic::KeyHashes(mixed_hash(RecordingPolicy::kSharedHash, table.seed())).probe_hash();
    std::vector<std::uint64_t> start(access.level_count() + 1, 0);
    for (unsigned level = 0; level < access.level_count(); ++level)
        start[level + 1] = start[level] + access.level_size(level);
    std::vector<SlotIndex> slots{elastic::slot_position(a, 0, access.level_size(0))};
    for (const elastic::PositionedWord& coordinate : elastic::kCoordinatesByPosition) {
        const unsigned level = elastic::level_of_word(coordinate.word);
        if (level >= access.level_count()) continue;
        slots.push_back(start[level] + elastic::slot_position(a, coordinate.word, access.level_size(level)));
    }
    return slots;
}

// The slots of the probe windows in walk order, up to the first empty one.
std::vector<SlotIndex> probe_order(Filled<FunnelMap>& filled) {
    const FunnelMap& table = filled.table;
    const std::set<SlotIndex> occupied = occupied_slots(table);
    std::vector<SlotIndex> slots;
    const TableAccess access(table);
    funnel::visit_probe_windows(access.layout(), access.hashes_of(key(0)), [&](const funnel::ProbeWindow& window) {
        for (unsigned p = 0; p < window.span; ++p) {
            const SlotIndex slot = window.slot(p);
            if (!occupied.contains(slot) && !filled.deleted.contains(slot)) return true;
            slots.push_back(slot);
        }
        return false;
    });
    return slots;
}

// The stored ids a lookup of `id` must compare: those of the occupied slots
// in probe order, up to the first holding `id`, each slot once: where two
// probes name one slot (a small elastic level under one hash), its key is
// compared at the first of them only.
template <class Table>
std::vector<std::uint64_t> expected_comparisons(Filled<Table>& filled, std::uint64_t id) {
    const std::set<SlotIndex> occupied = occupied_slots(filled.table);
    std::set<SlotIndex> compared;
    std::vector<std::uint64_t> ids;
    for (SlotIndex slot : probe_order(filled)) {
        if (!occupied.contains(slot) || !compared.insert(slot).second) continue;
        ids.push_back(filled.table.entry_at(slot).key.id);
        if (ids.back() == id) break;
    }
    return ids;
}

template <class Table>
std::vector<std::uint64_t> comparisons_of_find(const Table& table, std::uint64_t id) {
    RecordingPolicy::compared.clear();
    table.find(key(id));
    return RecordingPolicy::compared;
}

// Every stored key is found after exactly its expected comparisons, an
// absent key is compared with every stored key along its probes, and
// inserting that absent key compares in the same order as looking it up.
template <class Table>
void expect_probe_order(Filled<Table> filled, const std::string& label) {
    SCOPED_TRACE(label);
    ASSERT_FALSE(filled.table.displaced()) << "a displaced table scans in slot order instead";
    ASSERT_EQ(filled.table.deleted_slots(), filled.deleted.size()) << "no clean-up ran between the removals";
    SlotWalk walk = filled.table.walk();
    while (std::optional<SlotIndex> slot = walk.next()) {
        const std::uint64_t id = filled.table.entry_at(*slot).key.id;
        EXPECT_EQ(comparisons_of_find(filled.table, id), expected_comparisons(filled, id)) << "id " << id;
    }
    const std::vector<std::uint64_t> miss = expected_comparisons(filled, kAbsent);
    EXPECT_EQ(std::set<std::uint64_t>(miss.begin(), miss.end()).size(), filled.table.size())
        << "every stored key lies on the shared probes";
    EXPECT_EQ(comparisons_of_find(filled.table, kAbsent), miss);
    RecordingPolicy::compared.clear();
    filled.table.upsert(key(kAbsent), kAbsent);
    EXPECT_EQ(RecordingPolicy::compared, miss);
}

class ComparisonOrderTest : public ::testing::Test {
protected:
    void SetUp() override { replace_process_hashing_key_for_testing(0x2545f4914f6cdd1dull); }
};

// 40 keys grow a table to 64 slots and spread over several levels, so the
// probe list interleaves the coordinates of levels by position.
TEST_F(ComparisonOrderTest, ElasticComparesInQueryPositionOrder) {
    constexpr std::uint64_t kKeys = 52;
    for (const Case& c : kCases) {
        Filled<ElasticMap> filled = fill(ElasticMap::create(0, 3, kSeed), kKeys, c);
        TableAccess access(filled.table);
        std::set<unsigned> levels;
        for (SlotIndex slot : occupied_slots(filled.table)) levels.insert(access.level_of_slot(slot));
        ASSERT_GE(levels.size(), 3u) << c.name;
        expect_probe_order(std::move(filled), c.name);
    }
}

// Enough keys to fill the level buckets, the uniform probes and part of the
// interleaved two-choice pair, which a walk meets last.
TEST_F(ComparisonOrderTest, FunnelComparesInProbeSequenceOrder) {
    FunnelMap probe = FunnelMap::create(1000, 3, kSeed);
    const funnel::FunnelLayout& layout = TableAccess(probe).layout();
    const std::uint64_t keys = layout.levels().size() * layout.bucket_width + layout.uniform_probes + 4;
    for (const Case& c : kCases) {
        Filled<FunnelMap> filled = fill(FunnelMap::create(1000, 3, kSeed), keys, c);
        ASSERT_GE(*filled.table.find_slot(key(keys - 1)), layout.two_choice_start) << c.name;
        expect_probe_order(std::move(filled), c.name);
    }
}

}  // namespace
}  // namespace korvane
