#pragma once
// Pickling and copying the four collections.
//
// A map reduces to
//
//     (Cls.with_options, (len, reserve_exponent), None, None, iter(items))
//
// and a set to
//
//     (Cls.with_options, (len, reserve_exponent), elements)
//
// with_options makes an empty collection of the same class and reserve
// exponent, sized for the entries it is about to receive: a collection that
// once held a million entries and now holds one unpickles small, as its
// copy() would. A map's pairs then arrive through the pickler's SETITEMS
// batches, as a dict's do: no list of tuples is built on either side, and
// the unpickler stores each pair with __setitem__. A set's elements travel as
// a plain list (pickle has no batched opcode for adding to anything but a
// real set) that __setstate__ absorbs as update() would. The class is named
// through its module and qualified name (korvane.ElasticHashMap), so the
// pickle loads in any process that can import korvane; nothing of this
// process (no seed, no slot positions) travels with it.
//
// The collection exists, empty, before its contents are restored: pickle's
// memo and deepcopy's memo then resolve a map that holds itself to the new
// map.
//
// Pickles written before the map form changed carry the table's capacity
// and a state list of (key, value) tuples for __setstate__; they still load
// (tests/fixtures holds some), at the capacity they name.

#include <Python.h>

#include <cstdint>

#include "python/collection.hpp"
#include "python/iteration.hpp"
#include "python/iterator_object.hpp"
#include "python/map_update.hpp"
#include "python/prefetch.hpp"
#include "python/set_steps.hpp"

namespace korvane::py {

// A set's state list, its elements in slot order; nullptr with MemoryError
// set.
template <class Cls>
OwnedRef state_of(const typename Cls::Table& table) {
    constexpr IterKind kind = IterKind::kSet;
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
        OwnedRef rebuild =
            OwnedRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Cls::type), "with_options"));
        if (!rebuild) return nullptr;
        Borrowed<Cls, SharedBorrow> collection(self);
        if (!collection) return nullptr;
        OwnedRef arguments =
            OwnedRef::steal(Py_BuildValue("(KI)", static_cast<unsigned long long>(collection.table().size()),
                                          static_cast<unsigned int>(collection.table().reserve_exponent())));
        if (!arguments) return nullptr;
        if constexpr (Cls::kKind == SlotKind::kMap) {
            OwnedRef items = OwnedRef::steal(make_iterator<Cls, IterKind::kItems>(self));
            if (!items) return nullptr;
            return PyTuple_Pack(5, rebuild.get(), arguments.get(), Py_None, Py_None, items.get());
        } else {
            OwnedRef state = state_of<Cls>(collection.table());
            if (!state) return nullptr;
            return PyTuple_Pack(3, rebuild.get(), arguments.get(), state.get());
        }
    });
}

// __setstate__(state): stores the pairs or elements of `state` (any source
// update() accepts; None stores nothing) and counts as one change if it
// stored anything. A set's pickle restores through it, and so do maps
// pickled in the earlier form.
template <class Cls>
PyObject* collection_setstate(PyObject* self, PyObject* state) {
    return boundary([&]() -> PyObject* {
        DeferredRelease deferred;  // replaced keys and values, released after the borrow
        Borrowed<Cls, ExclusiveBorrow> collection(self);
        if (!collection) return nullptr;
        ChangeWatch<Cls> watch(collection.collection());
        PyObject* source = state == Py_None ? nullptr : state;
        Outcome outcome = Outcome::kUnchanged;
        if constexpr (Cls::kKind == SlotKind::kMap) {
            outcome = map_update<Cls>(collection.table(), source, nullptr, deferred);
        } else if (source) {
            outcome = absorb<Cls>(collection.table(), source);
        }
        if (changed(outcome)) watch.stored();
        if (failed(outcome)) return nullptr;
        Py_RETURN_NONE;
    });
}

inline constexpr const char* kMapReduceDoc =
    "__reduce__($self)\n--\n\n"
    "How pickle and deepcopy rebuild the map: with_options with its length and reserve exponent, then\n"
    "its (key, value) pairs, stored one by one.";
inline constexpr const char* kSetReduceDoc =
    "__reduce__($self)\n--\n\n"
    "How pickle and deepcopy rebuild the set: with_options with its length and reserve exponent, then\n"
    "__setstate__ with its elements as a list.";
inline constexpr const char* kMapSetstateDoc =
    "__setstate__($self, state, /)\n--\n\n"
    "Store the (key, value) pairs of `state`, as update() does; maps pickled in the earlier form\n"
    "(a list of pairs) restore with it.";
inline constexpr const char* kSetSetstateDoc =
    "__setstate__($self, state, /)\n--\n\n"
    "Add the elements of `state`, as update() does; pickle and deepcopy restore a set with it.";

inline constexpr const char* kCopyDunderDoc =
    "__copy__($self)\n--\n\n"
    "copy.copy(): the same as copy().";

}  // namespace korvane::py
