#pragma once
// A randomized differential driver for any map engine.
//
// run_differential<Table>(config) drives one table and a std::unordered_map
// through the same random operations and stops at the first disagreement.
// It works for every EngineTable of map kind whose keys are IntKey and whose
// values are 64-bit integers (IntKeyPolicy, or a test policy with the same
// types), so the elastic and funnel engines share it.
//
// What it exercises:
//   - upsert of new and present keys, find / find_slot of present and absent
//     keys, remove of present and absent keys;
//   - deferred removal: take_at on a few occupied slots found by a walk, then
//     maintain() once, as popitem and the bulk set operations do;
//   - reserve_for followed by exactly that many insertions, which must not
//     change the slot count;
//   - clear, which must keep the slot count;
//   - a copy into a fresh table through insert_absent, which then replaces
//     the original (the original's destruction releases its entries);
//   - colliding hashes: a share of the ids is hashed into a few shared
//     values, so several distinct keys follow identical probe sequences;
//   - churn: the operation mix alternates between a filling phase and a
//     draining phase, so deleted slots pile up and clean-ups run.
//
// After every batch it calls check_consistency(), walks the table and
// compares it entry by entry with the reference, looks every reference key
// up, and checks that the policy's release counters balance: every key and
// value handed to the table was either released or is still stored.
//
// Keys are identified by id; an id's hash is a fixed function of the id, so
// the reference and the table always agree on which keys are equal.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/engine.hpp"
#include "key/hashing.hpp"
#include "key/int_keys.hpp"

namespace korvane::testing {

struct DifferentialConfig {
    std::uint64_t seed = 1;
    std::uint64_t operations = 100'000;  // in total
    std::uint64_t batch = 1'000;         // operations between full checks
    std::uint64_t key_space = 4'096;     // ids are drawn from [0, key_space)
    std::uint32_t collide_percent = 3;   // share of ids hashed into shared values
    std::uint32_t collision_classes = 8; // how many shared hash values there are
    std::uint64_t phase_length = 20'000; // operations per filling or draining phase
    std::uint32_t exponent = 3;
    std::uint64_t initial_capacity = 0;

    std::string describe() const {
        return "seed=" + std::to_string(seed) + " exponent=" + std::to_string(exponent) +
               " key_space=" + std::to_string(key_space) + " collide=" + std::to_string(collide_percent) +
               "% of " + std::to_string(collision_classes) +
               " initial_capacity=" + std::to_string(initial_capacity);
    }
};

// What a mixed run varies; the rest follows from the key space.
struct Mix {
    std::uint64_t seed = 1;
    std::uint64_t operations = 100'000;
    std::uint64_t key_space = 4'096;
    std::uint32_t exponent = 3;
    std::uint32_t collide_percent = 3;
    std::uint32_t collision_classes = 8;
    std::uint64_t initial_capacity = 0;
};

// A configuration for a mix of operations over `key_space` ids, checked in
// batches sized to the key space and alternating filling and draining phases
// of four times the key space.
inline DifferentialConfig mixed_config(const Mix& mix) {
    DifferentialConfig config;
    config.seed = mix.seed;
    config.operations = mix.operations;
    config.key_space = mix.key_space;
    config.exponent = mix.exponent;
    config.collide_percent = mix.collide_percent;
    config.collision_classes = mix.collision_classes;
    config.initial_capacity = mix.initial_capacity;
    config.batch = mix.key_space < 1024 ? 500 : mix.key_space < 10000 ? 4000 : 20000;
    config.phase_length = 4 * mix.key_space;
    return config;
}

// A named configuration, for parameterised suites.
struct DifferentialCase {
    const char* name;
    DifferentialConfig config;
};

inline std::string case_name(const ::testing::TestParamInfo<DifferentialCase>& param) {
    return param.param.name;
}

// Sanitized builds run a twentieth of the operations.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::uint64_t kOperationScale = 20;
#else
inline constexpr std::uint64_t kOperationScale = 1;
#endif

template <class Table>
concept DifferentialMapTable = EngineTable<Table> && Table::kKind == SlotKind::kMap &&
                               std::same_as<typename Table::Key, IntKey> &&
                               std::same_as<typename Table::Value, std::uint64_t>;

namespace detail {

// Counts what the table was given and what came back, against the policy's
// global release counters.
template <class Policy>
class ReleaseLedger {
public:
    ReleaseLedger() : keys_at_start_(Policy::released_keys.load()), values_at_start_(Policy::released_values.load()) {}

    void handed_over(std::uint64_t keys, std::uint64_t values) {
        keys_in_ += keys;
        values_in_ += values;
    }

    // Everything handed over is either released by now or still stored.
    void expect_balanced(std::uint64_t stored, const char* when) const {
        std::uint64_t keys_released = Policy::released_keys.load() - keys_at_start_;
        std::uint64_t values_released = Policy::released_values.load() - values_at_start_;
        EXPECT_EQ(keys_released + stored, keys_in_) << "key releases unbalanced " << when;
        EXPECT_EQ(values_released + stored, values_in_) << "value releases unbalanced " << when;
    }

private:
    std::uint64_t keys_at_start_;
    std::uint64_t values_at_start_;
    std::uint64_t keys_in_ = 0;
    std::uint64_t values_in_ = 0;
};

template <DifferentialMapTable Table>
class DifferentialRun {
public:
    using Policy = typename Table::Policy;
    using Entry = typename Table::Entry;

    explicit DifferentialRun(const DifferentialConfig& config)
        : config_(config),
          random_(config.seed),
          table_(Table::create(config.initial_capacity, config.exponent, random_())) {}

    void run() {
        for (std::uint64_t done = 0; done < config_.operations && !::testing::Test::HasFatalFailure();) {
            std::uint64_t batch_end = std::min(config_.operations, done + config_.batch);
            for (; done < batch_end; ++done) {
                step(done);
                if (::testing::Test::HasFailure()) {
                    ADD_FAILURE() << "first disagreement at operation " << done;
                    return;
                }
            }
            compare_everything();
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "disagreement found by the check after operation " << done;
                return;
            }
        }
        finish();
    }

private:
    IntKey key_of(std::uint64_t id) const {
        std::uint64_t spread = mix64(id ^ 0x5bd1e995u);
        if (spread % 100 < config_.collide_percent) {
            // A handful of shared hashes, some of them negative like Python's.
            auto cls = static_cast<std::int64_t>((spread >> 32) % config_.collision_classes);
            return IntKey{id, cls % 2 == 0 ? cls : -cls - 2};
        }
        return IntKey{id, static_cast<std::int64_t>(mix64(id))};
    }

    std::uint64_t random_id() { return random_() % config_.key_space; }
    std::uint64_t below(std::uint64_t n) { return random_() % n; }

    bool filling(std::uint64_t operation) const { return (operation / config_.phase_length) % 2 == 0; }

    void step(std::uint64_t operation) {
        // Weights out of 1000. Filling phases insert more than they remove,
        // draining phases the reverse; rare operations stay rare in both.
        std::uint64_t roll = below(1000);
        std::uint64_t upserts = filling(operation) ? 450 : 200;
        std::uint64_t removes = filling(operation) ? 150 : 400;
        if (roll < upserts) return do_upsert();
        roll -= upserts;
        if (roll < removes) return do_remove();
        roll -= removes;
        if (roll < 330) return do_find();
        roll -= 330;
        if (roll < 50) return do_take_some();
        roll -= 50;
        if (roll < 10) return costs_a_walk() ? do_find() : do_reserve_and_fill();
        roll -= 10;
        if (roll < 8) return costs_a_walk() ? do_find() : do_copy();
        return do_rare_clear();
    }

    // Copies and reserves touch every entry; running them with a chance
    // that falls as the table grows keeps their cost per operation constant.
    bool costs_a_walk() { return below(1 + table_.size() / 64) != 0; }

    void do_upsert() {
        std::uint64_t id = random_id();
        std::uint64_t value = random_();
        ledger_.handed_over(1, 1);
        std::optional<std::uint64_t> old = table_.upsert(key_of(id), value);
        auto it = reference_.find(id);
        if (it == reference_.end()) {
            EXPECT_FALSE(old.has_value()) << "upsert of new id " << id << " returned an old value";
            reference_.emplace(id, value);
        } else {
            EXPECT_EQ(old, std::optional<std::uint64_t>(it->second)) << "upsert of id " << id;
            it->second = value;
        }
        // The caller owns the returned value: give it back to the policy.
        if (old) Policy::release_value(*old);
    }

    void do_remove() {
        std::uint64_t id = random_id();
        std::optional<std::uint64_t> removed = table_.remove(key_of(id));
        auto it = reference_.find(id);
        if (it == reference_.end()) {
            EXPECT_FALSE(removed.has_value()) << "removed absent id " << id;
        } else {
            EXPECT_EQ(removed, std::optional<std::uint64_t>(it->second)) << "remove of id " << id;
            reference_.erase(it);
        }
        if (removed) Policy::release_value(*removed);
    }

    void do_find() { expect_lookup(random_id()); }

    void expect_lookup(std::uint64_t id) {
        IntKey probe = key_of(id);
        const Table& view = table_;
        Entry* found = view.find(probe);
        std::optional<SlotIndex> slot = view.find_slot(probe);
        auto it = reference_.find(id);
        if (it == reference_.end()) {
            EXPECT_EQ(found, nullptr) << "found absent id " << id;
            EXPECT_FALSE(slot.has_value()) << "found a slot for absent id " << id;
            return;
        }
        if (found == nullptr || !slot) {
            ADD_FAILURE() << "lost id " << id;
            return;
        }
        EXPECT_EQ(found->key, probe);
        EXPECT_EQ(found->value, it->second) << "value of id " << id;
        EXPECT_EQ(&view.entry_at(*slot), found) << "find and find_slot disagree for id " << id;
    }

    // Deferred removal: pick a few occupied slots in walk order, take them
    // all, then run the postponed clean-up once.
    void do_take_some() {
        std::uint64_t wanted = 1 + below(8);
        std::uint64_t stride = 1 + below(5);
        std::vector<SlotIndex> slots;
        SlotWalk walk = table_.walk();
        std::uint64_t seen = 0;
        while (auto slot = walk.next()) {
            if (seen++ % stride == 0) slots.push_back(*slot);
            if (slots.size() == wanted) break;
        }
        for (SlotIndex slot : slots) {
            Entry taken = table_.take_at(slot);
            auto it = reference_.find(taken.key.id);
            if (it == reference_.end()) {
                ADD_FAILURE() << "take_at(" << slot << ") produced unknown id " << taken.key.id;
            } else {
                EXPECT_EQ(taken.key, key_of(taken.key.id));
                EXPECT_EQ(taken.value, it->second) << "take_at of id " << taken.key.id;
                reference_.erase(it);
            }
            release_entry<Policy>(taken);
        }
        table_.maintain();
    }

    // After reserve_for(len + n), n new keys go in without a change of
    // slot count.
    void do_reserve_and_fill() {
        std::uint64_t extra = 1 + below(std::max<std::uint64_t>(2, config_.key_space / 4));
        std::uint64_t needed = table_.size() + extra;
        table_.reserve_for(needed);
        EXPECT_GE(table_.insertion_limit(), needed) << "reserve_for(" << needed << ")";
        std::uint64_t slots = table_.slot_count();
        for (std::uint64_t inserted = 0, attempts = 0; inserted < extra && attempts < 4 * extra; ++attempts) {
            std::uint64_t id = random_id();
            if (reference_.contains(id)) continue;
            std::uint64_t value = random_();
            ledger_.handed_over(1, 1);
            EXPECT_FALSE(table_.upsert(key_of(id), value).has_value());
            reference_.emplace(id, value);
            ++inserted;
        }
        EXPECT_EQ(table_.slot_count(), slots) << "a reserved table grew while filling its reserve";
    }

    // An entry-for-entry copy through insert_absent, as the Python copy does;
    // the copy takes the original's place.
    void do_copy() {
        std::uint64_t capacity = below(2) == 0 ? table_.size() : 0;
        Table copy = Table::create(capacity, table_.reserve_exponent(), random_());
        SlotWalk walk = table_.walk();
        while (auto slot = walk.next()) {
            ledger_.handed_over(1, 1);
            copy.insert_absent(table_.entry_at(*slot));
        }
        EXPECT_EQ(copy.size(), table_.size());
        table_ = std::move(copy);
    }

    void do_rare_clear() {
        // Clearing often would keep the tables small; clear one time in four.
        if (below(4) != 0) return expect_lookup(random_id());
        std::uint64_t slots = table_.slot_count();
        table_.clear();
        reference_.clear();
        EXPECT_EQ(table_.size(), 0u);
        EXPECT_EQ(table_.slot_count(), slots) << "clear must keep the storage";
    }

    void compare_everything() {
        EXPECT_NO_THROW(table_.check_consistency());
        ASSERT_EQ(table_.size(), reference_.size());
        std::unordered_set<std::uint64_t> walked;
        SlotWalk walk = table_.walk();
        EXPECT_EQ(walk.size_hint(), table_.size());
        while (auto slot = walk.next()) {
            const Entry& entry = table_.entry_at(*slot);
            auto it = reference_.find(entry.key.id);
            if (it == reference_.end()) {
                ADD_FAILURE() << "walk yielded unknown id " << entry.key.id;
                return;
            }
            EXPECT_EQ(entry.key, key_of(entry.key.id));
            EXPECT_EQ(entry.value, it->second) << "stored value of id " << entry.key.id;
            EXPECT_TRUE(walked.insert(entry.key.id).second) << "walk yielded id " << entry.key.id << " twice";
        }
        EXPECT_EQ(walked.size(), reference_.size());
        for (const auto& [id, value] : reference_) expect_lookup(id);
        ledger_.expect_balanced(table_.size(), "after a batch");
    }

    void finish() {
        ledger_.expect_balanced(table_.size(), "at the end");
        // Destroying the table releases what it still holds.
        { Table gone = std::move(table_); }
        ledger_.expect_balanced(0, "after destruction");
    }

    DifferentialConfig config_;
    std::mt19937_64 random_;
    ReleaseLedger<Policy> ledger_;
    Table table_;
    std::unordered_map<std::uint64_t, std::uint64_t> reference_;
};

}  // namespace detail

// Runs one configuration; failures are reported through GoogleTest with the
// configuration attached, so a failing seed can be saved as a plain case.
template <DifferentialMapTable Table>
void run_differential(const DifferentialConfig& config) {
    SCOPED_TRACE(config.describe());
    detail::DifferentialRun<Table>(config).run();
}

}  // namespace korvane::testing
