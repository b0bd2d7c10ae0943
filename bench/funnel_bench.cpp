// The shared benchmark bodies (engine_bench.hpp) for the funnel map, and the
// cost of choosing a funnel slot count.
//
// A funnel insertion walks the key's sequence once and takes its slot from
// that walk, so the whole cost lands in the insert counter; only keys that
// the presence filter lets through pay for a walk at all.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "engine_bench.hpp"
#include "funnel/geometry.hpp"
#include "funnel/table.hpp"

namespace {

const bool registered =
    korvane::bench::register_engine<korvane::FunnelTable<korvane::IntKeyPolicy, korvane::SlotKind::kMap>>("funnel");

// funnel_slot_count for targets 2^10 .. 2^40, and for the smallest table at
// large exponents, whose search starts where a special array of 4L slots
// first fits. "candidates" is the number of slot counts the search tried.
void funnel_slot_count(benchmark::State& state) {
    const auto target = static_cast<std::uint64_t>(state.range(0));
    const auto exponent = static_cast<std::uint32_t>(state.range(1));
    korvane::funnel::FunnelSlotSearch search = korvane::funnel::funnel_slot_search(target, exponent);
    for (auto _ : state) {
        search = korvane::funnel::funnel_slot_search(target, exponent);
        benchmark::DoNotOptimize(search);
    }
    state.counters["candidates"] = static_cast<double>(search.candidates);
    state.counters["slots"] = search.slots.has_value() ? static_cast<double>(*search.slots) : 0.0;
}

BENCHMARK(funnel_slot_count)
    ->ArgNames({"target", "k"})
    ->ArgsProduct({benchmark::CreateRange(std::int64_t{1} << 10, std::int64_t{1} << 40, 32), {3, 8}})
    ->Args({1, 16})
    ->Args({1, 30})
    ->Args({1, 58})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
