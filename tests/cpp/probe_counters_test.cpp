// The probe counters, pinned: on small tables of keys that share one hash,
// and so one probe sequence, every kind of operation examines a number of
// slots that follows from the sequence alone.
//
// Funnel: a key's sequence starts with one bucket of 2k slots per level,
// filled from its front, so the i-th key of a shared sequence sits at its
// i-th slot. Elastic: in the first batch the i-th key takes the i-th
// coordinate of level 0 when the coordinates' slots differ, which the
// seed is chosen for.
#define KORVANE_PROBE_STATS 1

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/probe_stats.hpp"
#include "elastic/probe.hpp"
#include "elastic/table.hpp"
#include "funnel/table.hpp"
#include "key/hashing.hpp"
#include "key/int_keys.hpp"
#include "map/sizing.hpp"
#include "support/table_access.hpp"

namespace korvane {
namespace {

using ElasticMap = ElasticTable<IntKeyPolicy, SlotKind::kMap>;
using FunnelMap = FunnelTable<IntKeyPolicy, SlotKind::kMap>;

constexpr std::int64_t kSharedHash = 5;
constexpr std::uint64_t kFunnelSeed = 0x452821e638d01377ull;

// Where the shared sequence lies depends on the process key too: fixed,
// before any table exists, so that every run checks the same sequences.
const bool kProcessKeyFixed = (replace_process_hashing_key_for_testing(0x6a09e667f3bcc909ull), true);

IntKey shared(std::uint64_t id) { return IntKey{id, kSharedHash}; }

const ProbeStats& stats() { return probe_stats(); }

// 1 + 2 + ... + n: the slots examined by the keys at positions 1 to n.
constexpr std::uint64_t up_to(std::uint64_t n) { return n * (n + 1) / 2; }

// k = 3: buckets of 6 slots. 1000 entries make 1142 slots, whose sequence
// is 22 buckets, 4 uniform probes and one two-choice pair of 8-slot buckets:
// 152 slots.
constexpr std::uint64_t kFunnelBucket = 6;
constexpr std::uint64_t kFunnelSequence = 22 * 6 + 4 + 16;

FunnelMap funnel_table() {
    FunnelMap table = FunnelMap::create(1000, 3, kFunnelSeed);
    EXPECT_EQ(table.slot_count(), 1142u);
    return table;
}

// A seed under which the first `count` level-0 coordinates of the shared
// hash name distinct slots of a 1024-slot table's first level (512 slots).
std::uint64_t elastic_seed(std::uint32_t count) {
    for (std::uint64_t seed = 1;; ++seed) {
        elastic::KeyHashes hashes(mixed_hash(kSharedHash, seed));
        std::set<std::uint64_t> slots;
        for (std::uint32_t j = 1; j <= count; ++j)
            slots.insert(elastic::slot_position(hashes.probe_hash(), elastic::QueryCoordinate{0, j}.word(), 512));
        if (slots.size() == count) return seed;
    }
}

constexpr std::uint32_t kElasticKeys = 5;

ElasticMap elastic_table() {
    ElasticMap table = ElasticMap::create(800, 3, elastic_seed(kElasticKeys));
    EXPECT_EQ(table.slot_count(), 1024u);
    EXPECT_EQ(TableAccess(table).level_size(0), 512u);
    return table;
}

void expect_counter(const ProbeCounter& counter, std::uint64_t operations, std::uint64_t total, std::uint64_t max,
                    const char* what) {
    EXPECT_EQ(counter.operations, operations) << what;
    EXPECT_EQ(counter.total, total) << what;
    EXPECT_EQ(counter.max, max) << what;
}

// ---- Funnel ----------------------------------------------------------------

TEST(FunnelProbeCounters, PlacementsAndHitsCountTheSlotsUpToTheirOwn) {
    FunnelMap table = funnel_table();
    probe_stats().reset();
    for (std::uint64_t id = 1; id <= 8; ++id) table.insert_absent({shared(id), id});
    // Keys 1 to 6 fill the first bucket, 7 and 8 lead the second.
    expect_counter(stats().placement, 8, up_to(8), 8, "placement");
    probe_stats().reset();
    for (std::uint64_t id = 1; id <= 8; ++id) ASSERT_NE(table.find(shared(id)), nullptr);
    expect_counter(stats().lookup_hit, 8, up_to(8), 8, "hit: to the key, not to the free slot after it");
    EXPECT_EQ(stats().presence.operations + stats().lookup_miss.operations, 0u);
}

TEST(FunnelProbeCounters, MissesWalkToTheFirstFreeSlot) {
    FunnelMap table = funnel_table();
    for (std::uint64_t id = 1; id <= 8; ++id) table.insert_absent({shared(id), id});
    probe_stats().reset();
    EXPECT_EQ(table.find(shared(99)), nullptr);
    // The full first bucket, then the second to its first free slot.
    expect_counter(stats().lookup_miss, 1, kFunnelBucket + 3, kFunnelBucket + 3, "miss");
}

TEST(FunnelProbeCounters, UpsertsCountTheirWalkAsPresenceAndPlaceWhereItEnded) {
    FunnelMap table = funnel_table();
    probe_stats().reset();
    for (std::uint64_t id = 1; id <= 8; ++id) table.upsert(shared(id), id);
    // The empty filter turns the first key away unexamined; key i >= 2 walks
    // past i - 1 stored keys to the free slot it then takes.
    expect_counter(stats().presence, 8, up_to(8) - 1, 8, "presence");
    expect_counter(stats().placement, 8, 1, 1, "placement: only the first key searched");
    probe_stats().reset();
    table.upsert(shared(3), 33);  // present: a presence check and nothing else
    expect_counter(stats().presence, 1, 3, 3, "presence of a stored key");
    EXPECT_EQ(stats().placement.operations, 0u);
}

TEST(FunnelProbeCounters, FallbacksCountTheirScanAndDisplacedHitsScanToTheKey) {
    FunnelMap table = funnel_table();
    for (std::uint64_t id = 1; id <= kFunnelSequence; ++id) table.insert_absent({shared(id), id});
    EXPECT_FALSE(table.displaced());
    std::uint64_t scanned = 0;
    std::vector<SlotIndex> fallen;
    probe_stats().reset();
    for (std::uint64_t id = kFunnelSequence + 1; id <= kFunnelSequence + 3; ++id) {
        table.insert_absent({shared(id), id});
        fallen.push_back(*table.find_slot(shared(id)));
        scanned += fallen.back() + 1;  // the scan runs from slot 0 to the slot it took
    }
    EXPECT_TRUE(table.displaced());
    EXPECT_EQ(stats().fallback.operations, 3u);
    EXPECT_EQ(stats().fallback.total, scanned);
    expect_counter(stats().placement, 3, 3 * kFunnelSequence, kFunnelSequence, "placement: a full sequence each");
    probe_stats().reset();
    ASSERT_TRUE(table.find(shared(kFunnelSequence + 1)));
    expect_counter(stats().lookup_hit, 1, kFunnelSequence + fallen[0] + 1, kFunnelSequence + fallen[0] + 1,
                   "displaced hit: the whole sequence, then the scan to the key");
}

TEST(FunnelProbeCounters, RebuildsCountByKindAndReplaceEveryEntry) {
    FunnelMap table = funnel_table();
    for (std::uint64_t id = 1; id <= 8; ++id) table.insert_absent({shared(id), id});
    probe_stats().reset();
    table.reserve_for(2 * table.insertion_limit());
    EXPECT_EQ(stats().rebuilds_of(RebuildKind::kGrowth), 1u);
    // Re-placed in slot order, each key lands where it stood in its sequence.
    expect_counter(stats().replacement, 8, up_to(8), 8, "replacement");

    // One key stored and removed again and again: the insertion reuses the
    // deleted slot, so only the filter goes stale, once the removals pass
    // the insertion limit.
    probe_stats().reset();
    for (std::uint64_t round = 0; round <= table.insertion_limit(); ++round) {
        table.upsert(int_key(1'000'000), round);
        ASSERT_TRUE(table.remove(int_key(1'000'000)));
    }
    EXPECT_EQ(stats().rebuilds_of(RebuildKind::kFilter), 1u);
    EXPECT_EQ(stats().rebuilds_of(RebuildKind::kDeletedSlots), 0u);
    EXPECT_EQ(stats().lookup_hit.operations, table.insertion_limit() + 1) << "each removal's lookup";

    // Removing distinct keys piles up deleted slots until a rebuild at the
    // same size drops them.
    std::uint64_t id = 2'000'000;
    while (table.size() < table.insertion_limit()) table.insert_absent({int_key(id++), 0});
    probe_stats().reset();
    std::uint64_t left = 0;
    for (std::uint64_t removed = 2'000'000; stats().rebuilds_of(RebuildKind::kDeletedSlots) == 0; ++removed) {
        ASSERT_TRUE(table.remove(int_key(removed)));
        left = table.size();
    }
    EXPECT_EQ(table.deleted_slots(), 0u);
    EXPECT_EQ(stats().replacement.operations, left);
    EXPECT_EQ(stats().rebuilds_of(RebuildKind::kGrowth) + stats().rebuilds_of(RebuildKind::kFailedSearch), 0u);
}

// ---- Elastic ---------------------------------------------------------------

TEST(ElasticProbeCounters, PlacementsHitsAndMissesFollowTheCoordinates) {
    ElasticMap table = elastic_table();
    probe_stats().reset();
    for (std::uint64_t id = 1; id <= kElasticKeys; ++id) table.insert_absent({shared(id), id});
    expect_counter(stats().placement, kElasticKeys, up_to(kElasticKeys), kElasticKeys, "placement");
    probe_stats().reset();
    for (std::uint64_t id = 1; id <= kElasticKeys; ++id) ASSERT_NE(table.find(shared(id)), nullptr);
    // The primary probe, then the listed coordinates of level 0 in order.
    expect_counter(stats().lookup_hit, kElasticKeys, up_to(kElasticKeys), kElasticKeys, "hit");
    probe_stats().reset();
    EXPECT_EQ(table.find(shared(99)), nullptr);
    expect_counter(stats().lookup_miss, 1, kElasticKeys, kElasticKeys, "miss: every listed coordinate of level 0");
}

TEST(ElasticProbeCounters, UpsertsCountTheirLookupAsPresenceAndTheirSearchAsPlacement) {
    ElasticMap table = elastic_table();
    probe_stats().reset();
    for (std::uint64_t id = 1; id <= kElasticKeys; ++id) table.upsert(shared(id), id);
    // Key i looks at the i - 1 coordinates admitted before it (none while
    // the table is empty), then searches i coordinates for its own.
    expect_counter(stats().presence, kElasticKeys, up_to(kElasticKeys - 1), kElasticKeys - 1, "presence");
    expect_counter(stats().placement, kElasticKeys, up_to(kElasticKeys), kElasticKeys, "placement");
    EXPECT_EQ(stats().lookup_hit.operations + stats().lookup_miss.operations, 0u);
}

TEST(ElasticProbeCounters, AFailedSearchRebuildsThenFallsBackAndCountsItsScan) {
    // Keys that all share one sequence, in a table that keeps no slot free
    // (k = 64) and grows when full: sooner or later the last free slots lie
    // off the sequence.
    ElasticMap table = ElasticMap::create(16, 64, 3);
    std::uint64_t id = 1;
    for (; !table.displaced() && id < 2000; ++id) {
        probe_stats().reset();
        table.insert_absent({shared(id), id});
    }
    ASSERT_TRUE(table.displaced()) << "the shared sequence never filled";
    const SlotIndex slot = *table.find_slot(shared(id - 1));
    // The key's search failed, the table was rebuilt in place (every other
    // entry placed again, each within its sequence) and failed again; then
    // the scan ran from slot 0 to the slot it took.
    EXPECT_EQ(stats().rebuilds_of(RebuildKind::kFailedSearch), 1u);
    EXPECT_EQ(stats().replacement.operations, table.size() - 1);
    expect_counter(stats().fallback, 1, slot + 1, slot + 1, "fallback");
    EXPECT_EQ(stats().placement.operations, 1u);
    EXPECT_GT(stats().placement.total, 0u) << "both failed searches";
}

// Keys of one hash placed past the bound while a twin is stored are listed
// beside the probe list instead of raising its bound, which every other
// key's walk would pay for: the bound stays where the ordinary keys left it
// and their misses examine as many slots as before, while each twin is
// still found.
TEST(ElasticProbeCounters, TwinsPastTheBoundLeaveOtherKeysWalksAsTheyWere) {
    ElasticMap table = ElasticMap::create(3000, 3, 7);
    for (std::uint64_t id = 0; id < 1500; ++id) table.insert_absent({int_key(id), id});
    const auto bound = TableAccess(table).probe_bound();
    auto absent_misses = [&] {
        probe_stats().reset();
        for (std::uint64_t id = 1'000'000; id < 1'020'000; ++id) EXPECT_EQ(table.find(int_key(id)), nullptr);
        return stats().lookup_miss.total;
    };
    const std::uint64_t before = absent_misses();
    probe_stats().reset();
    for (std::uint64_t id = 1; id <= 100; ++id) table.insert_absent({shared(id), id});
    EXPECT_EQ(stats().rebuilds_of(RebuildKind::kFailedSearch), 0u);
    EXPECT_FALSE(table.displaced());
    EXPECT_EQ(TableAccess(table).probe_bound(), bound);
    // (8 times as many slots without the listing.)
    EXPECT_EQ(absent_misses(), before);
    for (std::uint64_t id = 1; id <= 100; ++id) EXPECT_NE(table.find(shared(id)), nullptr);
    EXPECT_EQ(table.find(shared(101)), nullptr);
}

// Where each key is, by id, in slot order: `at` is the entry of a slot.
template <class EntryAt>
std::vector<std::pair<SlotIndex, std::uint64_t>> layout_of(SlotWalk slots, EntryAt&& at) {
    std::vector<std::pair<SlotIndex, std::uint64_t>> layout;
    while (std::optional<SlotIndex> slot = slots.next()) layout.emplace_back(*slot, at(*slot).key.id);
    return layout;
}

SlotIndex first_free_slot(const std::vector<std::pair<SlotIndex, std::uint64_t>>& layout) {
    SlotIndex slot = 0;
    while (slot < layout.size() && layout[slot].first == slot) ++slot;
    return slot;
}

// Among many random keys, keys of one hash fill their shared coordinates,
// and a search that fails is followed by a rebuild only where the rebuild
// lets the batch rule place the key: the table is then exactly what that
// rebuild makes, plus the key. Where it cannot, the key goes to the first
// free slot of the table as it stood, and no other entry moves. Before each
// key the rebuild is made aside, as the reference.
TEST(ElasticProbeCounters, AFailedSearchInAMixedStoreRebuildsOnlyWhereTheRebuildPlacesTheKey) {
    ElasticMap table = ElasticMap::create(3000, 3, 7);
    for (std::uint64_t id = 1'000'000; id < 1'002'000; ++id) table.insert_absent({int_key(id), id});
    std::uint64_t rebuilt = 0;
    std::uint64_t fell_back = 0;
    for (std::uint64_t id = 1; id <= 600; ++id) {
        auto aside = TableAccess(table).rebuilt_aside();
        probe_stats().reset();
        const auto spot = aside.find_or_prepare_insert(shared(id), TableAccess(table).hashes_of(shared(id)));
        const bool rebuild_places =
            stats().fallback.operations == 0 && stats().rebuilds_of(RebuildKind::kFailedSearch) == 0;
        auto expected = layout_of(aside.walk(), [&](SlotIndex slot) { return aside.entry(slot); });
        expected.emplace_back(spot.slot, id);
        std::sort(expected.begin(), expected.end());

        auto table_layout = [&] {
            return layout_of(table.walk(), [&](SlotIndex slot) { return table.entry_at(slot); });
        };
        auto before = table_layout();
        const SlotIndex first_free = first_free_slot(before);
        probe_stats().reset();
        table.insert_absent({shared(id), id});
        const auto after = table_layout();
        if (stats().rebuilds_of(RebuildKind::kFailedSearch) == 1) {
            ++rebuilt;
            EXPECT_TRUE(rebuild_places) << "key " << id << ": a rebuild that could not help";
            EXPECT_EQ(stats().fallback.operations, 0u) << "key " << id;
            EXPECT_EQ(after, expected) << "key " << id << ": not the rebuild's placement";
        } else if (stats().fallback.operations == 1) {
            ++fell_back;
            EXPECT_FALSE(rebuild_places) << "key " << id << ": fell back where a rebuild would have placed it";
            before.emplace_back(first_free, id);
            std::sort(before.begin(), before.end());
            EXPECT_EQ(after, before) << "key " << id << ": not at the first free slot, or an entry moved";
        }
    }
    EXPECT_NO_THROW(table.check_consistency());
    EXPECT_GT(rebuilt, 0u) << "no rebuild that helped";
    EXPECT_GT(fell_back, 0u) << "no rebuild that could not help";
}

TEST(ElasticProbeCounters, GrowthAndDeletedSlotRebuildsReplaceEveryEntry) {
    ElasticMap table = elastic_table();
    for (std::uint64_t id = 1; id <= kElasticKeys; ++id) table.insert_absent({shared(id), id});
    probe_stats().reset();
    table.reserve_for(2 * table.insertion_limit());
    EXPECT_EQ(stats().rebuilds_of(RebuildKind::kGrowth), 1u);
    EXPECT_EQ(stats().replacement.operations, kElasticKeys);
    EXPECT_GE(stats().replacement.total, kElasticKeys);

    std::uint64_t id = 1'000'000;
    while (table.size() < table.insertion_limit()) table.insert_absent({int_key(id++), 0});
    probe_stats().reset();
    std::uint64_t left = 0;
    for (std::uint64_t removed = 1'000'000; stats().rebuilds_of(RebuildKind::kDeletedSlots) == 0; ++removed) {
        ASSERT_TRUE(table.remove(int_key(removed)));
        left = table.size();
    }
    EXPECT_EQ(table.deleted_slots(), 0u);
    EXPECT_EQ(stats().replacement.operations, left);
}

}  // namespace
}  // namespace korvane
