#pragma once
// How collections, views and iterators take part in cyclic garbage
// collection.
//
// A collection owns one reference to every stored key and value, a view one
// to its map, an iterator one to its collection; traverse visits exactly
// these, so `m[0] = m`, a map holding its
// own keys view, or a list holding an iterator over the map that holds the
// list are all reclaimed.
//
// The collector may meet a collection in the middle of an operation: a
// thread paused inside a key's __eq__ or __hash__ still holds its borrow, and
// a clear() whose finalisers run is releasing entries one by one. The borrow
// flag says which case it is, so both slots ask it first and never raise:
//
//   traverse   takes a shared borrow; a collection held exclusively (a
//              writer is paused, perhaps half-way through releasing) is not
//              looked into this time. Skipping only hides references, which
//              makes the collector keep objects, never free them. While the
//              world is stopped no flag changes, so every pass of one
//              collection sees the same answer.
//   clear      takes the exclusive borrow; a collection anybody holds is left
//              alone this time, its cycle stays for a later collection. It
//              swaps the table for an empty one and releases the old entries
//              after the borrow is returned, so a finaliser that comes back to
//              the collection finds it empty instead of "Already borrowed".

#include <Python.h>

#include <optional>
#include <utility>

#include "python/borrow.hpp"
#include "python/classes.hpp"
#include "python/collection.hpp"
#include "python/prefetch.hpp"

namespace korvane::py {

// A borrow taken for the collector: refused silently, without a Python
// error, as its slots must not raise. `kExclusive` selects the writer's
// borrow. Takes either kind of flag (a collection's striped one, an
// iterator's word). The shared one is traverse's, which runs while the world
// is stopped: it looks at a collection biased to another thread without
// revoking the bias (borrow_flag.hpp).
template <bool kExclusive>
class [[nodiscard]] CollectorBorrow {
public:
    template <class Flag>
    explicit CollectorBorrow(Flag& flag) noexcept
        : ticket_(kExclusive ? flag.try_exclusive() : flag.try_share_stopped_world()) {}
    ~CollectorBorrow() {
        if (ticket_) ticket_.release();
    }
    CollectorBorrow(const CollectorBorrow&) = delete;
    CollectorBorrow& operator=(const CollectorBorrow&) = delete;

    explicit operator bool() const noexcept { return static_cast<bool>(ticket_); }

private:
    BorrowTicket ticket_;
};

template <class Cls>
int collection_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    auto& collection = as_collection<Cls>(self);
    CollectorBorrow<false> borrow(collection.borrow);
    if (!borrow) return 0;
    const auto& table = collection.table;
    for (const auto& entry : Entries<typename Cls::Table>(table)) {
        Py_VISIT(entry.key.object());
        if constexpr (Cls::kKind == SlotKind::kMap) Py_VISIT(entry.value);
    }
    return 0;
}

// Moves every entry of `table` out into the returned table and leaves
// `table` empty, with its reserve exponent and seed. When not even an empty
// table can be had, releases the entries in place and returns nothing.
template <class Table>
std::optional<Table> detach_entries(Table& table) noexcept {
    try {
        Table empty = Table::create(0, table.reserve_exponent(), table.seed());
        std::swap(table, empty);
        return std::optional<Table>(std::move(empty));
    } catch (...) {
        table.clear();
        return std::nullopt;
    }
}

template <class Cls>
int collection_gc_clear(PyObject* self) {
    auto& collection = as_collection<Cls>(self);
    // Declared before the borrow, so destroyed after it is returned.
    std::optional<typename Cls::Table> detached;
    CollectorBorrow<true> borrow(collection.borrow);
    if (!borrow) return 0;
    detached = detach_entries(collection.table);
    bump(collection);
    return 0;
}

}  // namespace korvane::py
