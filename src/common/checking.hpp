#pragma once
// Consistency checks compiled into a checked build.
//
// KORVANE_CHECK_CONSISTENCY (a compile definition, 0 when absent) sets how
// much a table is checked after every successful change made through the
// Python layer (collection.hpp, bump):
//
//   0  nothing (release builds)
//   1  the counters: live and deleted slots per level or table, the length,
//      the probe list or layout; one pass over the control bytes
//   2  the counters, then every stored key found where it sits from its own
//      probe sequence
//
// A failed check throws InvariantFailure with the message of the check, which
// reaches Python as the internal-failure exception.
//
// Each check reads the whole table, so checking every change of a large
// table would make a run of n insertions cost n^2: tables of up to
// kAlwaysCheckedSlots slots are checked after every change, larger ones
// after their 2^k-th change (by their mutation counter). The bound is a
// trade-off, not a measured figure: the small tables most tests build stay
// under it and so are checked at every step, while a table past it costs a
// whole-table read only log2(changes) times.

#ifndef KORVANE_CHECK_CONSISTENCY
#define KORVANE_CHECK_CONSISTENCY 0
#endif

#include <cstdint>

#include "common/control.hpp"

namespace korvane {

inline constexpr int kConsistencyChecks = KORVANE_CHECK_CONSISTENCY;
inline constexpr std::uint64_t kAlwaysCheckedSlots = 1024;

constexpr bool check_due(std::uint64_t slots, std::uint64_t changes) noexcept {
    return slots <= kAlwaysCheckedSlots || (changes & (changes - 1)) == 0;
}

template <class Table>
void check_after_change(const Table& table) {
    if constexpr (kConsistencyChecks >= 2) {
        table.check_consistency();
    } else if constexpr (kConsistencyChecks >= 1) {
        table.check_counters();
    }
}

#if KORVANE_CHECK_CONSISTENCY
// An occupied control byte other than `byte`: what the checked build's fault
// hooks (break_tag_for_test) write over a stored key's tag, so that tests
// can plant a table the full check must reject. Release builds have no hook.
constexpr ControlByte another_tag(ControlByte byte) noexcept {
    return static_cast<ControlByte>(static_cast<std::uint8_t>(byte) % 127 + 1);
}
static_assert(another_tag(ControlByte{1}) == ControlByte{2} && another_tag(ControlByte{127}) == ControlByte{1},
              "another tag must differ from the old one and stay in 1..127");
#endif

}  // namespace korvane
