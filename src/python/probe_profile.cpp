// korvane.probe_profile: the shape of a collection's table and what its
// lookups cost, counted by the counting instantiation of the lookup walk
// (common/probe_profile.hpp), so that ordinary operations count nothing.
//
// The stored keys are looked up under one shared borrow, as a lookup would
// hold it; the absent keys are first collected into a list (iterating may
// run any Python code) and then looked up one by one, each under a borrow
// of its own, as `key in collection` would.

#include "python/probe_profile.hpp"

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/probe_profile.hpp"
#include "python/arguments.hpp"
#include "python/borrow.hpp"
#include "python/boundary.hpp"
#include "python/classes.hpp"
#include "python/collection.hpp"
#include "python/ref.hpp"

namespace korvane::py {

// Turns a collection's table into a dict of counts. The entry point binds the arguments and picks
// the instantiation of profile_of for the object's class; that one lists the absent keys, copies
// the table's figures into a Shape under one borrow, looks the absent keys up, and only then
// builds the Python objects. The helpers report failure as a null OwnedRef or false, and each
// caller stops at the first one and lets its OwnedRefs drop whatever was half built.
const char* const kProbeProfileDoc =
    "probe_profile(collection, absent=None)\n--\n\n"
    "The table behind an ElasticHashMap, FunnelHashMap, ElasticHashSet or FunnelHashSet, as a dict:\n"
    "\n"
    "  slots, entries, load_factor (entries / slots), reserve_exponent, deleted_slots,\n"
    "  displaced (some entry lies outside its probe sequence, so misses scan every slot);\n"
    "  levels: per level, in slot order, {'slots': ..., 'entries': ...};\n"
    "  special (funnel only): the same for the two halves of the special array,\n"
    "    {'uniform': ..., 'two_choice': ...};\n"
    "  hit: the slots a successful lookup of each stored key examines, as\n"
    "    {'histogram': {slots examined: lookups}, 'mean': ..., 'max': ...};\n"
    "  miss (when `absent` is given): the same for looking up each key of the iterable\n"
    "    `absent`, which must all be absent (ValueError otherwise).\n"
    "\n"
    "A slot examined is one slot whose control byte a lookup read; a funnel bucket counts up to\n"
    "the slot that decided. The collection is read as a lookup reads it: RuntimeError while\n"
    "another thread changes it.";

namespace {

// Sets dict[name] = value, taking over `value`; false with the error set.
bool set_item(PyObject* dict, const char* name, OwnedRef value) {
    // A null `value` is accepted and counts as failure, so callers can nest the call that creates
    // it and test once. The dict takes a reference of its own; the one passed in is dropped on
    // return, stored or not.
    return value && PyDict_SetItemString(dict, name, value.get()) == 0;
}

OwnedRef number(std::uint64_t value) { return OwnedRef::steal(PyLong_FromUnsignedLongLong(value)); }

OwnedRef occupancy(const Region& region) {
    OwnedRef dict = OwnedRef::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "slots", number(region.slots)) ||
        !set_item(dict.get(), "entries", number(region.entries)))
        return OwnedRef();
    return dict;
}

// {'histogram': {slots: lookups}, 'mean': ..., 'max': ...}, lengths
// ascending, only those some lookup had.
OwnedRef probes(const ProbeHistogram& histogram) {
    OwnedRef counts = OwnedRef::steal(PyDict_New());
    if (!counts) return OwnedRef();
    const std::vector<std::uint64_t>& lookups = histogram.counts();
    // The index into `lookups` is the number of slots examined: counts of [0, 3, 0, 1] become {1:
    // 3, 3: 1}, with the zero entries at 0 and 2 left out.
    for (std::uint64_t slots = 0; slots < lookups.size(); ++slots) {
        if (lookups[slots] == 0) continue;
        OwnedRef key = number(slots);
        OwnedRef value = number(lookups[slots]);
        if (!key || !value || PyDict_SetItem(counts.get(), key.get(), value.get()) < 0) return OwnedRef();
    }
    OwnedRef dict = OwnedRef::steal(PyDict_New());
    // The || chain stops at the first failure, so no later value is created while an error is
    // pending.
    if (!dict || !set_item(dict.get(), "histogram", std::move(counts)) ||
        !set_item(dict.get(), "mean", OwnedRef::steal(PyFloat_FromDouble(histogram.mean()))) ||
        !set_item(dict.get(), "max", number(histogram.max())))
        return OwnedRef();
    return dict;
}

// What one shared borrow reads of the table.
struct Shape {
    std::uint64_t slots;
    std::uint64_t entries;
    std::uint32_t exponent;
    std::uint64_t deleted;
    bool displaced;
    // Levels and special halves share this one vector and are told apart by their kind; its order
    // becomes the order of the "levels" list.
    std::vector<Region> regions;
    ProbeHistogram hits;
};

// False when the borrow is refused, with `shape` left as it was.
template <class Cls>
bool read_shape(PyObject* self, Shape& shape) {
    Collection<Cls>& collection = as_collection<Cls>(self);
    // Held until the return, so every figure below, the stored-key lookups included, describes the
    // same state of the table.
    SharedBorrow<StripedBorrowFlag> borrow(collection.borrow);
    if (!borrow) return false;
    const typename Cls::Table& table = collection.table;
    // The values go in by position and must follow the field order of Shape; several are plain
    // integers, so two of them swapped could still compile.
    shape = Shape{table.slot_count(), table.size(),    table.reserve_exponent(), table.deleted_slots(),
                  table.displaced(),  table.regions(), table.stored_key_probes()};
    return true;
}

// The probes of looking up each key of `absent` (a list); ValueError for
// one that is present.
template <class Cls>
bool absent_key_probes(PyObject* self, PyObject* absent, ProbeHistogram& histogram) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(absent); ++i) {
        // The key gets a reference of its own and the length is read again on each pass, so the
        // loop does not depend on the list staying unchanged while a lookup runs the keys' code.
        OwnedRef key = OwnedRef::borrow(PyList_GET_ITEM(absent, i));
        // Declared outside the block so that the result outlives the borrow, which ends with the
        // block: %R below calls the key's repr, which may run any code, even code that uses this
        // collection.
        ProbedLookup lookup{};
        {
            KeyedBorrow<Cls, SharedBorrow> access(self, key.get());
            if (!access) return false;
            lookup = access.table().probed_lookup(access.key());
        }
        if (lookup.found) {
            PyErr_Format(PyExc_ValueError, "probe_profile(): absent key %R is in the collection", key.get());
            return false;
        }
        // A key listed twice is looked up and counted twice: [7, 7] adds two lookups.
        histogram.add(lookup.slots);
    }
    return true;
}

// The absent keys are looked up under later borrows than the one read_shape takes, so "hit" and
// "miss" describe the same table only if nothing changes it in between.
template <class Cls>
PyObject* profile_of(PyObject* self, PyObject* absent) {
    // The absent keys first, outside any borrow: iterating may run any code.
    OwnedRef keys;
    // Stays null when no `absent` was given, which later leaves "miss" out. An empty iterable
    // gives an empty but non-null list, so "miss" is then present with an empty histogram.
    if (absent) {
        keys = OwnedRef::steal(PySequence_List(absent));
        if (!keys) return nullptr;
    }
    Shape shape;
    if (!read_shape<Cls>(self, shape)) return nullptr;
    ProbeHistogram misses;
    if (keys && !absent_key_probes<Cls>(self, keys.get(), misses)) return nullptr;

    // No borrow is held from here on; the dicts and lists are built from the copied figures alone.
    OwnedRef levels = OwnedRef::steal(PyList_New(0));
    OwnedRef special = OwnedRef::steal(PyDict_New());
    if (!levels || !special) return nullptr;
    for (const Region& region : shape.regions) {
        OwnedRef entry = occupancy(region);
        if (!entry) return nullptr;
        // PyList_Append takes its own reference and leaves `entry` to release its own, while
        // set_item takes `entry` over.
        const bool stored =
            region.kind == Region::Kind::kLevel
                ? PyList_Append(levels.get(), entry.get()) == 0
                : set_item(special.get(), region.kind == Region::Kind::kUniform ? "uniform" : "two_choice",
                           std::move(entry));
        if (!stored) return nullptr;
    }

    OwnedRef profile = OwnedRef::steal(PyDict_New());
    if (!profile) return nullptr;
    // A table without slots reports 0.0 instead of dividing zero by zero; 48 entries in 64 slots
    // give 0.75.
    const double load = shape.slots == 0 ? 0.0 : double(shape.entries) / double(shape.slots);
    bool built = set_item(profile.get(), "slots", number(shape.slots)) &&
                 set_item(profile.get(), "entries", number(shape.entries)) &&
                 set_item(profile.get(), "load_factor", OwnedRef::steal(PyFloat_FromDouble(load))) &&
                 set_item(profile.get(), "reserve_exponent", number(shape.exponent)) &&
                 set_item(profile.get(), "deleted_slots", number(shape.deleted)) &&
                 set_item(profile.get(), "displaced", OwnedRef::steal(PyBool_FromLong(shape.displaced))) &&
                 set_item(profile.get(), "levels", std::move(levels));
    // `special` is created for every class but stored only for the funnel ones; otherwise it is
    // released on return.
    if (built && std::is_same_v<typename Cls::Engine, Funnel>)
        built = set_item(profile.get(), "special", std::move(special));
    built = built && set_item(profile.get(), "hit", probes(shape.hits));
    if (built && keys) built = set_item(profile.get(), "miss", probes(misses));
    // On failure the partly filled dict is dropped by its owner and the pending error reaches the
    // caller.
    return built ? profile.release() : nullptr;
}

constexpr binding::Parameter kParameters[] = {{"collection"}, {"absent"}};
// Only `collection` is required. The module's name stands where a method's signature would have
// its class.
constexpr binding::Signature kSignature{
    .class_name = "korvane", .method_name = "probe_profile", .positional = kParameters, .required_positional = 1};

}  // namespace

PyObject* probe_profile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        BoundArguments bound;
        if (!bind_call(kSignature, args, static_cast<std::size_t>(nargs), kwnames, bound)) return nullptr;
        PyObject* collection = bound.object(0);
        PyObject* absent = bound.optional_object(1);
        // Each class has its own table type, so the run-time type selects a template instantiation
        // here; an object that matches none of the four falls through to the TypeError.
        if (is_instance<MapClass<Elastic>>(collection)) return profile_of<MapClass<Elastic>>(collection, absent);
        if (is_instance<MapClass<Funnel>>(collection)) return profile_of<MapClass<Funnel>>(collection, absent);
        if (is_instance<SetClass<Elastic>>(collection)) return profile_of<SetClass<Elastic>>(collection, absent);
        if (is_instance<SetClass<Funnel>>(collection)) return profile_of<SetClass<Funnel>>(collection, absent);
        PyErr_Format(PyExc_TypeError,
                     "probe_profile() argument must be an ElasticHashMap, FunnelHashMap, ElasticHashSet or "
                     "FunnelHashSet, not '%.200s'",
                     Py_TYPE(collection)->tp_name);
        return nullptr;
    });
}

}  // namespace korvane::py
