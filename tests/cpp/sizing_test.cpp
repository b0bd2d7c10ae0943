/*
 * Checks the arithmetic that sizes the tables, by calling the sizing functions directly on plain
 * numbers, with no table built. The limits say how many entries or deleted slots a slot count
 * allows, and the elastic slot counts and reserve targets invert the insertion limit. Cases sit on
 * both sides of a boundary, where rounding, saturation or refusal begins.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "map/sizing.hpp"

namespace korvane {
namespace {

// One limit serves an elastic level and a whole funnel table.
TEST(DeletedSlotLimit, ThreeQuartersOfSmallRunsHalfPlus64OfLarge) {
    struct Case {
        std::uint64_t n, limit;
    };
    // The two rules meet at 256 slots, where 3/4 * 256 and 256/2 + 64 both give 192. Fractions
    // round down, so 255 slots give 191. At kMaxU64 the expected limit is plain half, without the
    // 64.
    for (const Case& c : {Case{0, 0}, Case{2, 1}, Case{4, 3}, Case{8, 6}, Case{144, 108}, Case{255, 191},
                          Case{256, 192}, Case{257, 192}, Case{512, 320}, Case{1024, 576}, Case{1142, 635},
                          Case{std::uint64_t{1} << 31, (std::uint64_t{1} << 30) + 64}, Case{kMaxU64, kMaxU64 / 2}}) {
        EXPECT_EQ(deleted_slot_limit(c.n), c.limit) << c.n << " slots";
    }
}

TEST(InsertionLimit, LeavesTheReserveFree) {
    struct Case {
        std::uint64_t slots;
        std::uint32_t exponent;
        std::uint64_t limit;
    };
    // The reserve is slots / 2^k rounded down: 144 slots at k = 3 keep 18 free and admit 126. From
    // k = 64 on it is zero, although shifting a 64-bit value that far would be undefined in C++.
    for (const Case& c : {Case{0, 3, 0}, Case{16, 3, 14}, Case{32, 3, 28}, Case{128, 3, 112}, Case{144, 3, 126},
                          Case{16, 1, 8}, Case{16, 64, 16}, Case{16, 200, 16}, Case{~0ull, 63, ~0ull - 1}}) {
        EXPECT_EQ(insertion_limit(c.slots, c.exponent), c.limit) << c.slots << " slots, k=" << c.exponent;
    }
}

TEST(ValidateReserveExponent, DefaultsToThreeAndRefusesZero) {
    EXPECT_EQ(*validate_reserve_exponent(std::nullopt), 3u);
    EXPECT_EQ(*validate_reserve_exponent(7u), 7u);
    auto zero = validate_reserve_exponent(0u);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().text(), "reserve exponent must be positive");
}

TEST(ConstructionError, Texts) {
    EXPECT_EQ(ConstructionError::exponent_below_minimum(2, 3).text(),
              "Funnel reserve exponent 2 is below the minimum 3");
    EXPECT_EQ(ConstructionError::from(CapacityError::kOverflow).text(), "capacity overflow");
    EXPECT_EQ(ConstructionError::from(CapacityError::kAlloc).text(), "memory allocation failed");
    EXPECT_STREQ(ConstructionFailure(ConstructionError::from(CapacityError::kOverflow)).what(), "capacity overflow");
}

TEST(ElasticSlotCount, SmallestPowerOfTwoWhoseLimitFits) {
    struct Case {
        std::uint64_t capacity;
        std::uint32_t exponent;
        std::optional<std::uint64_t> slots;  // empty: CapacityOverflow
    };
    const std::uint64_t two32 = std::uint64_t{1} << 32;
    // Capacity 14 is the limit of 16 slots at k = 3, so 15 needs 32. Past 2^32 slots the request
    // is refused.
    for (const Case& c :
         {Case{0, 3, 0}, Case{1, 3, 16}, Case{14, 3, 16}, Case{15, 3, 32}, Case{100, 3, 128}, Case{112, 3, 128},
          Case{113, 3, 256}, Case{16, 64, 16}, Case{17, 64, 32}, Case{two32, 64, two32},
          Case{two32 + 1, 64, std::nullopt}, Case{insertion_limit(two32, 3), 3, two32},
          Case{insertion_limit(two32, 3) + 1, 3, std::nullopt}, Case{std::uint64_t{1} << 40, 3, std::nullopt}}) {
        auto slots = elastic_slot_count(c.capacity, c.exponent);
        // Asks whether a count is expected, not whether it is nonzero: capacity 0 expects 0 slots
        // and takes this branch.
        if (c.slots) {
            ASSERT_TRUE(slots.has_value()) << c.capacity;
            EXPECT_EQ(*slots, *c.slots) << c.capacity;
        } else {
            ASSERT_FALSE(slots.has_value()) << c.capacity;
            EXPECT_EQ(slots.error(), CapacityError::kOverflow);
        }
    }
}

TEST(ElasticGrowth, DoublesFromSixteen) {
    EXPECT_EQ(elastic_grow_target(0), 16u);
    EXPECT_EQ(elastic_grow_target(16), 32u);
    // Doubling 2^63 would wrap to 0, so the target saturates.
    EXPECT_EQ(elastic_grow_target(std::uint64_t{1} << 63), kMaxU64);

    EXPECT_EQ(elastic_reserve_target(0, 3, 1), std::optional<std::uint64_t>(16));
    EXPECT_EQ(elastic_reserve_target(16, 3, 15), std::optional<std::uint64_t>(32));
    // 1024 slots admit only 896 entries at k = 3, so 1000 takes 2048.
    EXPECT_EQ(elastic_reserve_target(64, 3, 1000), std::optional<std::uint64_t>(2048));
    EXPECT_EQ(elastic_reserve_target(16, 3, kMaxU64), std::nullopt);
}

TEST(FunnelGrowth, AtLeastTwiceThePreviousLimit) {
    // Twice the limit, 252, outweighs the 127 needed; below, 1000 outweighs it.
    EXPECT_EQ(funnel_growth_target(127, 126), std::optional<std::uint64_t>(252));
    EXPECT_EQ(funnel_growth_target(1000, 126), std::optional<std::uint64_t>(1000));
    EXPECT_EQ(funnel_growth_target(1, 0), std::optional<std::uint64_t>(1));
    // Twice 2^63 saturates instead of wrapping, while a need one higher is refused even with a
    // limit of 0.
    EXPECT_EQ(funnel_growth_target((std::uint64_t{1} << 63) - 2, std::uint64_t{1} << 63),
              std::optional<std::uint64_t>(kMaxU64));
    EXPECT_EQ(funnel_growth_target((std::uint64_t{1} << 63) - 1, 0), std::nullopt);
}

}  // namespace
}  // namespace korvane
