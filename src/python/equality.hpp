#pragma once
// Equality of collections: the comparison of two stored values, and the
// rich comparison every collection and view with equality and no ordering
// shares.

#include <Python.h>

#include <optional>

#include "common/failure.hpp"
#include "key/python/key.hpp"
#include "python/boundary.hpp"
#include "python/ref.hpp"

namespace korvane::py {

// `mine == theirs` with `mine` on the left, identity first as in dict: an
// object is equal to itself without being asked, so a map that holds itself
// equals itself instead of recursing until the stack runs out, and a stored
// NaN is found as the very object. An error in the comparison or in the
// truth test of its result stays set and ends the operation that compared,
// as in dict (ComparisonRaised, which `boundary` lets through).
inline bool values_equal(PyObject* mine, PyObject* theirs) {
    int truth = PyObject_RichCompareBool(mine, theirs, Py_EQ);
    if (truth < 0) throw ComparisonRaised();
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

// The rich comparison of a class with equality and no ordering. `Equal`
// answers self == other, empty when it raised; != negates the whole ==
// protocol; the orderings are NotImplemented, so CPython raises its own
// TypeError once the other operand has declined too.
template <std::optional<bool> (*Equal)(PyObject*, PyObject*)>
PyObject* equality_richcompare(PyObject* self, PyObject* other, int op) {
    return boundary([&]() -> PyObject* {
        switch (op) {
            case Py_EQ: {
                std::optional<bool> equal = Equal(self, other);
                if (!equal) return nullptr;
                return PyBool_FromLong(*equal);
            }
            case Py_NE: return negated_equality(self, other);
            case Py_LT:
            case Py_LE:
            case Py_GT:
            case Py_GE: Py_RETURN_NOTIMPLEMENTED;
            default: fail("invalid compareop");
        }
    });
}

}  // namespace korvane::py
