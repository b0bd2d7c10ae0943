#pragma once
// Lookaheads (common/iter/entries.hpp) for walks over a collection's
// entries: they prefetch the objects the walk is about to take or drop a
// reference to, for writing, since that writes the reference count.

#include <Python.h>

#include "common/entry.hpp"
#include "common/iter/entries.hpp"
#include "key/python/key.hpp"
#include "python/classes.hpp"

namespace korvane::py {

// Every object an entry holds: its key and, in a map, its value.
using PrefetchObjects = PolicyLookahead<PyKeyPolicy>;

// The objects an iterator of kind `Kind` yields.
template <IterKind Kind>
struct PrefetchYielded {
    template <class Entry>
    void operator()(const Entry& entry) const noexcept {
        if constexpr (Kind != IterKind::kValues) __builtin_prefetch(entry.key.object(), 1);
        if constexpr (Kind == IterKind::kValues || Kind == IterKind::kItems) __builtin_prefetch(entry.value, 1);
    }
};

// The entries of a collection's table in slot order, their objects
// prefetched ahead of the walk.
template <class Table>
using Entries = EntriesOf<Table, PrefetchObjects>;

}  // namespace korvane::py
