#pragma once
// Probe counters for benchmarks: how many control bytes an operation looked
// at. They compile to nothing unless KORVANE_PROBE_STATS is defined, which
// only the benchmark build does. Each engine operation counts into one
// ProbeTally and records it into the thread's ProbeStats when it ends.

#include <cstdint>

namespace korvane {

struct ProbeCounter {
    std::uint64_t operations = 0;
    std::uint64_t total = 0;
    std::uint64_t max = 0;
    std::uint64_t current = 0;

    void begin() noexcept { current = 0; }
    void add(std::uint64_t bytes = 1) noexcept { current += bytes; }
    void end() noexcept {
        ++operations;
        total += current;
        if (current > max) max = current;
    }
    void reset() noexcept { *this = ProbeCounter{}; }
};

struct ProbeStats {
    ProbeCounter insert;
    ProbeCounter lookup_hit;
    ProbeCounter lookup_miss;

    void reset() noexcept { *this = ProbeStats{}; }
};

// One set of counters per thread: benchmarks run one table per thread.
inline ProbeStats& probe_stats() noexcept {
    thread_local ProbeStats stats;
    return stats;
}

}  // namespace korvane

#ifdef KORVANE_PROBE_STATS
#define KORVANE_PROBE(statement) statement
#else
#define KORVANE_PROBE(statement) ((void)0)
#endif

namespace korvane {

// Control bytes examined by one operation. Compiled to nothing unless
// KORVANE_PROBE_STATS is defined (benchmark builds).
class ProbeTally {
public:
    void examine([[maybe_unused]] std::uint64_t bytes = 1) noexcept { KORVANE_PROBE(bytes_ += bytes); }

    void record_into([[maybe_unused]] ProbeCounter& counter) const noexcept {
        KORVANE_PROBE(counter.begin());
        KORVANE_PROBE(counter.add(bytes_));
        KORVANE_PROBE(counter.end());
    }

private:
    [[maybe_unused]] std::uint64_t bytes_ = 0;
};

}  // namespace korvane
