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

using testing::DifferentialCase;
using testing::mixed_config;

class FunnelDifferential : public ::testing::TestWithParam<DifferentialCase> {};

TEST_P(FunnelDifferential, AgreesWithUnorderedMap) {
    testing::DifferentialConfig config = GetParam().config;
    config.operations /= testing::kOperationScale;
    testing::run_differential<Table>(config);
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, FunnelDifferential,
    ::testing::Values(
        // The smallest tables (144 slots at k = 3): growth from nothing,
        // every level one bucket, many same-size rebuilds.
        DifferentialCase{"small_k3", mixed_config(1, 4'800'000, 150, 3)},
        // Mid-sized tables under churn, at several exponents; k = 9 has
        // buckets of 18 slots, read as a group of 16 and one of 2.
        DifferentialCase{"mid_k3", mixed_config(2, 8'000'000, 3'000, 3)},
        DifferentialCase{"mid_k4", mixed_config(3, 4'000'000, 3'000, 4)},
        DifferentialCase{"mid_k6", mixed_config(4, 3'200'000, 4'000, 6)},
        DifferentialCase{"wide_buckets_k9", mixed_config(5, 3'200'000, 8'000, 9)},
        // Many keys on few hashes. Two hashes shared by 160 keys each
        // overflow their sequences (at most 152 distinct slots at k = 3),
        // so the uniform and two-choice halves and the fallback placement
        // of a displaced table are in constant use.
        DifferentialCase{"colliding", mixed_config(6, 3'200'000, 800, 3, 40, 2)},
        DifferentialCase{"colliding_k5", mixed_config(7, 2'400'000, 1'500, 5, 25, 1)},
        // Colliding hashes spread thin: sequences share buckets, never fill.
        DifferentialCase{"colliding_spread", mixed_config(8, 2'400'000, 2'000, 3, 20, 8)},
        // Presized, larger key space.
        DifferentialCase{"large_presized", mixed_config(9, 4'800'000, 40'000, 3, 2, 8, 20'000)}),
    testing::case_name);

}  // namespace
}  // namespace korvane
