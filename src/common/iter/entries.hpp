#pragma once
// A table's entries in slot order, for range-for, over the slot walk.

#include <optional>

#include "common/iter/slot_walk.hpp"

namespace korvane {

// The entries of a table in slot order, for range-for. Like the SlotWalk it
// wraps, it must not outlive a change to the table; callers hold a borrow.
template <class Table>
class EntriesOf {
public:
    struct End {};

    class Iterator {
    public:
        explicit Iterator(const Table& table) noexcept : table_(&table), walk_(table.walk()), slot_(walk_.next()) {}
        typename Table::Entry& operator*() const noexcept { return table_->entry_at(*slot_); }
        Iterator& operator++() noexcept {
            slot_ = walk_.next();
            return *this;
        }
        bool operator==(End) const noexcept { return !slot_; }

    private:
        const Table* table_;
        SlotWalk walk_;
        std::optional<SlotIndex> slot_;
    };

    explicit EntriesOf(const Table& table) noexcept : table_(table) {}
    Iterator begin() const noexcept { return Iterator(table_); }
    End end() const noexcept { return {}; }

private:
    const Table& table_;
};

}  // namespace korvane
