#pragma once
// Bytes currently allocated through operator new in this program (see
// allocation_count.cpp). A table's footprint is the difference across its
// construction and filling.

#include <cstdint>

namespace korvane::bench {

std::uint64_t live_bytes() noexcept;

}  // namespace korvane::bench
