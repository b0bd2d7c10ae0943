#pragma once
// The compiler's 128-bit unsigned integer, for exact products and bounds.
// __extension__ keeps -Wpedantic quiet about a type ISO C++ does not have.

namespace korvane {
__extension__ typedef unsigned __int128 uint128_t;
}
