#pragma once
// Set operators and comparison of keys and items views.
//
// As with dict views, `-`, `&` and `|` (and `^` for keys views) take any
// other operand and return a new built-in set; `==` accepts any sized
// container. Each operator works only with the view on the left: with
// anything else there it returns NotImplemented without looking at the
// other operand, so `{1} | m.keys()` is a TypeError (set declines too). The
// map is held by a shared borrow for the whole operation, including the
// Python code the other operand runs (containment tests, iteration, hashing).
//
// The other operand is consulted in a fixed order: the view's elements in
// slot order first (one containment test each), then, for `|` and `^`, one
// pass over iter(other). A one-shot iterator is therefore consumed by the
// containment tests of `^` before its second phase sees what is left.

#include <Python.h>

#include <cstdint>
#include <optional>

#include "python/construction.hpp"
#include "python/equality.hpp"
#include "python/iteration.hpp"
#include "python/map_view.hpp"
#include "python/prefetch.hpp"

namespace korvane::py {

// The four operators, named after what they build.
enum class ViewOperation : std::uint8_t { kDifference, kIntersection, kUnion, kSymmetricDifference };

namespace view_detail {

template <class View>
using TableOf = typename View::Map::Table;

// Adds to `result` the elements of the view for which `element in other` is
// `keep`.
template <class View>
bool add_filtered_elements(PyObject* result, const TableOf<View>& table, PyObject* other, bool keep) {
    for (const auto& entry : Entries<TableOf<View>>(table)) {
        OwnedRef element = element_of<View>(entry);
        if (!element) return false;
        int contained = PySequence_Contains(other, element.get());
        if (contained < 0) return false;
        if ((contained == 1) == keep && PySet_Add(result, element.get()) < 0) return false;
    }
    return true;
}

template <class View>
bool add_all_elements(PyObject* result, const TableOf<View>& table) {
    for (const auto& entry : Entries<TableOf<View>>(table)) {
        OwnedRef element = element_of<View>(entry);
        if (!element || PySet_Add(result, element.get()) < 0) return false;
    }
    return true;
}

// Adds every item of iter(other) to `result`; for keys views taken as
// `^`, only the items the map does not hold.
template <class View>
bool add_items_of(PyObject* result, PyObject* other, const TableOf<View>* absent_from) {
    Flow flow = for_each_item(other, [&](PyObject* item) {
        if (absent_from) {
            std::optional<StoredKey> probe = hash_key(item);
            if (!probe) return Flow::kError;
            if (absent_from->find(*probe)) return Flow::kContinue;
        }
        return PySet_Add(result, item) == 0 ? Flow::kContinue : Flow::kError;
    });
    return flow != Flow::kError;
}

// `view op other` as a new built-in set, made under one shared borrow of
// the map. The difference and the intersection are the elements whose
// containment test in `other` answers false or true; the union is every
// element, then every item of `other`; the symmetric difference (keys views
// only) is the keys not in `other`, then the items of `other` that are not
// keys.
template <class View, ViewOperation Op>
PyObject* combined_elements(PyObject* view, PyObject* other) {
    static_assert(Op != ViewOperation::kSymmetricDifference || View::kKind == ViewKind::kKeys,
                  "only keys views have ^");
    auto& map = viewed_map<View>(view);
    SharedBorrow borrow(map.borrow);
    if (!borrow) return nullptr;
    OwnedRef result = OwnedRef::steal(PySet_New(nullptr));
    if (!result) return nullptr;
    const TableOf<View>& table = map.table;
    bool filled;
    if constexpr (Op == ViewOperation::kDifference || Op == ViewOperation::kIntersection) {
        filled = add_filtered_elements<View>(result.get(), table, other, Op == ViewOperation::kIntersection);
    } else if constexpr (Op == ViewOperation::kUnion) {
        filled = add_all_elements<View>(result.get(), table) && add_items_of<View>(result.get(), other, nullptr);
    } else {
        filled = add_filtered_elements<View>(result.get(), table, other, false) &&
                 add_items_of<View>(result.get(), other, &table);
    }
    if (!filled) return nullptr;
    return result.release();
}

}  // namespace view_detail

// view == other, the equality of the views' rich comparison
// (equality_richcompare): `other` has the map's length and contains every
// element. An object without a length is unequal; an error of a containment
// test (an element's __eq__ or __hash__, a failing __contains__) propagates,
// as does a refused borrow of the map (empty result).
template <class View>
std::optional<bool> view_equal(PyObject* view, PyObject* other) {
    auto& map = viewed_map<View>(view);
    SharedBorrow borrow(map.borrow);
    if (!borrow) return std::nullopt;
    std::optional<std::uint64_t> size = length_if_known(other);
    if (!size || *size != map.table.size()) return false;
    for (const auto& entry : Entries<view_detail::TableOf<View>>(map.table)) {
        OwnedRef element = element_of<View>(entry);
        if (!element) return std::nullopt;
        int contained = PySequence_Contains(other, element.get());
        if (contained < 0) return std::nullopt;
        if (contained == 0) return false;
    }
    return true;
}

// The operator slots -, &, | and ^: NotImplemented unless the view is the
// left operand.
template <class View, ViewOperation Op>
PyObject* view_operator(PyObject* left, PyObject* right) {
    return boundary([&]() -> PyObject* {
        if (!Py_IS_TYPE(left, View::type)) Py_RETURN_NOTIMPLEMENTED;
        return view_detail::combined_elements<View, Op>(left, right);
    });
}

}  // namespace korvane::py
