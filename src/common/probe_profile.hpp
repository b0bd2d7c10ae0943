#pragma once
// What a probe profile (korvane.probe_profile) reports of a table, in plain
// C++: how its slots divide into regions and how many entries each holds,
// and how many slots lookups examine. The counts come from the lookup walk
// itself, instantiated with a counting tally (probe_stats.hpp), so the
// lookups of ordinary operations carry no counting at all.

#include <cstdint>
#include <vector>

namespace korvane {

// A stretch of a table's slots: an elastic or funnel level, or one half of
// the funnel's special array.
struct Region {
    enum class Kind : std::uint8_t { kLevel, kUniform, kTwoChoice };

    Kind kind;
    std::uint64_t slots;
    std::uint64_t entries;
};

// One lookup through the counting walk: whether it found the key, and the
// slots it examined.
struct ProbedLookup {
    bool found;
    std::uint64_t slots;
};

// How many lookups examined how many slots.
class ProbeHistogram {
public:
    void add(std::uint64_t slots) {
        if (slots >= counts_.size()) counts_.resize(slots + 1);
        ++counts_[slots];
        ++lookups_;
        total_ += slots;
    }

    // counts()[p]: the lookups that examined p slots.
    const std::vector<std::uint64_t>& counts() const noexcept { return counts_; }
    std::uint64_t lookups() const noexcept { return lookups_; }
    double mean() const noexcept { return lookups_ == 0 ? 0.0 : double(total_) / double(lookups_); }
    std::uint64_t max() const noexcept { return counts_.empty() ? 0 : counts_.size() - 1; }

private:
    std::vector<std::uint64_t> counts_;
    std::uint64_t lookups_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace korvane
