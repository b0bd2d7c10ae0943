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
        PyObject* borrowed_key = nullptr;
        PyObject* borrowed_value = nullptr;
        while (buffered_ < kDictRun && PyDict_Next(dict_, &position_, &borrowed_key, &borrowed_value)) {
            keys_[buffered_] = OwnedRef::borrow(borrowed_key);
            values_[buffered_] = OwnedRef::borrow(borrowed_value);
            ++buffered_;
        }
        yielded_ += static_cast<Py_ssize_t>(buffered_);
        if (buffered_ != 0) step = Step::kPair;
    }
    Py_END_CRITICAL_SECTION();
    return step;
}

}  // namespace korvane::py
