#pragma once
// _repr_pretty_(p, cycle): the contents, for IPython's pretty printer and so
// for Jupyter, which call it where it exists. repr() stays what it is (the
// class, the length and the capacity, in constant time and without running
// code of the keys or values); a notebook shows the contents instead:
//
//     ElasticHashMap({'a': 1, 'b': [2, 3]})
//     FunnelHashSet({1, 2, 3})
//     ElasticHashMap()                        an empty collection
//     ElasticHashMap({...})                   met again inside itself
//
// laid out as IPython lays out a dict or a set: the printer breaks lines and
// indents, p.pretty prints each key, value and element (so nested
// containers are pretty too), and after p.max_seq_length entries a ", ..."
// ends the list. A set that fits under that limit is shown sorted when its
// elements sort, as IPython shows a set; a map keeps its own order, as a
// dict does.
//
// No borrow is held while the printer runs: p.pretty runs code of the keys
// and values, which may use the collection. The entries come through the
// collection's own iterator, which borrows for each step, so a collection
// changed while it is printed raises RuntimeError.

#include <Python.h>

#include <string>

#include "python/arguments.hpp"
#include "python/boundary.hpp"
#include "python/classes.hpp"
#include "python/iterator_object.hpp"
#include "python/ref.hpp"

namespace korvane::py {

// Calls printer.<method>(arguments...) and drops what it returns; false
// with the Python error set.
template <class... Arguments>
bool tell_printer(PyObject* printer, const char* method, Arguments... arguments) {
    OwnedRef name = OwnedRef::steal(PyUnicode_FromString(method));
    if (!name) return false;
    PyObject* argv[] = {printer, arguments...};
    return bool(OwnedRef::steal(PyObject_VectorcallMethod(name.get(), argv, sizeof...(Arguments) + 1, nullptr)));
}

inline bool print_text(PyObject* printer, const std::string& text) {
    OwnedRef string = OwnedRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    return string && tell_printer(printer, "text", string.get());
}

// begin_group(indent, open) and end_group(indent, close).
inline bool print_group_edge(PyObject* printer, const char* method, std::size_t indent, const std::string& edge) {
    OwnedRef width = OwnedRef::steal(PyLong_FromSize_t(indent));
    OwnedRef string = OwnedRef::steal(PyUnicode_FromStringAndSize(edge.data(), static_cast<Py_ssize_t>(edge.size())));
    return width && string && tell_printer(printer, method, width.get(), string.get());
}

// The printer's max_seq_length, 0 (no limit) when it has none; -1 with an
// error set.
inline Py_ssize_t printer_entry_limit(PyObject* printer) {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttrString(printer, "max_seq_length", &found) < 0) return -1;
    OwnedRef limit = OwnedRef::steal(found);
    if (!limit || limit.get() == Py_None) return 0;
    Py_ssize_t value = PyLong_AsSsize_t(limit.get());
    return value < 0 && PyErr_Occurred() ? -1 : (value < 0 ? 0 : value);
}

// One entry: "key: value" of a map's item tuple, or a set's element.
template <class Cls>
bool print_entry(PyObject* printer, PyObject* entry) {
    if constexpr (Cls::kKind == SlotKind::kMap) {
        return tell_printer(printer, "pretty", PyTuple_GET_ITEM(entry, 0)) && print_text(printer, ": ") &&
               tell_printer(printer, "pretty", PyTuple_GET_ITEM(entry, 1));
    } else {
        return tell_printer(printer, "pretty", entry);
    }
}

// What the entries are read from: the items iterator of a map; for a set
// under the printer's limit its elements as a sorted list, or in its own
// order when they do not sort (any Exception from the comparisons).
template <class Cls>
OwnedRef entries_to_print(PyObject* self, Py_ssize_t limit) {
    if constexpr (Cls::kKind == SlotKind::kMap) {
        return OwnedRef::steal(make_iterator<Cls, IterKind::kItems>(self));
    } else {
        if (limit != 0 && PyObject_Length(self) >= limit) return OwnedRef::steal(PyObject_GetIter(self));
        OwnedRef elements = OwnedRef::steal(PySequence_List(self));
        if (!elements) return elements;
        if (PyList_Sort(elements.get()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return OwnedRef();
            PyErr_Clear();
        }
        return OwnedRef::steal(PyObject_GetIter(elements.get()));
    }
}

// The entries between the braces: separated by "," and a breakable space,
// cut short by ", ..." after `limit` of them (0: no limit).
template <class Cls>
bool print_entries(PyObject* printer, PyObject* entries, Py_ssize_t limit) {
    Py_ssize_t index = 0;
    while (OwnedRef entry = OwnedRef::steal(PyIter_Next(entries))) {
        if (index != 0 && !(print_text(printer, ",") && tell_printer(printer, "breakable"))) return false;
        if (limit != 0 && index == limit) return print_text(printer, "...");
        if (!print_entry<Cls>(printer, entry.get())) return false;
        ++index;
    }
    return !PyErr_Occurred();
}

template <class Cls>
PyObject* collection_repr_pretty(PyObject* self, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        static constexpr binding::Parameter kParams[] = {{"p"}, {"cycle"}};
        static constexpr binding::Signature kSignature{
            .class_name = Cls::kName, .method_name = "_repr_pretty_", .positional = kParams};
        ObjectArguments<2> args;
        if (!args.bind(kSignature, argv, static_cast<std::size_t>(nargsf), kwnames)) return nullptr;
        PyObject* printer = args.object(0);
        int cycle = PyObject_IsTrue(args.object(1));
        if (cycle < 0) return nullptr;
        const std::string name(Cls::kName);
        if (cycle) return print_text(printer, name + "({...})") ? Py_NewRef(Py_None) : nullptr;
        Py_ssize_t length = PyObject_Length(self);
        if (length < 0) return nullptr;
        if (length == 0) return print_text(printer, name + "()") ? Py_NewRef(Py_None) : nullptr;

        Py_ssize_t limit = printer_entry_limit(printer);
        if (limit < 0) return nullptr;
        OwnedRef entries = entries_to_print<Cls>(self, limit);
        if (!entries) return nullptr;
        const std::size_t indent = name.size() + 2;
        if (!print_group_edge(printer, "begin_group", indent, name + "({")) return nullptr;
        if (!print_entries<Cls>(printer, entries.get(), limit)) return nullptr;
        if (!print_group_edge(printer, "end_group", indent, "})")) return nullptr;
        Py_RETURN_NONE;
    });
}

inline constexpr const char* kReprPrettyDoc =
    "_repr_pretty_($self, p, cycle)\n--\n\n"
    "The contents, for IPython's pretty printer (p): Name({key: value, ...}) or Name({element, ...}),\n"
    "Name({...}) for a collection met again inside itself (cycle true).";

}  // namespace korvane::py
