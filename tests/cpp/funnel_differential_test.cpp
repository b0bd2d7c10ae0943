// The funnel map driven against std::unordered_map (support/differential.hpp)
// over millions of mixed operations.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "funnel/funnel_table.hpp"
#include "key/int_keys.hpp"
#include "support/differential.hpp"

namespace korvane {
namespace {

using Table = FunnelTable<IntKeyPolicy, SlotKind::kMap>;

#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kScale = 20;  // the sanitized build runs a twentieth
#else
constexpr std::uint64_t kScale = 1;
#endif

struct Case {
    const char* name;
    testing::DifferentialConfig config;
};

class FunnelDifferential : public ::testing::TestWithParam<Case> {};

TEST_P(FunnelDifferential, AgreesWithUnorderedMap) {
    testing::DifferentialConfig config = GetParam().config;
    config.operations /= kScale;
    testing::run_differential<Table>(config);
}

testing::DifferentialConfig make(std::uint64_t seed, std::uint64_t operations, std::uint64_t key_space,
                                 std::uint32_t exponent, std::uint32_t collide_percent = 3,
                                 std::uint32_t collision_classes = 8, std::uint64_t initial_capacity = 0) {
    testing::DifferentialConfig config;
    config.seed = seed;
    config.operations = operations;
    config.key_space = key_space;
    config.exponent = exponent;
    config.collide_percent = collide_percent;
    config.collision_classes = collision_classes;
    config.initial_capacity = initial_capacity;
    config.batch = key_space < 1024 ? 500 : key_space < 10000 ? 4000 : 20000;
    config.phase_length = 4 * key_space;
    return config;
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, FunnelDifferential,
    ::testing::Values(
        // The smallest tables (144 slots at k = 3): growth from nothing,
        // every level one bucket, many same-size rebuilds.
        Case{"small_k3", make(1, 4'800'000, 150, 3)},
        // Mid-sized tables under churn, at several exponents; k = 9 has
        // buckets of 18 slots, read as a group of 16 and one of 2.
        Case{"mid_k3", make(2, 8'000'000, 3'000, 3)},
        Case{"mid_k4", make(3, 4'000'000, 3'000, 4)},
        Case{"mid_k6", make(4, 3'200'000, 4'000, 6)},
        Case{"wide_buckets_k9", make(5, 3'200'000, 8'000, 9)},
        // Many keys on few hashes. Two hashes shared by 160 keys each
        // overflow their sequences (at most 152 distinct slots at k = 3),
        // so the uniform and two-choice halves and the fallback placement
        // of a displaced table are in constant use.
        Case{"colliding", make(6, 3'200'000, 800, 3, 40, 2)},
        Case{"colliding_k5", make(7, 2'400'000, 1'500, 5, 25, 1)},
        // Colliding hashes spread thin: sequences share buckets, never fill.
        Case{"colliding_spread", make(8, 2'400'000, 2'000, 3, 20, 8)},
        // Presized, larger key space.
        Case{"large_presized", make(9, 4'800'000, 40'000, 3, 2, 8, 20'000)}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace korvane
