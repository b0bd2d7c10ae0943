#pragma once
// Walks over what arguments bring in: any foreign iterable, item by item,
// and a dict argument, step by step; and the outcome of a step that may
// store into a collection.

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "python/ref.hpp"

namespace korvane::py {

// What next() of an iterator over a collection, and the walk of a dict
// argument, raise once the walked object has changed.
inline constexpr const char* kChangedDuringIteration = "dictionary changed size during iteration";

// What a visitor asks of a walk, and how a walk ended: every item was
// visited (kContinue), a visitor ended it early (kStop), or a Python error is
// set (kError).
enum class Flow : std::uint8_t { kContinue, kStop, kError };

// What a step that may store into a collection did: failed with a Python
// error set, before or after it changed the collection (what it stored
// before the error stays); stored nothing; or changed the collection (a
// replaced map value counts).
enum class Outcome : std::uint8_t { kFailed, kFailedAfterChange, kUnchanged, kChanged };

inline bool failed(Outcome outcome) noexcept {
    return outcome == Outcome::kFailed || outcome == Outcome::kFailedAfterChange;
}

inline bool changed(Outcome outcome) noexcept {
    return outcome == Outcome::kChanged || outcome == Outcome::kFailedAfterChange;
}

// The failure of a step that had reached `so_far`.
inline Outcome failure_after(Outcome so_far) noexcept {
    return changed(so_far) ? Outcome::kFailedAfterChange : Outcome::kFailed;
}

inline Outcome outcome_of(Flow flow, bool changed) noexcept {
    if (flow == Flow::kError) return changed ? Outcome::kFailedAfterChange : Outcome::kFailed;
    return changed ? Outcome::kChanged : Outcome::kUnchanged;
}

// Calls visit(std::move(item)) for each item of a foreign iterable, handing
// it the reference the iterator returned, so that a visit that keeps the
// item (a bulk load storing it) takes no reference of its own. Not iterable,
// or an iteration error: kError.
template <class Visit>
Flow for_each_owned_item(PyObject* iterable, Visit&& visit) {
    OwnedRef iterator = OwnedRef::steal(PyObject_GetIter(iterable));
    if (!iterator) return Flow::kError;
    while (OwnedRef item = OwnedRef::steal(PyIter_Next(iterator.get()))) {
        Flow flow = visit(std::move(item));
        if (flow != Flow::kContinue) return flow;
    }
    return PyErr_Occurred() ? Flow::kError : Flow::kContinue;
}

// The same with the item borrowed for the call.
template <class Visit>
Flow for_each_item(PyObject* iterable, Visit&& visit) {
    return for_each_owned_item(iterable, [&](OwnedRef&& item) { return visit(item.get()); });
}

// Walks a real dict (or dict subclass) argument, reading its entries a few
// at a time under the dict's own critical section, so that another thread
// changing the dict is detected instead of read half-done, without taking
// the lock once per entry. A subclass's overridden __iter__, keys or
// __getitem__ is not used.
//
//     DictWalk walk(dict);
//     OwnedRef key, value;
//     for (;;) {
//         DictWalk::Step step = walk.next(key, value);
//         if (step == DictWalk::Step::kEnd) break;
//         if (step == DictWalk::Step::kError) return nullptr;
//         ...  // key and value hold the next pair
//     }
//
// Every step checks the dict's size, so a change of size made between two
// steps (by a key's __hash__, say) fails the next step, as a walk that read
// one entry per step would. A change that keeps the size is seen at the
// next read of the dict, up to kDictRun entries later.
class DictWalk {
public:
    enum class Step : std::uint8_t { kPair, kEnd, kError };

    // Entries read under one holding of the dict's lock: enough that the
    // cache misses of their objects overlap (16 -> 64 took update() of a
    // funnel map from a dict of 10^6 random ints from 201 to 166 ns per
    // pair, 10^3 from 85 to 79).
    static constexpr std::size_t kDictRun = 64;

    explicit DictWalk(PyObject* dict) noexcept : dict_(dict), start_size_(PyDict_Size(dict)) {}

    // kPair with new references in `key` and `value`; kEnd; or kError with
    // RuntimeError set when the dict changed since the walk began.
    Step next(OwnedRef& key, OwnedRef& value);

private:
    // Reads the next entries into the buffer under the dict's lock.
    Step refill();
    // False, with the RuntimeError set, when the dict's size is no longer
    // what it was when the walk began.
    bool size_unchanged() const;

    PyObject* dict_;  // borrowed: the caller holds the dict for the walk
    Py_ssize_t start_size_;
    Py_ssize_t position_ = 0;
    Py_ssize_t yielded_ = 0;
    std::array<OwnedRef, kDictRun> keys_;
    std::array<OwnedRef, kDictRun> values_;
    std::size_t buffered_ = 0;
    std::size_t served_ = 0;
};

}  // namespace korvane::py
