#pragma once
// Comparison and union of the maps.
//
// Equality follows dict: same length, same keys, equal values. It reads the
// other operand by what it is (a map of the same class by its table and
// stored hashes, a dict by lookups, anything with `keys` by subscripting).
// An exception from a key's or a value's __eq__ propagates, as in dict; a
// foreign mapping that has no length or `keys`, or raises KeyError for one
// of the keys, is unequal. Orderings are not supported.
//
// `|` builds a new map of the class whose slot CPython called, from whichever
// operand is of that class (the left one first); the right operand's values
// win. `|=` is update() without keywords.

#include <Python.h>

#include <cstdint>
#include <optional>

#include "python/collection.hpp"
#include "python/construction.hpp"
#include "python/equality.hpp"
#include "python/iteration.hpp"
#include "python/map_update.hpp"
#include "python/prefetch.hpp"

namespace korvane::py {

namespace map_detail {

// Same class: keys are looked up in the other table with their stored
// hashes, so no __hash__ runs. Comparing a map with itself takes a second
// shared borrow of it, which is allowed.
template <class Cls>
std::optional<bool> equal_to_same_class(const typename Cls::Table& mine, PyObject* other) {
    Borrowed<Cls, SharedBorrow> theirs(other);
    if (!theirs) return std::nullopt;
    if (theirs.table().size() != mine.size()) return false;
    for (const auto& entry : Entries<typename Cls::Table>(mine)) {
        auto* match = theirs.table().find(entry.key);
        if (!match || !values_equal(entry.value, match->value)) return false;
    }
    return true;
}

// A dict (or subclass) is read by lookups in its own storage; an error of
// a lookup (the key's __eq__ against the dict's keys) propagates.
template <class Table>
bool equal_to_dict(const Table& mine, PyObject* dict) {
    if (static_cast<std::uint64_t>(PyDict_Size(dict)) != mine.size()) return false;
    for (const auto& entry : Entries<Table>(mine)) {
        PyObject* found = nullptr;
        int present = PyDict_GetItemRef(dict, entry.key.object(), &found);
        OwnedRef theirs = OwnedRef::steal(found);
        if (present < 0) throw ComparisonRaised();
        if (present == 0 || !values_equal(entry.value, theirs.get())) return false;
    }
    return true;
}

// Anything else that looks like a mapping: it needs `keys` (never called)
// and a length, and is subscripted with each key.
template <class Table>
bool equal_to_mapping(const Table& mine, PyObject* other) {
    int has_keys = PyObject_HasAttrStringWithError(other, "keys");
    std::optional<std::uint64_t> size = has_keys > 0 ? length_if_known(other) : std::nullopt;
    if (has_keys < 0) PyErr_Clear();
    if (!size || *size != mine.size()) return false;
    for (const auto& entry : Entries<Table>(mine)) {
        OwnedRef theirs = OwnedRef::steal(PyObject_GetItem(other, entry.key.object()));
        if (!theirs) {
            // A missing key makes the mappings unequal; any other error (a
            // key's __eq__ inside the other mapping's lookup) propagates.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw ComparisonRaised();
            PyErr_Clear();
            return false;
        }
        if (!values_equal(entry.value, theirs.get())) return false;
    }
    return true;
}

}  // namespace map_detail

// map == other, the equality of the maps' rich comparison
// (equality_richcompare). Refused borrows raise (empty result), and so do
// comparisons that raise (ComparisonRaised).
template <class Cls>
std::optional<bool> map_equal(PyObject* self, PyObject* other) {
    Borrowed<Cls, SharedBorrow> map(self);
    if (!map) return std::nullopt;
    if (is_instance<Cls>(other)) return map_detail::equal_to_same_class<Cls>(map.table(), other);
    if (PyDict_Check(other)) return map_detail::equal_to_dict(map.table(), other);
    return map_detail::equal_to_mapping(map.table(), other);
}

namespace map_detail {

// The new table for `map | other` or `other | map`, sized once for both.
template <class Cls>
typename Cls::Table union_table(const typename Cls::Table& map, PyObject* other) {
    const std::uint64_t length = map.size();
    const std::uint64_t hint = saturating_add(length, exact_length(other).value_or(0));
    return build_presized<Cls>(hint, length);
}

}  // namespace map_detail

// left | right, for the class whose slot CPython called. Forward when the left
// operand is of the class: its entries, then right's pairs by map_update.
// Reflected when only the right one is: left's pairs first, then right's
// entries over them. Either way right's values win and the first key object
// stays. An operand of the class that cannot be borrowed fails the operator
// with RuntimeError; neither operand of the class: NotImplemented.
template <class Cls>
PyObject* map_or(PyObject* left, PyObject* right) {
    return boundary([&]() -> PyObject* {
        // The new table is private, but the values it replaces may have
        // their last reference there and a finaliser that reads an operand.
        DeferredRelease deferred;
        if (is_instance<Cls>(left)) {
            Borrowed<Cls, SharedBorrow> map(left);
            if (!map) return nullptr;
            typename Cls::Table result = map_detail::union_table<Cls>(map.table(), right);
            copy_entries(map.table(), result, EntryCopy::kIntoEmpty, deferred);
            if (failed(map_update<Cls>(result, right, nullptr, deferred))) return nullptr;
            fit_after_load<Cls>(result, 0);
            return wrap_table<Cls>(std::move(result));
        }
        if (is_instance<Cls>(right)) {
            Borrowed<Cls, SharedBorrow> map(right);
            if (!map) return nullptr;
            typename Cls::Table result = map_detail::union_table<Cls>(map.table(), left);
            if (failed(map_update<Cls>(result, left, nullptr, deferred))) return nullptr;
            copy_entries(map.table(), result, EntryCopy::kMerge, deferred);
            fit_after_load<Cls>(result, 0);
            return wrap_table<Cls>(std::move(result));
        }
        Py_RETURN_NOTIMPLEMENTED;
    });
}

// map |= other: update() without keywords, returning the map itself. There
// is no NotImplemented: an unsuitable operand raises what update() raises.
template <class Cls>
PyObject* map_inplace_or(PyObject* self, PyObject* other) {
    return boundary([&]() -> PyObject* {
        DeferredRelease deferred;  // replaced values, released after the borrow
        Borrowed<Cls, ExclusiveBorrow> map(self);
        if (!map) return nullptr;
        ChangeWatch<Cls> watch(map.collection());
        Outcome result = map_update<Cls>(map.table(), other, nullptr, deferred);
        if (changed(result)) watch.stored();
        if (failed(result)) return nullptr;
        return Py_NewRef(self);
    });
}

}  // namespace korvane::py
