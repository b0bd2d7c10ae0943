#pragma once
// Exact geometry of a funnel table: whether n slots at reserve exponent k can
// be divided into levels of buckets plus a special array, and how.
//
// A funnel table of n slots looks like this (W = 2k, A = 4k + 10):
//
//     | level 0   | level 1  | ... | level A-1 | uniform half | two-choice half |
//     | x1 * W    | x2 * W   |     | xA * W    |   U slots    |  T slots        |
//     '------------- M buckets of W slots ------'-------- special array S -------'
//
// Each level has about three quarters of the buckets of the one before it
// (never more, never none), the special array holds between n / 2^(k+1) and
// 3n / 2^(k+2) slots and at least 4L (L uniform probes, two-choice buckets of
// 2L slots), and its halves are U = ceil(S / 2) and T = floor(S / 2), with T a
// multiple of 2L. Whether such a division exists, and which one is taken, is
// decided here with integer arithmetic only (128-bit where a product could
// pass 64 bits), so one (n, k) yields the same layout on every machine.
//
// All the sequences below are monotone in their start value: a larger first
// level never gives a smaller sum. The searches lean on that to bisect
// instead of trying every value.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <optional>

#include "common/uint128.hpp"

namespace korvane {

// The smallest reserve exponent a funnel table accepts: below it the special
// array cannot hold the uniform probes and both two-choice buckets, so no
// slot count has a division (the table would keep under 1/8 of its slots
// free).
inline constexpr std::uint32_t kFunnelMinReserveExponent = 3;

// A = 4k + 10: the number of levels.
constexpr std::uint64_t funnel_level_count(std::uint32_t exponent) noexcept { return 4 * std::uint64_t{exponent} + 10; }

// W = 2k: the width of a level bucket.
constexpr std::uint64_t funnel_bucket_width(std::uint32_t exponent) noexcept { return 2 * std::uint64_t{exponent}; }

// L = ceil(log2(ceil(log2 n))), the number of uniform probes, for n >= 3;
// 1 below. With t = bit_width(n - 1) - 1 this is exactly bit_width(t).
constexpr std::uint64_t funnel_uniform_probes(std::uint64_t slots) noexcept {
    if (slots < 3) return 1;
    auto t = static_cast<std::uint64_t>(std::bit_width(slots - 1) - 1);
    return static_cast<std::uint64_t>(std::bit_width(t));
}

// The smallest and largest size a level may have after one of `buckets`.
constexpr std::uint64_t shrink_min(std::uint64_t buckets) noexcept {
    std::uint64_t next = buckets - buckets / 4 - 1;
    return next < 1 ? 1 : next;
}
constexpr std::uint64_t shrink_max(std::uint64_t buckets) noexcept {
    return std::min(buckets, buckets / 4 * 3 + (buckets % 4) * 3 / 4 + 1);
}

// Sum of the `levels` terms start, shrink_min(start), ...; saturates at the
// largest 64-bit value, which counts as too large for any real total.
constexpr std::uint64_t min_total(std::uint64_t start, std::uint64_t levels) noexcept {
    uint128_t sum = 0;
    std::uint64_t term = start;
    for (std::uint64_t i = 0; i < levels; ++i) {
        if (term == 1) {  // shrink_min(1) == 1: the rest are all ones
            sum += levels - i;
            break;
        }
        sum += term;
        if (sum > UINT64_MAX) return UINT64_MAX;
        term = shrink_min(term);
    }
    return sum > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(sum);
}

// Whether some prefix of the `levels` terms start, shrink_max(start), ...
// sums to at least `total`. An overflowing sum reaches anything.
constexpr bool reaches(std::uint64_t start, std::uint64_t levels, std::uint64_t total) noexcept {
    uint128_t sum = 0;
    std::uint64_t term = start;
    for (std::uint64_t i = 0; i < levels; ++i) {
        if (term == shrink_max(term)) {  // sizes up to 4 repeat: the rest is term * (levels - i)
            sum += static_cast<uint128_t>(term) * (levels - i);
            return sum >= total;
        }
        sum += term;
        if (sum >= total) return true;
        term = shrink_max(term);
    }
    return sum >= total;
}

// Whether v is an admissible size for a level that leaves `levels` levels
// (this one included) to share `total` buckets.
constexpr bool level_fits(std::uint64_t v, std::uint64_t levels, std::uint64_t total) noexcept {
    return min_total(v, levels) <= total && reaches(v, levels, total);
}

// Generates the level sizes from the first one: each next level is the
// largest size allowed after the previous one that still lets the remaining
// levels share the remaining buckets. Calls emit(size) per level; false if
// the sizes do not come out at exactly `levels` levels summing to `total`.
template <class Emit>
constexpr bool generate_level_sizes(std::uint64_t total, std::uint64_t levels, std::uint64_t first, Emit&& emit) {
    std::uint64_t remaining = total;
    std::uint64_t size = first;
    for (std::uint64_t left = levels; left > 0; --left) {
        if (size > remaining) return false;
        remaining -= size;
        emit(size);
        if (left == 1) break;
        // min_total(v, left - 1) <= remaining holds for a prefix of
        // [shrink_min, shrink_max]; take its largest value, then check that
        // it reaches (if it does not, no smaller value does either).
        std::uint64_t lo = shrink_min(size), hi = shrink_max(size);
        if (min_total(lo, left - 1) > remaining) return false;
        if (min_total(hi, left - 1) > remaining) {
            while (hi - lo > 1) {  // lo fits, hi does not
                std::uint64_t mid = lo + (hi - lo) / 2;
                if (min_total(mid, left - 1) <= remaining) lo = mid;
                else hi = mid;
            }
            hi = lo;
        }
        if (!reaches(hi, left - 1, remaining)) return false;
        size = hi;
    }
    return remaining == 0 && levels > 0;
}

// The two numbers from which a funnel layout is rebuilt: the special array
// size S and the first level's bucket count.
struct FunnelGeometry {
    std::uint64_t special;
    std::uint64_t first_level;
    friend constexpr bool operator==(const FunnelGeometry&, const FunnelGeometry&) = default;
};

namespace geometry_detail {

// ceil(n / 2^shift) and floor(3n / 2^shift), exact for any shift.
constexpr std::uint64_t ceil_shift(std::uint64_t n, std::uint64_t shift) noexcept {
    if (n == 0) return 0;
    if (shift >= 64) return 1;
    return (n >> shift) + ((n & ((std::uint64_t{1} << shift) - 1)) != 0);
}
constexpr std::uint64_t floor_three_n_shift(std::uint64_t n, std::uint64_t shift) noexcept {
    if (shift >= 66) return 0;  // 3n < 2^66
    return static_cast<std::uint64_t>((static_cast<uint128_t>(n) * 3) >> shift);
}

// The main (level) area: the first multiple of W in [n - hi, n - lo] that
// leaves a special array whose lower half is a positive multiple of 2L.
// Such multiples repeat every 4L / gcd(W, 4L) steps of W, so that many tries
// settle it.
constexpr std::optional<std::uint64_t> main_bucket_count(std::uint64_t n, std::uint64_t width, std::uint64_t probes,
                                                         std::uint64_t lo, std::uint64_t hi) noexcept {
    std::uint64_t first = (n - hi + width - 1) / width;
    std::uint64_t last = (n - lo) / width;
    std::uint64_t two_choice_width = 2 * probes;
    std::uint64_t tries = 4 * probes / std::gcd(width, 4 * probes);
    for (std::uint64_t count = first; count < first + tries; ++count) {
        if (count > last) return std::nullopt;
        std::uint64_t half = (n - count * width) / 2;
        if (half >= two_choice_width && half % two_choice_width == 0) return count;
    }
    return std::nullopt;
}

// The range [x_lo, x_hi] of first-level sizes from which A levels can share
// M buckets; empty when there is none.
struct FirstLevelRange {
    std::uint64_t lo;
    std::uint64_t hi;
};

constexpr std::optional<FirstLevelRange> first_level_range(std::uint64_t buckets, std::uint64_t levels) noexcept {
    if (buckets < levels - 1) return std::nullopt;
    std::uint64_t x_max = buckets - (levels - 1);  // leaves one bucket to every other level
    if (!reaches(x_max, levels, buckets)) return std::nullopt;
    if (x_max < 2) {
        if (buckets != levels) return std::nullopt;
        return FirstLevelRange{1, 1};
    }
    // Smallest start that reaches the total.
    std::uint64_t lo = 1, hi = x_max;
    while (lo < hi) {
        std::uint64_t mid = lo + (hi - lo) / 2;
        if (reaches(mid, levels, buckets)) hi = mid;
        else lo = mid + 1;
    }
    std::uint64_t x_lo = lo;
    // Largest start whose smallest total still fits.
    lo = 1, hi = x_max;
    while (lo < hi) {
        std::uint64_t mid = lo + (hi - lo) / 2;
        if (min_total(mid + 1, levels) <= buckets) lo = mid + 1;
        else hi = mid;
    }
    std::uint64_t x_hi = lo;
    if (x_lo > x_hi) return std::nullopt;
    return FirstLevelRange{x_lo, x_hi};
}

}  // namespace geometry_detail

// The division of n slots at exponent k, or nothing when none exists. Pure;
// allocates nothing.
constexpr std::optional<FunnelGeometry> funnel_geometry(std::uint64_t n, std::uint32_t exponent) noexcept {
    using namespace geometry_detail;
    if (exponent < kFunnelMinReserveExponent) return std::nullopt;
    const std::uint64_t levels = funnel_level_count(exponent);
    const std::uint64_t width = funnel_bucket_width(exponent);
    const std::uint64_t probes = funnel_uniform_probes(n);

    const uint128_t level_floor = static_cast<uint128_t>(levels) * width;  // one bucket per level
    if (level_floor > n) return std::nullopt;

    // The special array: between n / 2^(k+1) and 3n / 2^(k+2) slots, at
    // least 4L, and no more than what one bucket per level leaves.
    std::uint64_t s_low = ceil_shift(n, std::uint64_t{exponent} + 1);
    std::uint64_t s_high = floor_three_n_shift(n, std::uint64_t{exponent} + 2);
    std::uint64_t lo = std::max(s_low, 4 * probes);
    std::uint64_t hi = std::min(n - static_cast<std::uint64_t>(level_floor), s_high);
    if (lo > hi) return std::nullopt;

    std::optional<std::uint64_t> buckets = main_bucket_count(n, width, probes, lo, hi);
    if (!buckets) return std::nullopt;
    std::optional<FirstLevelRange> range = first_level_range(*buckets, levels);
    if (!range) return std::nullopt;

    std::uint64_t first = std::clamp((*buckets + 1) / 4, range->lo, range->hi);
    if (!generate_level_sizes(*buckets, levels, first, [](std::uint64_t) {})) return std::nullopt;
    return FunnelGeometry{n - *buckets * width, first};
}

}  // namespace korvane
