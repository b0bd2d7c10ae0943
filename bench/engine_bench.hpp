#pragma once
// Benchmark bodies shared by every engine, with integer keys.
//
//   insert       n new keys into a table created empty (growth included)
//   lookup_hit   n lookups of present keys
//   lookup_miss  n lookups of absent keys
//   erase        removal of all n keys from a full table (clean-ups included)
//
// for n = 2^10, 2^12, ..., 2^22 and reserve exponents 3 to 10. Times are per
// key. Beside each time the report carries the slots examined per
// operation (probe_mean, probe_max), from the per-thread probe counters that
// only this build compiles in:
//
//   insert       slots examined by each insertion: its presence check and
//                the search for a free slot after it (the re-placements of
//                rebuilds and fallback scans count apart; the maximum is
//                the two kinds' maxima added, a bound)
//   lookup_hit   slots examined until the key was found
//   lookup_miss  slots examined until the key was known absent
//   erase        the lookup that finds each key to remove
//
// An engine registers every case with one call:
//
//   const bool registered = korvane::bench::register_engine<Table>("name");

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/engine.hpp"
#include "common/probe_stats.hpp"
#include "key/hashing.hpp"
#include "key/int_keys.hpp"

#ifndef KORVANE_PROBE_STATS
#error "the benchmarks report probe counts: build them with KORVANE_PROBE_STATS"
#endif

namespace korvane::bench {

inline constexpr std::int64_t kSmallest = std::int64_t{1} << 10;
inline constexpr std::int64_t kLargest = std::int64_t{1} << 22;
inline constexpr std::int64_t kFirstExponent = 3;
inline constexpr std::int64_t kLastExponent = 10;

// Present keys have ids from 0, absent ones from 2^40; hashes are mixed so
// that they spread like Python's hashes of distinct objects.
inline std::vector<IntKey> make_keys(std::uint64_t first_id, std::uint64_t count) {
    std::vector<IntKey> keys;
    keys.reserve(count);
    for (std::uint64_t id = first_id; id < first_id + count; ++id)
        keys.push_back(IntKey{id, static_cast<std::int64_t>(mix64(id))});
    return keys;
}

inline constexpr std::uint64_t kAbsentIds = std::uint64_t{1} << 40;

template <EngineTable Table>
void insert_one(Table& table, const IntKey& key) {
    if constexpr (Table::kKind == SlotKind::kMap) {
        benchmark::DoNotOptimize(table.upsert(key, key.id));
    } else {
        benchmark::DoNotOptimize(table.add(key));
    }
}

template <EngineTable Table>
Table filled_table(const std::vector<IntKey>& keys, std::uint32_t exponent) {
    Table table = Table::create(0, exponent, next_table_seed());
    for (const IntKey& key : keys) insert_one(table, key);
    return table;
}

// The last filled table, kept so that the lookups and the first erase of a
// case reuse what the insert benchmark built instead of filling millions of
// keys again. Cases are registered so that the four operations of one
// (n, exponent) run one after another.
template <EngineTable Table>
class FilledTables {
public:
    static void keep(Table table, std::uint64_t n, std::uint32_t exponent) {
        slot() = Kept{std::move(table), n, exponent};
    }

    static Table& borrow(const std::vector<IntKey>& keys, std::uint32_t exponent) {
        if (!matches(keys.size(), exponent)) keep(filled_table<Table>(keys, exponent), keys.size(), exponent);
        return slot()->table;
    }

    static Table take(const std::vector<IntKey>& keys, std::uint32_t exponent) {
        if (!matches(keys.size(), exponent)) return filled_table<Table>(keys, exponent);
        Table table = std::move(slot()->table);
        slot().reset();
        return table;
    }

private:
    struct Kept {
        Table table;
        std::uint64_t n;
        std::uint32_t exponent;
    };

    static std::optional<Kept>& slot() {
        static std::optional<Kept> kept;
        return kept;
    }

    static bool matches(std::uint64_t n, std::uint32_t exponent) {
        return slot() && slot()->n == n && slot()->exponent == exponent;
    }
};

// Time per key (the per-iteration time covers all n keys) and control bytes
// examined per operation.
inline void report(benchmark::State& state, std::uint64_t n, const ProbeCounter& counter) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
    state.counters["per_key"] = benchmark::Counter(
        static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    double operations = counter.operations == 0 ? 1.0 : static_cast<double>(counter.operations);
    state.counters["probe_mean"] = static_cast<double>(counter.total) / operations;
    state.counters["probe_max"] = static_cast<double>(counter.max);
}

struct Case {
    std::uint64_t n;
    std::uint32_t exponent;

    explicit Case(const benchmark::State& state)
        : n(static_cast<std::uint64_t>(state.range(0))), exponent(static_cast<std::uint32_t>(state.range(1))) {}
};

template <EngineTable Table>
void insert(benchmark::State& state) {
    Case c(state);
    std::vector<IntKey> keys = make_keys(0, c.n);
    probe_stats().reset();
    for (auto _ : state) {
        Table table = Table::create(0, c.exponent, next_table_seed());
        for (const IntKey& key : keys) insert_one(table, key);
        state.PauseTiming();
        FilledTables<Table>::keep(std::move(table), c.n, c.exponent);
        state.ResumeTiming();
    }
    const ProbeStats& stats = probe_stats();
    report(state, c.n,
           ProbeCounter{stats.placement.operations, stats.presence.total + stats.placement.total,
                        stats.presence.max + stats.placement.max});
}

template <EngineTable Table, bool kPresent>
void lookup(benchmark::State& state) {
    Case c(state);
    std::vector<IntKey> keys = make_keys(0, c.n);
    const Table& table = FilledTables<Table>::borrow(keys, c.exponent);
    std::vector<IntKey> probes = kPresent ? keys : make_keys(kAbsentIds, c.n);
    probe_stats().reset();
    for (auto _ : state) {
        for (const IntKey& probe : probes) benchmark::DoNotOptimize(table.find(probe));
    }
    report(state, c.n, kPresent ? probe_stats().lookup_hit : probe_stats().lookup_miss);
}

template <EngineTable Table>
void erase(benchmark::State& state) {
    Case c(state);
    std::vector<IntKey> keys = make_keys(0, c.n);
    ProbeCounter lookups;
    for (auto _ : state) {
        state.PauseTiming();
        Table table = FilledTables<Table>::take(keys, c.exponent);
        probe_stats().reset();
        state.ResumeTiming();
        for (const IntKey& key : keys) benchmark::DoNotOptimize(table.remove(key));
        state.PauseTiming();
        lookups.operations += probe_stats().lookup_hit.operations;
        lookups.total += probe_stats().lookup_hit.total;
        if (probe_stats().lookup_hit.max > lookups.max) lookups.max = probe_stats().lookup_hit.max;
        {
            Table released = std::move(table);
        }
        state.ResumeTiming();
    }
    report(state, c.n, lookups);
}

// Registers the four bodies for every size and exponent, named
// "<engine>/<operation>/n:<n>/k:<exponent>", the four operations of one
// size and exponent together.
template <EngineTable Table>
bool register_engine(const std::string& engine) {
    struct Body {
        const char* name;
        void (*run)(benchmark::State&);
    };
    const Body bodies[] = {Body{"insert", &insert<Table>}, Body{"lookup_hit", &lookup<Table, true>},
                           Body{"lookup_miss", &lookup<Table, false>}, Body{"erase", &erase<Table>}};
    for (std::int64_t exponent = kFirstExponent; exponent <= kLastExponent; ++exponent) {
        for (std::int64_t n = kSmallest; n <= kLargest; n *= 4) {
            for (const Body& body : bodies) {
                benchmark::RegisterBenchmark((engine + "/" + body.name).c_str(), body.run)
                    ->Args({n, exponent})
                    ->ArgNames({"n", "k"})
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    return true;
}

}  // namespace korvane::bench
