// Keys that share one hash: the engines against std::unordered_map, whose
// buckets are chains, at N = 1,000 .. 16,000 colliding keys.
//
//   korvane_contenders colliding [N:REPETITIONS ...]
//
// Every key hashes alike, so every table compares a probe with the keys
// before it and all of them are quadratic at best; the ratio to
// std::unordered_map shows whether an engine is worse than that. One
// repetition inserts N keys into an empty table, finds each, misses N others
// and erases all, each phase timed with the thread's CPU clock; the tables
// take turns, the order rotating per repetition. Prints a Markdown table of
// the median milliseconds per phase and the median ratio of the total to
// std::unordered_map's, repetition by repetition.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "colliding.hpp"
#include "elastic/table.hpp"
#include "funnel/table.hpp"
#include "key/int_keys.hpp"

namespace korvane::bench {
namespace {

constexpr std::array<const char*, 4> kPhases = {"insert", "hit", "miss", "erase"};
using PhaseTimes = std::array<double, kPhases.size()>;  // milliseconds

std::uint64_t cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Runs the four phases over `make()`'s table, checking what each finds.
template <class Table, class Make, class Insert, class Find, class Erase>
PhaseTimes run_phases(std::uint64_t n, Make&& make, Insert&& insert, Find&& find, Erase&& erase) {
    PhaseTimes times{};
    std::uint64_t count = 0;
    Table table = make();
    auto timed = [&](std::size_t phase, auto&& loop) {
        asm volatile("" ::: "memory");
        const std::uint64_t start = cpu_ns();
        loop();
        asm volatile("" ::: "memory");
        times[phase] = static_cast<double>(cpu_ns() - start) / 1e6;
    };
    timed(0, [&] {
        for (std::uint64_t id = 0; id < n; ++id) insert(table, id);
    });
    timed(1, [&] {
        for (std::uint64_t id = 0; id < n; ++id) count += find(table, id);
    });
    timed(2, [&] {
        for (std::uint64_t id = n; id < 2 * n; ++id) count += find(table, id);
    });
    timed(3, [&] {
        for (std::uint64_t id = 0; id < n; ++id) count += erase(table, id);
    });
    if (count != 2 * n) throw std::runtime_error("a colliding-key table lost or invented keys");
    return times;
}

// The id as a key of the one shared hash.
IntKey colliding(std::uint64_t id) noexcept { return IntKey{id, 0}; }

template <class Engine>
PhaseTimes run_engine(std::uint64_t n) {
    return run_phases<Engine>(
        n, [] { return Engine::create(0, 3, next_table_seed()); },
        [](Engine& t, std::uint64_t id) { t.upsert(colliding(id), id); },
        [](const Engine& t, std::uint64_t id) { return t.find(colliding(id)) != nullptr; },
        [](Engine& t, std::uint64_t id) { return t.remove(colliding(id)).has_value(); });
}

struct SharedHash {
    std::size_t operator()(std::uint64_t) const noexcept { return 0; }
};
using Chained = std::unordered_map<std::uint64_t, std::uint64_t, SharedHash>;

PhaseTimes run_std(std::uint64_t n) {
    return run_phases<Chained>(
        n, [] { return Chained{}; }, [](Chained& t, std::uint64_t id) { t.try_emplace(id, id); },
        [](const Chained& t, std::uint64_t id) { return t.find(id) != t.end(); },
        [](Chained& t, std::uint64_t id) { return t.erase(id) != 0; });
}

struct Table {
    const char* name;
    std::function<PhaseTimes(std::uint64_t)> run;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double total(const PhaseTimes& times) {
    double sum = 0;
    for (double t : times) sum += t;
    return sum;
}

}  // namespace

int run_colliding(const std::vector<std::string>& arguments) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> sizes;
    for (const std::string& argument : arguments) {
        std::size_t colon = argument.find(':');
        if (colon == std::string::npos) throw std::invalid_argument("expected N:REPETITIONS, got " + argument);
        sizes.emplace_back(std::stoull(argument.substr(0, colon)),
                           static_cast<std::uint32_t>(std::stoul(argument.substr(colon + 1))));
    }
    if (sizes.empty()) sizes = {{1000, 7}, {2000, 5}, {4000, 5}, {8000, 3}, {16000, 3}};
    const std::vector<Table> tables = {
        {"std::unordered_map", run_std},
        {"elastic", run_engine<ElasticTable<IntKeyPolicy, SlotKind::kMap>>},
        {"funnel", run_engine<FunnelTable<IntKeyPolicy, SlotKind::kMap>>},
    };
    std::printf("| N | table |");
    for (const char* phase : kPhases) std::printf(" %s ms |", phase);
    std::printf(" total ms | total / std::unordered_map (min) |\n|---|---|---|---|---|---|---|---|\n");
    for (auto [n, repetitions] : sizes) {
        std::vector<std::vector<PhaseTimes>> samples(tables.size());
        for (std::uint32_t repetition = 0; repetition < repetitions; ++repetition) {
            for (std::size_t i = 0; i < tables.size(); ++i) {
                std::size_t t = (repetition + i) % tables.size();
                samples[t].push_back(tables[t].run(n));
            }
        }
        for (std::size_t t = 0; t < tables.size(); ++t) {
            std::printf("| %llu | %s |", static_cast<unsigned long long>(n), tables[t].name);
            for (std::size_t phase = 0; phase < kPhases.size(); ++phase) {
                std::vector<double> values;
                for (const PhaseTimes& s : samples[t]) values.push_back(s[phase]);
                std::printf(" %.2f |", median(values));
            }
            std::vector<double> totals;
            std::vector<double> ratios;
            for (std::uint32_t r = 0; r < repetitions; ++r) {
                totals.push_back(total(samples[t][r]));
                ratios.push_back(total(samples[t][r]) / total(samples[0][r]));
            }
            std::printf(" %.2f | %.2f (%.2f) |\n", median(totals), median(ratios),
                        *std::min_element(ratios.begin(), ratios.end()));
        }
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace korvane::bench
