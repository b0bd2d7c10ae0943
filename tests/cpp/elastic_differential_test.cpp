// The elastic map driven against std::unordered_map (support/differential.hpp)
// over millions of mixed operations.

#include <gtest/gtest.h>

#include <cstdint>

#include "elastic/elastic_table.hpp"
#include "key/hashing.hpp"
#include "key/int_keys.hpp"
#include "support/colliding_keys.hpp"
#include "support/differential.hpp"

namespace korvane {
namespace {

using Table = ElasticTable<IntKeyPolicy, SlotKind::kMap>;

#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kScale = 20;  // the sanitized build runs a twentieth
#else
constexpr std::uint64_t kScale = 1;
#endif

struct Case {
    const char* name;
    testing::DifferentialConfig config;
};

// Positions depend on the process key, so every run fixes it: a failing
// case then replays exactly.
void run_case(testing::DifferentialConfig config, std::uint64_t process_key) {
    replace_process_hashing_key_for_testing(process_key);
    config.operations /= kScale;
    testing::run_differential<Table>(config);
}

class ElasticDifferential : public ::testing::TestWithParam<Case> {};

// Each case runs under a few seeds, each with its own process key.
constexpr std::uint64_t kSeedsPerCase = 4;

TEST_P(ElasticDifferential, AgreesWithUnorderedMap) {
    testing::DifferentialConfig config = GetParam().config;
    for (std::uint64_t round = 0; round < kSeedsPerCase && !HasFailure(); ++round) {
        config.seed = GetParam().config.seed * 1000 + round;
        run_case(config, mix64(config.seed));
    }
}

testing::DifferentialConfig make(std::uint64_t seed, std::uint64_t operations, std::uint64_t key_space,
                                 std::uint32_t exponent, std::uint32_t collide_percent = 3,
                                 std::uint64_t initial_capacity = 0) {
    testing::DifferentialConfig config;
    config.seed = seed;
    config.operations = operations;
    config.key_space = key_space;
    config.exponent = exponent;
    config.collide_percent = collide_percent;
    config.initial_capacity = initial_capacity;
    config.batch = key_space < 1024 ? 500 : key_space < 10000 ? 4000 : 20000;
    config.phase_length = 4 * key_space;
    return config;
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, ElasticDifferential,
    ::testing::Values(
        // Small tables: growth from nothing, many rebuilds of small levels.
        Case{"small_k3", make(1, 1'200'000, 60, 3)},
        Case{"small_k1", make(2, 800'000, 60, 1)},
        Case{"small_k2", make(3, 800'000, 100, 2)},
        // Mid-sized tables under churn.
        Case{"mid_k3", make(4, 2'400'000, 3'000, 3)},
        Case{"mid_k4", make(5, 1'200'000, 3'000, 4)},
        Case{"mid_k7", make(6, 1'000'000, 2'000, 7)},
        // No reserve at all: the table fills every slot, so fallback
        // placement and the overflow flag are common.
        Case{"full_k64", make(7, 1'000'000, 500, 64)},
        // Many colliding hashes: identical probe sequences for many keys.
        Case{"colliding", make(8, 800'000, 800, 3, 40, 0)},
        // Presized, larger key space.
        Case{"large_presized", make(9, 1'600'000, 40'000, 3, 2, 20'000)}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// Every key colliding with every other: lookups end in whole-table scans and
// placements pile onto one probe sequence.
TEST(ElasticDifferentialColliding, AgreesWithUnorderedMap) {
    for (std::uint64_t seed = 1; seed <= kSeedsPerCase; ++seed) {
        replace_process_hashing_key_for_testing(mix64(seed));
        testing::DifferentialConfig config = make(seed, 200'000 / kScale, 150, seed % 2 == 0 ? 3 : 64);
        testing::run_differential<ElasticTable<testing::CollidingKeyPolicy, SlotKind::kMap>>(config);
    }
}

}  // namespace
}  // namespace korvane
