#pragma once
// KORVANE_INLINE marks the small helpers of the lookup and insertion paths
// (a reduction, a window read, a slot position) that must become part of
// their caller. Left to itself the compiler turns some of them into calls
// once the caller grows, and a call there costs as much as the helper's
// own work: arguments through registers and memory, results through
// memory, and no scheduling across it. Every compiler this project builds
// with (GCC, Clang) knows the attribute.

#define KORVANE_INLINE [[gnu::always_inline]]

// The rare path beside a hot one (a retry, a fallback), kept out of line
// so that the hot caller stays small.
#define KORVANE_COLD [[gnu::noinline, gnu::cold]]
