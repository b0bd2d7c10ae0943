#pragma once
// Lazy iterators over collections: the object all eight iterator classes
// share, next() and the rest of their slots, and the table their types are
// made from (IteratorType at the bottom).
//
// An iterator keeps its place in its collection's table: the first slot it
// has not looked at yet and the number of entries still ahead of it. Each
// next() takes a shared borrow of the collection, compares the collection's
// mutation counter with the stamp taken at creation and, while they agree,
// reads the next occupied slot and yields its key, value, a fresh
// (key, value) tuple or set element. The counter moves on every change of
// contents or slot layout, so an unchanged counter means the slots are
// exactly those the iterator started on: it yields what a copy taken at
// creation would have yielded, without making one. Once the counter has
// moved, next() fails with "dictionary changed size during iteration", even
// when the size has not changed, and keeps failing. next() holds the
// iterator itself by an exclusive borrow, so two threads stepping one
// iterator get "Already borrowed" instead of the same object twice; an
// iterator whose only reference is the caller's (a for loop's) needs none.
//
// All eight iterator classes share this one object layout and next(); they
// differ only in their names and in the step their constructor installs.

#include <Python.h>

#include <cstdint>
#include <new>
#include <optional>

#include "common/iter/slot_walk.hpp"
#include "python/borrow.hpp"
#include "python/boundary.hpp"
#include "python/classes.hpp"
#include "python/collection.hpp"
#include "python/method_table.hpp"
#include "python/prefetch.hpp"
#include "python/ref.hpp"

namespace korvane::py {

struct SlotIterator {
    PyObject_HEAD
    BorrowFlag borrow;
    OwnedRef collection;     // null only once the cyclic collector cleared it
    std::uint64_t stamp;     // the collection's mutation counter at creation
    SlotIndex position;      // the first slot not examined yet
    std::uint64_t remaining; // entries not yielded yet
    // A second cursor, kLookaheadDistance entries in front: the entries it
    // passes have their objects prefetched (common/iter/entries.hpp).
    SlotIndex ahead_position;
    std::uint64_t ahead_remaining;
    // Items iterators: the (key, value) tuple the previous step yielded.
    OwnedRef last_item;
    // Yields the next object, the collection borrowed and its counter
    // checked by the caller; null when exhausted (or with an error set).
    PyObject* (*step)(SlotIterator&);
};

// Shared by the eight iterator classes.
PyObject* iterator_next(PyObject* self);
void iterator_dealloc(PyObject* self);
int iterator_traverse(PyObject* self, visitproc visit, void* arg);
int iterator_clear(PyObject* self);
PyObject* iterator_sizeof(PyObject* self, PyObject*);

inline constexpr const char* kIteratorReduceDoc =
    "__reduce__($self)\n--\n\nIterators cannot be pickled or copied: raises TypeError.";
inline constexpr const char* kIteratorSizeofDoc =
    "__sizeof__($self)\n--\n\nSize in memory, in bytes: the iterator object; it copies nothing of its collection.";

// The object an iterator of kind `Kind` yields for one entry, as a new
// reference (nullptr with MemoryError when an item tuple cannot be made).
template <IterKind Kind, class Entry>
PyObject* snapshot_object(const Entry& entry) {
    if constexpr (Kind == IterKind::kKeys || Kind == IterKind::kSet) {
        return Py_NewRef(entry.key.object());
    } else if constexpr (Kind == IterKind::kValues) {
        return Py_NewRef(entry.value);
    } else {
        return PyTuple_Pack(2, entry.key.object(), entry.value);
    }
}

// The (key, value) tuple of an items iterator's step. The previous step's
// tuple is filled again when the iterator holds its only reference, as
// dict's items iterator does: a loop that unpacks each pair and lets it go
// then allocates no tuple at all.
template <class Entry>
PyObject* item_tuple(SlotIterator& iterator, const Entry& entry) {
    PyObject* previous = iterator.last_item.get();
    if (previous && held_only_by_this_thread(previous)) {
        // Still entries of the unchanged collection: dropping them here
        // runs no finaliser.
        OwnedRef old_key = OwnedRef::steal(PyTuple_GET_ITEM(previous, 0));
        OwnedRef old_value = OwnedRef::steal(PyTuple_GET_ITEM(previous, 1));
        PyTuple_SET_ITEM(previous, 0, Py_NewRef(entry.key.object()));
        PyTuple_SET_ITEM(previous, 1, Py_NewRef(entry.value));
        // The collector stops tracking a tuple of untracked objects; the
        // new pair may need tracking again.
        if (!PyObject_GC_IsTracked(previous)) PyObject_GC_Track(previous);
        return Py_NewRef(previous);
    }
    OwnedRef fresh = OwnedRef::steal(snapshot_object<IterKind::kItems>(entry));
    if (!fresh) return nullptr;
    iterator.last_item = OwnedRef::borrow(fresh.get());
    return fresh.release();
}

// Moves the iterator's second cursor until it is kLookaheadDistance
// entries in front of the iterator (all of them on the first step, one on
// each step after), prefetching the objects of each entry it passes. The
// cursor keeps its place between steps: finding the entry that far ahead
// afresh on every step cost a third of a step over a table in cache.
template <IterKind Kind, class Table>
void run_ahead(const Table& table, SlotIterator& iterator) {
    SlotWalk ahead = table.walk().resumed_at(iterator.ahead_position, iterator.ahead_remaining);
    while (iterator.remaining - iterator.ahead_remaining < std::uint64_t{kLookaheadDistance}) {
        std::optional<SlotIndex> slot = ahead.next();
        if (!slot) return;
        PrefetchYielded<Kind>{}(table.entry_at(*slot));
        iterator.ahead_position = *slot + 1;
        --iterator.ahead_remaining;
    }
}

// One step of an iterator of kind `Kind` over a collection of class Cls:
// the next occupied slot from where the previous step stopped.
template <class Cls, IterKind Kind>
PyObject* step_through(SlotIterator& iterator) {
    const auto& table = as_collection<Cls>(iterator.collection.get()).table;
    std::optional<SlotIndex> slot = table.walk().resumed_at(iterator.position, iterator.remaining).next();
    if (!slot) return nullptr;
    run_ahead<Kind>(table, iterator);
    PyObject* object;
    if constexpr (Kind == IterKind::kItems) {
        object = item_tuple(iterator, table.entry_at(*slot));
    } else {
        object = snapshot_object<Kind>(table.entry_at(*slot));
    }
    if (!object) return nullptr;
    iterator.position = *slot + 1;
    --iterator.remaining;
    return object;
}

// A new iterator of class IterClass<Cls::Engine, Kind> over `collection`,
// positioned before its first slot. Refused with "Already mutably borrowed"
// while the collection is being changed.
template <class Cls, IterKind Kind>
PyObject* make_iterator(PyObject* collection) {
    static_assert((Kind == IterKind::kSet) == (Cls::kKind == SlotKind::kSet), "set iterators walk sets only");
    Borrowed<Cls, SharedBorrow> source(collection);
    if (!source) return nullptr;

    PyTypeObject* type = IterClass<typename Cls::Engine, Kind>::type;
    auto* iterator = PyObject_GC_New(SlotIterator, type);
    if (!iterator) return nullptr;
    new (&iterator->borrow) BorrowFlag();
    new (&iterator->collection) OwnedRef(OwnedRef::borrow(collection));
    new (&iterator->last_item) OwnedRef();
    iterator->stamp = source.collection().mutations;
    iterator->position = 0;
    iterator->remaining = source.table().size();
    iterator->ahead_position = 0;
    iterator->ahead_remaining = source.table().size();
    iterator->step = &step_through<Cls, Kind>;
    PyObject_GC_Track(iterator);
    return reinterpret_cast<PyObject*>(iterator);
}

// tp_iter of a collection: keys for maps, elements for sets.
template <class Cls>
PyObject* collection_iter(PyObject* self) {
    constexpr IterKind kind = Cls::kKind == SlotKind::kMap ? IterKind::kKeys : IterKind::kSet;
    return boundary([&] { return make_iterator<Cls, kind>(self); });
}
// The type of iterator class Iter: only the name and the docstring differ.
template <class Iter>
struct IteratorType {
    static inline PyMethodDef kMethods[] = {
        noargs_method<refuse_pickling>("__reduce__", kIteratorReduceDoc),
        noargs_method<iterator_sizeof>("__sizeof__", kIteratorSizeofDoc),
        {},  // end of the table
    };

    static inline PyType_Slot kSlots[] = {
        {Py_tp_doc, const_cast<char*>(Iter::kDoc)},
        {Py_tp_dealloc, slot_function<iterator_dealloc>()},
        {Py_tp_traverse, slot_function<iterator_traverse>()},
        {Py_tp_clear, slot_function<iterator_clear>()},
        {Py_tp_iter, slot_function<PyObject_SelfIter>()},
        {Py_tp_iternext, slot_function<iterator_next>()},
        {Py_tp_methods, kMethods},
        {0, nullptr},
    };

    static inline PyType_Spec kSpec = {
        .name = Iter::kQualifiedName,
        .basicsize = static_cast<int>(sizeof(SlotIterator)),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
        .slots = kSlots,
    };
};

}  // namespace korvane::py
