#pragma once
// Bytes currently allocated through operator new in this program (see
// allocation_count.cpp). A table's footprint is the difference across its
// construction and filling.

#include <cstdint>

namespace korvane::bench {

std::uint64_t live_bytes() noexcept;

// Makes glibc keep what is freed in its heap (no block of its own mapping,
// no memory returned to the system), so that no contender's timed loop takes
// page faults because of what the tables before it freed; see the .cpp.
void keep_freed_memory() noexcept;

}  // namespace korvane::bench
