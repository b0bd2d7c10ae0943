#pragma once
// The map view object and the elements a view is made of.
//
// A view holds one thing, a strong reference to its map. It keeps no copy of
// any entry and caches nothing: every operation borrows the map afresh, so a
// view always shows the map's current state.
//
// The elements of a view, in slot order: the stored key objects (keys
// views), the value objects (values views), or a new (key, value) tuple per
// entry, made each time an operation needs it (items views).

#include <Python.h>

#include <string_view>

#include "python/classes.hpp"
#include "python/collection.hpp"
#include "python/iterator_object.hpp"
#include "python/ref.hpp"

namespace korvane::py {

struct MapView {
    PyObject_HEAD
    OwnedRef map;  // never null
};

inline MapView& as_view(PyObject* object) noexcept { return *reinterpret_cast<MapView*>(object); }

// The map a view of class View shows.
template <class View>
Collection<typename View::Map>& viewed_map(PyObject* view) noexcept {
    return as_collection<typename View::Map>(as_view(view).map.get());
}

// The iterator kind that yields a view's elements.
constexpr IterKind iter_kind_of(ViewKind kind) noexcept {
    return kind == ViewKind::kKeys ? IterKind::kKeys : kind == ViewKind::kValues ? IterKind::kValues : IterKind::kItems;
}

// One element of a view of class View for `entry`, as a new reference
// (empty, with MemoryError, when an item tuple cannot be made).
template <class View, class Entry>
OwnedRef element_of(const Entry& entry) {
    return OwnedRef::steal(snapshot_object<iter_kind_of(View::kKind)>(entry));
}

// "elastic_keys" for korvane.elastic_keys: the name views print themselves
// with.
template <class View>
constexpr std::string_view short_name() noexcept {
    std::string_view qualified = View::kQualifiedName;
    return qualified.substr(qualified.rfind('.') + 1);
}

}  // namespace korvane::py
