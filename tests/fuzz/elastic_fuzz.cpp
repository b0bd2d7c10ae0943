// libFuzzer entry point for the elastic engine (see engine_fuzz.hpp).

#include <array>
#include <cstddef>
#include <cstdint>

#include "elastic/table.hpp"
#include "engine_fuzz.hpp"
#include "key/int_keys.hpp"

namespace {

// From one free slot in two down to a table with no reserve at all, where
// fallback placement is the rule.
constexpr std::array<std::uint32_t, 8> kExponents = {1, 2, 3, 3, 4, 6, 10, 64};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane;
    fuzzing::fuzz_engine<ElasticTable<IntKeyPolicy, SlotKind::kMap>, ElasticTable<IntKeyPolicy, SlotKind::kSet>>(
        data, size, kExponents);
    return 0;
}
