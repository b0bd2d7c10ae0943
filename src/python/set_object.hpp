#pragma once
// ElasticHashSet and FunnelHashSet: the protocol slots and methods of the
// sets, and the tables their types are made from (SetType at the bottom).

#include <Python.h>

#include "python/collection.hpp"
#include "python/iteration.hpp"

namespace korvane::py {

// ElasticHashSet(iterable=None, *, capacity=0)
template <class Cls>
struct SetConstructor {
    static constexpr binding::Parameter kPositional[] = {{"iterable"}};
    static constexpr binding::Parameter kKeywordOnly[] = {{"capacity", binding::Conversion::kUnsigned64}};
    static constexpr binding::Signature kSignature{Cls::kName, "__new__", kPositional, 0, kKeywordOnly, false, false};
    static constexpr std::size_t kIterable = 0;
    static constexpr std::size_t kCapacity = 1;

    static bool load(typename Cls::Table&, const BoundArguments& args) {
        if (!args.optional_object(kIterable)) return true;
        PyErr_SetString(PyExc_NotImplementedError, "loading a set from an iterable is not available yet");
        return false;
    }
};

template <class Engine>
struct SetType {
    using Cls = SetClass<Engine>;
    using Constructor = SetConstructor<Cls>;

    static inline PyMethodDef kMethods[] = {
        class_method<collection_with_options<Cls>>("with_options", kWithOptionsDoc),
        {nullptr, nullptr, 0, nullptr},
    };

    static inline PyGetSetDef kGetSet[] = {
        {"capacity", collection_capacity<Cls>, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };

    static inline PyType_Slot kSlots[] = {
        {Py_tp_new, slot_function<collection_new<Cls, Constructor>>()},
        {Py_tp_dealloc, slot_function<collection_dealloc<Cls>>()},
        {Py_tp_doc, const_cast<char*>(Cls::kDoc)},
        {Py_tp_iter, slot_function<collection_iter<Cls>>()},
        {Py_tp_methods, kMethods},
        {Py_tp_getset, kGetSet},
        {Py_sq_length, slot_function<collection_length<Cls>>()},
        {Py_sq_contains, slot_function<collection_contains<Cls>>()},
        {0, nullptr},
    };

    static inline PyType_Spec kSpec = {
        Cls::kQualifiedName,
        static_cast<int>(sizeof(Collection<Cls>)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
        kSlots,
    };

    static constexpr vectorcallfunc kVectorcall = collection_vectorcall<Cls, Constructor>;
};

}  // namespace korvane::py
