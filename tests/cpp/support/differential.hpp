#pragma once
// The seeded differential tests: the operation interpreter the fuzz harness
// uses (support/operations.hpp) fed from a PRNG instead of fuzz bytes.
//
// run_differential<Table>(config) drives one table and a std::unordered_map
// through the same random operations and stops at the first disagreement,
// for every EngineTable whose keys are IntKey and whose values are 64-bit
// integers (IntKeyPolicy, or a test policy with the same types), so the
// elastic and funnel engines share it.
//
// What the feed mixes:
//   - upsert of new and present keys, find / find_slot of present and absent
//     keys, remove of present and absent keys;
//   - deferred removal: take_at on a few occupied slots found by a walk, then
//     maintain() once, as popitem and the bulk set operations do;
//   - reserve_for followed by that many insertions, which must not change
//     the slot count;
//   - clear, which must keep the slot count;
//   - a copy into a fresh table through insert_absent, which then replaces
//     the original (the original's destruction releases its entries);
//   - colliding hashes: a share of the ids is hashed into a few shared
//     values, so several distinct keys follow identical probe sequences;
//   - churn: the operation mix alternates between a filling phase and a
//     draining phase, so deleted slots pile up and clean-ups run.
//
// After every batch the interpreter checks everything: check_consistency(),
// the walk against the reference entry by entry, every reference key looked
// up, and the release ledger balanced.
//
// Keys are identified by id; an id's hash is a fixed function of the id, so
// the reference and the table always agree on which keys are equal.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "common/engine.hpp"
#include "key/hashing.hpp"
#include "key/int_keys.hpp"
#include "support/operations.hpp"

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
               " key_space=" + std::to_string(key_space) + " collide=" + std::to_string(collide_percent) + "% of " +
               std::to_string(collision_classes) + " initial_capacity=" + std::to_string(initial_capacity);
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

inline std::string case_name(const ::testing::TestParamInfo<DifferentialCase>& param) { return param.param.name; }

// Sanitized builds run a twentieth of the operations.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::uint64_t kOperationScale = 20;
#else
inline constexpr std::uint64_t kOperationScale = 1;
#endif

template <class Table>
concept DifferentialTable = EngineTable<Table> && std::same_as<typename Table::Key, IntKey> &&
                            std::same_as<typename Table::Value, std::uint64_t>;

// The interpreter's feed from a PRNG seeded by the configuration: the mix of
// operations above, each written as the opcode and operands the fuzz
// harness would read, and a check after every batch.
class SeededFeed {
public:
    explicit SeededFeed(const DifferentialConfig& config) : config_(config), random_(config.seed) {}

    // The table's seed, drawn first.
    std::uint64_t table_seed() { return random_(); }
    std::uint64_t operations_done() const noexcept { return done_; }

    bool more() const noexcept { return done_ < config_.operations; }

    std::uint8_t opcode(std::uint64_t size) {
        if (since_check_ == config_.batch) {
            since_check_ = 0;
            return kCheck;
        }
        ++since_check_;
        return next_operation(done_++, size);
    }

    std::uint8_t byte() { return static_cast<std::uint8_t>(operand()); }
    std::uint16_t u16() { return operand(); }
    IntKey key() { return key_of(below(config_.key_space)); }
    // Bulk insertions draw from the same key space: some keys are present.
    IntKey fresh_key(std::uint8_t) { return key(); }

private:
    static constexpr std::uint8_t kStore = 0, kLookup = 3, kRemove = 4, kDrain = 7, kReserve = 8, kClear = 9,
                                  kCopy = 11, kCheck = 12;

    IntKey key_of(std::uint64_t id) const {
        std::uint64_t spread = mix64(id ^ 0x5bd1e995u);
        if (spread % 100 < config_.collide_percent) {
            // A handful of shared hashes, some of them negative like Python's.
            auto cls = static_cast<std::int64_t>((spread >> 32) % config_.collision_classes);
            return IntKey{id, cls % 2 == 0 ? cls : -cls - 2};
        }
        return IntKey{id, static_cast<std::int64_t>(mix64(id))};
    }

    std::uint64_t below(std::uint64_t n) { return random_() % n; }

    bool filling(std::uint64_t operation) const { return (operation / config_.phase_length) % 2 == 0; }

    // Weights out of 1000. Filling phases insert more than they remove,
    // draining phases the reverse; rare operations stay rare in both.
    std::uint8_t next_operation(std::uint64_t operation, std::uint64_t size) {
        std::uint64_t roll = below(1000);
        std::uint64_t upserts = filling(operation) ? 450 : 200;
        std::uint64_t removes = filling(operation) ? 150 : 400;
        if (roll < upserts) return kStore;
        roll -= upserts;
        if (roll < removes) return kRemove;
        roll -= removes;
        if (roll < 330) return kLookup;
        roll -= 330;
        if (roll < 50) return with_operands(kDrain, below(8), below(5));  // 1 to 8 slots, stride 1 to 5
        roll -= 50;
        if (roll < 10) {
            if (costs_a_walk(size)) return kLookup;
            return with_operands(kReserve, 1 + below(std::min<std::uint64_t>(
                                                   kMaxBulk, std::max<std::uint64_t>(2, config_.key_space / 4))));
        }
        roll -= 10;
        if (roll < 8) return costs_a_walk(size) ? kLookup : with_operands(kCopy, below(2));
        // Clearing often would keep the tables small; clear one time in four.
        return below(4) == 0 ? kClear : kLookup;
    }

    // Copies and reserves touch every entry; running them with a chance
    // that falls as the table grows keeps their cost per operation constant.
    bool costs_a_walk(std::uint64_t size) { return below(1 + size / 64) != 0; }

    std::uint8_t with_operands(std::uint8_t opcode, std::uint64_t first, std::uint64_t second = 0) {
        operands_ = {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(second)};
        next_operand_ = 0;
        return opcode;
    }

    std::uint16_t operand() { return next_operand_ < operands_.size() ? operands_[next_operand_++] : 0; }

    DifferentialConfig config_;
    std::mt19937_64 random_;
    std::uint64_t done_ = 0;
    std::uint64_t since_check_ = 0;
    std::array<std::uint16_t, 2> operands_{};
    std::size_t next_operand_ = 0;
};

// Runs one configuration; a disagreement is reported through GoogleTest
// with the configuration attached, so a failing seed can be saved as a
// plain case.
template <DifferentialTable Table>
void run_differential(const DifferentialConfig& config) {
    SCOPED_TRACE(config.describe());
    SeededFeed feed(config);
    try {
        OperationRun<Table, SeededFeed>(feed, config.exponent, config.initial_capacity, feed.table_seed()).run();
    } catch (const Disagreement& disagreement) {
        ADD_FAILURE() << disagreement.what() << " (at operation " << feed.operations_done() << ")";
    }
}

}  // namespace korvane::testing
