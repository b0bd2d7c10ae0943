#pragma once
// The entries of the classes' method and slot tables.
//
// How a method is added
// ---------------------
// 1. Write it once, as a template over the class descriptor (classes.hpp), in
//    the file of its kind: map_object.hpp and the map_*.hpp files for maps,
//    set_object.hpp and the set_*.hpp files for sets.
//
//        template <class Cls>
//        PyObject* map_get(PyObject* self, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
//            return boundary([&]() -> PyObject* {
//                static constexpr binding::Signature kSignature =
//                    map_detail::key_default_signature(Cls::kName, "get");
//                ObjectArguments<2> args;
//                if (!args.bind(kSignature, argv, static_cast<std::size_t>(nargsf), kwnames)) return nullptr;
//                KeyedBorrow<Cls, SharedBorrow> access(self, args.object(map_detail::kKey));
//                if (!access) return nullptr;
//                if (auto* entry = access.table().find(access.key())) return Py_NewRef(entry->value);
//                ...
//            });
//        }
//
//    Bind first, then borrow (shared to read, exclusive to change), then
//    hash; KeyedBorrow (collection.hpp) does the last two for one key, and
//    Borrowed the borrow alone for a method that takes no key. Own
//    every new reference through OwnedRef and never release a borrow by
//    hand: the guards and `boundary` unwind on every path. A method that
//    changed the collection calls bump() once, at its successful end; a bulk
//    one that may change it and then fail declares a ChangeWatch, which
//    bumps for whatever it did. Iterators keep slot positions, so nothing
//    that changes contents or slot layout may leave the counter alone.
// 2. Register it in its kind's method table, the `kMethods` array of
//    MapType / SetType at the bottom of map_object.hpp / set_object.hpp, with
//    `fastcall_method<map_get<Cls>>("get", map_docs::kGet)` (or
//    `noargs_method`, `class_method`), its docstring beside the others in
//    map_docs / set_docs. A protocol slot goes into the `kSlots` array
//    there. The types are created from those tables in types.hpp; nothing
//    else needs to change.

#include <Python.h>

namespace korvane::py {

// CPython stores every method as a PyCFunction and calls it by its flags.
template <auto Function>
constexpr PyCFunction as_cfunction() noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

template <auto Function>
constexpr PyMethodDef fastcall_method(const char* name, const char* doc) noexcept {
    return {name, as_cfunction<Function>(), METH_FASTCALL | METH_KEYWORDS, doc};
}

template <auto Function>
constexpr PyMethodDef class_method(const char* name, const char* doc) noexcept {
    return {name, as_cfunction<Function>(), METH_FASTCALL | METH_KEYWORDS | METH_CLASS, doc};
}

template <auto Function>
constexpr PyMethodDef noargs_method(const char* name, const char* doc) noexcept {
    return {name, as_cfunction<Function>(), METH_NOARGS, doc};
}

template <auto Function>
constexpr PyMethodDef onearg_method(const char* name, const char* doc) noexcept {
    return {name, as_cfunction<Function>(), METH_O, doc};
}

template <auto Function>
void* slot_function() noexcept {
    return reinterpret_cast<void*>(Function);
}

// __reduce__ of the classes whose instances cannot be pickled (views and
// iterators): a TypeError for every protocol, where the default would fail
// on protocols 0 and 1 with a PicklingError about the class's name.
inline PyObject* refuse_pickling(PyObject* self, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

}  // namespace korvane::py
