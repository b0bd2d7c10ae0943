#pragma once
// TableAccess (common/table_access.hpp) for the C++ tests: reaches the store
// a table keeps private, for the shapes tests look at. Wrap a table where it
// is used: TableAccess(map).level_count().

#include <optional>
#include <utility>

#include "common/iter/slot_walk.hpp"
#include "common/probe_stats.hpp"
#include "common/table_access.hpp"

namespace korvane {

template <class Table>
class TableAccess {
public:
    explicit TableAccess(Table& table) noexcept : table_(table) {}

    // Elastic tables.
    unsigned level_count() const noexcept { return store().level_count(); }
    auto level_size(unsigned level) const noexcept { return store().level(level).size; }
    auto level_live(unsigned level) const noexcept { return store().level(level).live; }
    auto level_deleted(unsigned level) const noexcept { return store().level(level).deleted; }
    unsigned level_of_slot(SlotIndex slot) const noexcept { return store().level_of(slot); }
    auto batch_end(unsigned batch) const { return store().geometry().batch_end[batch]; }
    auto batch_window() const noexcept { return store().window(); }
    auto probe_bound() const noexcept { return store().probes().bound(); }
    // The admitted coordinates past the primary probe, in position order.
    auto probe_list() const { return store().probes().listed(store().geometry().levels); }
    auto filter_buckets() const noexcept { return store().bucket_count(); }
    // The store a rebuild at the same size makes, aside: the table keeps its
    // own, and the result shares its entries, so it must not release them.
    auto rebuilt_aside() const { return store().rebuilt(store().slot_count(), RebuildKind::kFailedSearch); }

    // Both engines: whether the filter lets `key` through to the probes.
    template <class Key>
    bool filter_may_contain(const Key& key) const noexcept {
        return store().filter_may_contain(store().hashes_of(key));
    }
    template <class Key>
    auto hashes_of(const Key& key) const noexcept {
        return store().hashes_of(key);
    }

    // Funnel tables.
    const auto& layout() const noexcept { return store().layout(); }
    auto filter_words() const noexcept { return store().filter_words(); }
    // The walk along a key's probe sequence.
    template <class Key>
    auto walk_sequence(const Key& key) const {
        NoTally not_counted;
        return store().walk_along(key, store().hashes_of(key), not_counted);
    }

    // Sweeps the slots from 0 up, taking every entry for which
    // wanted(const Entry&) holds and handing it to consume(Entry&&), which
    // owns it from then on and returns false to end the sweep early.
    // Maintenance runs once, when the sweep ends.
    template <class Wanted, class Consume>
    void drain(Wanted&& wanted, Consume&& consume) {
        SlotWalk slots = table_.walk();
        try {
            while (std::optional<SlotIndex> slot = slots.next()) {
                if (!wanted(std::as_const(table_.entry_at(*slot)))) continue;
                if (!consume(table_.take_at(*slot))) break;
            }
        } catch (...) {
            table_.maintain();
            throw;
        }
        table_.maintain();
    }

private:
    const auto& store() const noexcept { return table_.store_; }

    // Not owned: the table must outlive the wrapper.
    Table& table_;
};

template <class Table>
TableAccess(Table&) -> TableAccess<Table>;

}  // namespace korvane
