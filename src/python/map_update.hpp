#pragma once
// Bulk insertion into map tables: storing one pair, copying entries between
// tables of one class, and map_update, the one routine behind update(), the
// constructors, `|` and `|=`.
//
// map_update(target, other, kwargs) reads `other` by what it is:
//
//     same class as the target   its table, under a shared borrow, with the
//                                stored hashes (no __hash__, no iteration)
//     dict or dict subclass      the dict's own storage, a few entries at a
//                                time under its critical section (DictWalk)
//     has a `keys` attribute     keys(), then other[k] for each key
//     anything else              an iterable of pairs: objects of length 2
//                                subscripted with 0 and 1
//
// then the keyword pairs, which therefore win. Foreign sources are hashed
// and stored in runs (runs.hpp), each key's place in the target fetched
// ahead. The target is grown once up
// front for the size of the source when that size is exact (exact_length);
// a source whose __len__ is only a claim is stored by ordinary growth. A
// failure stops at once: pairs already stored stay. The result says whether
// anything was stored, also for a failure, so that the caller's ChangeWatch
// bumps for an update that changed the map (even one that then failed) and
// only for one.

#include <Python.h>

#include <cstdint>
#include <optional>

#include "python/collection.hpp"
#include "python/construction.hpp"
#include "python/deferred_release.hpp"
#include "python/iteration.hpp"
#include "python/keys.hpp"
#include "python/prefetch.hpp"
#include "python/ref.hpp"
#include "python/runs.hpp"

namespace korvane::py {

// ---- Storing ----------------------------------------------------------------

// Stores key -> value with the references `key_object` and `value` hold,
// which the table takes over once upsert returns (a refused growth leaves
// them with the caller). An equal key already present keeps its key object
// and takes the value; the value it held comes back to the caller (empty
// when the key was new).
template <class Table>
OwnedRef upsert_handed_over(Table& table, const StoredKey& key, OwnedRef& key_object, OwnedRef& value) {
    std::optional<PyObject*> old = table.upsert(key, value.get());
    (void)key_object.release();
    (void)value.release();
    return OwnedRef::steal(old.value_or(nullptr));
}

// The same taking new references to both.
template <class Table>
OwnedRef upsert_pair(Table& table, const StoredKey& key, PyObject* value) {
    OwnedRef key_object = OwnedRef::borrow(key.object());
    OwnedRef stored_value = OwnedRef::borrow(value);
    return upsert_handed_over(table, key, key_object, stored_value);
}

// Hashes `key` and stores key -> value; the value it replaces, if any, goes
// to `deferred`. False with the hashing error set.
template <class Table>
bool hash_and_store(Table& table, PyObject* key, PyObject* value, DeferredRelease& deferred) {
    std::optional<StoredKey> probe = hash_key(key);
    if (!probe) return false;
    deferred.hold(upsert_pair(table, *probe, value).release());
    return true;
}

// How an entry of one table enters another.
enum class EntryCopy : std::uint8_t {
    kIntoEmpty,  // the target holds none of the source's keys: no comparison
    kMerge,      // equal keys meet: the target keeps its key, takes the value
};

// Copies every entry of `source` into `target` (same class, so the stored key
// records and hashes carry over; the target mixes them with its own seed).
// Each copy takes new references to key and value; values replaced by a
// merge go to `deferred`. The caller holds a borrow of the source; only
// colliding keys run Python code (their __eq__).
template <class Table>
void copy_entries(const Table& source, Table& target, EntryCopy how, DeferredRelease& deferred) {
    for (const auto& entry : entries_into(source, target)) {
        if (how == EntryCopy::kMerge) {
            deferred.hold(upsert_pair(target, entry.key, entry.value).release());
            continue;
        }
        OwnedKey key(entry.key);
        OwnedRef value = OwnedRef::borrow(entry.value);
        target.insert_absent({key.get(), value.get()});
        key.handed_over();
        (void)value.release();
    }
}

// A pair of a pair source on its way into the map: its key, hashed, and
// its value, both held until the table takes them over.
struct PairItem {
    OwnedRef key_object;
    OwnedRef value;
    std::optional<StoredKey> key;
};

// Stores a pair with its own references; the value an equal key held comes
// back.
template <class Table>
OwnedRef upsert_item(Table& table, PairItem& item) {
    return upsert_handed_over(table, *item.key, item.key_object, item.value);
}

// Hashes the key of a pair whose objects `item` holds; false with the
// hashing error set.
inline bool hash_pair_key(PairItem& item) { return hash_key_into(item.key_object.get(), item.key); }

// One element of a pair source: anything of length 2 subscriptable with 0
// and 1 (a tuple, a list, a two-character string, a custom sequence). A
// tuple, the common case, is read in place: its items cannot change.
inline bool unpack_pair(PyObject* element, OwnedRef& key, OwnedRef& value) {
    if (PyTuple_CheckExact(element) && PyTuple_GET_SIZE(element) == 2) {
        key = OwnedRef::borrow(PyTuple_GET_ITEM(element, 0));
        value = OwnedRef::borrow(PyTuple_GET_ITEM(element, 1));
        return true;
    }
    Py_ssize_t size = PyObject_Size(element);
    if (size != 2) {
        if (size < 0) PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "update sequence elements must be 2-tuples");
        return false;
    }
    OwnedRef zero = OwnedRef::steal(PyLong_FromLong(0));
    OwnedRef one = OwnedRef::steal(PyLong_FromLong(1));
    if (!zero || !one) return false;
    key = OwnedRef::steal(PyObject_GetItem(element, zero.get()));
    if (!key) return false;
    value = OwnedRef::steal(PyObject_GetItem(element, one.get()));
    return static_cast<bool>(value);
}

// Unpacks and hashes one element of a pair source; false with the error set.
inline bool hash_pair(OwnedRef&& element, PairItem& item) {
    return unpack_pair(element.get(), item.key_object, item.value) && hash_pair_key(item);
}

namespace update_detail {

// Same class: the source's table, read under a shared borrow. Refused (the
// source is the target itself, or another thread is changing it) before
// anything is stored.
template <class Cls>
Outcome from_same_class(typename Cls::Table& target, PyObject* other, DeferredRelease& deferred) {
    Borrowed<Cls, SharedBorrow> source(other);
    if (!source) return Outcome::kFailed;
    presize(target, source.table().size());
    // An empty target (a constructor's) cannot hold any of the source's
    // distinct keys, so nothing needs comparing.
    copy_entries(source.table(), target, target.size() == 0 ? EntryCopy::kIntoEmpty : EntryCopy::kMerge, deferred);
    return source.table().size() > 0 ? Outcome::kChanged : Outcome::kUnchanged;
}

// A dict's own storage, read (DictWalk) and stored in runs; a subclass's
// keys, __iter__ or __getitem__ is not consulted. A change of the dict's
// size fails the load where a walk of one pair per step would fail it: one
// made by a key's __hash__ fails the read of the next pair (DictWalk), one
// made while a pair was stored (by an __eq__) fails the storing of the next,
// whose read came before it.
template <class Table>
Outcome from_dict(Table& target, PyObject* dict, DeferredRelease& deferred) {
    presize(target, static_cast<std::uint64_t>(PyDict_Size(dict)));
    Outcome result = Outcome::kUnchanged;
    DictWalk walk(dict);
    bool resized_by_store = false;
    auto store = [&](PairItem& item) {
        if (resized_by_store) {
            PyErr_SetString(PyExc_RuntimeError, kChangedDuringIteration);
            return false;
        }
        const Py_ssize_t before = PyDict_GET_SIZE(dict);
        deferred.hold(upsert_item(target, item).release());
        resized_by_store = PyDict_GET_SIZE(dict) != before;
        result = Outcome::kChanged;
        return true;
    };
    PendingRun<PairItem> run;
    Flow flow = Flow::kContinue;
    for (;;) {
        PairItem& item = run.next();
        DictWalk::Step step = walk.next(item.key_object, item.value);
        if (step == DictWalk::Step::kEnd) break;
        if (step == DictWalk::Step::kError || !hash_pair_key(item)) {
            run.drop();
            flow = Flow::kError;
            break;
        }
        target.prefetch(*item.key);
        run.add();
        if (run.full() && run.store_all(store) == Flow::kError) {
            flow = Flow::kError;
            break;
        }
    }
    return run.finish(flow, store) == Flow::kError ? failure_after(result) : result;
}

// Any object with `keys`: each key it lists, with other[key] as its value.
template <class Table>
Outcome from_mapping(Table& target, PyObject* mapping, DeferredRelease& deferred) {
    if (std::optional<std::uint64_t> hint = exact_length(mapping)) presize(target, *hint);
    OwnedRef keys = OwnedRef::steal(PyObject_CallMethod(mapping, "keys", nullptr));
    if (!keys) return Outcome::kFailed;
    Outcome result = Outcome::kUnchanged;
    Flow flow = for_each_item(keys.get(), [&](PyObject* key) {
        OwnedRef value = OwnedRef::steal(PyObject_GetItem(mapping, key));
        if (!value || !hash_and_store(target, key, value.get(), deferred)) return Flow::kError;
        result = Outcome::kChanged;
        return Flow::kContinue;
    });
    return flow == Flow::kError ? failure_after(result) : result;
}

template <class Table>
Outcome from_pairs(Table& target, PyObject* pairs, DeferredRelease& deferred) {
    if (std::optional<std::uint64_t> hint = exact_length(pairs)) presize(target, *hint);
    Outcome result = Outcome::kUnchanged;
    Flow flow = load_in_runs<PairItem>(pairs, target, hash_pair, [&](PairItem& item) {
        deferred.hold(upsert_item(target, item).release());
        result = Outcome::kChanged;
        return true;
    });
    return flow == Flow::kError ? failure_after(result) : result;
}

template <class Cls>
Outcome from_source(typename Cls::Table& target, PyObject* other, DeferredRelease& deferred) {
    if (is_instance<Cls>(other)) return from_same_class<Cls>(target, other, deferred);
    if (PyDict_Check(other)) return from_dict(target, other, deferred);
    // A list or tuple has no `keys` and its type cannot gain one: asking
    // builds the name and searches the type's dictionaries, a twentieth of
    // the time of ElasticHashMap(five_pairs).
    if (PyList_CheckExact(other) || PyTuple_CheckExact(other)) return from_pairs(target, other, deferred);
    int has_keys = PyObject_HasAttrStringWithError(other, "keys");
    if (has_keys < 0) return Outcome::kFailed;
    return has_keys ? from_mapping(target, other, deferred) : from_pairs(target, other, deferred);
}

// `first` succeeded; `second` came after it.
inline Outcome combine(Outcome first, Outcome second) noexcept {
    if (failed(second)) return first == Outcome::kChanged ? Outcome::kFailedAfterChange : second;
    return first == Outcome::kChanged ? first : second;
}

}  // namespace update_detail

// Stores the pairs of `other` (absent: nullptr), then those of `kwargs` (a
// dict of keyword arguments, or nullptr). The caller holds the exclusive
// borrow of the target's map, or owns a table not yet visible to Python, and
// tells its ChangeWatch when changed(result). Replaced values go to
// `deferred`, which the caller declared before its borrow.
//
// A source that repeated its keys leaves the target at the size its entries
// need, never below what it had before (fit_after_load).
template <class Cls>
Outcome map_update(typename Cls::Table& target, PyObject* other, PyObject* kwargs, DeferredRelease& deferred) {
    const std::uint64_t slots_before = target.slot_count();
    Outcome result = Outcome::kUnchanged;
    if (other) {
        result = update_detail::from_source<Cls>(target, other, deferred);
        if (failed(result)) return result;
    }
    if (kwargs) result = update_detail::combine(result, update_detail::from_dict(target, kwargs, deferred));
    if (!failed(result) && fit_after_load<Cls>(target, slots_before)) result = Outcome::kChanged;
    return result;
}

}  // namespace korvane::py
