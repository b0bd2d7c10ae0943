#pragma once
// The slots and methods that maps and sets share: length, membership, repr,
// clear, deallocation, the capacity and reserve getters, __sizeof__,
// __class_getitem__ and the checked builds' consistency hooks.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "key/python/key.hpp"
#include "map/sizing.hpp"
#include "python/arguments.hpp"
#include "python/borrow.hpp"
#include "python/boundary.hpp"
#include "python/collection.hpp"
#include "python/deferred_release.hpp"
#include "python/ref.hpp"

namespace korvane::py {

template <class Cls>
Py_ssize_t collection_length(PyObject* self) {
    return boundary([&]() -> Py_ssize_t {
        Borrowed<Cls, SharedBorrow> collection(self);
        if (!collection) return -1;
        return static_cast<Py_ssize_t>(collection.table().size());
    });
}

// `capacity`: the insertion limit, the entries the table holds before it
// grows (not its slot count).
template <class Cls>
PyObject* collection_capacity(PyObject* self, void*) {
    return boundary([&]() -> PyObject* {
        Borrowed<Cls, SharedBorrow> collection(self);
        if (!collection) return nullptr;
        return PyLong_FromUnsignedLongLong(collection.table().insertion_limit());
    });
}

inline constexpr const char* kCapacityDoc =
    "The number of entries the table holds before it grows: its insertion limit, not its slot count.";

// `reserve_exponent`: k of the reserve 2^-k, the share of slots the table
// keeps free; growth and copies made by pickle keep it.
template <class Cls>
PyObject* collection_reserve_exponent(PyObject* self, void*) {
    return boundary([&]() -> PyObject* {
        Borrowed<Cls, SharedBorrow> collection(self);
        if (!collection) return nullptr;
        return PyLong_FromUnsignedLong(collection.table().reserve_exponent());
    });
}

inline constexpr const char* kReserveExponentDoc =
    "The k of the reserve 2**-k: the share of its slots the table keeps free, so a table fills to a load "
    "factor of 1 - 2**-k before it grows. 3 unless chosen with with_options.";

// The getters of every collection class.
template <class Cls>
inline PyGetSetDef collection_getset[] = {
    {.name = "capacity", .get = collection_capacity<Cls>, .set = nullptr, .doc = kCapacityDoc, .closure = nullptr},
    {.name = "reserve_exponent",
     .get = collection_reserve_exponent<Cls>,
     .set = nullptr,
     .doc = kReserveExponentDoc,
     .closure = nullptr},
    {},  // end of the table
};

// __sizeof__(): the object and every heap block its table owns, not the
// keys, values or elements, which are objects of their own (as for dict).
template <class Cls>
PyObject* collection_sizeof(PyObject* self, PyObject*) {
    return boundary([&]() -> PyObject* {
        Borrowed<Cls, SharedBorrow> collection(self);
        if (!collection) return nullptr;
        std::uint64_t bytes =
            static_cast<std::uint64_t>(Py_TYPE(self)->tp_basicsize) + collection.collection().borrow.allocated_bytes();
        return PyLong_FromUnsignedLongLong(saturating_add(bytes, collection.table().allocated_bytes()));
    });
}

template <class Cls>
int collection_contains(PyObject* self, PyObject* key) {
    return boundary([&]() -> int {
        KeyedBorrow<Cls, SharedBorrow> access(self, key);
        if (!access) return -1;
        return access.table().find(access.key()) != nullptr ? 1 : 0;
    });
}

// "ElasticHashMap(len=3, capacity=14)": the class's own name and two
// numbers, never the contents, so repr runs no Python code of the keys,
// values or elements.
template <class Cls>
PyObject* collection_repr(PyObject* self) {
    return boundary([&]() -> PyObject* {
        Borrowed<Cls, SharedBorrow> collection(self);
        if (!collection) return nullptr;
        std::string text(Cls::kName);
        text += "(len=" + std::to_string(collection.table().size()) +
                ", capacity=" + std::to_string(collection.table().insertion_limit()) + ")";
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

// clear(): releases every entry; the storage, and so the capacity, stay.
// Counts as a change even on an empty collection.
template <class Cls>
PyObject* collection_clear(PyObject* self, PyObject*) {
    return boundary([&]() -> PyObject* {
        // References of our own to everything the table held, dropped after
        // the borrow, so that finalisers can use the collection again. When
        // even those cannot be had, the table's are dropped inside it.
        DeferredRelease deferred;
        Borrowed<Cls, ExclusiveBorrow> collection(self);
        if (!collection) return nullptr;
        deferred.hold_copies_of_all(collection.table());
        collection.table().clear();
        bump(collection.collection());
        Py_RETURN_NONE;
    });
}

// Destroying the table releases every key and value, which may run
// finalisers; an exception pending in the caller survives them. The object
// leaves the collector first, so it never traverses a table being torn down.
// The trashcan turns the release of a deeply nested chain (a map whose value
// is a map whose value is a map ...) into a loop instead of a recursion deep
// enough to exhaust the C stack.
template <class Cls>
void collection_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, collection_dealloc<Cls>)
    // Before the table goes: a weak reference's callback runs here and sees
    // the reference dead, never a half-destroyed set.
        if constexpr (Cls::kKind == SlotKind::kSet) PyObject_ClearWeakRefs(self);
    using Table = typename Cls::Table;
    keeping_pending_exception([&] { as_collection<Cls>(self).table.~Table(); });
    as_collection<Cls>(self).borrow.~StripedBorrowFlag();
    type->tp_free(self);
    Py_DECREF(type);
    Py_TRASHCAN_END
}

// _check_consistency(): checked builds only. Runs the table's full
// consistency check under a shared borrow; a broken invariant raises the
// internal-failure exception.
template <class Cls>
PyObject* collection_check_consistency(PyObject* self, PyObject*) {
    return boundary([&]() -> PyObject* {
        Borrowed<Cls, SharedBorrow> collection(self);
        if (!collection) return nullptr;
        IdentityComparisons no_key_code;
        collection.table().check_consistency();
        Py_RETURN_NONE;
    });
}

inline constexpr const char* kCheckConsistencyDoc =
    "_check_consistency($self)\n--\n\n"
    "Recomputes every counter of the table and finds every stored key from its own slot; a broken\n"
    "invariant raises the internal-failure exception. Present in checked builds only.";

#if KORVANE_CHECK_CONSISTENCY
// _break_invariant(what): checked builds only, so that tests can see the
// checks reject a broken table. Plants one fault under the exclusive borrow,
// without counting a change (which would run the check at once): "counters"
// puts one deleted slot too many in a counter, "contents" gives a stored key
// another tag. A release build compiles none of this.
template <class Cls>
PyObject* collection_break_invariant(PyObject* self, PyObject* what) {
    return boundary([&]() -> PyObject* {
        if (!PyUnicode_Check(what)) {
            PyErr_SetString(PyExc_TypeError, "_break_invariant() takes \"counters\" or \"contents\"");
            return nullptr;
        }
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(what, &length);
        if (!text) return nullptr;
        const std::string_view fault(text, static_cast<std::size_t>(length));
        if (fault != "counters" && fault != "contents") {
            PyErr_SetString(PyExc_ValueError, "_break_invariant() takes \"counters\" or \"contents\"");
            return nullptr;
        }
        Borrowed<Cls, ExclusiveBorrow> collection(self);
        if (!collection) return nullptr;
        const bool planted =
            fault == "counters" ? collection.table().break_counter_for_test() : collection.table().break_tag_for_test();
        if (!planted) {
            PyErr_SetString(PyExc_ValueError, "_break_invariant() found no entry to break");
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

inline constexpr const char* kBreakInvariantDoc =
    "_break_invariant($self, what, /)\n--\n\n"
    "Plant one broken invariant, \"counters\" or \"contents\", for tests of the checks (checked builds only).";
#endif

// __class_getitem__(item): Cls[T] as a types.GenericAlias of the class that
// was subscripted. `types` is imported on every call, as the interpreter's
// own import machinery caches it anyway.
template <class Cls>
PyObject* collection_class_getitem(PyObject* cls, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        static constexpr binding::Parameter kParams[] = {{"item"}};
        static constexpr std::size_t kItem = 0;
        static constexpr binding::Signature kSignature =
            binding::single_parameter_signature(Cls::kName, "__class_getitem__", kParams);
        BoundArguments args;
        if (!bind_call(kSignature, argv, static_cast<std::size_t>(nargsf), kwnames, args)) return nullptr;
        OwnedRef name = OwnedRef::steal(PyUnicode_FromString("types"));
        if (!name) return nullptr;
        OwnedRef types = OwnedRef::steal(PyImport_Import(name.get()));
        if (!types) return nullptr;
        OwnedRef alias = OwnedRef::steal(PyObject_GetAttrString(types.get(), "GenericAlias"));
        if (!alias) return nullptr;
        return PyObject_CallFunctionObjArgs(alias.get(), cls, args.object(kItem), nullptr);
    });
}

inline constexpr const char* kClassGetitemDoc =
    "__class_getitem__($cls, item)\n--\n\nRuntime support for `Cls[T]` via `types.GenericAlias`.";

}  // namespace korvane::py
