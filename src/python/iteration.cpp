#include "python/iteration.hpp"

namespace korvane::py {

bool DictWalk::size_unchanged() const {
    if (PyDict_GET_SIZE(dict_) == start_size_) return true;
    PyErr_SetString(PyExc_RuntimeError, kChangedDuringIteration);
    return false;
}

DictWalk::Step DictWalk::next(OwnedRef& key, OwnedRef& value) {
    if (served_ == buffered_) {
        Step step = refill();
        if (step != Step::kPair) return step;
    } else if (!size_unchanged()) {
        return Step::kError;
    }
    key = std::move(keys_[served_]);
    value = std::move(values_[served_]);
    ++served_;
    return Step::kPair;
}

DictWalk::Step DictWalk::refill() {
    Step step = Step::kEnd;
    buffered_ = 0;
    served_ = 0;
    Py_BEGIN_CRITICAL_SECTION(dict_);
    if (PyDict_GET_SIZE(dict_) != start_size_) {
        PyErr_SetString(PyExc_RuntimeError, kChangedDuringIteration);
        step = Step::kError;
    } else if (yielded_ > start_size_) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
        step = Step::kError;
    } else {
        // The run's objects are fetched first and referenced after: taking
        // each reference as its entry was read waited for one object's cache
        // miss after another (a dict's order is its insertion order, which
        // need not be the order of its objects in memory).
        std::array<PyObject*, kDictRun> borrowed_keys;
        std::array<PyObject*, kDictRun> borrowed_values;
        while (buffered_ < kDictRun &&
               PyDict_Next(dict_, &position_, &borrowed_keys[buffered_], &borrowed_values[buffered_])) {
            __builtin_prefetch(borrowed_keys[buffered_], 1);
            __builtin_prefetch(borrowed_values[buffered_], 1);
            ++buffered_;
        }
        for (std::size_t i = 0; i < buffered_; ++i) {
            keys_[i] = OwnedRef::borrow(borrowed_keys[i]);
            values_[i] = OwnedRef::borrow(borrowed_values[i]);
        }
        yielded_ += static_cast<Py_ssize_t>(buffered_);
        if (buffered_ != 0) step = Step::kPair;
    }
    Py_END_CRITICAL_SECTION();
    return step;
}

}  // namespace korvane::py
