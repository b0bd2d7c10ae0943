#include "python/iteration.hpp"

#include "python/collection_gc.hpp"

namespace korvane::py {
namespace {

SnapshotIterator& as_iterator(PyObject* object) noexcept { return *reinterpret_cast<SnapshotIterator*>(object); }

constexpr const char* kChangedDuringIteration = "dictionary changed size during iteration";

// The collection's counter, read under a shared borrow; empty with
// "Already mutably borrowed" set while the collection is being changed.
std::optional<std::uint64_t> read_counter(PyObject* collection) {
    CollectionHeader& header = header_of(collection);
    SharedBorrow borrow(header.borrow);
    if (!borrow) return std::nullopt;
    return header.mutations;
}

}  // namespace

PyObject* iterator_next(PyObject* self) {
    return boundary([&]() -> PyObject* {
        SnapshotIterator& iterator = as_iterator(self);
        ExclusiveBorrow own(iterator.borrow);
        if (!own) return nullptr;
        std::optional<std::uint64_t> counter = read_counter(iterator.collection);
        if (!counter) return nullptr;
        // The index stays where it is, so every later call fails the same way.
        if (*counter != iterator.stamp) {
            PyErr_SetString(PyExc_RuntimeError, kChangedDuringIteration);
            return nullptr;
        }
        if (iterator.index < iterator.snapshot.size()) return iterator.snapshot[iterator.index++].release();
        return nullptr;  // exhausted: StopIteration without an exception object
    });
}

void iterator_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject* pending = PyErr_GetRaisedException();
    SnapshotIterator& iterator = as_iterator(self);
    iterator.snapshot.~vector();
    Py_DECREF(iterator.collection);
    PyErr_SetRaisedException(pending);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// A snapshot may hold objects that refer back to the iterator (a list that
// stores its own iterator), so iterators take part in cyclic collection. Like
// a collection's (collection_gc.hpp), these slots ask the iterator's own
// borrow first: a next() in progress is not looked into or cleared.
int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    SnapshotIterator& iterator = as_iterator(self);
    Py_VISIT(iterator.collection);
    CollectorBorrow<false> borrow(iterator.borrow);
    if (!borrow) return 0;
    for (std::size_t i = iterator.index; i < iterator.snapshot.size(); ++i) Py_VISIT(iterator.snapshot[i].get());
    return 0;
}

// Drops what is left of the snapshot, after the borrow is returned; the
// iterator then reads as exhausted. The collection reference stays, so
// next() never meets a null collection.
int iterator_clear(PyObject* self) {
    std::vector<OwnedRef> dropped;
    SnapshotIterator& iterator = as_iterator(self);
    CollectorBorrow<true> borrow(iterator.borrow);
    if (!borrow) return 0;
    dropped.swap(iterator.snapshot);
    return 0;
}

PyObject* iterator_sizeof(PyObject* self, PyObject*) {
    return boundary([&]() -> PyObject* {
        SnapshotIterator& iterator = as_iterator(self);
        SharedBorrow borrow(iterator.borrow);
        if (!borrow) return nullptr;
        std::size_t bytes = static_cast<std::size_t>(Py_TYPE(self)->tp_basicsize) +
                            iterator.snapshot.capacity() * sizeof(OwnedRef);
        return PyLong_FromSize_t(bytes);
    });
}

DictWalk::Step DictWalk::next(OwnedRef& key, OwnedRef& value) {
    Step step = Step::kEnd;
    Py_BEGIN_CRITICAL_SECTION(dict_);
    if (PyDict_GET_SIZE(dict_) != start_size_) {
        PyErr_SetString(PyExc_RuntimeError, kChangedDuringIteration);
        step = Step::kError;
    } else if (yielded_ > start_size_) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
        step = Step::kError;
    } else {
        PyObject* borrowed_key = nullptr;
        PyObject* borrowed_value = nullptr;
        if (PyDict_Next(dict_, &position_, &borrowed_key, &borrowed_value)) {
            key = OwnedRef::borrow(borrowed_key);
            value = OwnedRef::borrow(borrowed_value);
            ++yielded_;
            step = Step::kPair;
        }
    }
    Py_END_CRITICAL_SECTION();
    return step;
}

}  // namespace korvane::py
