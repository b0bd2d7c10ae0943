#pragma once
// Where a key may live: its per-table probe values, query coordinates, their
// query positions and the slot a coordinate names in a level.
//
// A key's candidate slots are named by query coordinates (level l, probe
// number j >= 1). Every coordinate has a query position, a pairing of (l, j)
// into one integer that grows with j within a level and never repeats. The
// table keeps a probe bound: coordinates up to the bound are the only places
// (besides the primary probe) a lookup has to look, and a placement past the
// bound raises it. Positions above 1,000,000 are never admitted, which caps
// j at 383 in level 0 and keeps the list of admitted coordinates below 4,256
// entries for 32 levels.

#include <array>
#include <bit>
#include <cstdint>

#include "common/control.hpp"
#include "common/failure.hpp"
#include "common/inline.hpp"
#include "elastic/geometry.hpp"
#include "key/hashing.hpp"

namespace korvane::elastic {

// Only coordinates whose query position is at most this are ever admitted:
// another bound admits other coordinates and so moves entries, and what is
// sized by the admissible coordinates (j up to 383 in level 0,
// kListedProbeLimit, the compile-time coordinate order) follows from it.
inline constexpr std::uint64_t kMaxQueryPosition = 1'000'000;
// Insertion probes a level with j up to this many; positions cut it shorter
// (kMaxQueryPosition stops j at 383 first, so this bounds loops, not where
// entries go).
inline constexpr std::uint32_t kProbeRange = 4096;

// The per-key values of one key, for one table, derived once per operation
// from the key's mixed hash M.
class KeyHashes {
public:
    // Offsets M by a fixed odd-looking constant so that positions and the
    // tag (which uses M's top bits) are not read from the same bits.
    static constexpr std::uint64_t kProbeOffset = 0xcb6d078629b6f4baull;

    explicit constexpr KeyHashes(std::uint64_t mixed) noexcept
        : probe_hash_(mixed + kProbeOffset),
          filter_bits_((std::uint64_t{1} << (probe_hash_ & 63)) | (std::uint64_t{1} << ((probe_hash_ >> 32) & 63))),
          tag_(HashTag::of(mixed)) {}

    constexpr HashTag tag() const noexcept { return tag_; }
    // a = M + offset: every slot position and the filter bucket come from it.
    constexpr std::uint64_t probe_hash() const noexcept { return probe_hash_; }
    // One or two of the 64 filter bits.
    constexpr std::uint64_t filter_bits() const noexcept { return filter_bits_; }
    // The filter mask index: which of a bucket's four level masks.
    constexpr unsigned mask_index() const noexcept { return static_cast<unsigned>(probe_hash_ & 3); }

private:
    std::uint64_t probe_hash_;
    std::uint64_t filter_bits_;
    HashTag tag_;
};

// Interleaves 1-bits above the bits of j, most significant first:
// j = 0b10 gives 0b1110. Bit k of j goes to bit 2k, and bit 2k + 1 is set
// for every k below j's width; j has at most 32 bits. Every placement
// computes one, so the bits move by shifts and masks instead of a loop.
constexpr std::uint64_t spread_with_ones(std::uint64_t j) noexcept {
    std::uint64_t even = j & 0xFFFFFFFFull;
    even = (even | (even << 16)) & 0x0000FFFF0000FFFFull;
    even = (even | (even << 8)) & 0x00FF00FF00FF00FFull;
    even = (even | (even << 4)) & 0x0F0F0F0F0F0F0F0Full;
    even = (even | (even << 2)) & 0x3333333333333333ull;
    even = (even | (even << 1)) & 0x5555555555555555ull;
    auto width = static_cast<unsigned>(std::bit_width(j));
    std::uint64_t odd = width == 0 ? 0 : 0xAAAAAAAAAAAAAAAAull >> (64 - 2 * width);
    return even | odd;
}

// The same pairing digit by digit, as it is defined.
constexpr bool spread_matches_digit_by_digit(std::uint64_t up_to) noexcept {
    for (std::uint64_t j = 0; j <= up_to; ++j) {
        std::uint64_t spread = 0;
        for (unsigned k = 0, width = static_cast<unsigned>(std::bit_width(j)); k < width; ++k)
            spread |= (((j >> k) & 1) << (2 * k)) | (std::uint64_t{1} << (2 * k + 1));
        if (spread != spread_with_ones(j)) return false;
    }
    return true;
}

// spread_with_ones of every j a probe list can hold (kMaxQueryPosition keeps
// j below 384): the lookup's merge of levels by position reads it, and so
// does every placement, which nearly always stops at such a j. Computing the
// spread was about a tenth of an insertion's instructions.
inline constexpr std::uint32_t kListedProbeLimit = 384;
inline constexpr std::array<std::uint32_t, kListedProbeLimit + 1> kListedSpread = [] {
    std::array<std::uint32_t, kListedProbeLimit + 1> spread{};
    for (std::uint32_t j = 0; j <= kListedProbeLimit; ++j) spread[j] = static_cast<std::uint32_t>(spread_with_ones(j));
    return spread;
}();

// The shift that puts a level's digits below j's in a query position.
constexpr unsigned position_shift(std::uint32_t level) noexcept {
    return static_cast<unsigned>(std::bit_width(std::uint64_t{level} + 1)) + 1;
}

// (level l, probe number j). Level 0's j = 1 is the primary probe.
struct QueryCoordinate {
    std::uint32_t level;
    std::uint32_t probe;  // j, from 1

    // The digits "1 d" for every digit d of j, then a 0, then the digits of
    // l + 1. (0, 1) is 13, (0, 2) is 57, (1, 1) is 26, (31, 1) is 416.
    constexpr std::uint64_t unchecked_position() const noexcept {
        std::uint64_t spread = probe <= kListedProbeLimit ? kListedSpread[probe] : spread_with_ones(probe);
        return (spread << position_shift(level)) | (std::uint64_t{level} + 1);
    }

    // Throws "bounded Elastic query coordinate" for j = 0 or a pairing that
    // would not fit 64 bits.
    constexpr std::uint64_t position() const {
        auto width = 2 * std::bit_width(std::uint64_t{probe}) + std::bit_width(std::uint64_t{level} + 1) + 1;
        if (probe == 0 || width > 64) fail("bounded Elastic query coordinate");
        return unchecked_position();
    }

    // Level in bits 16 to 20, j - 1 from bit 3: the value mixed into the
    // probe hash to pick this coordinate's slot.
    constexpr std::uint32_t word() const noexcept { return (level << 16) | ((probe - 1) << 3); }

    // The word as stored in the probe list, where only admitted coordinates
    // may go.
    constexpr std::uint32_t listed_word() const {
        if (level >= kMaxLevels) fail("Elastic query tuple fits the production counter");
        if (probe - 1 >= kListedProbeLimit) fail("Elastic query-probe convention exhausted");
        return word();
    }
};

constexpr unsigned level_of_word(std::uint32_t word) noexcept { return word >> 16; }
constexpr std::uint32_t probe_of_word(std::uint32_t word) noexcept { return ((word & 0xFFFFu) >> 3) + 1; }

// The right shift that keeps log2(size) top bits, for a size from 2: what a
// level keeps in its descriptor, so that a walk does not derive it per probe.
constexpr unsigned slot_shift(std::uint64_t size) noexcept {
    return 64 - static_cast<unsigned>(std::countr_zero(size));
}

// slot_position for a level of at least two slots, given its slot_shift.
KORVANE_INLINE constexpr std::uint64_t shifted_slot_position(std::uint64_t probe_hash, std::uint32_t word,
                                                             unsigned shift) noexcept {
    return (probe_hash ^ mix64(probe_hash ^ word)) >> shift;
}

// The slot a coordinate word names in a level of `size` slots (a power of
// two): the top bits of a XOR SplitMix64(a XOR word).
KORVANE_INLINE constexpr std::uint64_t slot_position(std::uint64_t probe_hash, std::uint32_t word,
                                                     std::uint64_t size) noexcept {
    if (size <= 1) return 0;
    return shifted_slot_position(probe_hash, word, slot_shift(size));
}

// The largest admissible j of each level (positions grow with j).
constexpr std::array<std::uint32_t, kMaxLevels> max_admissible_probe = [] {
    std::array<std::uint32_t, kMaxLevels> largest{};
    for (std::uint32_t level = 0; level < kMaxLevels; ++level) {
        std::uint32_t j = 0;
        while (j < kProbeRange && QueryCoordinate{level, j + 1}.unchecked_position() <= kMaxQueryPosition) ++j;
        largest[level] = j;
    }
    return largest;
}();

// Admissible coordinates of a level that the probe list may hold: all of
// them except the primary probe (0, 1).
constexpr std::uint64_t listed_coordinates(unsigned level) noexcept {
    return max_admissible_probe[level] - (level == 0 ? 1 : 0);
}

// Every coordinate a table of `levels` levels could list: the most its probe
// list ever holds, and so the most it ever reserves.
constexpr std::uint64_t listed_coordinates_for(unsigned levels) noexcept {
    std::uint64_t total = 0;
    for (unsigned level = 0; level < levels; ++level) total += listed_coordinates(level);
    return total;
}

static_assert(spread_matches_digit_by_digit(kProbeRange) && spread_with_ones(0xFFFFFFFFull) == ~std::uint64_t{0},
              "the shifted spread agrees with the digit-by-digit pairing wherever probes reach");
static_assert(max_admissible_probe[0] == 383, "level 0 admits j up to 383");
static_assert(listed_coordinates_for(kMaxLevels) == 4255, "32 levels admit 4,255 listed coordinates");
static_assert(kMaxQueryPosition < (std::uint32_t{1} << 31),
              "the probe bound shares its word with the displaced flag in bit 31");

}  // namespace korvane::elastic
