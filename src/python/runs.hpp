#pragma once
// Foreign sources read in runs: a bulk load from an iterable or a dict hashes
// a few items ahead of the one it stores, and asks the target table to start
// fetching each hashed key's place, so that the cache misses of a run
// overlap instead of following one another.
//
// The items are still stored one by one in the order they came, so keys are
// compared and placed exactly as an item-by-item load does it. When an item
// cannot be had (iteration, hashing or unpacking raised), the items before
// it are stored first and its error reported after them, unless storing one
// of them raised, whose error then comes first as it would have: the partial
// effects of a failure are those of the item-by-item load. What moves is
// only when Python code runs: an item's __hash__ (or the iterator's
// __next__) may run before the __eq__ calls made while storing the few
// items that came before it.

#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "key/python/key.hpp"
#include "python/iteration.hpp"
#include "python/ref.hpp"

namespace korvane::py {

// How many items a run holds: enough to keep several misses in flight,
// few enough that the first of them is still in cache when stored.
inline constexpr std::size_t kRunLength = 8;

// Items read but not stored yet, in arrival order. An Item holds its own
// references; dropping the run releases what it still holds.
template <class Item>
class PendingRun {
public:
    bool full() const noexcept { return count_ == kRunLength; }

    // The place the next item is read into, where it stays until stored: an
    // item built elsewhere and moved in was copied from memory its stores
    // had not reached yet (a stall on every item). It joins the run with
    // add(), or is emptied with drop() when it could not be had.
    Item& next() noexcept { return items_[count_]; }
    void add() noexcept { ++count_; }
    void drop() noexcept { items_[count_] = Item{}; }

    // Hands every pending item, in order, to store(item), which returns false
    // with a Python error set when the item failed; the run is empty after,
    // and the items after a failed one are dropped unstored.
    template <class Store>
    Flow store_all(Store&& store) {
        const std::size_t count = std::exchange(count_, 0);
        Flow flow = Flow::kContinue;
        for (std::size_t i = 0; i < count; ++i) {
            if (flow == Flow::kContinue && !store(items_[i])) flow = Flow::kError;
            items_[i] = Item{};
        }
        return flow;
    }

    // The end of a walk that ended with `flow`: what is pending is stored,
    // and an error the walk raised (the item that could not be had) is set
    // aside meanwhile and reported after them, unless storing raised first.
    template <class Store>
    Flow finish(Flow flow, Store&& store) {
        if (flow != Flow::kError) return store_all(store);
        OwnedRef raised = OwnedRef::steal(PyErr_GetRaisedException());
        if (store_all(store) == Flow::kError) return Flow::kError;
        PyErr_SetRaisedException(raised.release());
        return Flow::kError;
    }

private:
    std::array<Item, kRunLength> items_{};
    std::size_t count_ = 0;
};

// An element of a foreign source on its way into a table: the reference the
// iterator gave, held until the table takes it over, and its hashed key
// (empty only in a run's unused places).
struct HashedItem {
    OwnedRef object;
    std::optional<StoredKey> key;
};

// Hashes `object` into `item`, which takes its reference; false with the
// hashing error set.
inline bool hash_item(OwnedRef&& object, HashedItem& item) {
    if (!hash_key_into(object.get(), item.key)) return false;
    item.object = std::move(object);
    return true;
}

// Loads a foreign iterable into `target` in runs: make(std::move(object),
// item) turns each object the iterator returned into an Item (false with a
// Python error set when it cannot), whose `key` the target is asked to
// prefetch; store(item) stores it (false with a Python error set), taking
// over what references of the item it stores. kError on the first failure,
// everything before it stored.
template <class Item, class Table, class Make, class Store>
Flow load_in_runs(PyObject* iterable, const Table& target, Make&& make, Store&& store) {
    PendingRun<Item> run;
    Flow flow = for_each_owned_item(iterable, [&](OwnedRef&& object) {
        Item& item = run.next();
        if (!make(std::move(object), item)) {
            run.drop();
            return Flow::kError;
        }
        target.prefetch(*item.key);
        run.add();
        return run.full() ? run.store_all(store) : Flow::kContinue;
    });
    return run.finish(flow, store);
}

}  // namespace korvane::py
