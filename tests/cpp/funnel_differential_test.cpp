// The funnel map driven against std::unordered_map (support/differential.hpp)
// over millions of mixed operations.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "funnel/table.hpp"
#include "key/hashing.hpp"
#include "key/int_keys.hpp"
#include "support/colliding_keys.hpp"
#include "support/differential.hpp"

namespace korvane {
namespace {

using Table = FunnelTable<IntKeyPolicy, SlotKind::kMap>;

using testing::DifferentialCase;
using testing::mixed_config;

class FunnelDifferential : public ::testing::TestWithParam<DifferentialCase> {};

// Positions depend on the process key, so each case fixes it from its seed:
// a failing case then replays exactly.
TEST_P(FunnelDifferential, AgreesWithUnorderedMap) {
    testing::DifferentialConfig config = GetParam().config;
    replace_process_hashing_key_for_testing(mix64(config.seed));
    config.operations /= testing::kOperationScale;
    testing::run_differential<Table>(config);
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, FunnelDifferential,
    ::testing::Values(
        // The smallest tables (144 slots at k = 3): growth from nothing,
        // every level one bucket, many same-size rebuilds.
        DifferentialCase{"small_k3",
                         mixed_config({.seed = 1, .operations = 4'800'000, .key_space = 150, .exponent = 3})},
        // Mid-sized tables under churn, at several exponents; k = 9 has
        // buckets of 18 slots, read as a group of 16 and one of 2.
        DifferentialCase{"mid_k3",
                         mixed_config({.seed = 2, .operations = 8'000'000, .key_space = 3'000, .exponent = 3})},
        DifferentialCase{"mid_k4",
                         mixed_config({.seed = 3, .operations = 4'000'000, .key_space = 3'000, .exponent = 4})},
        DifferentialCase{"mid_k6",
                         mixed_config({.seed = 4, .operations = 3'200'000, .key_space = 4'000, .exponent = 6})},
        DifferentialCase{"wide_buckets_k9",
                         mixed_config({.seed = 5, .operations = 3'200'000, .key_space = 8'000, .exponent = 9})},
        // Many keys on few hashes. Two hashes shared by 160 keys each
        // outnumber the slots of their sequences (at most 152 at k = 3),
        // so the uniform and two-choice halves and the fallback placement
        // of a displaced table are in constant use.
        DifferentialCase{"colliding", mixed_config({.seed = 6,
                                                    .operations = 3'200'000,
                                                    .key_space = 800,
                                                    .exponent = 3,
                                                    .collide_percent = 40,
                                                    .collision_classes = 2})},
        DifferentialCase{"colliding_k5", mixed_config({.seed = 7,
                                                       .operations = 2'400'000,
                                                       .key_space = 1'500,
                                                       .exponent = 5,
                                                       .collide_percent = 25,
                                                       .collision_classes = 1})},
        // Colliding hashes spread thin: sequences share buckets, never fill.
        DifferentialCase{
            "colliding_spread",
            mixed_config(
                {.seed = 8, .operations = 2'400'000, .key_space = 2'000, .exponent = 3, .collide_percent = 20})},
        // Presized, larger key space.
        DifferentialCase{"large_presized", mixed_config({.seed = 9,
                                                         .operations = 4'800'000,
                                                         .key_space = 40'000,
                                                         .exponent = 3,
                                                         .collide_percent = 2,
                                                         .initial_capacity = 20'000})}),
    testing::case_name);

// Every key colliding with every other: lookups end in the displaced entries and
// placements pile onto one probe sequence (at most 152 distinct slots at
// k = 3), past which the table is displaced. Each seed fixes its process key.
TEST(FunnelDifferentialColliding, AgreesWithUnorderedMap) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        replace_process_hashing_key_for_testing(mix64(seed));
        testing::DifferentialConfig config = mixed_config({.seed = seed,
                                                           .operations = 200'000 / testing::kOperationScale,
                                                           .key_space = 300,
                                                           .exponent = seed % 2 == 0 ? 3u : 8u});
        testing::run_differential<FunnelTable<testing::CollidingKeyPolicy, SlotKind::kMap>>(config);
    }
}

// The set table through the same operations (stores are adds), against the
// reference map with its values unused; a small and a mid-sized key space.
TEST(FunnelDifferentialSet, AgreesWithUnorderedSet) {
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
        replace_process_hashing_key_for_testing(mix64(seed + 100));
        testing::DifferentialConfig config = mixed_config({.seed = seed + 100,
                                                           .operations = 400'000 / testing::kOperationScale,
                                                           .key_space = seed == 1 ? 150u : 3'000u,
                                                           .exponent = seed % 2 == 0 ? 3u : 6u,
                                                           .collide_percent = 5});
        testing::run_differential<FunnelTable<IntKeyPolicy, SlotKind::kSet>>(config);
    }
}

}  // namespace
}  // namespace korvane
