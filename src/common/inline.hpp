#pragma once
// KORVANE_INLINE marks the small helpers of the lookup and insertion paths
// (a reduction, a window read, a slot position) that must become part of
// their caller. Left to itself the compiler turns some of them into calls
// once the caller grows, and a call there costs as much as the helper's
// own work: arguments through registers and memory, results through
// memory, and no scheduling across it. Every compiler this project builds
// with (GCC, Clang) knows the attribute.

#define KORVANE_INLINE [[gnu::always_inline]]

// The same for a lambda, written after its parameter list: a visitor handed
// to a probe walk is called from several places in it, and left to itself
// the compiler keeps it out of line, a call for every window examined.
#define KORVANE_INLINE_LAMBDA __attribute__((always_inline))

// A hot path's longer half (a walk past the first probe), kept a call of
// its own in every build so that what the caller inlines does not depend on
// the caller's size.
#define KORVANE_NOINLINE [[gnu::noinline]]

// A hot function whose callees are all inlined into it, down to the leaves,
// while they stay calls in their other callers (the batch rule's search in
// the common elastic insertion).
#define KORVANE_FLATTEN [[gnu::flatten]]

// The rare path beside a hot one (a retry, a fallback), kept out of line
// so that the hot caller stays small.
#define KORVANE_COLD [[gnu::noinline, gnu::cold]]
