/*
 * Advances a dict walk by one pair per call, comparing the size with the starting one before
 * PyDict_Next resumes from the saved position.
 */
#include "python/iteration.hpp"

namespace korvane::py {

DictWalk::Step DictWalk::next(OwnedRef& key, OwnedRef& value) {
    // Carried out in a variable: returning between the critical-section macros would skip the
    // release.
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
            // PyDict_Next lends its references; own them before the section ends, when another
            // thread could delete the entry.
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
