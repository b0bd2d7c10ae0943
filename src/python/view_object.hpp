#pragma once
// Map views: keys(), values() and items() of both map classes, and the
// classes elastic_keys, elastic_values, elastic_items and their funnel twins.
//
// A view is live (map_view.hpp): length, membership, iteration and repr
// each borrow the map for their own duration and see its current state.
// Iteration hands out a lazy iterator (iterator_object.hpp), so a view's
// iterator fails once the map changes, like the map's own. Keys and items
// views also take part in set operators and compare with any sized
// container (view_operators.hpp); values views compare by identity only.
// Views are created only by the map methods below; their classes cannot be
// called.

#include <Python.h>

#include <array>
#include <cstddef>
#include <new>
#include <optional>
#include <string>

#include "python/boundary.hpp"
#include "python/classes.hpp"
#include "python/collection.hpp"
#include "python/collection_slots.hpp"
#include "python/equality.hpp"
#include "python/iterator_object.hpp"
#include "python/map_view.hpp"
#include "python/method_table.hpp"
#include "python/prefetch.hpp"
#include "python/ref.hpp"
#include "python/view_operators.hpp"

namespace korvane::py {

template <class View>
PyObject* make_view(PyObject* map) {
    auto* view = PyObject_GC_New(MapView, View::type);
    if (!view) return nullptr;
    new (&view->map) OwnedRef(OwnedRef::borrow(map));
    PyObject_GC_Track(view);
    return reinterpret_cast<PyObject*>(view);
}

// Releasing the map may destroy it, which runs finalisers of its contents.
inline void view_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    keeping_pending_exception([&] { as_view(self).map.~OwnedRef(); });
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// A view takes part in cycles through its map (a map holding its own keys
// view). It has no clear slot: clearing the map breaks such a cycle, and a
// view's map is never null.
inline int view_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_view(self).map.get());
    return 0;
}

inline constexpr const char* kViewReduceDoc =
    "__reduce__($self)\n--\n\nViews cannot be pickled or copied: raises TypeError.";

// map.keys(), map.values(), map.items(): creating a view takes no borrow.
template <class View>
PyObject* map_view_method(PyObject* self, PyObject*) {
    return boundary([&] { return make_view<View>(self); });
}

template <class View>
Py_ssize_t view_length(PyObject* self) {
    return collection_length<typename View::Map>(as_view(self).map.get());
}

template <class View>
PyObject* view_iter(PyObject* self) {
    return boundary(
        [&] { return make_iterator<typename View::Map, iter_kind_of(View::kKind)>(as_view(self).map.get()); });
}

namespace view_detail {

// Keys: the map's own membership test (an unhashable object raises).
template <class View>
int keys_contain(const TableOf<View>& table, PyObject* object) {
    std::optional<StoredKey> probe = hash_key(object);
    if (!probe) return -1;
    return table.find(*probe) ? 1 : 0;
}

// Values: a scan comparing every value with `object`, identity first; a
// comparison that raises ends the scan with its exception.
template <class View>
int values_contain(const TableOf<View>& table, PyObject* object) {
    for (const auto& entry : Entries<TableOf<View>>(table)) {
        if (values_equal(entry.value, object)) return 1;
    }
    return 0;
}

// Items: a tuple (k, v) whose k is a key whose stored value equals v. The
// hash of k, the key comparison and the value comparison can raise.
template <class View>
int items_contain(const TableOf<View>& table, PyObject* object) {
    if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 2) return 0;
    std::optional<StoredKey> probe = hash_key(PyTuple_GET_ITEM(object, 0));
    if (!probe) return -1;
    auto* entry = table.find(*probe);
    return entry && values_equal(entry->value, PyTuple_GET_ITEM(object, 1)) ? 1 : 0;
}

}  // namespace view_detail

template <class View>
int view_contains(PyObject* self, PyObject* object) {
    return boundary([&]() -> int {
        auto& map = viewed_map<View>(self);
        SharedBorrow borrow(map.borrow);
        if (!borrow) return -1;
        if constexpr (View::kKind == ViewKind::kKeys) {
            return view_detail::keys_contain<View>(map.table, object);
        } else if constexpr (View::kKind == ViewKind::kValues) {
            return view_detail::values_contain<View>(map.table, object);
        } else {
            return view_detail::items_contain<View>(map.table, object);
        }
    });
}

namespace view_detail {

// The text of one element: repr(key), repr(value), or "(repr(k), repr(v))".
template <class View, class Entry>
OwnedRef element_repr(const Entry& entry) {
    if constexpr (View::kKind == ViewKind::kItems) {
        return OwnedRef::steal(PyUnicode_FromFormat("(%R, %R)", entry.key.object(), entry.value));
    } else if constexpr (View::kKind == ViewKind::kKeys) {
        return OwnedRef::steal(PyObject_Repr(entry.key.object()));
    } else {
        return OwnedRef::steal(PyObject_Repr(entry.value));
    }
}

}  // namespace view_detail

// "elastic_keys([1, 'a'])": the elements in slot order. An element whose
// repr raises makes the whole repr raise.
template <class View>
PyObject* view_repr(PyObject* self) {
    return boundary([&]() -> PyObject* {
        auto& map = viewed_map<View>(self);
        SharedBorrow borrow(map.borrow);
        if (!borrow) return nullptr;
        OwnedRef parts = OwnedRef::steal(PyList_New(0));
        if (!parts) return nullptr;
        for (const auto& entry : Entries<view_detail::TableOf<View>>(map.table)) {
            OwnedRef part = view_detail::element_repr<View>(entry);
            if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
        }
        OwnedRef separator = OwnedRef::steal(PyUnicode_FromString(", "));
        if (!separator) return nullptr;
        OwnedRef joined = OwnedRef::steal(PyUnicode_Join(separator.get(), parts.get()));
        if (!joined) return nullptr;
        std::string name(short_name<View>());
        return PyUnicode_FromFormat("%s([%U])", name.c_str(), joined.get());
    });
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

// The slots of each view class: the common ones, then the set operators and
// comparison of keys views (with ^) and items views. Values views keep the
// default identity comparison.
template <class View>
struct ViewType {
    static constexpr ViewKind kKind = View::kKind;

    static inline PyMethodDef kMethods[] = {
        noargs_method<refuse_pickling>("__reduce__", kViewReduceDoc), {},  // end of the table
    };

    // Zero-filled, so the entries after the last slot added terminate it;
    // a keys view adds the most, thirteen.
    static std::array<PyType_Slot, 16> make_slots() {
        std::array<PyType_Slot, 16> slots{};
        std::size_t count = 0;
        auto add = [&](int id, void* function) { slots[count++] = {id, function}; };
        add(Py_tp_dealloc, slot_function<view_dealloc>());
        add(Py_tp_traverse, slot_function<view_traverse>());
        add(Py_tp_methods, kMethods);
        add(Py_tp_doc, const_cast<char*>(view_doc<kKind>()));
        add(Py_tp_iter, slot_function<view_iter<View>>());
        add(Py_tp_repr, slot_function<view_repr<View>>());
        add(Py_sq_length, slot_function<view_length<View>>());
        add(Py_sq_contains, slot_function<view_contains<View>>());
        if constexpr (kKind != ViewKind::kValues) {
            add(Py_tp_richcompare, slot_function<equality_richcompare<view_equal<View>>>());
            add(Py_nb_subtract, slot_function<view_operator<View, ViewOperation::kDifference>>());
            add(Py_nb_and, slot_function<view_operator<View, ViewOperation::kIntersection>>());
            add(Py_nb_or, slot_function<view_operator<View, ViewOperation::kUnion>>());
        }
        if constexpr (kKind == ViewKind::kKeys) {
            add(Py_nb_xor, slot_function<view_operator<View, ViewOperation::kSymmetricDifference>>());
        }
        return slots;
    }

    static inline std::array<PyType_Slot, 16> kSlots = make_slots();
    static inline PyType_Spec kSpec = {
        .name = View::kQualifiedName,
        .basicsize = static_cast<int>(sizeof(MapView)),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
        .slots = kSlots.data(),
    };
};

}  // namespace korvane::py
