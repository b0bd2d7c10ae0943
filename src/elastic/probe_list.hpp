#pragma once
// The probe list: which query coordinates beyond the primary probe a table
// admits, kept as lookups read it.
//
// The table admits exactly the coordinates whose query position is at most
// the probe bound. Within a level positions grow with j, so a level's
// admitted coordinates are one run of j, from its first listed probe (2 in
// level 0, 1 elsewhere) to a last one; a lookup walks the runs of the levels
// its filter names, merged by position. So the list keeps the bound (with
// the displaced flag beside it), each level's run end, and a cursor into
// kCoordinatesByPosition, every admissible coordinate of every level put in
// position order once, at compile time: raising the bound walks that order
// from the cursor and moves the run ends it passes. The run ends live in the
// table's block, a word for each level it has. Computing and sorting
// each table's coordinates afresh was a tenth of the time of filling a
// 10^3-entry ElasticHashMap, since every growth starts a new list. Nothing
// here allocates, so admitting a coordinate cannot fail for want of memory.

#include <algorithm>
#include <array>
#include <cstdint>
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
    // The list of a table without levels: nothing to admit.
    ProbeList() noexcept = default;

    // The list of a table of `levels` levels, keeping its run ends in
    // `run_ends` (a word a level, in the table's block): nothing admitted.
    ProbeList(std::uint32_t* run_ends, unsigned levels) noexcept : next_probe_(run_ends) { reset(levels); }

    // Each level's run holds every j from the level's first listed probe up
    // to this one, which is below that first one when the run is empty.
    std::uint32_t last_listed_probe(unsigned level) const noexcept { return next_probe_[level] - 1; }
    static constexpr std::uint32_t first_listed_probe(unsigned level) noexcept { return level == 0 ? 2 : 1; }
    std::uint32_t bound() const noexcept { return bound_.bound(); }
    bool displaced() const noexcept { return bound_.displaced(); }
    void mark_displaced() noexcept { bound_.mark_displaced(); }

    void reset(unsigned levels) noexcept {
        for (unsigned level = 0; level < levels; ++level) next_probe_[level] = first_listed_probe(level);
        cursor_ = 0;
        bound_.reset();
    }

    // Admits every coordinate with a position in (bound, new_bound] of the
    // table's `levels` levels and raises the bound. Throws InvariantFailure,
    // leaving the list as it was, for a bound past the admissible positions.
    void extend_to(std::uint64_t new_bound, unsigned levels) {
        if (new_bound > kMaxQueryPosition) fail("Elastic query-probe convention exhausted");
        for (; cursor_ < kCoordinatesByPosition.size() && kCoordinatesByPosition[cursor_].position <= new_bound;
             ++cursor_) {
            std::uint32_t word = kCoordinatesByPosition[cursor_].word;
            unsigned level = level_of_word(word);
            if (level < levels) next_probe_[level] = probe_of_word(word) + 1;
        }
        bound_.set_bound(new_bound);
    }

    // The admitted coordinates in position order, as (level size, word):
    // the order in which a lookup that every level's filter bit lets through
    // compares keys. For checks and tests; lookups read the run ends.
    std::vector<ProbeListEntry> listed(const LevelSizes& levels) const {
        std::vector<ProbeListEntry> listed;
        for (std::size_t i = 0; i < cursor_; ++i) {
            std::uint32_t word = kCoordinatesByPosition[i].word;
            unsigned level = level_of_word(word);
            if (level < levels.count) listed.push_back(ProbeListEntry{levels.size[level], word});
        }
        return listed;
    }

private:
    // Per level, the smallest j whose position lies above the bound: where
    // the level's listed run ends.
    std::uint32_t* next_probe_ = nullptr;
    std::uint32_t cursor_ = 0;  // kCoordinatesByPosition up to here is listed or not the table's
    ProbeBound bound_;
};

static_assert(kCoordinatesByPosition.size() < (std::uint64_t{1} << 32), "the cursor is a 32-bit index");

}  // namespace korvane::elastic
