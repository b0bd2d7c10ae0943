#pragma once
// korvane.probe_profile(collection, absent=None): a collection's table as a
// researcher sees it, as a plain dict (probe_profile.cpp has the fields).
// A module function rather than a method, so the classes keep dict's and
// set's surface.

#include <Python.h>

namespace korvane::py {

extern const char* const kProbeProfileDoc;

PyObject* probe_profile(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace korvane::py
