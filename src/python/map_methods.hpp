#pragma once
// The dict methods of ElasticHashMap and FunnelHashMap: get, pop, popitem,
// setdefault, update, copy and the class method fromkeys (clear and
// __class_getitem__ are shared with the sets, collection_slots.hpp, and so
// is with_options, construction.hpp; the maps give __class_getitem__ its own
// docstring).
//
// Every method binds its arguments first, then borrows the map (shared to
// read, exclusive to change), then hashes. A `default`, `value` or `other`
// given as None means the same as leaving it out, except for the `default`
// of pop: there an explicit None is a default like any other, as in
// dict.pop, so that `m.pop(k, None)` removes a key if present. A method that changed the
// map bumps its counter once, at its successful end; one that failed never
// does, whatever it stored on the way.

#include <Python.h>

#include <optional>

#include "python/collection.hpp"
#include "python/construction.hpp"
#include "python/iteration.hpp"
#include "python/keys.hpp"
#include "python/map_update.hpp"
#include "python/runs.hpp"

namespace korvane::py {

namespace map_detail {

inline constexpr binding::Parameter kKeyDefault[] = {{"key"}, {"default"}};
inline constexpr std::size_t kKey = 0;
inline constexpr std::size_t kDefault = 1;

// get, pop and setdefault: (key, default=None).
constexpr binding::Signature key_default_signature(std::string_view class_name, std::string_view method) noexcept {
    return {.class_name = class_name, .method_name = method, .positional = kKeyDefault, .required_positional = 1};
}

}  // namespace map_detail

// get(key, default=None): the stored value, else `default`, else None.
template <class Cls>
PyObject* map_get(PyObject* self, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        static constexpr binding::Signature kSignature = map_detail::key_default_signature(Cls::kName, "get");
        ObjectArguments<2> args;
        if (!args.bind(kSignature, argv, static_cast<std::size_t>(nargsf), kwnames)) return nullptr;
        KeyedBorrow<Cls, SharedBorrow> access(self, args.object(map_detail::kKey));
        if (!access) return nullptr;
        if (auto* entry = access.table().find(access.key())) return Py_NewRef(entry->value);
        PyObject* fallback = args.optional_object(map_detail::kDefault);
        return Py_NewRef(fallback ? fallback : Py_None);
    });
}

// pop(key, default=None): removes the key and returns its value; a missing
// key gives `default` when one was passed (None included), else KeyError.
template <class Cls>
PyObject* map_pop(PyObject* self, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        static constexpr binding::Signature kSignature = map_detail::key_default_signature(Cls::kName, "pop");
        ObjectArguments<2> args;
        if (!args.bind(kSignature, argv, static_cast<std::size_t>(nargsf), kwnames)) return nullptr;
        DeferredRelease deferred;  // the removed key, released after the borrow
        PyObject* key = args.object(map_detail::kKey);
        KeyedBorrow<Cls, ExclusiveBorrow> access(self, key);
        if (!access) return nullptr;
        if (std::optional<PyObject*> removed = remove_equal(access.table(), access.key(), deferred)) {
            bump(access.collection());
            return *removed;
        }
        if (PyObject* fallback = args.object(map_detail::kDefault)) return Py_NewRef(fallback);
        raise_key_error(key);
        return nullptr;
    });
}

// popitem(): removes the first entry in slot order, the one a new iterator
// would yield first, and returns it as (key, value).
template <class Cls>
PyObject* map_popitem(PyObject* self, PyObject*) {
    return boundary([&]() -> PyObject* {
        Borrowed<Cls, ExclusiveBorrow> map(self);
        if (!map) return nullptr;
        std::optional<SlotIndex> first = map.table().first_occupied();
        if (!first) {
            PyErr_SetString(PyExc_KeyError, "popitem(): map is empty");
            return nullptr;
        }
        // Made before the entry leaves the table, so that a refused tuple
        // leaves the map as it was.
        OwnedRef item = OwnedRef::steal(PyTuple_New(2));
        if (!item) return nullptr;
        auto entry = map.table().take_at(*first);
        PyTuple_SET_ITEM(item.get(), 0, entry.key.object());
        PyTuple_SET_ITEM(item.get(), 1, entry.value);
        map.table().maintain();
        bump(map.collection());
        return item.release();
    });
}

// setdefault(key, default=None): the stored value; a missing key is stored
// with `default` (or None), which is returned.
template <class Cls>
PyObject* map_setdefault(PyObject* self, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        static constexpr binding::Signature kSignature = map_detail::key_default_signature(Cls::kName, "setdefault");
        ObjectArguments<2> args;
        if (!args.bind(kSignature, argv, static_cast<std::size_t>(nargsf), kwnames)) return nullptr;
        KeyedBorrow<Cls, ExclusiveBorrow> access(self, args.object(map_detail::kKey));
        if (!access) return nullptr;
        if (auto* entry = access.table().find(access.key())) return Py_NewRef(entry->value);
        PyObject* value = args.optional_object(map_detail::kDefault);
        if (!value) value = Py_None;
        upsert_pair(access.table(), access.key(), value);
        bump(access.collection());
        return Py_NewRef(value);
    });
}

// update(other=None, **kwargs): map_update; an update that stored nothing
// keeps iterators valid, one that stored pairs and then failed does not.
template <class Cls>
PyObject* map_update_method(PyObject* self, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        static constexpr binding::Parameter kParams[] = {{"other"}};
        static constexpr std::size_t kOther = 0;
        static constexpr binding::Signature kSignature{
            .class_name = Cls::kName, .method_name = "update", .positional = kParams, .collects_keywords = true};
        BoundArguments args;
        if (!bind_call(kSignature, argv, static_cast<std::size_t>(nargsf), kwnames, args)) return nullptr;
        DeferredRelease deferred;  // replaced values, released after the borrow
        Borrowed<Cls, ExclusiveBorrow> map(self);
        if (!map) return nullptr;
        ChangeWatch<Cls> watch(map.collection());
        Outcome result = map_update<Cls>(map.table(), args.optional_object(kOther), args.extra_keywords(), deferred);
        if (changed(result)) watch.stored();
        if (failed(result)) return nullptr;
        Py_RETURN_NONE;
    });
}

// copy(): a shallow copy sized for the current length, with the default
// reserve and a fresh seed, whatever the source was built with.
template <class Cls>
PyObject* map_copy(PyObject* self, PyObject*) {
    return boundary([&]() -> PyObject* {
        Borrowed<Cls, SharedBorrow> map(self);
        if (!map) return nullptr;
        typename Cls::Table copy =
            build_table<Cls>(map.table().size(), kDefaultReserveExponent, Construction::kDefault);
        DeferredRelease deferred;  // stays empty: nothing is replaced in an empty table
        copy_entries(map.table(), copy, EntryCopy::kIntoEmpty, deferred);
        return wrap_table<Cls>(std::move(copy));
    });
}

// fromkeys(iterable, value=None): a new map with every element of `iterable`
// as a key, all mapped to the one `value` object (or None).
template <class Cls>
PyObject* map_fromkeys(PyObject*, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        static constexpr binding::Parameter kParams[] = {{"iterable"}, {"value"}};
        static constexpr std::size_t kIterable = 0;
        static constexpr std::size_t kValue = 1;
        static constexpr binding::Signature kSignature{
            .class_name = Cls::kName, .method_name = "fromkeys", .positional = kParams, .required_positional = 1};
        BoundArguments args;
        if (!bind_call(kSignature, argv, static_cast<std::size_t>(nargsf), kwnames, args)) return nullptr;
        PyObject* iterable = args.object(kIterable);
        PyObject* value = args.optional_object(kValue);
        if (!value) value = Py_None;

        typename Cls::Table table = build_presized<Cls>(exact_length(iterable).value_or(0), 0);
        DeferredRelease deferred;  // only ever `value` itself
        Flow flow = load_in_runs<HashedItem>(iterable, table, hash_item, [&](HashedItem& item) {
            OwnedRef stored_value = OwnedRef::borrow(value);
            deferred.hold(upsert_handed_over(table, *item.key, item.object, stored_value).release());
            return true;
        });
        if (flow == Flow::kError) return nullptr;
        fit_after_load<Cls>(table, 0);
        return wrap_table<Cls>(std::move(table));
    });
}

// The docstrings, in the order the methods are registered: each text
// signature, then what the method does.
namespace map_docs {
inline constexpr const char* kFromkeys =
    "fromkeys($cls, iterable, value=None)\n--\n\n"
    "A new map with every element of `iterable` as a key, each mapped to the one object `value`.";
inline constexpr const char* kClassGetitem =
    "__class_getitem__($cls, item)\n--\n\n"
    "Runtime support for `Cls[K, V]` syntax via `types.GenericAlias`\n"
    "\xe2\x80\x94 parity with the `Generic[K, V]` typing stub.";
inline constexpr const char* kGet =
    "get($self, key, default=None)\n--\n\n"
    "The value stored for `key`, else `default`.";
inline constexpr const char* kClear =
    "clear($self)\n--\n\n"
    "Remove every entry; the table keeps its capacity.";
inline constexpr const char* kKeys =
    "keys($self)\n--\n\n"
    "A live view of the keys.";
inline constexpr const char* kValues =
    "values($self)\n--\n\n"
    "A live view of the values.";
inline constexpr const char* kItems =
    "items($self)\n--\n\n"
    "A live view of the (key, value) pairs.";
inline constexpr const char* kUpdate =
    "update($self, other=None, **kwargs)\n--\n\n"
    "Mirror of `dict.update`; see [`map_update`] for the branch logic.\n"
    "`bump()` only on actual inserts \xe2\x80\x94 empty `update()` keeps\n"
    "iterators valid.";
inline constexpr const char* kPop =
    "pop($self, key, default=None)\n--\n\n"
    "Remove `key` and return its value. A missing key returns `default` when one is passed (None\n"
    "included) and raises KeyError otherwise.";
inline constexpr const char* kPopitem =
    "popitem($self)\n--\n\n"
    "Remove and return the first (key, value) pair in slot order; KeyError when the map is empty.";
inline constexpr const char* kSetdefault =
    "setdefault($self, key, default=None)\n--\n\n"
    "The value stored for `key`; a missing key is first stored with `default`.";
inline constexpr const char* kCopy =
    "copy($self)\n--\n\n"
    "A new map holding the same key and value objects, with the default reserve.";
inline constexpr const char* kSizeof =
    "__sizeof__($self)\n--\n\n"
    "Size in memory, in bytes: the object and the storage its table owns, not the keys and values.";
}  // namespace map_docs

}  // namespace korvane::py
