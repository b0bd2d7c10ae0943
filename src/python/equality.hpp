#pragma once
// The two comparisons that map and view equality are made of.

#include <Python.h>

#include "python/ref.hpp"

namespace korvane::py {

// `mine == theirs` with `mine` on the left and no identity shortcut (a NaN
// is not equal to itself). An error in the comparison or in the truth test
// of its result means "not equal" and is discarded: equality of collections
// answers, it does not raise.
inline bool values_equal(PyObject* mine, PyObject* theirs) noexcept {
    OwnedRef result = OwnedRef::steal(PyObject_RichCompare(mine, theirs, Py_EQ));
    int truth = result ? PyObject_IsTrue(result.get()) : -1;
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    return truth == 1;
}

// `self != other` as the negation of `self == other` evaluated through the
// whole comparison protocol (so the other operand gets its say); errors of
// that evaluation propagate.
inline PyObject* negated_equality(PyObject* self, PyObject* other) {
    OwnedRef equal = OwnedRef::steal(PyObject_RichCompare(self, other, Py_EQ));
    if (!equal) return nullptr;
    int truth = PyObject_IsTrue(equal.get());
    if (truth < 0) return nullptr;
    return PyBool_FromLong(!truth);
}

}  // namespace korvane::py
