/*
 * Gives tests a thin view of a table's internals, passing each call straight to the wrapped table
 * and keeping no state but a reference to it. One wrapper serves both engines because a class
 * template's member bodies are instantiated only when used, so a call fails to compile only if its
 * table lacks that member.
 */
#pragma once
// TableAccess (common/table_access.hpp) for the C++ tests: forwards to the
// members the engines keep private for tests and benchmarks. Wrap a table
// where it is used: TableAccess(map).level_count().

#include <utility>

#include "common/iter/slot_walk.hpp"
#include "common/table_access.hpp"

namespace korvane {

template <class Table>
class TableAccess {
public:
    explicit TableAccess(Table& table) noexcept : table_(table) {}

    // Elastic tables.
    unsigned level_count() const noexcept { return table_.level_count(); }
    auto level_size(unsigned level) const noexcept { return table_.level_size(level); }
    auto level_live(unsigned level) const noexcept { return table_.level_live(level); }
    auto level_deleted(unsigned level) const noexcept { return table_.level_deleted(level); }
    unsigned level_of_slot(SlotIndex slot) const noexcept { return table_.level_of_slot(slot); }
    auto batch_end(unsigned batch) const noexcept { return table_.batch_end(batch); }
    auto batch_window() const noexcept { return table_.batch_window(); }
    auto probe_bound() const noexcept { return table_.probe_bound(); }
    // Plain auto drops references, so the caller gets a value even if the table returns a
    // reference.
    auto probe_list() const noexcept { return table_.probe_list(); }
    auto probe_list_reserved() const noexcept { return table_.probe_list_reserved(); }
    auto filter_buckets() const noexcept { return table_.filter_buckets(); }

    // Both engines.
    template <class Key>
    bool filter_may_contain(const Key& key) const noexcept {
        return table_.filter_may_contain(key);
    }

    // Funnel tables.
    template <class Key>
    auto walk_sequence(const Key& key) const {
        return table_.walk_sequence(key);
    }
    template <class Wanted, class Consume>
    void drain(Wanted&& wanted, Consume&& consume) {
        // Forwarding keeps each callable an lvalue or rvalue as passed, so this layer copies
        // neither.
        table_.drain(std::forward<Wanted>(wanted), std::forward<Consume>(consume));
    }

private:
    // Not owned: the table must outlive the wrapper.
    Table& table_;
};

template <class Table>
TableAccess(Table&) -> TableAccess<Table>;

}  // namespace korvane
