// Where every entry goes, pinned. For each engine, reserve exponent and
// table size, a seeded run fills a table to its insertion limit, churns it
// (removes a seeded share of the keys, refills, again and again, past the
// deleted-slot and filter-rebuild thresholds) and finally grows it; after
// every step each (key, slot) pair, the displaced flag and the counters are
// folded into one 64-bit fingerprint. The batched variant inserts in runs
// as the bulk operations do: every key of a run is prefetched first, then
// each is inserted in order; it must leave the very same fingerprints. So
// must its known-absent form, which stores each new key as copies do,
// without the presence check (insert_absent): a key that is not there goes
// exactly where the ordinary insertion would have put it.
//
// The expected fingerprints were recorded from the engines as they stood
// before any speed work. They must never be edited: a change that alters
// one moved an entry (or a counter), which no optimisation may do.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "elastic/table.hpp"
#include "funnel/table.hpp"
#include "key/hashing.hpp"
#include "key/int_keys.hpp"

namespace korvane {
namespace {

// Keys carry their hash, so a run chooses its own hashes: distinct seeded
// 64-bit values, or a few values shared by many keys (a clustered run, which
// drives the engines into their fallback placements). Nothing is counted on
// release: the fingerprint is all this test checks.
struct FingerprintKeyPolicy {
    using Key = IntKey;
    using Value = std::uint64_t;

    static std::int64_t stored_hash(const Key& key) noexcept { return key.hash; }
    static bool keys_equal(const Key& a, const Key& b) noexcept { return a.id == b.id && a.hash == b.hash; }
    static void release_key(Key&) noexcept {}
    static void release_value(Value&) noexcept {}
};

static_assert(KeyPolicy<FingerprintKeyPolicy>);

constexpr std::uint64_t kProcessKey = 0x6a09e667f3bcc909ull;
constexpr std::uint64_t kTableSeed = 0xbb67ae8584caa73bull;

// The test's own SplitMix64, so that the fingerprint depends on nothing in
// the engines but where they put things.
constexpr std::uint64_t splitmix(std::uint64_t x) noexcept {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

class Fingerprint {
public:
    void add(std::uint64_t value) noexcept { state_ = splitmix(state_ ^ value) + 0x632be59bd9b4e019ull; }
    std::uint64_t value() const noexcept { return state_; }

private:
    std::uint64_t state_ = 0;
};

// A seeded sequence of draws: which keys a churn round removes.
class Draws {
public:
    explicit Draws(std::uint64_t seed) : state_(seed) {}
    std::uint64_t below(std::uint64_t bound) noexcept { return (state_ = splitmix(state_)) % bound; }

private:
    std::uint64_t state_;
};

struct Run {
    std::string name;
    std::uint32_t exponent;
    std::uint64_t capacity;
    std::uint64_t hash_pool;  // 0: every key its own hash; else this many shared hashes
    std::uint64_t map_fingerprint;
    std::uint64_t set_fingerprint;
};

// The share of the live keys each churn round removes, in sixteenths: large
// shares pile up deleted slots until a level or table is rebuilt; the run
// of small ones, each refilled, reuses deleted slots while the removals add
// up past the insertion limit, which rebuilds the filter.
constexpr unsigned kChurnSixteenths[] = {8, 12, 1, 1, 1, 1, 14};

// Which clean-ups a run went through: a removal that emptied every deleted
// slot (a rebuild at the same size), and one that reset the removal count
// while deleted slots stayed (a filter rebuild).
struct CleanUps {
    unsigned rebuilds = 0;
    unsigned filter_rebuilds = 0;
};

// How a run inserts: one key at a time, or in runs of kRunKeys keys, each
// run's keys all prefetched before the first of them is inserted, through
// the ordinary insertion or as keys known to be absent.
enum class Insertion { kOneAtATime, kPrefetchedRuns, kPrefetchedAbsentRuns };
constexpr std::uint64_t kRunKeys = 8;

template <class Table, Insertion How = Insertion::kOneAtATime>
class PlacementRun {
public:
    explicit PlacementRun(const Run& run)
        : run_(run),
          table_(Table::create(run.capacity, run.exponent, kTableSeed)),
          draws_(run.capacity ^ run.exponent) {}

    std::uint64_t fingerprint() {
        fill_to_limit();
        fold();
        for (unsigned round = 0; round < std::size(kChurnSixteenths); ++round) {
            if (round % 2 == 0) {
                remove_share(kChurnSixteenths[round]);
            } else {
                take_share(kChurnSixteenths[round]);
            }
            fold();
            fill_to_limit();
            fold();
        }
        steady_churn();
        fold();
        std::uint64_t grown = table_.insertion_limit() + 1 + table_.insertion_limit() / 2;
        insert_up_to(grown);
        fold();
        EXPECT_NO_THROW(table_.check_consistency());
        return print_.value();
    }

    const CleanUps& clean_ups() const { return clean_ups_; }
    bool displaced_seen() const { return displaced_seen_; }

private:
    using Key = IntKey;

    Key key(std::uint64_t id) const {
        std::uint64_t hash = run_.hash_pool == 0 ? splitmix(id ^ run_.capacity) : splitmix(id % run_.hash_pool);
        return Key{id, static_cast<std::int64_t>(hash)};
    }

    void insert_next() {
        std::uint64_t id = next_id_++;
        if constexpr (How == Insertion::kPrefetchedAbsentRuns) {
            std::uint64_t size = table_.size();
            if constexpr (Table::kKind == SlotKind::kMap) {
                table_.insert_absent({key(id), id * 7 + 1});
            } else {
                table_.insert_absent({key(id)});
            }
            ASSERT_EQ(table_.size(), size + 1);
        } else if constexpr (Table::kKind == SlotKind::kMap) {
            ASSERT_FALSE(table_.upsert(key(id), id * 7 + 1).has_value());
        } else {
            ASSERT_TRUE(table_.add(key(id)));
        }
        live_.push_back(id);
    }

    void fill_to_limit() { insert_up_to(table_.insertion_limit()); }

    void insert_up_to(std::uint64_t size) {
        while (table_.size() < size) {
            if constexpr (How == Insertion::kOneAtATime) {
                insert_next();
            } else {
                std::uint64_t run = std::min(kRunKeys, size - table_.size());
                for (std::uint64_t i = 0; i < run; ++i) table_.prefetch(key(next_id_ + i));
                for (std::uint64_t i = 0; i < run; ++i) insert_next();
            }
        }
    }

    // Moves a seeded choice of `sixteenths` / 16 of the live ids to the back of
    // `live_` and returns how many.
    std::size_t choose_share(unsigned sixteenths) {
        std::size_t count = live_.size() * sixteenths / 16;
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t last = live_.size() - 1 - i;
            std::swap(live_[last], live_[draws_.below(last + 1)]);
        }
        return count;
    }

    // Removal one key at a time, each with its own clean-up.
    void remove_share(unsigned sixteenths) {
        std::size_t count = choose_share(sixteenths);
        for (std::size_t i = 0; i < count; ++i) remove_one(live_.size() - 1);
    }

    void remove_one(std::size_t index) {
        std::swap(live_[index], live_.back());
        Counters before = counters();
        if constexpr (Table::kKind == SlotKind::kMap) {
            ASSERT_TRUE(table_.remove(key(live_.back())).has_value());
        } else {
            ASSERT_TRUE(table_.remove(key(live_.back())));
        }
        live_.pop_back();
        note_clean_up(before);
    }

    // A quarter full, one removal and one insertion at a time, until twice
    // as many keys were removed as the table holds at its limit: the load stays
    // low, so deleted slots are reused rather than piled up.
    void steady_churn() {
        remove_share(12);
        std::uint64_t removals = 2 * table_.insertion_limit();
        for (std::uint64_t i = 0; i < removals; ++i) {
            remove_one(draws_.below(live_.size()));
            insert_next();
        }
    }

    // Deferred removal, as a walk that removes does it: every chosen key is
    // taken first, the clean-up runs once at the end.
    void take_share(unsigned sixteenths) {
        std::size_t count = choose_share(sixteenths);
        for (std::size_t i = 0; i < count; ++i) {
            std::optional<SlotIndex> slot = table_.find_slot(key(live_.back()));
            ASSERT_TRUE(slot.has_value());
            table_.take_at(*slot);
            live_.pop_back();
        }
        Counters before = counters();
        table_.maintain();
        note_clean_up(before);
    }

    struct Counters {
        std::uint64_t deleted;
        std::uint64_t removals;
    };

    Counters counters() const { return Counters{table_.deleted_slots(), table_.filter_removals()}; }

    void note_clean_up(const Counters& before) {
        Counters after = counters();
        if (after.deleted == 0 && before.deleted > 0) {
            ++clean_ups_.rebuilds;
        } else if (after.removals == 0 && before.removals > 0) {
            ++clean_ups_.filter_rebuilds;
        }
    }

    void fold() {
        print_.add(table_.size());
        print_.add(table_.slot_count());
        print_.add(table_.insertion_limit());
        print_.add(table_.deleted_slots());
        print_.add(table_.filter_removals());
        print_.add(table_.displaced() ? 1 : 0);
        displaced_seen_ = displaced_seen_ || table_.displaced();
        SlotWalk slots = table_.walk();
        while (std::optional<SlotIndex> slot = slots.next()) {
            const auto& entry = table_.entry_at(*slot);
            print_.add(entry.key.id);
            print_.add(*slot);
            if constexpr (Table::kKind == SlotKind::kMap) print_.add(entry.value);
        }
    }

    const Run& run_;
    Table table_;
    Draws draws_;
    Fingerprint print_;
    CleanUps clean_ups_;
    bool displaced_seen_ = false;
    std::vector<std::uint64_t> live_;
    std::uint64_t next_id_ = 1;
};

std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llxull", static_cast<unsigned long long>(value));
    return text;
}

template <template <class, SlotKind> class Engine, Insertion How = Insertion::kOneAtATime>
void expect_fingerprints(const Run& run) {
    replace_process_hashing_key_for_testing(kProcessKey);
    PlacementRun<Engine<FingerprintKeyPolicy, SlotKind::kMap>, How> map(run);
    std::uint64_t map_print = map.fingerprint();
    PlacementRun<Engine<FingerprintKeyPolicy, SlotKind::kSet>, How> set(run);
    std::uint64_t set_print = set.fingerprint();
    EXPECT_EQ(hex(map_print), hex(run.map_fingerprint)) << "map placements moved";
    EXPECT_EQ(hex(set_print), hex(run.set_fingerprint)) << "set placements moved";
    // Every run must reach both clean-ups, or the fingerprint would not pin
    // the placements that follow them.
    EXPECT_GT(map.clean_ups().rebuilds, 0u);
    EXPECT_GT(map.clean_ups().filter_rebuilds, 0u);
    // A clustered run must also have driven a key out of its own sequence.
    if (run.hash_pool != 0) {
        EXPECT_TRUE(map.displaced_seen());
    }
}

class ElasticPlacement : public ::testing::TestWithParam<Run> {};
class FunnelPlacement : public ::testing::TestWithParam<Run> {};

TEST_P(ElasticPlacement, EveryEntryStaysWhereItWasPlaced) { expect_fingerprints<ElasticTable>(GetParam()); }
TEST_P(FunnelPlacement, EveryEntryStaysWhereItWasPlaced) { expect_fingerprints<FunnelTable>(GetParam()); }
TEST_P(ElasticPlacement, PrefetchedRunsPlaceAsOneAtATime) {
    expect_fingerprints<ElasticTable, Insertion::kPrefetchedRuns>(GetParam());
}
TEST_P(FunnelPlacement, PrefetchedRunsPlaceAsOneAtATime) {
    expect_fingerprints<FunnelTable, Insertion::kPrefetchedRuns>(GetParam());
}
TEST_P(ElasticPlacement, KeysKnownAbsentPlaceAsOrdinaryInsertions) {
    expect_fingerprints<ElasticTable, Insertion::kPrefetchedAbsentRuns>(GetParam());
}
TEST_P(FunnelPlacement, KeysKnownAbsentPlaceAsOrdinaryInsertions) {
    expect_fingerprints<FunnelTable, Insertion::kPrefetchedAbsentRuns>(GetParam());
}

// gtest prints a failing parameter through this instead of its bytes.
void PrintTo(const Run& run, std::ostream* out) { *out << run.name; }

std::string run_name(const ::testing::TestParamInfo<Run>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Runs, ElasticPlacement,
    ::testing::Values(Run{"k1_n40", 1, 40, 0, 0x47f23b97fdf41101ull, 0xb8a1fc2dd4d5726dull},
                      Run{"k1_n1000", 1, 1000, 0, 0x387bccfecc10683bull, 0xd4a787dba9337769ull},
                      Run{"k3_n100", 3, 100, 0, 0x796ac3e669260835ull, 0x214ab331cf46c901ull},
                      Run{"k3_n1500", 3, 1500, 0, 0x2d80ad8ed1965d97ull, 0xa79e38dfac9f6afaull},
                      Run{"k3_n150_clustered", 3, 150, 1, 0x889a9e116447a724ull, 0xfbdd1df85c4f1b72ull},
                      Run{"k6_n500", 6, 500, 0, 0xe96c9c49f67984f7ull, 0xbdc96ffd8c78762full},
                      Run{"k6_n4000", 6, 4000, 0, 0x75932db20d7eb301ull, 0x77a28c329a2a3c08ull},
                      Run{"k10_n1000", 10, 1000, 0, 0x48af8be0d0173f55ull, 0xec6e9289ca653d91ull},
                      Run{"k10_n100_clustered", 10, 100, 1, 0x2bc78b1d1b5943aeull, 0xca3df3992faa416eull}),
    run_name);

INSTANTIATE_TEST_SUITE_P(
    Runs, FunnelPlacement,
    ::testing::Values(Run{"k3_n40", 3, 40, 0, 0xa2530725f6906365ull, 0xe0d9eec572ba09caull},
                      Run{"k3_n2000", 3, 2000, 0, 0x1006ddd90ff30b8full, 0xac2b2990531d74bfull},
                      Run{"k3_n500_clustered", 3, 500, 3, 0xf339515305d72bc9ull, 0xb5932d02b6fbb2daull},
                      Run{"k5_n300", 5, 300, 0, 0xe31e617f0c583fa6ull, 0x614303401fcd1eafull},
                      Run{"k5_n3000", 5, 3000, 0, 0x476aeceb1b74b459ull, 0xdac9b171d205762cull},
                      Run{"k8_n1000", 8, 1000, 0, 0xa0a1de70a0b7f54eull, 0xffc73727825b06d0ull},
                      Run{"k10_n2000", 10, 2000, 0, 0xda8a657f98be83afull, 0x0b7c15bac7065895ull},
                      Run{"k5_n500_clustered", 5, 500, 1, 0x8183b9f7f829e825ull, 0xdeb79edfb1d1515bull}),
    run_name);

}  // namespace
}  // namespace korvane
