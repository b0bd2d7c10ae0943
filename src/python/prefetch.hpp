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

// For a walk whose keys go into another table, or are looked up there: the
// objects, and what the other table reads first for each key, are fetched
// ahead, so that the misses of the next few keys overlap the work on this
// one. The order in which keys are compared and placed stays the walk's.
template <class Target>
struct PrefetchInto {
    const Target* target;

    template <class Entry>
    void operator()(const Entry& entry) const noexcept {
        PrefetchObjects{}(entry);
        target->prefetch(entry.key);
    }
};

// For a walk whose keys are looked up in one table and some of them stored
// in another (an intersection or a difference built by lookups): what both
// read first for each key is fetched ahead.
template <class Probed, class Target>
struct PrefetchLookupAndInsert {
    const Probed* probed;
    const Target* target;

    template <class Entry>
    void operator()(const Entry& entry) const noexcept {
        PrefetchObjects{}(entry);
        probed->prefetch(entry.key);
        target->prefetch(entry.key);
    }
};

// The entries of `source` in slot order, each key's place in `target`
// fetched ahead.
template <class Table, class Target>
EntriesOf<Table, PrefetchInto<Target>> entries_into(const Table& source, const Target& target) noexcept {
    return EntriesOf<Table, PrefetchInto<Target>>(source, PrefetchInto<Target>{&target});
}

}  // namespace korvane::py
