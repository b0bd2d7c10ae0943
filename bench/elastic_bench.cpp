// The shared benchmark bodies (engine_bench.hpp) for the elastic map.

#include "elastic/table.hpp"
#include "engine_bench.hpp"

namespace {

const bool registered =
    korvane::bench::register_engine<korvane::ElasticTable<korvane::IntKeyPolicy, korvane::SlotKind::kMap>>("elastic");

}  // namespace
