#pragma once
// The shape of an elastic table: everything that follows from its slot count
// and reserve exponent alone, computed with exact integer arithmetic so that
// one (slot count, exponent) pair always yields one layout.
//
//   levels        sizes N/2, N/4, ..., 4, 2, 2 (16 slots: 8, 4, 2, 2)
//   batch ends    running sums of the per-level insertion budgets
//   batch window  which batch the table's current size falls in
//   block layout  where control bytes, entries and filter sit in storage

#include <array>
#include <bit>
#include <cstdint>
#include <new>
#include <string>

#include "common/failure.hpp"
#include "common/storage.hpp"
#include "map/sizing.hpp"

namespace korvane::elastic {

// 2^32 slots make 32 levels; the geometry refuses anything larger.
inline constexpr unsigned kMaxLevels = 32;

// Level sizes for a power-of-two slot count N: each level takes the larger
// half of what is left and the last takes the rest, so every size is a power
// of two and the last two levels are equal. N = 0 has no levels.
struct LevelSizes {
    unsigned count = 0;
    std::array<std::uint32_t, kMaxLevels> size{};

    static constexpr LevelSizes of(std::uint64_t slots) noexcept {
        LevelSizes levels;
        if (slots == 0) return levels;
        levels.count = static_cast<unsigned>(std::bit_width(slots - 1));  // ceil(log2 N)
        std::uint64_t left = slots;
        for (unsigned i = 0; i < levels.count; ++i) {
            bool last = i + 1 == levels.count;
            std::uint64_t taken = last ? left : left - left / 2;
            levels.size[i] = static_cast<std::uint32_t>(taken);
            left -= taken;
        }
        return levels;
    }
};

// How many of the first entries batch i may place, given the level sizes,
// reserve exponent b and insertion limit. Batch 0 fills level 0 to three
// quarters; batch i then takes three quarters of level i plus what level
// i - 1 still had free beyond its reserve share, until the limit is reached.
constexpr std::array<std::uint64_t, kMaxLevels> batch_budgets(const LevelSizes& levels, std::uint32_t exponent,
                                                              std::uint64_t limit) noexcept {
    std::array<std::uint64_t, kMaxLevels> budget{};
    std::uint64_t remaining = limit;
    for (unsigned i = 0; i < levels.count; ++i) {
        std::uint64_t s = levels.size[i];
        std::uint64_t wanted = s - s / 4;
        if (i > 0) {
            std::uint64_t previous = levels.size[i - 1];
            // previous / 4 >= previous >> (b + 1) because b >= 1.
            wanted += previous / 4 - shift_right(previous, std::uint64_t{exponent} + 1);
        }
        budget[i] = wanted < remaining ? wanted : remaining;
        remaining -= budget[i];
    }
    return budget;
}

// The batch an entry count belongs to, with the counts it spans. The last
// batch is open-ended: counts past the final end stay in it.
struct BatchWindow {
    unsigned index = 0;
    std::uint64_t first = 0;
    std::uint64_t end = 0;

    constexpr bool contains(std::uint64_t count) const noexcept { return count >= first && count < end; }
};

// Everything about a table's shape: slot count, limit, levels and batches.
struct Geometry {
    std::uint64_t slots = 0;
    std::uint64_t limit = 0;
    LevelSizes levels;
    std::array<std::uint64_t, kMaxLevels> batch_end{};  // cumulative, saturating

    // Throws CapacityOverflow above 2^32 slots and InvariantFailure for
    // exponent 0; `slots` is 0 or a power of two from 16.
    static Geometry of(std::uint64_t slots, std::uint32_t exponent) {
        if (exponent == 0) fail("validated Elastic library geometry: ExponentZero");
        if (slots > kElasticMaxSlots) throw CapacityOverflow();
        Geometry geometry;
        geometry.slots = slots;
        geometry.limit = insertion_limit(slots, exponent);
        geometry.levels = LevelSizes::of(slots);
        std::array<std::uint64_t, kMaxLevels> budget = batch_budgets(geometry.levels, exponent, geometry.limit);
        std::uint64_t running = 0;
        for (unsigned i = 0; i < geometry.levels.count; ++i) {
            running = saturating_add(running, budget[i]);
            geometry.batch_end[i] = running;
        }
        return geometry;
    }

    unsigned level_count() const noexcept { return levels.count; }

    // Batch g is the number of ends at or below the count, capped at the
    // last level.
    BatchWindow window_for(std::uint64_t count) const noexcept {
        unsigned g = 0;
        while (g + 1 < levels.count && batch_end[g] <= count) ++g;
        std::uint64_t first = g == 0 ? 0 : batch_end[g - 1];
        std::uint64_t end = g + 1 == levels.count ? kMaxU64 : batch_end[g];
        return BatchWindow{g, first, end};
    }

    // The level of a global slot index. Level i covers the slots s with
    // N / 2^(i+1) < N - s <= N / 2^i; the last level also takes N - s = 1.
    unsigned level_of(std::uint64_t slot) const noexcept {
        auto level = levels.count - static_cast<unsigned>(std::bit_width(slots - slot - 1));
        return level < levels.count ? level : levels.count - 1;
    }

    // The first global slot of a level.
    std::uint64_t level_start(unsigned level) const noexcept {
        std::uint64_t start = 0;
        for (unsigned i = 0; i < level; ++i) start += levels.size[i];
        return start;
    }
};

// Byte offsets inside the one storage block of a table of `slots` slots:
//
//   struct Block {
//       ControlByte control[slots];                  // offset 0, level 0 first
//       Entry       entries[slots];                  // offset `entries`, 8-aligned
//       FilterBucket filter[ceil(slots / 10)];     // offset `filter`, 64-aligned
//   };                                               // size rounded up to 64
struct BlockLayout {
    std::uint64_t entries = 0;
    std::uint64_t filter = 0;
    std::uint64_t buckets = 0;
    std::uint64_t bytes = 0;

    static constexpr std::uint64_t kBucketBytes = 16;

    static constexpr BlockLayout of(std::uint64_t slots, std::uint64_t entry_bytes) noexcept {
        BlockLayout layout;
        if (slots == 0) return layout;
        layout.entries = round_up(slots, 8);
        layout.filter = round_up(layout.entries + slots * entry_bytes, AlignedBlock::kAlignment);
        // A bucket per ten slots (1.6 bytes a slot) trades memory against
        // the share of absent keys the filter lets through to the probes.
        layout.buckets = (slots + 9) / 10;
        layout.bytes = round_up(layout.filter + kBucketBytes * layout.buckets, AlignedBlock::kAlignment);
        return layout;
    }

    // Offsets inside the block are 32-bit quantities; this holds up to 2^27
    // slots for maps and sets alike.
    constexpr bool fits_offsets() const noexcept { return bytes <= 0xFFFF'FFFFull; }
};

// The slot count of the largest table whose block offsets fit, for entries
// of `entry_bytes`.
constexpr std::uint64_t largest_slot_count(std::uint64_t entry_bytes) noexcept {
    std::uint64_t slots = 16;
    while (BlockLayout::of(slots * 2, entry_bytes).fits_offsets()) slots *= 2;
    return slots;
}

static_assert(largest_slot_count(16) == std::uint64_t{1} << 27 && largest_slot_count(24) == std::uint64_t{1} << 27,
              "the design essay and the MemoryError text promise 2^27 slots for sets and maps");

}  // namespace korvane::elastic
