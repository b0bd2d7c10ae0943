// The elastic map driven against std::unordered_map (support/differential.hpp)
// over millions of mixed operations.

#include <gtest/gtest.h>

#include <cstdint>

#include "elastic/table.hpp"
#include "key/hashing.hpp"
#include "key/int_keys.hpp"
#include "support/colliding_keys.hpp"
#include "support/differential.hpp"

namespace korvane {
namespace {

using Table = ElasticTable<IntKeyPolicy, SlotKind::kMap>;

using testing::DifferentialCase;
using testing::mixed_config;

// Positions depend on the process key, so every run fixes it: a failing
// case then replays exactly.
void run_case(testing::DifferentialConfig config, std::uint64_t process_key) {
    replace_process_hashing_key_for_testing(process_key);
    config.operations /= testing::kOperationScale;
    testing::run_differential<Table>(config);
}

class ElasticDifferential : public ::testing::TestWithParam<DifferentialCase> {};

// Each case runs under a few seeds, each with its own process key.
constexpr std::uint64_t kSeedsPerCase = 4;

TEST_P(ElasticDifferential, AgreesWithUnorderedMap) {
    testing::DifferentialConfig config = GetParam().config;
    for (std::uint64_t round = 0; round < kSeedsPerCase && !HasFailure(); ++round) {
        config.seed = GetParam().config.seed * 1000 + round;
        run_case(config, mix64(config.seed));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, ElasticDifferential,
    ::testing::Values(
        // Small tables: growth from nothing, many rebuilds of small levels.
        DifferentialCase{"small_k3",
                         mixed_config({.seed = 1, .operations = 1'200'000, .key_space = 60, .exponent = 3})},
        DifferentialCase{"small_k1", mixed_config({.seed = 2, .operations = 800'000, .key_space = 60, .exponent = 1})},
        DifferentialCase{"small_k2", mixed_config({.seed = 3, .operations = 800'000, .key_space = 100, .exponent = 2})},
        // Mid-sized tables under churn.
        DifferentialCase{"mid_k3",
                         mixed_config({.seed = 4, .operations = 2'400'000, .key_space = 3'000, .exponent = 3})},
        DifferentialCase{"mid_k4",
                         mixed_config({.seed = 5, .operations = 1'200'000, .key_space = 3'000, .exponent = 4})},
        DifferentialCase{"mid_k7",
                         mixed_config({.seed = 6, .operations = 1'000'000, .key_space = 2'000, .exponent = 7})},
        // No reserve at all: the table fills every slot, so fallback
        // placement and the displaced flag are common.
        DifferentialCase{"full_k64",
                         mixed_config({.seed = 7, .operations = 1'000'000, .key_space = 500, .exponent = 64})},
        // Many colliding hashes: identical probe sequences for many keys.
        DifferentialCase{
            "colliding",
            mixed_config({.seed = 8, .operations = 800'000, .key_space = 800, .exponent = 3, .collide_percent = 40})},
        // Presized, larger key space.
        DifferentialCase{"large_presized", mixed_config({.seed = 9,
                                                         .operations = 1'600'000,
                                                         .key_space = 40'000,
                                                         .exponent = 3,
                                                         .collide_percent = 2,
                                                         .initial_capacity = 20'000})}),
    testing::case_name);

// Every key colliding with every other: lookups end in the displaced entries and
// placements pile onto one probe sequence.
TEST(ElasticDifferentialColliding, AgreesWithUnorderedMap) {
    for (std::uint64_t seed = 1; seed <= kSeedsPerCase; ++seed) {
        replace_process_hashing_key_for_testing(mix64(seed));
        testing::DifferentialConfig config = mixed_config({.seed = seed,
                                                           .operations = 200'000 / testing::kOperationScale,
                                                           .key_space = 150,
                                                           .exponent = seed % 2 == 0 ? 3u : 64u});
        testing::run_differential<ElasticTable<testing::CollidingKeyPolicy, SlotKind::kMap>>(config);
    }
}

// The set table through the same operations (stores are adds), against the
// reference map with its values unused; a small and a mid-sized key space.
TEST(ElasticDifferentialSet, AgreesWithUnorderedSet) {
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
        replace_process_hashing_key_for_testing(mix64(seed + 100));
        testing::DifferentialConfig config = mixed_config({.seed = seed + 100,
                                                           .operations = 400'000 / testing::kOperationScale,
                                                           .key_space = seed == 1 ? 150u : 3'000u,
                                                           .exponent = seed % 2 == 0 ? 3u : 64u,
                                                           .collide_percent = 5});
        testing::run_differential<ElasticTable<IntKeyPolicy, SlotKind::kSet>>(config);
    }
}

}  // namespace
}  // namespace korvane
