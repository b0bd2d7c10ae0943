#pragma once
// The core of the Python layer: the collection object, its borrow
// discipline, key building, table construction, the error boundary and the
// pieces every map and set method is made of.
//
// Layout of one collection object:
//
//     struct Collection<Cls> {
//         PyObject_HEAD
//         StripedBorrowFlag borrow; // readers per stripe, one writer (borrow.hpp)
//         uint64_t   mutations;    // the mutation counter, advanced by bump()
//         Cls::Table table;        // ElasticTable or FunnelTable, map or set
//     };
//
// The header part (borrow flag and counter) has the same layout in all four
// classes, so iterators and views can check a collection without knowing its
// engine.
//
// How a method is added
// ---------------------
// 1. Write it once, as a template over the class descriptor (classes.hpp), in
//    the file of its kind: map_object.hpp and the map_*.hpp files for maps,
//    set_object.hpp and the set_*.hpp files for sets.
//
//        template <class Cls>
//        PyObject* map_get(PyObject* self, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
//            return boundary([&]() -> PyObject* {
//                static constexpr binding::Parameter kParams[] = {{"key"}, {"default"}};
//                static constexpr binding::Signature kSignature{
//                    .class_name = Cls::kName,
//                    .method_name = "get",
//                    .positional = kParams,
//                    .required_positional = 1};
//                BoundArguments args;
//                if (!bind_call(kSignature, argv, nargsf, kwnames, args)) return nullptr;
//                auto& map = as_collection<Cls>(self);
//                SharedBorrow borrow(map.borrow);
//                if (!borrow) return nullptr;
//                std::optional<StoredKey> key = hash_key(args.object(0));
//                if (!key) return nullptr;
//                ...
//            });
//        }
//
//    Bind first, then borrow (shared to read, exclusive to change), then
//    hash. Own every new reference through OwnedRef and never release a
//    borrow by hand: the guards and `boundary` unwind on every path. A method
//    that changed the collection calls bump() once, at its successful end; a
//    bulk one that may change it and then fail declares a ChangeWatch, which
//    bumps for whatever it did. Iterators keep slot positions, so nothing
//    that changes contents or slot layout may leave the counter alone.
// 2. Register it in its kind's method table, the `kMethods` array of
//    MapType / SetType at the bottom of map_object.hpp / set_object.hpp, with
//    `fastcall_method<map_get<Cls>>("get", "get($self, key, default=None)\n--\n\n")`
//    (or `noargs_method`, `class_method`). A protocol slot goes into the `kSlots` array there.
//    The types are created from those tables in types.hpp; nothing else needs
//    to change.

#include <Python.h>

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/checking.hpp"
#include "common/failure.hpp"
#include "key/hashing.hpp"
#include "key/python/key.hpp"
#include "map/sizing.hpp"
#include "python/arguments.hpp"
#include "python/borrow.hpp"
#include "python/boundary.hpp"
#include "python/classes.hpp"
#include "python/displaced.hpp"
#include "python/ref.hpp"

namespace korvane::py {

// ---- The object -----------------------------------------------------------

struct CollectionHeader {
    PyObject_HEAD
    StripedBorrowFlag borrow;
    // Changed only under the exclusive borrow and read under a shared one, so
    // the borrow flag's acquire/release ordering is all it needs.
    std::uint64_t mutations;
};

template <class Cls>
struct Collection : CollectionHeader {
    typename Cls::Table table;
};

inline CollectionHeader& header_of(PyObject* object) noexcept { return *reinterpret_cast<CollectionHeader*>(object); }

template <class Cls>
Collection<Cls>& as_collection(PyObject* object) noexcept {
    return *reinterpret_cast<Collection<Cls>*>(object);
}

// Same-class operand test: type identity first, then the subtype check (the
// classes cannot be subclassed, so the second is a formality).
template <class Cls>
bool is_instance(PyObject* object) noexcept {
    return Py_IS_TYPE(object, Cls::type) || PyType_IsSubtype(Py_TYPE(object), Cls::type);
}

// The mutation counter's only increment, wrapping at 2^64. Every successful
// change passes here, so a checked build checks the table here too
// (common/checking.hpp); a failed check throws InvariantFailure.
template <class Cls>
void bump(Collection<Cls>& collection) {
    ++collection.mutations;
    if constexpr (kConsistencyChecks > 0) {
        if (check_due(collection.table.slot_count(), collection.mutations)) {
            IdentityComparisons no_key_code;
            check_after_change(collection.table);
        }
    }
}


// Watches an in-place bulk operation (update, |=, the set updates) and bumps
// the counter once, when the watch ends, if the table changed: its length or
// slot count moved, or the operation said it stored something (a replaced
// value changes neither). That holds for an operation that fails half-way
// too: what it stored before its source raised stays, and a live iterator
// must not walk on over it. Declare it after the exclusive borrow, so that
// it bumps under the borrow, on every path.
template <class Cls>
class ChangeWatch {
public:
    explicit ChangeWatch(Collection<Cls>& collection) noexcept
        : collection_(collection), size_(collection.table.size()), slots_(collection.table.slot_count()) {}
    // May throw what a checked build's consistency check throws; while
    // another exception unwinds through it, the change is only counted, since
    // a second exception would end the process.
    ~ChangeWatch() noexcept(false) {
        const auto& table = collection_.table;
        if (!stored_ && table.size() == size_ && table.slot_count() == slots_) return;
        if (std::uncaught_exceptions() > unwinding_) {
            ++collection_.mutations;
        } else {
            bump(collection_);
        }
    }
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    void stored() noexcept { stored_ = true; }

private:
    Collection<Cls>& collection_;
    std::uint64_t size_;
    std::uint64_t slots_;
    int unwinding_ = std::uncaught_exceptions();
    bool stored_ = false;
};

// ---- Keys -----------------------------------------------------------------

// A key on its way into a table: holds one strong reference until the engine
// has taken it over (`handed_over`), and releases it otherwise, so that an
// engine call that throws (growth refused) leaks nothing.
class OwnedKey {
public:
    explicit OwnedKey(const StoredKey& probe) noexcept : key_(probe) { Py_INCREF(probe.object()); }
    ~OwnedKey() {
        if (owned_) Py_DECREF(key_.object());
    }
    OwnedKey(const OwnedKey&) = delete;
    OwnedKey& operator=(const OwnedKey&) = delete;

    const StoredKey& get() const noexcept { return key_; }
    void handed_over() noexcept { owned_ = false; }

private:
    StoredKey key_;
    bool owned_ = true;
};

// KeyError carrying `key` as its one argument. The key is wrapped in a tuple
// so that a tuple key (or None) is not unpacked into the exception's args.
inline void raise_key_error(PyObject* key) noexcept {
    OwnedRef args = OwnedRef::steal(PyTuple_Pack(1, key));
    if (args) PyErr_SetObject(PyExc_KeyError, args.get());
}

// ---- Tables ---------------------------------------------------------------

// Which construction path builds a table; it decides how a table that cannot
// be built is reported.
enum class Construction : std::uint8_t {
    kDefault,      // constructors, copies, operation results: reserve exponent 3
    kWithOptions,  // with_options: explicit exponent
};

// A new, empty table of the class's engine with a fresh seed. A size the
// engine cannot provide is a CapacityOverflow (MemoryError) whose text names
// the path: "capacity overflow" for elastic constructors, "invalid Funnel
// construction: capacity overflow" for funnel ones, "invalid map
// construction: capacity overflow" under with_options. Any other
// construction error is an internal failure with the same prefixes, as the
// callers have validated the exponent. Refused memory stays std::bad_alloc.
template <class Cls>
typename Cls::Table build_table(std::uint64_t capacity, std::uint32_t exponent, Construction how) {
    try {
        return Cls::Table::create(capacity, exponent, next_table_seed());
    } catch (const ConstructionFailure& failure) {
        std::string_view prefix =
            how == Construction::kWithOptions ? std::string_view("invalid map construction: ") : Cls::Engine::kConstructionPrefix;
        std::string text = std::string(prefix) + failure.what();
        if (failure.error().kind == ConstructionError::Kind::kCapacity) throw CapacityOverflow(std::move(text));
        fail(text);
    }
}

// ---- Sizing ahead of a load -------------------------------------------------
// A bulk load sizes its table once, up front, from the length of its source
// when that length is a fact: the size of a built-in container or of one of
// this module's collections and views. Any other __len__ is a claim (an
// iterable may say thirty million and yield two), so such a source is loaded
// by the ordinary growth of its insertions. Sizing is an optimisation: when
// no table of the hinted size can be laid out or its memory is refused, the
// load goes ahead with the table it has and its insertions grow it as far as
// they really need. The engines leave a table untouched when a growth fails,
// so nothing is lost either way.

// len(object); empty, with the error discarded, when the object has no
// length or its __len__ raises. For comparisons: a length to compare, never
// one to size a table by.
inline std::optional<std::uint64_t> length_if_known(PyObject* object) {
    Py_ssize_t length = PyObject_Size(object);
    if (length < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
}

// Whether `object` is one of this module's collections or views, whose
// length is the number of items their iteration yields.
inline bool is_module_collection(PyObject* object) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    for (PyTypeObject* known :
         {MapClass<Elastic>::type, MapClass<Funnel>::type, SetClass<Elastic>::type, SetClass<Funnel>::type,
          ViewClass<Elastic, ViewKind::kKeys>::type, ViewClass<Elastic, ViewKind::kValues>::type,
          ViewClass<Elastic, ViewKind::kItems>::type, ViewClass<Funnel, ViewKind::kKeys>::type,
          ViewClass<Funnel, ViewKind::kValues>::type, ViewClass<Funnel, ViewKind::kItems>::type}) {
        if (type == known) return true;
    }
    return false;
}

// The number of items a load from `object` will see, when that number is
// known for certain (see above); empty otherwise, and for a collection of
// this module that cannot be borrowed right now.
inline std::optional<std::uint64_t> exact_length(PyObject* object) {
    if (PyDict_CheckExact(object) || PyAnySet_CheckExact(object) || PyList_CheckExact(object) ||
        PyTuple_CheckExact(object) || is_module_collection(object)) {
        return length_if_known(object);
    }
    return std::nullopt;
}

// Grows `table` once, now, so that `hint` more entries fit, counting every
// one of them as new (duplicates and keys already present included). A size
// too large for any table, or refused memory, leaves the table as it was;
// a broken invariant met by the growth is thrown like any other.
template <class Table>
void presize(Table& table, std::uint64_t hint) {
    (void)table.try_reserve_for(saturating_add(table.size(), hint));
}

// A new table sized for `hint` entries, as a constructor builds it. A hint
// no table can take (ConstructionFailure) or whose memory is refused falls
// back to `sure`, a count known to fit (the length of an existing
// collection, or 0); a broken invariant is thrown.
template <class Cls>
typename Cls::Table build_presized(std::uint64_t hint, std::uint64_t sure) {
    if (hint > sure) {
        try {
            return Cls::Table::create(hint, kDefaultReserveExponent, next_table_seed());
        } catch (const ConstructionFailure&) {
        } catch (const CapacityOverflow&) {
        } catch (const std::bad_alloc&) {
        }
    }
    return build_table<Cls>(sure, kDefaultReserveExponent, Construction::kDefault);
}

// Wraps a table in a new object of the class, counter 0, borrow free. On
// failure (MemoryError) the table is left to the caller, who destroys it.
template <class Cls>
PyObject* wrap_table(typename Cls::Table&& table) {
    static_assert(std::is_nothrow_move_constructible_v<typename Cls::Table>,
                  "moving a table into its object must not fail half-way");
    PyTypeObject* type = Cls::type;
    PyObject* object = type->tp_alloc(type, 0);
    if (!object) return nullptr;
    auto& self = as_collection<Cls>(object);
    new (&self.borrow) StripedBorrowFlag();
    self.mutations = 0;
    new (&self.table) typename Cls::Table(std::move(table));
    return object;
}

// ---- Method table helpers ---------------------------------------------------

// CPython stores every method as a PyCFunction and calls it by its flags.
template <auto Function>
constexpr PyCFunction as_cfunction() noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

template <auto Function>
constexpr PyMethodDef fastcall_method(const char* name, const char* doc) noexcept {
    return {name, as_cfunction<Function>(), METH_FASTCALL | METH_KEYWORDS, doc};
}

template <auto Function>
constexpr PyMethodDef class_method(const char* name, const char* doc) noexcept {
    return {name, as_cfunction<Function>(), METH_FASTCALL | METH_KEYWORDS | METH_CLASS, doc};
}

template <auto Function>
constexpr PyMethodDef noargs_method(const char* name, const char* doc) noexcept {
    return {name, as_cfunction<Function>(), METH_NOARGS, doc};
}

template <auto Function>
constexpr PyMethodDef onearg_method(const char* name, const char* doc) noexcept {
    return {name, as_cfunction<Function>(), METH_O, doc};
}

template <auto Function>
void* slot_function() noexcept {
    return reinterpret_cast<void*>(Function);
}

// ---- Slots shared by maps and sets -----------------------------------------

template <class Cls>
Py_ssize_t collection_length(PyObject* self) {
    return boundary([&]() -> Py_ssize_t {
        auto& collection = as_collection<Cls>(self);
        SharedBorrow borrow(collection.borrow);
        if (!borrow) return -1;
        return static_cast<Py_ssize_t>(collection.table.size());
    });
}

// `capacity`: the insertion limit, the entries the table holds before it
// grows (not its slot count).
template <class Cls>
PyObject* collection_capacity(PyObject* self, void*) {
    return boundary([&]() -> PyObject* {
        auto& collection = as_collection<Cls>(self);
        SharedBorrow borrow(collection.borrow);
        if (!borrow) return nullptr;
        return PyLong_FromUnsignedLongLong(collection.table.insertion_limit());
    });
}

inline constexpr const char* kCapacityDoc =
    "The number of entries the table holds before it grows: its insertion limit, not its slot count.";

// `reserve_exponent`: k of the reserve 2^-k, the share of slots the table
// keeps free; growth and copies made by pickle keep it.
template <class Cls>
PyObject* collection_reserve_exponent(PyObject* self, void*) {
    return boundary([&]() -> PyObject* {
        auto& collection = as_collection<Cls>(self);
        SharedBorrow borrow(collection.borrow);
        if (!borrow) return nullptr;
        return PyLong_FromUnsignedLong(collection.table.reserve_exponent());
    });
}

inline constexpr const char* kReserveExponentDoc =
    "The k of the reserve 2**-k: the share of its slots the table keeps free, so a table fills to a load "
    "factor of 1 - 2**-k before it grows. 3 unless chosen with with_options.";

// __sizeof__(): the object and every heap block its table owns, not the
// keys, values or elements, which are objects of their own (as for dict).
template <class Cls>
PyObject* collection_sizeof(PyObject* self, PyObject*) {
    return boundary([&]() -> PyObject* {
        auto& collection = as_collection<Cls>(self);
        SharedBorrow borrow(collection.borrow);
        if (!borrow) return nullptr;
        std::uint64_t bytes = static_cast<std::uint64_t>(Py_TYPE(self)->tp_basicsize);
        return PyLong_FromUnsignedLongLong(saturating_add(bytes, collection.table.allocated_bytes()));
    });
}

// __reduce__ of the classes whose instances cannot be pickled (views and
// iterators): a TypeError for every protocol, where the default would fail
// on protocols 0 and 1 with a PicklingError about the class's name.
inline PyObject* refuse_pickling(PyObject* self, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

template <class Cls>
int collection_contains(PyObject* self, PyObject* key) {
    return boundary([&]() -> int {
        auto& collection = as_collection<Cls>(self);
        SharedBorrow borrow(collection.borrow);
        if (!borrow) return -1;
        std::optional<StoredKey> probe = hash_key(key);
        if (!probe) return -1;
        return collection.table.find(*probe) != nullptr ? 1 : 0;
    });
}

// "ElasticHashMap(len=3, capacity=14)": the class's own name and two
// numbers, never the contents, so repr runs no Python code of the keys,
// values or elements.
template <class Cls>
PyObject* collection_repr(PyObject* self) {
    return boundary([&]() -> PyObject* {
        auto& collection = as_collection<Cls>(self);
        SharedBorrow borrow(collection.borrow);
        if (!borrow) return nullptr;
        std::string text(Cls::kName);
        text += "(len=" + std::to_string(collection.table.size()) +
                ", capacity=" + std::to_string(collection.table.insertion_limit()) + ")";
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
        Displaced displaced;
        auto& collection = as_collection<Cls>(self);
        ExclusiveBorrow borrow(collection.borrow);
        if (!borrow) return nullptr;
        displaced.hold_copies_of_all(collection.table);
        collection.table.clear();
        bump(collection);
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
    PyObject* pending = PyErr_GetRaisedException();
    using Table = typename Cls::Table;
    as_collection<Cls>(self).table.~Table();
    PyErr_SetRaisedException(pending);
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
        auto& collection = as_collection<Cls>(self);
        SharedBorrow borrow(collection.borrow);
        if (!borrow) return nullptr;
        IdentityComparisons no_key_code;
        collection.table.check_consistency();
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
        auto& collection = as_collection<Cls>(self);
        ExclusiveBorrow borrow(collection.borrow);
        if (!borrow) return nullptr;
        const bool planted =
            fault == "counters" ? collection.table.break_counter_for_test() : collection.table.break_tag_for_test();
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

// with_options(capacity=0, reserve_exponent=None): an empty collection of the
// class with an explicit reserve. Identical for maps and sets.
template <class Cls>
PyObject* collection_with_options(PyObject*, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        static constexpr binding::Parameter kParams[] = {
            {"capacity", binding::Conversion::kUnsigned64},
            {"reserve_exponent", binding::Conversion::kOptionalUnsigned32},
        };
        static constexpr binding::Signature kSignature{
            .class_name = Cls::kName,
            .method_name = "with_options",
            .positional = kParams};
        BoundArguments args;
        if (!bind_call(kSignature, argv, static_cast<std::size_t>(nargsf), kwnames, args)) return nullptr;

        auto exponent = validate_reserve_exponent(args.optional_unsigned32(1));
        if (!exponent) {
            PyErr_SetString(PyExc_ValueError, exponent.error().text().c_str());
            return nullptr;
        }
        if (*exponent < Cls::Table::kMinReserveExponent) {
            PyErr_SetString(PyExc_ValueError, Cls::Engine::kReserveTooLargeText);
            return nullptr;
        }
        return wrap_table<Cls>(build_table<Cls>(args.unsigned64(0), *exponent, Construction::kWithOptions));
    });
}

inline constexpr const char* kWithOptionsDoc =
    "with_options($cls, capacity=0, reserve_exponent=None)\n--\n\n"
    "A new, empty collection that holds at least `capacity` entries before it grows and keeps the share\n"
    "2**-reserve_exponent of its slots free (None means 3: a reserve of 1/8, load factor 7/8). Funnel\n"
    "classes need reserve_exponent >= 3.";

// __class_getitem__(item): Cls[T] as a types.GenericAlias of the class that
// was subscripted. `types` is imported on every call, as the interpreter's
// own import machinery caches it anyway.
template <class Cls>
PyObject* collection_class_getitem(PyObject* cls, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        static constexpr binding::Parameter kParams[] = {{"item"}};
        static constexpr binding::Signature kSignature{
            .class_name = Cls::kName,
            .method_name = "__class_getitem__",
            .positional = kParams,
            .required_positional = 1};
        BoundArguments args;
        if (!bind_call(kSignature, argv, static_cast<std::size_t>(nargsf), kwnames, args)) return nullptr;
        OwnedRef name = OwnedRef::steal(PyUnicode_FromString("types"));
        if (!name) return nullptr;
        OwnedRef types = OwnedRef::steal(PyImport_Import(name.get()));
        if (!types) return nullptr;
        OwnedRef alias = OwnedRef::steal(PyObject_GetAttrString(types.get(), "GenericAlias"));
        if (!alias) return nullptr;
        return PyObject_CallFunctionObjArgs(alias.get(), cls, args.object(0), nullptr);
    });
}

inline constexpr const char* kClassGetitemDoc =
    "__class_getitem__($cls, item)\n--\n\nRuntime support for `Cls[T]` via `types.GenericAlias`.";

// ---- Constructors -----------------------------------------------------------
// A Constructor describes __new__ of one kind: its kSignature, the index
// kCapacity of its `capacity` parameter, and load(table, args), which fills
// the new table from the other arguments (false with a Python error set).
// The table is private until the object wraps it, so loading needs no borrow,
// and a failed load destroys it with everything stored so far.

template <class Cls, class Constructor>
PyObject* construct(const BoundArguments& args) {
    typename Cls::Table table =
        build_table<Cls>(args.unsigned64(Constructor::kCapacity), kDefaultReserveExponent, Construction::kDefault);
    if (!Constructor::load(table, args)) return nullptr;
    return wrap_table<Cls>(std::move(table));
}

// Calling the class: the vectorcall path, no argument tuple is built.
template <class Cls, class Constructor>
PyObject* collection_vectorcall(PyObject*, PyObject* const* argv, std::size_t nargsf, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        BoundArguments args;
        if (!bind_call(Constructor::kSignature, argv, nargsf, kwnames, args)) return nullptr;
        return construct<Cls, Constructor>(args);
    });
}

// Cls.__new__(Cls, ...) and calls that arrive with a tuple and a dict.
template <class Cls, class Constructor>
PyObject* collection_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        BoundArguments bound;
        if (!bind_tuple_call(Constructor::kSignature, args, kwargs, bound)) return nullptr;
        return construct<Cls, Constructor>(bound);
    });
}

}  // namespace korvane::py
