#pragma once
// Keys and values that leave a table while its borrow is held, released
// only once the borrow has ended.
//
// Dropping the last reference to an object runs its finaliser, and a
// finaliser may use the very collection the object came from (`__del__`
// writing to the map, as it may with a dict). Inside the borrow it would
// meet "Already borrowed", and the error would be lost to "Exception
// ignored". So an operation that removes or replaces entries declares a
// DeferredRelease before its borrow guard; whatever it takes out of the
// table it hands to that, and the references are dropped when the
// DeferredRelease goes out of scope, after the guard.
//
//     DeferredRelease deferred;               // first: destroyed last
//     ExclusiveBorrow borrow(map.borrow);
//     ...
//     remove_equal(map.table, *probe, deferred);
//
// Keeping a reference needs memory; if even that is refused, the reference
// is dropped at once, inside the borrow, which is safe for the table (the
// entry has left it) and only lets that one finaliser meet the borrow. The
// first three references are kept in place: what nearly every operation
// hands over is a removed key and its value (held twice by `del m[k]`: the
// value remove_equal gives the caller goes back to the same DeferredRelease)
// or one replaced value. A heap allocation for them was a tenth of the time
// of `del m[k]`.

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/engine.hpp"
#include "common/iter/slot_walk.hpp"
#include "python/prefetch.hpp"
#include "python/ref.hpp"

namespace korvane::py {

class DeferredRelease {
public:
    DeferredRelease() = default;
    DeferredRelease(const DeferredRelease&) = delete;
    DeferredRelease& operator=(const DeferredRelease&) = delete;
    // Released in the order they were handed over.
    ~DeferredRelease() {
        for (OwnedRef& reference : first_) reference.reset();
        for (OwnedRef& reference : rest_) reference.reset();
    }

    // Takes over one reference to `object` (nullptr is ignored).
    void hold(PyObject* object) noexcept {
        if (!object) return;
        OwnedRef reference = OwnedRef::steal(object);
        if (first_count_ < first_.size()) {
            first_[first_count_++] = std::move(reference);
            return;
        }
        try {
            rest_.push_back(std::move(reference));
        } catch (const std::bad_alloc&) {
            // `reference` drops it now, inside the borrow.
        }
    }

    // Takes new references to every key and value of `table`, so that the
    // table's own can be released (clear) without running a finaliser. False
    // when the memory for them is refused; nothing is held then.
    template <class Table>
    bool hold_copies_of_all(const Table& table) noexcept {
        const std::uint64_t per_entry = Table::kKind == SlotKind::kMap ? 2 : 1;
        try {
            rest_.reserve(rest_.size() + table.size() * per_entry);
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (const auto& entry : Entries<Table>(table)) {
            rest_.push_back(OwnedRef::borrow(entry.key.object()));
            if constexpr (Table::kKind == SlotKind::kMap) rest_.push_back(OwnedRef::borrow(entry.value));
        }
        return true;
    }

private:
    std::array<OwnedRef, 3> first_;
    std::size_t first_count_ = 0;
    std::vector<OwnedRef> rest_;
};

// Removes the entry equal to `probe` (a comparison that raises throws
// ComparisonRaised before anything changed) and hands its key to
// `deferred`. Maps: the value, now the caller's, or empty when absent.
// Sets: whether an element was removed. The engine's clean-up runs last, so
// a failure there leaks nothing.
template <class Table>
auto remove_equal(Table& table, const typename Table::Key& probe, DeferredRelease& deferred) {
    constexpr bool kMap = Table::kKind == SlotKind::kMap;
    using Result = std::conditional_t<kMap, std::optional<PyObject*>, bool>;
    std::optional<SlotIndex> slot = table.find_slot(probe);
    if (!slot) return Result{};
    // The immediate removal: its clean-up checks only the level the entry
    // left. Until that clean-up has succeeded the value belongs to
    // `deferred` too; the caller gets a reference of its own.
    auto entry = table.remove_at(*slot, [&](const auto& taken) {
        deferred.hold(taken.key.object());
        if constexpr (kMap) deferred.hold(Py_NewRef(taken.value));
    });
    if constexpr (kMap) {
        return Result{entry.value};
    } else {
        return Result{true};
    }
}

}  // namespace korvane::py
