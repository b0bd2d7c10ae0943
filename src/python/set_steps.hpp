#pragma once
// The building blocks of every set operation that reads another collection:
// how an operand is read, and the four one-operand steps the set algebra is
// made of.
//
// Operands
// --------
// An operand is either of the receiver's own class (same-class: an
// ElasticHashSet for an ElasticHashSet, a FunnelHashSet for a
// FunnelHashSet) or foreign (anything else, including a set of the other
// engine, a built-in set, a view or a generator).
//
//   same-class  read straight from its table, under a shared borrow of the
//               operand held for as long as the reading lasts. Its elements
//               carry their stored Python hash, so nothing is hashed again
//               and no Python code runs except __eq__ between distinct
//               elements whose hashes are equal. The borrow is refused
//               ("Already mutably borrowed") when the operand is being
//               written, which includes the receiver itself when the caller
//               holds it exclusively (`s.update(s)`, `s |= s`).
//   foreign     read through CPython's protocols: length (a size hint, and
//               only from a source whose length is exact: exact_length),
//               iteration, and PyObject_Hash of every item.
//
// Steps
// -----
// Each step changes one target table with one operand:
//
//   absorb       add what the target lacks                     (union)
//   discard-all  remove what the operand has                   (difference)
//   retain       remove what the operand lacks                 (intersection)
//   toggle       remove what both have, add what only it has   (symmetric
//                                                                difference)
//
// The target is either a fresh copy (new-set methods and plain operators) or
// the receiver's own table under its exclusive borrow (update methods and
// in-place operators); either way no one else can reach it while a step runs.
//
// A step that fails leaves a Python error set and keeps whatever it did
// before the failure: absorb and discard-all stop after the last item they
// processed, while retain and toggle read a foreign operand completely before
// they touch the target, so a bad item leaves the target as it was.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/iter/slot_walk.hpp"
#include "map/sizing.hpp"
#include "python/collection.hpp"
#include "python/construction.hpp"
#include "python/deferred_release.hpp"
#include "python/iteration.hpp"
#include "python/keys.hpp"
#include "python/plain/binding.hpp"
#include "python/plain/distinct_keys.hpp"
#include "python/prefetch.hpp"
#include "python/runs.hpp"

namespace korvane::py {

// The single `other` parameter of symmetric_difference(_update) and the
// relations (issubset, issuperset, isdisjoint).
inline constexpr binding::Parameter kOtherParameter[] = {{"other"}};
inline constexpr std::size_t kOther = 0;

// ---- Walking ----------------------------------------------------------------

// Calls visit(key) for each item of a foreign iterable, hashed into the key
// a table is searched with; an unhashable item ends the walk with kError.
template <class Visit>
Flow for_each_hashed_item(PyObject* iterable, Visit&& visit) {
    return for_each_item(iterable, [&](PyObject* item) {
        std::optional<StoredKey> key = hash_key(item);
        if (!key) return Flow::kError;
        return visit(std::as_const(*key));
    });
}

// The items of a foreign iterable gathered into a new built-in set, whose
// own hashing and equality then decide membership; empty on an error.
inline OwnedRef gathered_into_set(PyObject* iterable) {
    OwnedRef members = OwnedRef::steal(PySet_New(nullptr));
    if (!members) return members;
    Flow flow = for_each_item(
        iterable, [&](PyObject* item) { return PySet_Add(members.get(), item) == 0 ? Flow::kContinue : Flow::kError; });
    if (flow == Flow::kError) return OwnedRef();
    return members;
}

// Calls visit(key) for the StoredKey of every element of `table`, in slot
// order, showing `lookahead` the entries ahead. The table must not change
// during the walk.
template <class Table, class Lookahead, class Visit>
Flow walk_keys(const Table& table, Lookahead lookahead, Visit&& visit) {
    LookaheadWalk<Table, Lookahead> walk(table, table.walk(), lookahead);
    while (std::optional<SlotIndex> slot = walk.next()) {
        Flow flow = visit(std::as_const(table.entry_at(*slot).key));
        if (flow != Flow::kContinue) return flow;
    }
    return Flow::kContinue;
}

// The walk over `table`'s keys, their objects prefetched.
template <class Table, class Visit>
Flow for_each_key(const Table& table, Visit&& visit) {
    return walk_keys(table, PrefetchObjects{}, visit);
}

// The walk over `table`'s keys when the visit adds them to `target` or
// looks them up there: each key's place in `target` is fetched ahead too.
template <class Table, class Visit>
Flow for_each_key(const Table& table, const Table& target, Visit&& visit) {
    return walk_keys(table, PrefetchInto<Table>{&target}, visit);
}

// Runs read(table) on the table of a same-class operand, under a shared
// borrow of the operand; kError with "Already mutably borrowed" when the
// borrow is refused.
template <class Cls, class Read>
Flow read_same_class(PyObject* operand, Read&& read) {
    Borrowed<Cls, SharedBorrow> source(operand);
    if (!source) return Flow::kError;
    return read(std::as_const(source.table()));
}

// ---- Storing and removing ---------------------------------------------------

// Stores a new reference to `key` unless an equal element is present; true
// when it was stored. The reference stays ours until the engine has it, so a
// refused growth leaks nothing.
template <class Table>
bool add_reference(Table& table, const StoredKey& key) {
    OwnedKey owned(key);
    bool added = table.add(owned.get());
    owned.handed_over();
    return added;
}

// Stores the item's element with the item's own reference, which the table
// takes over (and releases when an equal element is there).
template <class Table>
void add_handed_over(Table& table, HashedItem& item) {
    (void)table.add(*item.key);
    (void)item.object.release();
}

// `key` with a new reference to its object, which the result owns.
inline StoredKey new_reference(const StoredKey& key) noexcept {
    Py_INCREF(key.object());
    return key;
}

// Stores a new reference to `key`, which the caller knows to be absent: no
// element is compared.
template <class Table>
void insert_absent_reference(Table& table, const StoredKey& key) {
    OwnedKey owned(key);
    table.insert_absent(typename Table::Entry{owned.get()});
    owned.handed_over();
}

// Removes, by deferred removal, every element for which doomed(key) holds,
// walking the table in slot order, then runs the engine's clean-up once, also
// when an exception cuts the walk short. The removed elements go to
// `deferred`, to be released once the caller's borrow has ended.
template <class Table, class Doomed>
void remove_where(Table& table, Doomed&& doomed, DeferredRelease& deferred) {
    try {
        SlotWalk walk = table.walk();
        while (std::optional<SlotIndex> slot = walk.next()) {
            if (!doomed(std::as_const(table.entry_at(*slot).key))) continue;
            deferred.hold(table.take_at(*slot).key.object());
        }
    } catch (...) {
        table.maintain();
        throw;
    }
    table.maintain();
}

// A new table of the class holding new references to every element of
// `source`, sized for its length (not its capacity) or for `room` entries
// when more will follow, with the default reserve and a fresh seed: copy()
// and the start of every new-set operation.
template <class Cls>
typename Cls::Table copy_table(const typename Cls::Table& source, std::uint64_t room = 0) {
    typename Cls::Table copy = build_presized<Cls>(room, source.size());
    for_each_key(source, copy, [&](const StoredKey& key) {
        insert_absent_reference(copy, key);
        return Flow::kContinue;
    });
    return copy;
}

// ---- The steps --------------------------------------------------------------

// absorb, foreign path: the operand's length pre-sizes the target when it is
// exact (a built-in container or a collection of this module); any other
// operand, a generator or a __len__ that might lie, sizes nothing. Each item is hashed and added unless an equal
// element is there.
template <class Table>
Flow absorb_foreign(Table& target, PyObject* operand) {
    if (std::optional<std::uint64_t> length = exact_length(operand)) presize(target, *length);
    return load_in_runs<HashedItem>(operand, target, hash_item, [&](HashedItem& item) {
        add_handed_over(target, item);
        return true;
    });
}

// absorb: adds every element of `operand` that the target lacks; an operand
// that repeated itself leaves the target at the size its elements need,
// never below what it had before (fit_after_load). Changed when the
// target's length changed or its table was replaced.
template <class Cls>
Outcome absorb(typename Cls::Table& target, PyObject* operand) {
    const std::uint64_t before = target.size();
    const std::uint64_t slots_before = target.slot_count();
    Flow flow;
    if (is_instance<Cls>(operand)) {
        flow = read_same_class<Cls>(operand, [&](const typename Cls::Table& source) {
            presize(target, source.size());
            // An empty target (a constructor's) holds none of the source's
            // distinct elements, so nothing needs comparing.
            const bool into_empty = before == 0;
            return for_each_key(source, target, [&](const StoredKey& key) {
                if (into_empty) {
                    insert_absent_reference(target, key);
                } else {
                    add_reference(target, key);
                }
                return Flow::kContinue;
            });
        });
    } else {
        flow = absorb_foreign(target, operand);
    }
    const bool refitted = flow != Flow::kError && fit_after_load<Cls>(target, slots_before);
    return outcome_of(flow, target.size() != before || refitted);
}

// discard-all: removes from the target every element the operand has, each
// by the engine's immediate removal. Changed when the length changed.
template <class Cls>
Outcome discard_all(typename Cls::Table& target, PyObject* operand, DeferredRelease& deferred) {
    const std::uint64_t before = target.size();
    Flow flow;
    if (is_instance<Cls>(operand)) {
        flow = read_same_class<Cls>(operand, [&](const typename Cls::Table& source) {
            return for_each_key(source, target, [&](const StoredKey& key) {
                remove_equal(target, key, deferred);
                return Flow::kContinue;
            });
        });
    } else {
        flow = for_each_hashed_item(operand, [&](const StoredKey& key) {
            remove_equal(target, key, deferred);
            return Flow::kContinue;
        });
    }
    return outcome_of(flow, target.size() != before);
}

// retain: removes from the target every element the operand lacks, walking
// the target. A foreign operand is first gathered into a built-in set (its
// own hashing and equality decide membership); a membership test that
// raises ends the step with its exception, keeping what it removed before.
template <class Cls>
Outcome retain(typename Cls::Table& target, PyObject* operand, DeferredRelease& deferred) {
    const std::uint64_t before = target.size();
    Flow flow = Flow::kContinue;
    if (is_instance<Cls>(operand)) {
        flow = read_same_class<Cls>(operand, [&](const typename Cls::Table& source) {
            remove_where(target, [&](const StoredKey& key) { return source.find(key) == nullptr; }, deferred);
            return Flow::kContinue;
        });
    } else {
        OwnedRef members = gathered_into_set(operand);
        if (!members) return Outcome::kFailed;
        remove_where(
            target,
            [&](const StoredKey& key) {
                int found = PySet_Contains(members.get(), key.object());
                if (found < 0) throw ComparisonRaised();
                return found == 0;
            },
            deferred);
    }
    return outcome_of(flow, target.size() != before);
}

// toggle: every distinct element of the operand leaves the target if the
// target has it and enters it otherwise. Changed whenever the operand had an
// element. A foreign operand is deduplicated first (DistinctKeys), so that
// each distinct element flips once; its new elements enter the target in the
// order they were first met.
template <class Cls>
Outcome toggle(typename Cls::Table& target, PyObject* operand, DeferredRelease& deferred) {
    using Table = typename Cls::Table;
    if (is_instance<Cls>(operand)) {
        bool any = false;
        Flow flow = read_same_class<Cls>(operand, [&](const Table& source) {
            any = source.size() != 0;
            return for_each_key(source, target, [&](const StoredKey& key) {
                if (!remove_equal(target, key, deferred)) insert_absent_reference(target, key);
                return Flow::kContinue;
            });
        });
        return outcome_of(flow, any);
    }

    DistinctKeys<PyKeyPolicy> distinct;
    Flow flow = for_each_hashed_item(operand, [&](const StoredKey& key) {
        distinct.add(new_reference(key));
        return Flow::kContinue;
    });
    if (flow == Flow::kError) return Outcome::kFailed;
    distinct.drain([&](StoredKey& key) {
        if (remove_equal(target, key, deferred)) {
            deferred.hold(key.object());
        } else {
            target.insert_absent(typename Table::Entry{key});
        }
    });
    return outcome_of(flow, !distinct.empty());
}

}  // namespace korvane::py
