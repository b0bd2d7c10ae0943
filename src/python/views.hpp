#pragma once
// Map views: keys(), values() and items() of both map classes.
//
// A view holds one thing, a strong reference to its map; every operation
// borrows the map afresh, so a view always shows the map's current state and
// never caches a length or a position. Views are created only by the map
// methods below; their classes cannot be called. The protocol slots of the
// views (iteration, length, membership, repr, set operations, comparison) are
// added to `ViewType<...>::kSlots`.

#include <Python.h>

#include "python/boundary.hpp"
#include "python/classes.hpp"
#include "python/collection.hpp"

namespace korvane::py {

struct MapView {
    PyObject_HEAD
    PyObject* map;  // owned; never null
};

inline MapView& as_view(PyObject* object) noexcept { return *reinterpret_cast<MapView*>(object); }

template <class View>
PyObject* make_view(PyObject* map) {
    auto* view = PyObject_New(MapView, View::type);
    if (!view) return nullptr;
    view->map = Py_NewRef(map);
    return reinterpret_cast<PyObject*>(view);
}

// Releasing the map may destroy it, which runs finalisers of its contents.
inline void view_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject* pending = PyErr_GetRaisedException();
    Py_DECREF(as_view(self).map);
    PyErr_SetRaisedException(pending);
    PyObject_Free(self);
    Py_DECREF(type);
}

// map.keys(), map.values(), map.items(): creating a view takes no borrow.
template <class View>
PyObject* map_view_method(PyObject* self, PyObject*) {
    return boundary([&] { return make_view<View>(self); });
}

template <ViewKind Kind>
constexpr const char* view_doc() noexcept {
    if constexpr (Kind == ViewKind::kKeys) {
        return "Live view over keys (mirrors `dict.keys()`). It holds its map, so every operation sees the "
               "map's current state; no snapshot is taken when the view is built.";
    } else if constexpr (Kind == ViewKind::kValues) {
        return "Live view over values (mirrors `dict.values()`).";
    } else {
        return "Live view over `(key, value)` pairs (mirrors `dict.items()`). Its set operations build fresh "
               "`(k, v)` tuples.";
    }
}

template <class View>
struct ViewType {
    static inline PyType_Slot kSlots[] = {
        {Py_tp_dealloc, slot_function<view_dealloc>()},
        {Py_tp_doc, const_cast<char*>(view_doc<View::kKind>())},
        {0, nullptr},
    };
    static inline PyType_Spec kSpec = {
        View::kQualifiedName,
        static_cast<int>(sizeof(MapView)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
        kSlots,
    };
};

}  // namespace korvane::py
