#pragma once
// Set comparisons: isdisjoint, issubset, issuperset and ==/!=.
//
// Nothing here changes a set, so every path takes shared borrows only: of
// the receiver for the whole call and, while it is read, of a same-class
// operand (set_steps.hpp). With a same-class operand no element is hashed
// again and lengths are compared before any element is looked at.
//
// A foreign operand is streamed where the answer can come early:
// issuperset stops at the first item the receiver lacks, isdisjoint at the
// first one it has, and == at the first item the receiver lacks; the rest of
// a generator is left unconsumed. issubset cannot stream: it must know how
// many distinct items the operand has, and test every element of the
// receiver against all of them, so it gathers the operand into a built-in
// set first.
//
// Orderings (<, <=, >, >=) are not provided: the slot answers
// NotImplemented and subset tests go through the methods.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "python/collection.hpp"
#include "python/construction.hpp"
#include "python/equality.hpp"
#include "python/iteration.hpp"
#include "python/set_steps.hpp"

namespace korvane::py {

// True when every element of `table` is found in `other`.
template <class Table>
bool all_found_in(const Table& table, const Table& other) {
    return for_each_key(table, other, [&](const StoredKey& key) {
               return other.find(key) != nullptr ? Flow::kContinue : Flow::kStop;
           }) == Flow::kContinue;
}

// Streams a foreign iterable, looking each item up in `table`; stops at the
// first item whose presence equals `stop_when_found`. kStop, kContinue (the
// iterable ran out) or kError.
template <class Table>
Flow stream_lookups(const Table& table, PyObject* iterable, bool stop_when_found) {
    return for_each_hashed_item(iterable, [&](const StoredKey& key) {
        bool found = table.find(key) != nullptr;
        return found == stop_when_found ? Flow::kStop : Flow::kContinue;
    });
}

// The answer of a flow that decides "false" by stopping early; empty when
// it ended in an error.
inline std::optional<bool> decided_by(Flow flow) noexcept {
    if (flow == Flow::kError) return std::nullopt;
    return flow == Flow::kContinue;
}

// The same answer as a Python bool; nullptr on an error.
inline PyObject* true_unless_stopped(Flow flow) {
    std::optional<bool> answer = decided_by(flow);
    if (!answer) return nullptr;
    return PyBool_FromLong(*answer);
}

// ---- Methods ----------------------------------------------------------------

enum class Relation : std::uint8_t { kSubset, kSuperset, kDisjoint };

template <class Cls>
PyObject* is_subset(const typename Cls::Table& receiver, PyObject* other) {
    if (is_instance<Cls>(other)) {
        return true_unless_stopped(read_same_class<Cls>(other, [&](const typename Cls::Table& table) {
            bool subset = receiver.size() <= table.size() && all_found_in(receiver, table);
            return subset ? Flow::kContinue : Flow::kStop;
        }));
    }
    OwnedRef members = gathered_into_set(other);
    if (!members) return nullptr;
    if (static_cast<std::uint64_t>(PySet_Size(members.get())) < receiver.size()) Py_RETURN_FALSE;
    return true_unless_stopped(for_each_key(receiver, [&](const StoredKey& key) {
        int found = PySet_Contains(members.get(), key.object());
        if (found < 0) return Flow::kError;
        return found == 1 ? Flow::kContinue : Flow::kStop;
    }));
}

template <class Cls>
PyObject* is_superset(const typename Cls::Table& receiver, PyObject* other) {
    if (is_instance<Cls>(other)) {
        return true_unless_stopped(read_same_class<Cls>(other, [&](const typename Cls::Table& table) {
            bool superset = receiver.size() >= table.size() && all_found_in(table, receiver);
            return superset ? Flow::kContinue : Flow::kStop;
        }));
    }
    return true_unless_stopped(stream_lookups(receiver, other, false));
}

// With a same-class operand the smaller table is walked (the receiver's on a
// tie) and looked up in the other.
template <class Cls>
PyObject* is_disjoint(const typename Cls::Table& receiver, PyObject* other) {
    using Table = typename Cls::Table;
    if (is_instance<Cls>(other)) {
        return true_unless_stopped(read_same_class<Cls>(other, [&](const Table& table) {
            const bool walk_other = table.size() < receiver.size();
            const Table& walked = walk_other ? table : receiver;
            const Table& probed = walk_other ? receiver : table;
            return for_each_key(walked, probed, [&](const StoredKey& key) {
                return probed.find(key) != nullptr ? Flow::kStop : Flow::kContinue;
            });
        }));
    }
    return true_unless_stopped(stream_lookups(receiver, other, true));
}

template <Relation Kind>
constexpr std::string_view relation_method_name() noexcept {
    if constexpr (Kind == Relation::kSubset) {
        return "issubset";
    } else if constexpr (Kind == Relation::kSuperset) {
        return "issuperset";
    } else {
        return "isdisjoint";
    }
}

template <class Cls, Relation Kind>
PyObject* set_relation_method(PyObject* self, PyObject* const* argv, Py_ssize_t nargsf, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        static constexpr binding::Signature kSignature =
            binding::single_parameter_signature(Cls::kName, relation_method_name<Kind>(), kOtherParameter);
        BoundArguments args;
        if (!bind_call(kSignature, argv, static_cast<std::size_t>(nargsf), kwnames, args)) return nullptr;
        Borrowed<Cls, SharedBorrow> receiver(self);
        if (!receiver) return nullptr;
        if constexpr (Kind == Relation::kSubset) {
            return is_subset<Cls>(receiver.table(), args.object(kOther));
        } else if constexpr (Kind == Relation::kSuperset) {
            return is_superset<Cls>(receiver.table(), args.object(kOther));
        } else {
            return is_disjoint<Cls>(receiver.table(), args.object(kOther));
        }
    });
}

// ---- Equality ---------------------------------------------------------------

// Whether == compares contents with `other`: built-in sets and frozensets
// (and their subclasses) without any import, anything else when it is a
// collections.abc.Set, which includes the other engine's sets and the key
// and item views through their registrations. -1 with an error set when the
// import or the instance test raises.
inline int is_set_like(PyObject* other) {
    if (PyAnySet_Check(other)) return 1;
    OwnedRef name = OwnedRef::steal(PyUnicode_FromString("collections.abc"));
    if (!name) return -1;
    OwnedRef abc = OwnedRef::steal(PyImport_Import(name.get()));
    if (!abc) return -1;
    OwnedRef set_abc = OwnedRef::steal(PyObject_GetAttrString(abc.get(), "Set"));
    if (!set_abc) return -1;
    return PyObject_IsInstance(other, set_abc.get());
}

// ==: the same elements, the equality of the sets' rich comparison
// (equality_richcompare). A same-class set is compared table to table; a
// set-like object by its length and then item by item; anything else is
// simply unequal (False, not NotImplemented, as the built-in set's answer
// would be after both sides declined). A set-like object whose length cannot
// be taken is unequal too.
template <class Cls>
std::optional<bool> set_equal(PyObject* self, PyObject* other) {
    using Table = typename Cls::Table;
    Borrowed<Cls, SharedBorrow> receiver(self);
    if (!receiver) return std::nullopt;
    const Table& table = receiver.table();
    if (is_instance<Cls>(other)) {
        return decided_by(read_same_class<Cls>(other, [&](const Table& other_table) {
            bool equal = table.size() == other_table.size() && all_found_in(table, other_table);
            return equal ? Flow::kContinue : Flow::kStop;
        }));
    }
    int set_like = is_set_like(other);
    if (set_like < 0) return std::nullopt;
    if (set_like == 0) return false;
    std::optional<std::uint64_t> length = length_if_known(other);
    if (!length || *length != table.size()) return false;
    return decided_by(stream_lookups(table, other, false));
}

}  // namespace korvane::py
