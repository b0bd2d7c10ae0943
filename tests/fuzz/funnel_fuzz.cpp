// libFuzzer entry point for the funnel engine (see engine_fuzz.hpp).

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine_fuzz.hpp"
#include "funnel/table.hpp"
#include "key/int_keys.hpp"

namespace {

// From the smallest exponent the engine accepts up to 10. Wider buckets
// need far larger tables (the smallest at 12 has over 100,000 slots, at 16
// over 1.7 million), which would slow every input down for little new.
constexpr std::array<std::uint32_t, 8> kExponents = {3, 3, 4, 5, 6, 7, 8, 10};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane;
    fuzzing::fuzz_engine<FunnelTable<IntKeyPolicy, SlotKind::kMap>, FunnelTable<IntKeyPolicy, SlotKind::kSet>>(
        data, size, kExponents);
    return 0;
}
