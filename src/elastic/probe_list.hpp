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

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "elastic/geometry.hpp"
#include "elastic/query.hpp"

namespace korvane::elastic {

struct ProbeListEntry {
    std::uint32_t level_size;  // while being sorted: the query position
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
        bound_.reset();
    }

    // Admits every coordinate with a position in (bound, new_bound], for each
    // of the table's levels, and raises the bound. Throws InvariantFailure
    // if a coordinate is not admissible and std::bad_alloc if the list cannot
    // grow, either way leaving the list as it was.
    void extend_to(std::uint64_t new_bound, const LevelSizes& levels) {
        std::size_t old_size = entries_.size();
        std::array<std::uint32_t, kMaxLevels> old_next = next_probe_;
        try {
            std::uint64_t room = listed_coordinates_for(levels.count);
            for (std::uint32_t level = 0; level < levels.count; ++level) append_level(level, new_bound, room);
        } catch (...) {
            entries_.resize(old_size);
            next_probe_ = old_next;
            throw;
        }
        // Earlier entries all lie at or below the old bound, so sorting the
        // new run alone keeps the whole list ordered. Positions are distinct.
        auto fresh = entries_.begin() + static_cast<std::ptrdiff_t>(old_size);
        std::sort(fresh, entries_.end(),
                  [](const ProbeListEntry& a, const ProbeListEntry& b) { return a.level_size < b.level_size; });
        for (auto it = fresh; it != entries_.end(); ++it) it->level_size = levels.size[level_of_word(it->word)];
        bound_.set_bound(new_bound);
    }

private:
    // Per level, the smallest j whose position lies above the bound: where
    // the next extension resumes. Positions grow with j, so this is what a
    // binary search over j would find, without the search.
    static constexpr std::array<std::uint32_t, kMaxLevels> first_listed_probes() {
        std::array<std::uint32_t, kMaxLevels> first{};
        first.fill(1);
        first[0] = 2;  // (0, 1) is the primary probe, never listed
        return first;
    }

    // `room` is what the table's levels admit: the capacity never exceeds it.
    void append_level(std::uint32_t level, std::uint64_t new_bound, std::uint64_t room) {
        std::uint32_t& j = next_probe_[level];
        for (; j <= kProbeRange; ++j) {
            QueryCoordinate coordinate{level, j};
            std::uint64_t position = coordinate.position();
            if (position > new_bound) break;
            if (entries_.size() == entries_.capacity()) grow(room);
            entries_.push_back(ProbeListEntry{static_cast<std::uint32_t>(position), coordinate.listed_word()});
        }
    }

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
    ProbeBound bound_;
};

}  // namespace korvane::elastic
