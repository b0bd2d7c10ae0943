// The probe-complexity experiment: how many slots an insertion examines as a
// table fills to its insertion limit, and what finding a key costs once it
// is full, for both engines and for uniform probing beside them.
//
// For reserve exponents k = 1..10 (funnel 3..10; the free share delta is
// 2^-k) and tables of 2^16 and 2^20 slots, each trial creates a table for
// its final size, fills it to its limit and records every insertion's
// probes, then looks up every stored key and 2^16 absent keys. Per (table,
// n, k) it prints one tab-separated line:
//
//   engine n k slots limit trials
//   amortized     mean probes per insertion over the whole fill
//   worst         worst-case expected: the largest mean over 4096 equal
//                 slices of the fill (by insertion order), averaged over
//                 trials
//   maximum       the most probes any insertion took, over every trial
//   hit hit_worst hit_max
//                 a successful lookup at full load: the mean over stored
//                 keys (the amortized search cost), the largest slice mean
//                 over the keys in insertion order, and the maximum
//   miss miss_walked
//                 an unsuccessful lookup at full load: the mean over absent
//                 keys, and the mean over those the presence filter let
//                 through to the probes (the engines only; uniform probing
//                 has no filter, so both are the same there)
//   rebuilds fallbacks
//                 over every trial's fill: rebuilds of any kind (a failed
//                 search rebuilds an elastic table in place) and placements
//                 outside the key's sequence, whose scans count as probes
//
// A probe is one slot examined, as the engines' probe counters count it.
// bench/probe_complexity/report.py turns the lines into tables and plots.
//
//   korvane_probe_complexity [LOG2_N:TRIALS ...]     default 16:48 20:4

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/probe_stats.hpp"
#include "common/table_access.hpp"
#include "elastic/table.hpp"
#include "funnel/table.hpp"
#include "key/hashing.hpp"
#include "key/word_keys.hpp"
#include "map/sizing.hpp"
#include "support/table_access.hpp"

#ifndef KORVANE_PROBE_STATS
#error "the experiment reads the probe counters: build it with KORVANE_PROBE_STATS"
#endif

namespace korvane::bench {
namespace {

constexpr unsigned kSlices = 4096;
constexpr std::uint64_t kAbsentKeys = std::uint64_t{1} << 16;
constexpr std::uint64_t kAbsentIds = std::uint64_t{1} << 40;
constexpr std::uint64_t kProcessKey = 0x3c6ef372fe94f82bull;

// The probes of one filled table: per insertion, per stored key found (in
// insertion order) and per absent key, with whether the filter let it by.
struct Fill {
    std::uint64_t slots = 0;
    std::uint64_t rebuilds = 0;   // during the fill: none in a table that never needs one
    std::uint64_t fallbacks = 0;  // placements outside the key's sequence
    std::vector<std::uint32_t> insertion;
    std::vector<std::uint32_t> hit;
    std::vector<std::uint32_t> miss;
    std::vector<bool> miss_walked;
};

// Greedy uniform probing, the baseline: key x probes independent uniform
// slots h(x, 1), h(x, 2), ... and an insertion takes the first free one. A
// lookup follows the same sequence to the key or to the first free slot.
class UniformProbing {
public:
    UniformProbing(std::uint64_t slots, std::uint64_t seed) : stored_(slots, kFree), seed_(seed) {}

    std::uint32_t insert(std::uint64_t key) {
        for (std::uint32_t i = 1;; ++i) {
            std::uint64_t& slot = stored_[probe(key, i)];
            if (slot == kFree) {
                slot = key;
                return i;
            }
        }
    }

    // Probes until the key or a free slot: a hit or a miss.
    std::uint32_t find(std::uint64_t key) const {
        for (std::uint32_t i = 1;; ++i) {
            std::uint64_t slot = stored_[probe(key, i)];
            if (slot == key || slot == kFree) return i;
        }
    }

private:
    static constexpr std::uint64_t kFree = ~std::uint64_t{0};

    std::uint64_t probe(std::uint64_t key, std::uint32_t i) const noexcept {
        return scale_to(mix64(mix64(key ^ seed_) + i * 0x9e3779b97f4a7c15ull), stored_.size());
    }

    std::vector<std::uint64_t> stored_;
    std::uint64_t seed_;
};

// Slots examined so far by this thread, per kind of operation. An insertion
// of a key known to be absent makes no presence check: its probes are its
// placement's, and its fallback's if its sequence had no room.
std::uint64_t insertion_probes() { return probe_stats().placement.total + probe_stats().fallback.total; }
std::uint64_t hit_probes() { return probe_stats().lookup_hit.total; }
std::uint64_t miss_probes() { return probe_stats().lookup_miss.total; }
std::uint64_t rebuilds() {
    std::uint64_t total = 0;
    for (std::uint64_t count : probe_stats().rebuilds) total += count;
    return total;
}

template <class Read, class Step>
std::uint32_t probes_of(Read read, Step step) {
    std::uint64_t before = read();
    step();
    return static_cast<std::uint32_t>(read() - before);
}

template <class Table>
Fill fill_engine(std::uint64_t target_slots, std::uint32_t exponent, std::uint64_t seed) {
    Table table = Table::create(insertion_limit(target_slots, exponent), exponent, seed);
    Fill fill;
    fill.slots = table.slot_count();
    const std::uint64_t limit = table.insertion_limit();
    fill.insertion.reserve(limit);
    probe_stats().reset();
    for (std::uint64_t key = 0; key < limit; ++key)
        fill.insertion.push_back(probes_of(insertion_probes, [&] { table.insert_absent({key, key}); }));
    if (table.slot_count() != fill.slots) std::abort();  // created for its final size: it never grew
    fill.rebuilds = rebuilds();
    fill.fallbacks = probe_stats().fallback.operations;
    fill.hit.reserve(limit);
    for (std::uint64_t key = 0; key < limit; ++key)
        fill.hit.push_back(probes_of(hit_probes, [&] {
            if (table.find(key) == nullptr) std::abort();
        }));
    for (std::uint64_t key = kAbsentIds; key < kAbsentIds + kAbsentKeys; ++key) {
        fill.miss_walked.push_back(TableAccess(table).filter_may_contain(key));
        fill.miss.push_back(probes_of(miss_probes, [&] {
            if (table.find(key) != nullptr) std::abort();
        }));
    }
    return fill;
}

Fill fill_uniform(std::uint64_t slots, std::uint32_t exponent, std::uint64_t seed) {
    UniformProbing table(slots, seed);
    Fill fill;
    fill.slots = slots;
    const std::uint64_t limit = insertion_limit(slots, exponent);
    fill.insertion.reserve(limit);
    for (std::uint64_t key = 0; key < limit; ++key) fill.insertion.push_back(table.insert(key));
    for (std::uint64_t key = 0; key < limit; ++key) fill.hit.push_back(table.find(key));
    for (std::uint64_t key = kAbsentIds; key < kAbsentIds + kAbsentKeys; ++key) {
        fill.miss_walked.push_back(true);
        fill.miss.push_back(table.find(key));
    }
    return fill;
}

double mean_of(const std::vector<std::uint32_t>& probes) {
    double total = 0;
    for (std::uint32_t p : probes) total += p;
    return probes.empty() ? 0.0 : total / double(probes.size());
}

// The largest mean over kSlices equal slices of the sequence (slice s holds
// the elements from floor(s * size / kSlices) on).
double worst_slice_mean(const std::vector<std::uint32_t>& probes) {
    double worst = 0;
    const std::uint64_t size = probes.size();
    for (std::uint64_t s = 0; s < kSlices; ++s) {
        std::uint64_t first = s * size / kSlices, end = (s + 1) * size / kSlices;
        if (first == end) continue;
        double total = 0;
        for (std::uint64_t i = first; i < end; ++i) total += probes[i];
        worst = std::max(worst, total / double(end - first));
    }
    return worst;
}

struct Summary {
    std::uint64_t slots = 0, limit = 0, trials = 0, rebuilds = 0, fallbacks = 0;
    double amortized = 0, worst = 0, hit = 0, hit_worst = 0, miss = 0;
    double walked_total = 0, walked_count = 0;
    std::uint32_t maximum = 0, hit_max = 0;

    void add(const Fill& fill) {
        slots = fill.slots;
        limit = fill.insertion.size();
        ++trials;
        rebuilds += fill.rebuilds;
        fallbacks += fill.fallbacks;
        amortized += mean_of(fill.insertion);
        worst += worst_slice_mean(fill.insertion);
        maximum = std::max(maximum, *std::max_element(fill.insertion.begin(), fill.insertion.end()));
        hit += mean_of(fill.hit);
        hit_worst += worst_slice_mean(fill.hit);
        hit_max = std::max(hit_max, *std::max_element(fill.hit.begin(), fill.hit.end()));
        miss += mean_of(fill.miss);
        for (std::size_t i = 0; i < fill.miss.size(); ++i) {
            if (!fill.miss_walked[i]) continue;
            walked_total += fill.miss[i];
            ++walked_count;
        }
    }

    void print(const char* engine, unsigned log2_n, std::uint32_t exponent) const {
        double t = double(trials);
        std::printf("%s\t%u\t%u\t%llu\t%llu\t%llu\t%.4f\t%.4f\t%u\t%.4f\t%.4f\t%u\t%.4f\t%.4f\t%llu\t%llu\n", engine,
                    log2_n, exponent, static_cast<unsigned long long>(slots), static_cast<unsigned long long>(limit),
                    static_cast<unsigned long long>(trials), amortized / t, worst / t, maximum, hit / t, hit_worst / t,
                    hit_max, miss / t, walked_count == 0 ? 0.0 : walked_total / walked_count,
                    static_cast<unsigned long long>(rebuilds), static_cast<unsigned long long>(fallbacks));
        std::fflush(stdout);
    }
};

template <class Fill>
void run(const char* engine, std::uint32_t first_exponent, unsigned log2_n, unsigned trials, Fill fill) {
    for (std::uint32_t k = first_exponent; k <= 10; ++k) {
        Summary summary;
        for (unsigned trial = 0; trial < trials; ++trial)
            summary.add(fill(std::uint64_t{1} << log2_n, k, mix64((std::uint64_t{log2_n} << 40) ^ (k << 20) ^ trial)));
        summary.print(engine, log2_n, k);
    }
}

}  // namespace
}  // namespace korvane::bench

int main(int argc, char** argv) {
    using namespace korvane;
    using namespace korvane::bench;
    std::vector<std::string> sizes(argv + 1, argv + argc);
    if (sizes.empty()) sizes = {"16:48", "20:4"};
    // Fixed process key and seeds: every run places every key alike.
    replace_process_hashing_key_for_testing(kProcessKey);
    std::printf(
        "engine\tlog2_n\tk\tslots\tlimit\ttrials\tamortized\tworst\tmaximum\thit\thit_worst\thit_max\tmiss\tmiss_"
        "walked\trebuilds\tfallbacks\n");
    for (const std::string& size : sizes) {
        unsigned log2_n = 0, trials = 0;
        if (std::sscanf(size.c_str(), "%u:%u", &log2_n, &trials) != 2 || log2_n < 8 || log2_n > 26 || trials == 0) {
            std::fprintf(stderr, "usage: %s [LOG2_N:TRIALS ...]\n", argv[0]);
            return 2;
        }
        run("elastic", 1, log2_n, trials, fill_engine<ElasticTable<WordKeyPolicy, SlotKind::kMap>>);
        run("funnel", 3, log2_n, trials, fill_engine<FunnelTable<WordKeyPolicy, SlotKind::kMap>>);
        run("uniform", 1, log2_n, trials, fill_uniform);
    }
    return 0;
}
