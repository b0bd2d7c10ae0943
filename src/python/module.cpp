// The module: multi-phase initialisation of `korvane._korvane`, the
// extension inside the `korvane` package, which re-exports what it adds. The
// classes keep the qualified names `korvane.<Class>`, the names users import
// them by.
//
// PyInit__korvane only hands CPython the module definition; everything happens
// in the execution step, in a fixed order: table storage is reported to
// tracemalloc from then on (see below), the four collections are added
// (each appended to __all__ before it becomes an attribute), probe_profile
// (an attribute from the start) is appended to __all__, then all ten
// collection and view classes are registered with their collections.abc
// counterparts. The module keeps no state of its own: the classes are
// process-wide (types.hpp) and the first table construction creates the
// hashing key.

#include <Python.h>

#include <cstdint>

#include "common/storage.hpp"
#include "python/boundary.hpp"
#include "python/plain/borrow_flag.hpp"
#include "python/probe_profile.hpp"
#include "python/ref.hpp"
#include "python/types.hpp"

#if defined(KORVANE_EXPECT_FREE_THREADED) && !defined(Py_GIL_DISABLED)
#error "built for a free-threaded interpreter with headers that are not: object layouts would not match"
#endif

namespace korvane::py {
namespace {

constexpr const char* kModuleDoc =
    "Hash maps and sets on elastic hashing and funnel hashing, for free-threaded CPython.\n"
    "\n"
    "The module registers the four public collections, ElasticHashMap, FunnelHashMap,\n"
    "ElasticHashSet and FunnelHashSet, and their collections.abc membership\n"
    "(MutableMapping, MutableSet). Iterator and view classes are implementation types:\n"
    "their instances come out of __iter__, keys(), values() and items() and the classes\n"
    "are not module attributes. The views are registered as virtual subclasses of\n"
    "KeysView, ValuesView and ItemsView, so that isinstance(m.keys(), KeysView) holds.\n"
    "\n"
    "probe_profile(collection) reports a collection's table: its levels and what its lookups examine.";

// Table storage comes from operator new, which tracemalloc does not see.
// Each block is reported to it, as NumPy reports its buffers, in a domain
// of its own, so that tracemalloc's totals and snapshots count it where the
// line that grew the table is. Both calls return at once while tracemalloc
// is not tracing; a block it never heard of is untracked without complaint.
constexpr unsigned int kStorageTraceDomain = 0x6b6f7276;  // "korv"

void trace_storage_allocated(const void* block, std::size_t bytes) noexcept {
    (void)PyTraceMalloc_Track(kStorageTraceDomain, reinterpret_cast<std::uintptr_t>(block), bytes);
}

void trace_storage_freed(const void* block) noexcept {
    (void)PyTraceMalloc_Untrack(kStorageTraceDomain, reinterpret_cast<std::uintptr_t>(block));
}

constexpr StorageObserver kTracemallocObserver{trace_storage_allocated, trace_storage_freed};

// Appends `name` to the module's __all__ (created on first use).
bool add_to_all(PyObject* module, const char* name) {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttrString(module, "__all__", &found) < 0) return false;
    OwnedRef all = OwnedRef::steal(found);
    if (!all) {
        all = OwnedRef::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    OwnedRef text = OwnedRef::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) fail("could not append __name__ to __all__");
    return true;
}

// Appends `name` to __all__, then sets the attribute.
bool add_class(PyObject* module, const char* name, PyTypeObject* type) {
    return add_to_all(module, name) && PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

bool register_with(PyObject* abc_module, const char* abc_name, PyTypeObject* type) {
    OwnedRef abc = OwnedRef::steal(PyObject_GetAttrString(abc_module, abc_name));
    if (!abc) return false;
    OwnedRef result = OwnedRef::steal(PyObject_CallMethod(abc.get(), "register", "O", type));
    return static_cast<bool>(result);
}

int execute_module(PyObject* module) {
    return boundary([&]() -> int {
        if (!PyModule_Check(module)) {
            PyErr_SetString(PyExc_TypeError, "korvane can only be executed into a module object");
            return -1;
        }
        observe_storage(&kTracemallocObserver);
        if (!ensure_internal_failure_class()) return -1;
        // Before any collection exists, so that a fork from now on settles
        // the borrows the child's missing threads held.
        ForkHistory::install();
        (void)AsymmetricFence::available();
        EngineClasses elastic{};
        EngineClasses funnel{};
        bool added = elastic_classes(elastic) && add_class(module, "ElasticHashMap", elastic.map) &&
                     funnel_classes(funnel) && add_class(module, "FunnelHashMap", funnel.map) &&
                     add_class(module, "ElasticHashSet", elastic.set) &&
                     add_class(module, "FunnelHashSet", funnel.set) && add_to_all(module, "probe_profile");
        if (!added) return -1;

        OwnedRef abc = OwnedRef::steal(PyImport_ImportModule("collections.abc"));
        if (!abc) return -1;
        const struct {
            const char* abc;
            PyTypeObject* type;
        } registrations[] = {
            {"MutableMapping", elastic.map}, {"MutableMapping", funnel.map}, {"MutableSet", elastic.set},
            {"MutableSet", funnel.set},      {"KeysView", elastic.keys},     {"KeysView", funnel.keys},
            {"ValuesView", elastic.values},  {"ValuesView", funnel.values},  {"ItemsView", elastic.items},
            {"ItemsView", funnel.items},
        };
        for (const auto& registration : registrations) {
            if (!register_with(abc.get(), registration.abc, registration.type)) return -1;
        }
        return 0;
    });
}

// The functions become attributes when the module object is made; execution
// lists them in __all__ after the classes.
PyMethodDef module_functions[] = {
    {"probe_profile", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_profile)),
     METH_FASTCALL | METH_KEYWORDS, kProbeProfileDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(execute_module)},
    // The classes are shared by every module object of the process.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    // Collections guard themselves with their borrow flags.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "korvane._korvane",
    .m_doc = kModuleDoc,
    .m_size = 0,
    .m_methods = module_functions,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace korvane::py

PyMODINIT_FUNC PyInit__korvane() { return PyModuleDef_Init(&korvane::py::module_definition); }
