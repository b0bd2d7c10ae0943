#pragma once
// The shape of an elastic table: everything that follows from its slot count
// and reserve exponent alone, computed with exact integer arithmetic so that
// one (slot count, exponent) pair always yields one layout.
//
//   levels        sizes N/2, N/4, ..., 4, 2, 2 (16 slots: 8, 4, 2, 2)
//   batch ends    running sums of the per-level insertion budgets
//   batch window  which batch the table's current size falls in
//   block layout  where control bytes, entries and filter sit in storage

#include <algorithm>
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

// Level sizes and starts from the slot count N alone, which is what lets a
// store keep no array of them: level i < count - 1 holds N / 2^(i+1) slots,
// the last (N / 2^count = 1 by that rule) as many as the one before it, 2;
// and level i starts where the levels before it, N - N / 2^i slots, end.
constexpr std::uint32_t level_size(std::uint64_t slots, unsigned level) noexcept {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(slots >> (level + 1), 2));
}

constexpr std::uint64_t level_start(std::uint64_t slots, unsigned level) noexcept { return slots - (slots >> level); }

// The level of a global slot index in a table of `count` levels. Level i
// covers the slots s with N / 2^(i+1) < N - s <= N / 2^i; the last level
// also takes N - s = 1.
constexpr unsigned level_of(std::uint64_t slots, unsigned count, std::uint64_t slot) noexcept {
    auto level = count - static_cast<unsigned>(std::bit_width(slots - slot - 1));
    return level < count ? level : count - 1;
}

// What batch i wants to place before the insertion limit caps it: three
// quarters of level i, and for i > 0 what level i - 1 still had free beyond
// its reserve share (`previous`, its size; 0 for batch 0).
constexpr std::uint64_t batch_wanted(std::uint64_t size, std::uint64_t previous, std::uint32_t exponent) noexcept {
    // previous / 4 >= previous >> (b + 1) because b >= 1.
    return size - size / 4 + previous / 4 - shift_right(previous, std::uint64_t{exponent} + 1);
}

// How many of the first entries batch i may place, given the level sizes,
// reserve exponent b and insertion limit. Batch 0 fills level 0 to three
// quarters; batch i then takes three quarters of level i plus what level
// i - 1 still had free beyond its reserve share, until the limit is reached.
constexpr std::array<std::uint64_t, kMaxLevels> batch_budgets(const LevelSizes& levels, std::uint32_t exponent,
                                                              std::uint64_t limit) noexcept {
    std::array<std::uint64_t, kMaxLevels> budget{};
    std::uint64_t remaining = limit;
    for (unsigned i = 0; i < levels.count; ++i) {
        std::uint64_t wanted = batch_wanted(levels.size[i], i == 0 ? 0 : levels.size[i - 1], exponent);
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

    unsigned level_of(std::uint64_t slot) const noexcept { return elastic::level_of(slots, levels.count, slot); }

    // The first global slot of a level.
    std::uint64_t level_start(unsigned level) const noexcept { return elastic::level_start(slots, level); }
};

// The batch `count` entries fall in, in a table of `slots` slots at reserve
// `exponent`: batch g is the number of cumulative batch ends at or below the
// count, capped at the last level. Walked from the level sizes, so that a
// store keeps no array of ends: it asks only when its size leaves the window
// it has. A table without levels has the empty window.
constexpr BatchWindow batch_window(std::uint64_t slots, std::uint32_t exponent, std::uint64_t count) noexcept {
    if (slots == 0) return BatchWindow{};
    auto levels = static_cast<unsigned>(std::bit_width(slots - 1));
    std::uint64_t first = 0;
    std::uint64_t remaining = insertion_limit(slots, exponent);
    std::uint64_t previous = 0;
    for (unsigned g = 0;; ++g) {
        if (g + 1 == levels) return BatchWindow{g, first, kMaxU64};
        std::uint64_t size = level_size(slots, g);
        std::uint64_t budget = std::min(batch_wanted(size, previous, exponent), remaining);
        std::uint64_t end = saturating_add(first, budget);
        if (end > count) return BatchWindow{g, first, end};
        remaining -= budget;
        first = end;
        previous = size;
    }
}

// Byte offsets inside the one storage block of a table of `slots` slots:
//
//   struct Block {
//       ControlByte control[slots];                  // offset 0, level 0 first
//       Entry       entries[slots];                  // offset `entries`, 8-aligned
//       Level       levels[count];                   // offset `levels`, 8-aligned
//       uint32_t    run_ends[count];                 // after the levels
//       FilterBucket filter[ceil(slots / 10)];     // offset `filter`, 64-aligned
//   };                                               // size rounded up to 64
//
// The level descriptors (where a level's bytes and entries start, its size,
// live and deleted counts: 32 bytes, ElasticStore::Level) and the probe
// list's run ends live in the block, so that a table pays for the levels it
// has and its store none: 36 bytes a level, 144 for the smallest table.
struct BlockLayout {
    std::uint64_t entries = 0;
    std::uint64_t levels = 0;
    std::uint64_t filter = 0;
    std::uint64_t buckets = 0;
    std::uint64_t bytes = 0;

    static constexpr std::uint64_t kBucketBytes = 16;
    static constexpr std::uint64_t kLevelBytes = 36;

    static constexpr BlockLayout of(std::uint64_t slots, std::uint64_t entry_bytes) noexcept {
        BlockLayout layout;
        if (slots == 0) return layout;
        layout.entries = round_up(slots, 8);
        layout.levels = round_up(layout.entries + slots * entry_bytes, 8);
        auto level_count = static_cast<std::uint64_t>(std::bit_width(slots - 1));
        layout.filter = round_up(layout.levels + kLevelBytes * level_count, HeadedBlock::kAlignment);
        // A bucket per ten slots (1.6 bytes a slot) trades memory against
        // the share of absent keys the filter lets through to the probes.
        layout.buckets = (slots + 9) / 10;
        layout.bytes = round_up(layout.filter + kBucketBytes * layout.buckets, HeadedBlock::kAlignment);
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
