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
//
// Where `element in other` would compare the element with each of other's
// items in turn (a list, a tuple, a deque, or an object with no containment
// test of its own that is not an iterator), one containment test per
// element makes `-`, `&` and `^` quadratic. There other's items are matched
// instead: each is looked up in the map once, which marks the slot of the
// element it equals, and the elements are then taken in slot order by their
// mark, as the containment tests would have decided them: the same set,
// built in the same order, at one lookup per item. Unlike a scan,
// a lookup hashes: an unhashable item raises TypeError, as it does for
// dict's views and for the sets' own algebra. (An items view hashes only the
// key of a (key, value) pair; anything that is not a pair cannot equal an
// element and is passed over.)

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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

// ---- Matching the items of a scanned operand ------------------------------

// Whether `other` is a collections.deque itself (not a subclass, which may
// have its own __contains__ or __iter__). The name is tested first, so other
// operands cost no lookup; a deque exists only once its module is loaded.
inline bool is_exact_deque(PyObject* other) {
    if (std::string_view(Py_TYPE(other)->tp_name) != "collections.deque") return false;
    OwnedRef name = OwnedRef::steal(PyUnicode_FromString("_collections"));
    OwnedRef module = OwnedRef::steal(name ? PyImport_GetModule(name.get()) : nullptr);
    OwnedRef deque = OwnedRef::steal(module ? PyObject_GetAttrString(module.get(), "deque") : nullptr);
    PyErr_Clear();
    return deque && reinterpret_cast<PyObject*>(Py_TYPE(other)) == deque.get();
}

// Whether `x in other` is a scan of other's items, comparing x with each in
// turn: the containment test of list and tuple (also kept by subclasses that
// do not define __contains__) and of a deque, or none at all, which makes
// `in` iterate other afresh for every test. An iterator keeps its
// containment tests, which consume it as they go.
inline bool contained_by_scanning(PyObject* other) {
    PySequenceMethods* sequence = Py_TYPE(other)->tp_as_sequence;
    objobjproc contains = sequence ? sequence->sq_contains : nullptr;
    if (!contains) return !PyIter_Check(other);
    if (contains == PyList_Type.tp_as_sequence->sq_contains) return true;
    if (contains == PyTuple_Type.tp_as_sequence->sq_contains) return true;
    return is_exact_deque(other);
}

// Calls visit(item) for each item a scan of `other` compares with: what a
// list or tuple holds (read from its storage, as its `in` does, and for a list
// from one copy of it, so a hash or comparison that changes the list changes
// nothing here), or else iter(other).
template <class Visit>
Flow for_each_scanned_item(PyObject* other, Visit&& visit) {
    OwnedRef items;
    if (PyList_Check(other)) {
        items = OwnedRef::steal(PyList_GetSlice(other, 0, PY_SSIZE_T_MAX));
    } else if (PyTuple_Check(other)) {
        items = OwnedRef::borrow(other);
    }
    if (!items) {
        if (PyErr_Occurred()) return Flow::kError;
        return for_each_item(other, visit);
    }
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        Flow flow = visit(PySequence_Fast_GET_ITEM(items.get(), i));
        if (flow != Flow::kContinue) return flow;
    }
    return Flow::kContinue;
}

// The slot of the view's element equal to `item`: for keys views the key
// equal to it; for items views, for a pair (k, v), the key equal to k when
// v equals its value. kError when hashing raised (a comparison that raises
// throws ComparisonRaised).
template <class View>
Flow find_element(const TableOf<View>& table, PyObject* item, std::optional<SlotIndex>& slot) {
    PyObject* key = item;
    if constexpr (View::kKind == ViewKind::kItems) {
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return Flow::kContinue;
        key = PyTuple_GET_ITEM(item, 0);
    }
    std::optional<StoredKey> probe = hash_key(key);
    if (!probe) return Flow::kError;
    slot = table.find_slot(*probe);
    if constexpr (View::kKind == ViewKind::kItems) {
        if (slot && !values_equal(PyTuple_GET_ITEM(item, 1), table.entry_at(*slot).value)) slot.reset();
    }
    return Flow::kContinue;
}

// One flag per slot of a table: the slots of the elements some item of the
// other operand matched.
class SlotMarks {
public:
    explicit SlotMarks(std::uint64_t slots) : words_((slots + 63) / 64, 0) {}
    void mark(SlotIndex slot) noexcept { words_[slot / 64] |= std::uint64_t{1} << (slot % 64); }
    bool marked(SlotIndex slot) const noexcept { return (words_[slot / 64] >> (slot % 64)) & 1; }

private:
    std::vector<std::uint64_t> words_;
};

// Marks the slot of the element each item of the scanned `other` equals;
// the number of slots marked, or empty with the error set.
template <class View>
std::optional<std::uint64_t> mark_matched_elements(const TableOf<View>& table, PyObject* other, SlotMarks& matched) {
    std::uint64_t count = 0;
    Flow flow = for_each_scanned_item(other, [&](PyObject* item) {
        std::optional<SlotIndex> slot;
        if (find_element<View>(table, item, slot) == Flow::kError) return Flow::kError;
        if (slot && !matched.marked(*slot)) {
            matched.mark(*slot);
            ++count;
        }
        return Flow::kContinue;
    });
    if (flow == Flow::kError) return std::nullopt;
    return count;
}

// Adds to `result` the elements of the view for which `element in other`
// is `keep`, where other is scanned: each item of other is matched to the
// element it equals first, then the elements are taken in slot order.
template <class View>
bool add_matched_elements(PyObject* result, const TableOf<View>& table, PyObject* other, bool keep) {
    SlotMarks matched(table.slot_count());
    if (!mark_matched_elements<View>(table, other, matched)) return false;
    LookaheadWalk<TableOf<View>, PrefetchObjects> walk(table, table.walk());
    while (std::optional<SlotIndex> slot = walk.next()) {
        if (matched.marked(*slot) != keep) continue;
        OwnedRef element = element_of<View>(table.entry_at(*slot));
        if (!element || PySet_Add(result, element.get()) < 0) return false;
    }
    return true;
}

// The elements for which `element in other` is `keep`, by the cheaper of
// the two ways that give the same answers.
template <class View>
bool add_elements_contained(PyObject* result, const TableOf<View>& table, PyObject* other, bool keep) {
    if (contained_by_scanning(other)) return add_matched_elements<View>(result, table, other, keep);
    return add_filtered_elements<View>(result, table, other, keep);
}

// ---- The operators ----------------------------------------------------------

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
        filled = add_elements_contained<View>(result.get(), table, other, Op == ViewOperation::kIntersection);
    } else if constexpr (Op == ViewOperation::kUnion) {
        filled = add_all_elements<View>(result.get(), table) && add_items_of<View>(result.get(), other, nullptr);
    } else {
        filled = add_elements_contained<View>(result.get(), table, other, false) &&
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
// as does a refused borrow of the map (empty result). Where other is
// scanned, its items are matched instead (one lookup each, as for the
// operators): equal when they match every element, which is what the
// containment tests decide; an unhashable item then raises TypeError.
template <class View>
std::optional<bool> view_equal(PyObject* view, PyObject* other) {
    auto& map = viewed_map<View>(view);
    SharedBorrow borrow(map.borrow);
    if (!borrow) return std::nullopt;
    std::optional<std::uint64_t> size = length_if_known(other);
    if (!size || *size != map.table.size()) return false;
    if (view_detail::contained_by_scanning(other)) {
        view_detail::SlotMarks matched(map.table.slot_count());
        std::optional<std::uint64_t> count = view_detail::mark_matched_elements<View>(map.table, other, matched);
        if (!count) return std::nullopt;
        return *count == map.table.size();
    }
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
