#pragma once
// Creating the classes of one engine from their tables.
//
// Types are heap types made with PyType_FromSpec, once per process: the
// first execution of the module creates them and any later one (a re-import)
// reuses them, so instances made before and after compare as the same class.
// None sets Py_TPFLAGS_BASETYPE, so none can be subclassed; views and
// iterators also set Py_TPFLAGS_DISALLOW_INSTANTIATION.

#include <Python.h>

#include "python/classes.hpp"
#include "python/iterator_object.hpp"
#include "python/map_object.hpp"
#include "python/set_object.hpp"
#include "python/view_object.hpp"

namespace korvane::py {

// The classes of one engine that module execution adds or registers.
struct EngineClasses {
    PyTypeObject* map;
    PyTypeObject* set;
    PyTypeObject* keys;
    PyTypeObject* values;
    PyTypeObject* items;
};

// Creates every class of the engine that does not exist yet; false with a
// Python error set when one cannot be created.
bool elastic_classes(EngineClasses& classes);
bool funnel_classes(EngineClasses& classes);

// Serialises type creation between threads that import concurrently.
class TypeCreationLock {
public:
    TypeCreationLock() noexcept;
    ~TypeCreationLock();
    TypeCreationLock(const TypeCreationLock&) = delete;
    TypeCreationLock& operator=(const TypeCreationLock&) = delete;
};

// Creates the type of `spec` into `type` unless it exists.
bool ensure_type(PyTypeObject*& type, PyType_Spec& spec);

template <class Engine, IterKind Kind>
bool ensure_iterator_type() {
    using Iter = IterClass<Engine, Kind>;
    return ensure_type(Iter::type, IteratorType<Iter>::kSpec);
}

// A collection class is called through vectorcall: calling it binds the
// arguments straight from the caller's array.
template <class Type>
bool ensure_collection_type() {
    using Cls = typename Type::Cls;
    if (!ensure_type(Cls::type, Type::kSpec)) return false;
    Cls::type->tp_vectorcall = Type::kVectorcall;
    return true;
}

// Iterators and views first: a collection never exists without them.
template <class Engine>
bool create_engine_classes(EngineClasses& classes) {
    TypeCreationLock lock;
    bool created =
        ensure_iterator_type<Engine, IterKind::kKeys>() && ensure_iterator_type<Engine, IterKind::kValues>() &&
        ensure_iterator_type<Engine, IterKind::kItems>() && ensure_iterator_type<Engine, IterKind::kSet>() &&
        ensure_type(ViewClass<Engine, ViewKind::kKeys>::type, ViewType<ViewClass<Engine, ViewKind::kKeys>>::kSpec) &&
        ensure_type(ViewClass<Engine, ViewKind::kValues>::type,
                    ViewType<ViewClass<Engine, ViewKind::kValues>>::kSpec) &&
        ensure_type(ViewClass<Engine, ViewKind::kItems>::type, ViewType<ViewClass<Engine, ViewKind::kItems>>::kSpec) &&
        ensure_collection_type<MapType<Engine>>() && ensure_collection_type<SetType<Engine>>();
    if (!created) return false;
    classes = EngineClasses{
        MapClass<Engine>::type,
        SetClass<Engine>::type,
        ViewClass<Engine, ViewKind::kKeys>::type,
        ViewClass<Engine, ViewKind::kValues>::type,
        ViewClass<Engine, ViewKind::kItems>::type,
    };
    return true;
}

}  // namespace korvane::py
