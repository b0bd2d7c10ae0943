#include "python/iterator_object.hpp"

#include <optional>

#include "python/collection.hpp"
#include "python/collection_gc.hpp"
#include "python/iteration.hpp"

namespace korvane::py {
namespace {

SlotIterator& as_iterator(PyObject* object) noexcept { return *reinterpret_cast<SlotIterator*>(object); }

}  // namespace

PyObject* iterator_next(PyObject* self) {
    return boundary([&]() -> PyObject* {
        SlotIterator& iterator = as_iterator(self);
        // The iterator of a for loop is referenced by the loop alone, so no
        // other thread can step it: it needs no borrow of its own, which
        // spares every step the locked instruction that takes one.
        std::optional<ExclusiveBorrow<BorrowFlag>> own;
        if (!held_only_by_this_thread(self)) {
            own.emplace(iterator.borrow);
            if (!*own) return nullptr;
        }
        if (!iterator.collection) return nullptr;  // cleared: reads as exhausted
        CollectionHeader& header = header_of(iterator.collection.get());
        SharedBorrow borrow(header.borrow);
        if (!borrow) return nullptr;
        // The position stays where it is, so every later call fails the same way.
        if (header.mutations != iterator.stamp) {
            PyErr_SetString(PyExc_RuntimeError, kChangedDuringIteration);
            return nullptr;
        }
        return iterator.step(iterator);  // exhausted: StopIteration without an exception object
    });
}

void iterator_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    keeping_pending_exception([&] {
        as_iterator(self).last_item.~OwnedRef();
        as_iterator(self).collection.~OwnedRef();
    });
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// A collection may hold its own iterator (m[0] = iter(m)), so iterators take
// part in cyclic collection. Like a collection's (collection_gc.hpp), clear
// asks the iterator's own borrow first: a next() in progress is not cleared.
int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_iterator(self).collection.get());
    Py_VISIT(as_iterator(self).last_item.get());
    return 0;
}

// Breaks a cycle through the collection; the iterator then reads as
// exhausted.
int iterator_clear(PyObject* self) {
    SlotIterator& iterator = as_iterator(self);
    CollectorBorrow<true> borrow(iterator.borrow);
    if (!borrow) return 0;
    iterator.last_item.reset();
    iterator.collection.reset();
    return 0;
}

// An iterator holds no copy of its collection: its size is its object's.
PyObject* iterator_sizeof(PyObject* self, PyObject*) { return PyLong_FromSsize_t(Py_TYPE(self)->tp_basicsize); }

}  // namespace korvane::py
