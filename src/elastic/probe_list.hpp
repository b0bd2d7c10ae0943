#pragma once
// The probe list: every admitted query coordinate beyond the primary probe,
// in increasing query position, as (level size, coordinate word) pairs.
//
// A lookup walks this list instead of recomputing which coordinates are
// admitted; the level size travels with each entry so the walk needs nothing
// else to compute a slot. The list covers exactly the coordinates whose
// position is at most the probe bound. The bound only grows between rebuilds
// and clears, so the list only grows by appending. Tables list a few hundred
// coordinates at most in practice, against the thousands their levels could
// admit, so the list starts empty and doubles as it fills, never past what
// the levels admit. Lookups do not read it (they walk each level's run of j),
// so growing costs nothing on their path.
//
// Positions depend on the coordinate alone, so every admissible coordinate
// of every level is put in position order once, at compile time, and a
// table's list is that order less the levels the table does not have:
// raising the bound copies the next stretch of it. Computing and sorting
// each table's stretch afresh was a tenth of the time of filling a
// 10^3-entry ElasticHashMap, since every growth starts a new list.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "elastic/geometry.hpp"
#include "elastic/probe.hpp"

namespace korvane::elastic {

struct ProbeListEntry {
    std::uint32_t level_size;
    std::uint32_t word;
};

static_assert(sizeof(ProbeListEntry) == 8, "two 32-bit words per admitted coordinate");

// The probe bound in bits 0 to 30 and the displaced flag in bit 31. The flag
// records that some entry sits outside its own probe sequence, so lookups
// must finish with a scan of the whole table.
class ProbeBound {
public:
    std::uint32_t bound() const noexcept { return word_ & kBoundMask; }
    bool displaced() const noexcept { return (word_ & kDisplacedBit) != 0; }

    void set_bound(std::uint64_t bound) noexcept {
        word_ = (word_ & kDisplacedBit) | static_cast<std::uint32_t>(bound);
    }
    void mark_displaced() noexcept { word_ |= kDisplacedBit; }
    void reset() noexcept { word_ = 0; }

private:
    static constexpr std::uint32_t kDisplacedBit = std::uint32_t{1} << 31;
    static constexpr std::uint32_t kBoundMask = kDisplacedBit - 1;
    std::uint32_t word_ = 0;
};

// Every admissible coordinate past the primary probe, of all kMaxLevels
// levels, by increasing query position (positions never repeat).
struct PositionedWord {
    std::uint32_t position;
    std::uint32_t word;
};

inline constexpr auto kCoordinatesByPosition = [] {
    std::array<PositionedWord, listed_coordinates_for(kMaxLevels)> all{};
    std::size_t count = 0;
    for (std::uint32_t level = 0; level < kMaxLevels; ++level) {
        for (std::uint32_t j = level == 0 ? 2 : 1; j <= max_admissible_probe[level]; ++j) {
            QueryCoordinate coordinate{level, j};
            all[count++] = {static_cast<std::uint32_t>(coordinate.position()), coordinate.listed_word()};
        }
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.position < b.position; });
    return all;
}();

class ProbeList {
public:
    std::span<const ProbeListEntry> entries() const noexcept { return entries_; }
    // The list holds, for each level, every j from the level's first listed
    // probe (2 in level 0, 1 elsewhere) up to this one, which is below that
    // first one when the level has nothing listed.
    std::uint32_t last_listed_probe(unsigned level) const noexcept { return next_probe_[level] - 1; }
    static constexpr std::uint32_t first_listed_probe(unsigned level) noexcept { return level == 0 ? 2 : 1; }
    std::uint64_t reserved() const noexcept { return entries_.capacity(); }
    std::uint32_t bound() const noexcept { return bound_.bound(); }
    bool displaced() const noexcept { return bound_.displaced(); }
    void mark_displaced() noexcept { bound_.mark_displaced(); }

    void reset() noexcept {
        entries_.clear();
        next_probe_ = first_listed_probes();
        cursor_ = 0;
        bound_.reset();
    }

    // Admits every coordinate with a position in (bound, new_bound] of the
    // table's levels and raises the bound. Throws InvariantFailure for a
    // bound past the admissible positions and std::bad_alloc if the list
    // cannot grow, either way leaving the list as it was.
    void extend_to(std::uint64_t new_bound, const LevelSizes& levels) {
        if (new_bound > kMaxQueryPosition) fail("Elastic query-probe convention exhausted");
        std::size_t old_size = entries_.size();
        std::array<std::uint32_t, kMaxLevels> old_next = next_probe_;
        std::size_t old_cursor = cursor_;
        try {
            std::uint64_t room = listed_coordinates_for(levels.count);
            for (; cursor_ < kCoordinatesByPosition.size() && kCoordinatesByPosition[cursor_].position <= new_bound;
                 ++cursor_) {
                std::uint32_t word = kCoordinatesByPosition[cursor_].word;
                unsigned level = level_of_word(word);
                if (level >= levels.count) continue;
                if (entries_.size() == entries_.capacity()) grow(room);
                entries_.push_back(ProbeListEntry{levels.size[level], word});
                next_probe_[level] = probe_of_word(word) + 1;
            }
        } catch (...) {
            entries_.resize(old_size);
            next_probe_ = old_next;
            cursor_ = old_cursor;
            throw;
        }
        bound_.set_bound(new_bound);
    }

private:
    // Per level, the smallest j whose position lies above the bound: where
    // the level's listed run ends.
    static constexpr std::array<std::uint32_t, kMaxLevels> first_listed_probes() {
        std::array<std::uint32_t, kMaxLevels> first{};
        first.fill(1);
        first[0] = 2;  // (0, 1) is the primary probe, never listed
        return first;
    }

    // Doubles the list's room, never past `room`: what the table's levels
    // admit in all.
    void grow(std::uint64_t room) {
        std::uint64_t doubled = std::max<std::uint64_t>(2 * entries_.capacity(), kFirstReservation);
        entries_.reserve(static_cast<std::size_t>(std::min(std::max(doubled, entries_.size() + 1), room)));
    }

    // The first room the list takes, a trade-off rather than a measured
    // figure: more wastes bytes in every table that lists few coordinates,
    // less costs a few more reallocations while the list fills.
    static constexpr std::uint64_t kFirstReservation = 16;

    std::vector<ProbeListEntry> entries_;
    std::array<std::uint32_t, kMaxLevels> next_probe_ = first_listed_probes();
    std::size_t cursor_ = 0;  // kCoordinatesByPosition up to here is listed or not the table's
    ProbeBound bound_;
};

}  // namespace korvane::elastic
