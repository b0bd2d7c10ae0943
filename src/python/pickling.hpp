#pragma once
// Pickling and copying the four collections.
//
// A collection reduces to
//
//     (Cls.with_options, (capacity, reserve_exponent), state)
//
// where state is a plain list: the (key, value) tuples of a map or the
// elements of a set, in slot order. Unpickling, copy.copy and copy.deepcopy
// all rebuild the same way: with_options makes an empty collection of the
// same class, reserve exponent and at least the same capacity, and
// __setstate__ stores the state into it as update() would. The class is
// named through its module and qualified name (korvane.ElasticHashMap), so
// the pickle loads in any process that can import korvane; nothing of this
// process (no seed, no slot positions) travels with it.
//
// The collection exists, empty, before its state is restored: pickle's memo
// and deepcopy's memo then resolve a map that holds itself to the new map.

#include <Python.h>

#include <cstdint>

#include "python/collection.hpp"
#include "python/iteration.hpp"
#include "python/iterator_object.hpp"
#include "python/map_update.hpp"
#include "python/prefetch.hpp"
#include "python/set_steps.hpp"

namespace korvane::py {

// The state list, in slot order; nullptr with MemoryError set.
template <class Cls>
OwnedRef state_of(const typename Cls::Table& table) {
    constexpr IterKind kind = Cls::kKind == SlotKind::kMap ? IterKind::kItems : IterKind::kSet;
    OwnedRef state = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(table.size())));
    if (!state) return state;
    Py_ssize_t index = 0;
    for (const auto& entry : Entries<typename Cls::Table>(table)) {
        PyObject* element = snapshot_object<kind>(entry);
        if (!element) return OwnedRef();
        PyList_SET_ITEM(state.get(), index++, element);
    }
    return state;
}

template <class Cls>
PyObject* collection_reduce(PyObject* self, PyObject*) {
    return boundary([&]() -> PyObject* {
        OwnedRef rebuild = OwnedRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Cls::type), "with_options"));
        if (!rebuild) return nullptr;
        auto& collection = as_collection<Cls>(self);
        SharedBorrow borrow(collection.borrow);
        if (!borrow) return nullptr;
        OwnedRef state = state_of<Cls>(collection.table);
        if (!state) return nullptr;
        return Py_BuildValue("O(KI)O", rebuild.get(),
                             static_cast<unsigned long long>(collection.table.insertion_limit()),
                             static_cast<unsigned int>(collection.table.reserve_exponent()), state.get());
    });
}

// __setstate__(state): stores the pairs or elements of `state` (any source
// update() accepts; None stores nothing) and counts as one change if it
// stored anything.
template <class Cls>
PyObject* collection_setstate(PyObject* self, PyObject* state) {
    return boundary([&]() -> PyObject* {
        DeferredRelease deferred;  // replaced keys and values, released after the borrow
        auto& collection = as_collection<Cls>(self);
        ExclusiveBorrow borrow(collection.borrow);
        if (!borrow) return nullptr;
        ChangeWatch<Cls> watch(collection);
        PyObject* source = state == Py_None ? nullptr : state;
        Outcome outcome = Outcome::kUnchanged;
        if constexpr (Cls::kKind == SlotKind::kMap) {
            outcome = map_update<Cls>(collection.table, source, nullptr, deferred);
        } else if (source) {
            outcome = absorb<Cls>(collection.table, source);
        }
        if (changed(outcome)) watch.stored();
        if (failed(outcome)) return nullptr;
        Py_RETURN_NONE;
    });
}

inline constexpr const char* kMapReduceDoc =
    "__reduce__($self)\n--\n\n"
    "How pickle and copy rebuild the map: with_options with its capacity and reserve exponent, then\n"
    "__setstate__ with its (key, value) pairs as a list.";
inline constexpr const char* kSetReduceDoc =
    "__reduce__($self)\n--\n\n"
    "How pickle and copy rebuild the set: with_options with its capacity and reserve exponent, then\n"
    "__setstate__ with its elements as a list.";
inline constexpr const char* kMapSetstateDoc =
    "__setstate__($self, state, /)\n--\n\n"
    "Store the (key, value) pairs of `state`, as update() does; pickle and copy restore a map with it.";
inline constexpr const char* kSetSetstateDoc =
    "__setstate__($self, state, /)\n--\n\n"
    "Add the elements of `state`, as update() does; pickle and copy restore a set with it.";

}  // namespace korvane::py
