#pragma once
// Building tables and the objects that wrap them: the constructors of maps
// and sets, with_options, copies and operation results, and the sizing of a
// table ahead of a bulk load.

#include <Python.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/failure.hpp"
#include "key/hashing.hpp"
#include "map/sizing.hpp"
#include "python/arguments.hpp"
#include "python/borrow.hpp"
#include "python/boundary.hpp"
#include "python/classes.hpp"
#include "python/collection.hpp"

namespace korvane::py {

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
        std::string_view prefix = how == Construction::kWithOptions ? std::string_view("invalid map construction: ")
                                                                    : Cls::Engine::kConstructionPrefix;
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

// After a load that sized its table ahead from the source's length (a
// constructor, update(), |=, |, union): when the source held far fewer
// distinct keys than items (FunnelHashSet([1] * 10**7)), the table is built
// again at the size its entries need, so that the collection does not keep
// a capacity its contents never used. Only a table the load grew past
// `slots_before` (what the caller asked for, or what the collection had
// before, stays), and only when its entries need at most a quarter of its
// slots. An optimisation: a table that cannot be had keeps the loaded one.
// The new table holds new references to the same objects, so dropping the
// old one runs no finaliser. True when the table was replaced: its entries
// moved, which a live collection counts as a change.
template <class Cls>
bool fit_after_load(typename Cls::Table& table, std::uint64_t slots_before) {
    using Table = typename Cls::Table;
    if (table.slot_count() <= slots_before) return false;
    try {
        const std::uint64_t asked = insertion_limit(slots_before, table.reserve_exponent());
        const std::uint64_t needed = std::max(table.size(), asked);
        // The size alone decides, before any table is built: a small load's
        // table is already the smallest, and building another to find that
        // out was a sixth of the time of ElasticHashMap(five_pairs).
        Expected<std::uint64_t, CapacityError> slots = Cls::Engine::slot_count(needed, table.reserve_exponent());
        if (!slots || 4 * *slots > table.slot_count()) return false;
        Table fitted = Table::create(needed, table.reserve_exponent(), next_table_seed());
        if (4 * fitted.slot_count() > table.slot_count()) return false;
        SlotWalk walk = table.walk();
        while (std::optional<SlotIndex> slot = walk.next()) {
            const typename Table::Entry& entry = table.entry_at(*slot);
            OwnedRef key = OwnedRef::borrow(entry.key.object());
            OwnedRef value;
            if constexpr (Table::kKind == SlotKind::kMap) value = OwnedRef::borrow(entry.value);
            fitted.insert_absent(entry);
            (void)key.release();
            (void)value.release();
        }
        table = std::move(fitted);
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const ConstructionFailure&) {
    } catch (const CapacityOverflow&) {
    }
    return false;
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

// The bytes of memory this machine has; empty when it cannot say.
inline std::optional<std::uint64_t> physical_memory() noexcept {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// Why a collection built with reserve `exponent` could never hold an
// element, or nothing when it could. Even its smallest table is sized by the
// exponent (a funnel table's grows as 2^exponent), so an exponent can
// demand a table that no layout provides or that is larger than this
// machine's memory; a collection that accepted such an exponent would fail
// every insertion. The entries and control bytes alone are counted, so the
// size named is a lower bound.
template <class Cls>
std::optional<std::string> useless_exponent_text(std::uint32_t exponent) {
    const std::string prefix = "reserve exponent " + std::to_string(exponent);
    Expected<std::uint64_t, CapacityError> slots = Cls::Engine::slot_count(1, exponent);
    if (!slots) return prefix + " leaves no table that can hold an entry";
    const std::uint64_t bytes = *slots * (sizeof(typename Cls::Table::Entry) + 1);
    std::optional<std::uint64_t> memory = physical_memory();
    if (!memory || bytes <= *memory) return std::nullopt;
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    char text[200];
    std::snprintf(text, sizeof text,
                  " needs a table of at least %llu slots (%.1f GiB) to hold one entry, more than this machine's "
                  "%.1f GiB of memory",
                  static_cast<unsigned long long>(*slots), static_cast<double>(bytes) / kGiB,
                  static_cast<double>(*memory) / kGiB);
    return prefix + text;
}

// with_options(capacity=0, reserve_exponent=None): an empty collection of the
// class with an explicit reserve. Identical for maps and sets. An exponent
// whose smallest table cannot exist here is a ValueError.
template <class Cls>
PyObject* collection_with_options(PyObject*, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        static constexpr binding::Parameter kParams[] = {
            {"capacity", binding::Conversion::kUnsigned64},
            {"reserve_exponent", binding::Conversion::kOptionalUnsigned32},
        };
        static constexpr std::size_t kCapacity = 0;
        static constexpr std::size_t kReserveExponent = 1;
        static constexpr binding::Signature kSignature{
            .class_name = Cls::kName, .method_name = "with_options", .positional = kParams};
        BoundArguments args;
        if (!bind_call(kSignature, argv, static_cast<std::size_t>(nargsf), kwnames, args)) return nullptr;

        auto exponent = validate_reserve_exponent(args.optional_unsigned32(kReserveExponent));
        if (!exponent) {
            PyErr_SetString(PyExc_ValueError, exponent.error().text().c_str());
            return nullptr;
        }
        if (*exponent < Cls::Table::kMinReserveExponent) {
            PyErr_SetString(PyExc_ValueError, Cls::Engine::kReserveTooLargeText);
            return nullptr;
        }
        if (std::optional<std::string> useless = useless_exponent_text<Cls>(*exponent)) {
            PyErr_SetString(PyExc_ValueError, useless->c_str());
            return nullptr;
        }
        return wrap_table<Cls>(build_table<Cls>(args.unsigned64(kCapacity), *exponent, Construction::kWithOptions));
    });
}

inline constexpr const char* kWithOptionsDoc =
    "with_options($cls, capacity=0, reserve_exponent=None)\n--\n\n"
    "A new, empty collection that holds at least `capacity` entries before it grows and keeps the share\n"
    "2**-reserve_exponent of its slots free (None means 3: a reserve of 1/8, load factor 7/8). Funnel\n"
    "classes need reserve_exponent >= 3.";

// __class_getitem__(item): Cls[T] as a types.GenericAlias of the class that

// ---- Constructors -----------------------------------------------------------
// A Constructor describes __new__ of one kind: its kSignature, the index
// kCapacity of its `capacity` parameter, and load(table, args), which fills
// the new table from the other arguments (false with a Python error set).
//
// The table is built in its object's memory, not built apart and moved in:
// a move of an elastic table was two thirds of the time an empty
// ElasticHashMap() took. The object stays out of the collector's sight until
// it is loaded, so that nothing (gc.get_referrers from a key's __hash__, say)
// can reach it meanwhile: the load needs no borrow, and a failed load
// destroys the object with everything stored so far.
//
// Without a `capacity`, a source whose length is a fact (exact_length) sizes
// the table as the load's own presize would size an empty one, so that the
// load finds it large enough: built at 0 slots and grown, a table is made
// twice and moved once, a sixth of the time of ElasticHashMap(five_pairs).
// What the caller asked for is still 0 slots, which fit_after_load keeps to.

template <class Cls, class Constructor>
PyObject* construct(const BoundArguments& args) {
    using Table = typename Cls::Table;
    const std::uint64_t capacity = args.unsigned64(Constructor::kCapacity);
    const std::uint64_t known = capacity == 0 ? Constructor::known_length(args) : 0;
    PyTypeObject* type = Cls::type;
    PyObject* object = type->tp_alloc(type, 0);
    if (!object) return nullptr;
    PyObject_GC_UnTrack(object);
    auto& self = as_collection<Cls>(object);
    new (&self.borrow) StripedBorrowFlag();
    self.mutations = 0;
    try {
        new (&self.table) Table(build_presized<Cls>(known, capacity));
    } catch (...) {
        // No table to destroy: free the object as its dealloc would, less that.
        self.borrow.~StripedBorrowFlag();
        type->tp_free(object);
        Py_DECREF(type);
        throw;
    }
    const std::uint64_t asked_for = known == 0 ? self.table.slot_count() : 0;
    if (!Constructor::load(self.table, args)) {
        Py_DECREF(object);
        return nullptr;
    }
    fit_after_load<Cls>(self.table, asked_for);
    PyObject_GC_Track(object);
    return object;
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
