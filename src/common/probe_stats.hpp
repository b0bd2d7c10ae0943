#pragma once
// Probe counting: how many slots each kind of operation examined.
//
// One unit for both engines, slots examined. Where slots are read together
// (a funnel bucket, a 16-slot group of a scan) the count runs to the slot
// that decided (the key, the free slot that ends the search) and covers the
// whole window only when none did. Each slot an operation examines counts
// once, under one kind:
//
//   lookup_hit, lookup_miss  find, find_slot and the lookup of remove
//   presence       the lookup upsert and add make before they store, found
//                  or not
//   placement      the search for a new entry's slot in its own probe
//                  sequence, beyond what the presence check examined (a
//                  funnel walk that ends at a free slot has found it: 0)
//   fallback       a placement outside the key's sequence: the scan for the
//                  first free slot of the table
//   replacement    each entry a rebuild places again; its fallback, if it
//                  needs one, counts under fallback
//   rebuilds       how many rebuilds of each kind (RebuildKind)
//
// The walks take their tally as a template parameter. Ordinary operations
// use OperationTally, which counts into the thread's ProbeStats only in a
// build that defines KORVANE_PROBE_STATS (benchmarks, the C++ example) and
// is empty, and so free, otherwise; ProbeTally always counts, for whoever
// asks for the count of one walk (a probe profile).

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvane {

struct ProbeCounter {
    std::uint64_t operations = 0;
    std::uint64_t total = 0;
    std::uint64_t max = 0;

    void record(std::uint64_t slots) noexcept {
        ++operations;
        total += slots;
        if (slots > max) max = slots;
    }
};

// Why a table placed every entry afresh.
enum class RebuildKind : std::uint8_t {
    kGrowth,        // full, or asked to hold more (reserve)
    kDeletedSlots,  // too many deleted slots
    kFilter,        // the presence filter alone, gone stale after removals
    kFailedSearch,  // no admissible free slot for a new key
};
inline constexpr std::size_t kRebuildKinds = 4;

struct ProbeStats {
    ProbeCounter lookup_hit;
    ProbeCounter lookup_miss;
    ProbeCounter presence;
    ProbeCounter placement;
    ProbeCounter fallback;
    ProbeCounter replacement;
    std::array<std::uint64_t, kRebuildKinds> rebuilds{};

    std::uint64_t rebuilds_of(RebuildKind kind) const noexcept { return rebuilds[static_cast<std::size_t>(kind)]; }
    void reset() noexcept { *this = ProbeStats{}; }
};

// One set of counters per thread: benchmarks run one table per thread.
inline ProbeStats& probe_stats() noexcept {
    thread_local ProbeStats stats;
    return stats;
}

// The slots one walk examined.
class ProbeTally {
public:
    void examine(std::uint64_t slots = 1) noexcept { slots_ += slots; }
    std::uint64_t slots() const noexcept { return slots_; }

private:
    std::uint64_t slots_ = 0;
};

// A tally that counts nothing: what ordinary operations carry when the
// counters are not compiled in.
struct NoTally {
    void examine(std::uint64_t = 1) noexcept {}
};

#ifdef KORVANE_PROBE_STATS
using OperationTally = ProbeTally;
#else
using OperationTally = NoTally;
#endif

// Records one operation's walk under its kind; nothing at all when the
// counters are not compiled in.
inline void record_probes([[maybe_unused]] const OperationTally& tally,
                          [[maybe_unused]] ProbeCounter ProbeStats::* kind) noexcept {
#ifdef KORVANE_PROBE_STATS
    (probe_stats().*kind).record(tally.slots());
#endif
}

inline void count_rebuild([[maybe_unused]] RebuildKind kind) noexcept {
#ifdef KORVANE_PROBE_STATS
    ++probe_stats().rebuilds[static_cast<std::size_t>(kind)];
#endif
}

}  // namespace korvane
