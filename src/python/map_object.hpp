#pragma once
// ElasticHashMap and FunnelHashMap: the protocol slots and methods of the
// mappings, and the tables their types are made from (MapType at the bottom).

#include <Python.h>

#include <cstdint>
#include <optional>

#include "python/collection.hpp"
#include "python/collection_gc.hpp"
#include "python/collection_slots.hpp"
#include "python/construction.hpp"
#include "python/iteration.hpp"
#include "python/iterator_object.hpp"
#include "python/keys.hpp"
#include "python/map_methods.hpp"
#include "python/map_operators.hpp"
#include "python/map_update.hpp"
#include "python/method_table.hpp"
#include "python/pickling.hpp"
#include "python/pretty.hpp"
#include "python/view_object.hpp"

namespace korvane::py {

// map[key]: the stored value, or KeyError carrying the key. No __missing__.
template <class Cls>
PyObject* map_subscript(PyObject* self, PyObject* key) {
    return boundary([&]() -> PyObject* {
        KeyedBorrow<Cls, SharedBorrow> access(self, key);
        if (!access) return nullptr;
        auto* entry = access.table().find(access.key());
        if (!entry) {
            raise_key_error(key);
            return nullptr;
        }
        return Py_NewRef(entry->value);
    });
}

// map[key] = value (a new key is stored, an existing one keeps its key object
// and takes the new value) and del map[key] (value null). Assignment always
// counts as a change, even when only a value was replaced.
template <class Cls>
int map_assign(PyObject* self, PyObject* key, PyObject* value) {
    return boundary([&]() -> int {
        // Declared before the borrow so that it is released after it: the
        // finaliser of a deferred key or value may legitimately use the map.
        DeferredRelease deferred;
        KeyedBorrow<Cls, ExclusiveBorrow> access(self, key);
        if (!access) return -1;
        if (!value) {
            std::optional<PyObject*> removed = remove_equal(access.table(), access.key(), deferred);
            if (!removed) {
                raise_key_error(key);
                return -1;
            }
            deferred.hold(*removed);
        } else {
            deferred.hold(upsert_pair(access.table(), access.key(), value).release());
        }
        bump(access.collection());
        return 0;
    });
}

// ElasticHashMap(other=None, *, capacity=0, **kwargs)
template <class Cls>
struct MapConstructor {
    static constexpr binding::Parameter kPositional[] = {{"other"}};
    static constexpr binding::Parameter kKeywordOnly[] = {{"capacity", binding::Conversion::kUnsigned64}};
    static constexpr binding::Signature kSignature{.class_name = Cls::kName,
                                                   .method_name = "__new__",
                                                   .positional = kPositional,
                                                   .keyword_only = kKeywordOnly,
                                                   .collects_keywords = true};
    static constexpr std::size_t kOther = 0;
    static constexpr std::size_t kCapacity = 1;

    // The pairs `other` holds, when that is a fact (exact_length); else 0.
    static std::uint64_t known_length(const BoundArguments& args) {
        PyObject* other = args.optional_object(kOther);
        return other ? exact_length(other).value_or(0) : 0;
    }

    static bool load(typename Cls::Table& table, const BoundArguments& args) {
        DeferredRelease deferred;  // the table is private: nothing can meet a borrow
        return !failed(map_update<Cls>(table, args.optional_object(kOther), args.extra_keywords(), deferred));
    }
};

template <class Engine>
struct MapType {
    using Cls = MapClass<Engine>;
    using Constructor = MapConstructor<Cls>;

    static inline PyMethodDef kMethods[] = {
        class_method<collection_with_options<Cls>>("with_options", kWithOptionsDoc),
        class_method<map_fromkeys<Cls>>("fromkeys", map_docs::kFromkeys),
        class_method<collection_class_getitem<Cls>>("__class_getitem__", map_docs::kClassGetitem),
        fastcall_method<map_get<Cls>>("get", map_docs::kGet),
        noargs_method<collection_clear<Cls>>("clear", map_docs::kClear),
        noargs_method<map_view_method<ViewClass<Engine, ViewKind::kKeys>>>("keys", map_docs::kKeys),
        noargs_method<map_view_method<ViewClass<Engine, ViewKind::kValues>>>("values", map_docs::kValues),
        noargs_method<map_view_method<ViewClass<Engine, ViewKind::kItems>>>("items", map_docs::kItems),
        fastcall_method<map_update_method<Cls>>("update", map_docs::kUpdate),
        fastcall_method<map_pop<Cls>>("pop", map_docs::kPop),
        noargs_method<map_popitem<Cls>>("popitem", map_docs::kPopitem),
        fastcall_method<map_setdefault<Cls>>("setdefault", map_docs::kSetdefault),
        noargs_method<map_copy<Cls>>("copy", map_docs::kCopy),
        noargs_method<map_copy<Cls>>("__copy__", kCopyDunderDoc),
        noargs_method<collection_reduce<Cls>>("__reduce__", kMapReduceDoc),
        onearg_method<collection_setstate<Cls>>("__setstate__", kMapSetstateDoc),
        noargs_method<collection_sizeof<Cls>>("__sizeof__", map_docs::kSizeof),
        fastcall_method<collection_repr_pretty<Cls>>("_repr_pretty_", kReprPrettyDoc),
#if KORVANE_CHECK_CONSISTENCY
        noargs_method<collection_check_consistency<Cls>>("_check_consistency", kCheckConsistencyDoc),
        onearg_method<collection_break_invariant<Cls>>("_break_invariant", kBreakInvariantDoc),
#endif
        {},  // end of the table
    };

    static inline PyType_Slot kSlots[] = {
        {Py_tp_new, slot_function<collection_new<Cls, Constructor>>()},
        {Py_tp_dealloc, slot_function<collection_dealloc<Cls>>()},
        {Py_tp_traverse, slot_function<collection_traverse<Cls>>()},
        {Py_tp_clear, slot_function<collection_gc_clear<Cls>>()},
        {Py_tp_doc, const_cast<char*>(Cls::kDoc)},
        {Py_tp_iter, slot_function<collection_iter<Cls>>()},
        {Py_tp_repr, slot_function<collection_repr<Cls>>()},
        {Py_tp_richcompare, slot_function<equality_richcompare<map_equal<Cls>>>()},
        {Py_nb_or, slot_function<map_or<Cls>>()},
        {Py_nb_inplace_or, slot_function<map_inplace_or<Cls>>()},
        {Py_tp_methods, kMethods},
        {Py_tp_getset, collection_getset<Cls>},
        {Py_mp_length, slot_function<collection_length<Cls>>()},
        {Py_mp_subscript, slot_function<map_subscript<Cls>>()},
        {Py_mp_ass_subscript, slot_function<map_assign<Cls>>()},
        {Py_sq_contains, slot_function<collection_contains<Cls>>()},
        {0, nullptr},
    };

    static inline PyType_Spec kSpec = {
        .name = Cls::kQualifiedName,
        .basicsize = static_cast<int>(sizeof(Collection<Cls>)),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_MAPPING | Py_TPFLAGS_HAVE_GC,
        .slots = kSlots,
    };

    static constexpr vectorcallfunc kVectorcall = collection_vectorcall<Cls, Constructor>;
};

}  // namespace korvane::py
