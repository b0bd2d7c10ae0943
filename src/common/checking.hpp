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

#ifndef KORVANE_CHECK_CONSISTENCY
#define KORVANE_CHECK_CONSISTENCY 0
#endif

namespace korvane {

inline constexpr int kConsistencyChecks = KORVANE_CHECK_CONSISTENCY;

template <class Table>
void check_after_change(const Table& table) {
    if constexpr (kConsistencyChecks >= 2) {
        table.check_consistency();
    } else if constexpr (kConsistencyChecks >= 1) {
        table.check_counters();
    }
}

}  // namespace korvane
