#pragma once
// A table's entries in slot order: for range-for, and with a look ahead
// for walks that dereference what they visit.

#include <optional>

#include "common/inline.hpp"
#include "common/iter/slot_walk.hpp"

namespace korvane {

// What a walk does with the entry kLookaheadDistance occupied slots ahead of
// the one it yields: nothing, by default.
struct NoLookahead {
    template <class Entry>
    void operator()(const Entry&) const noexcept {}
};

// Slot order is hash order, so whatever consecutive entries point to lies
// anywhere in memory. A walk that dereferences what it visits can hand each
// entry kLookaheadDistance slots ahead to `Lookahead` (a prefetch) so that
// the cache miss is under way while the entries before it are handled. Over
// a million Python int keys, 4 ahead halved the time of a loop over the keys;
// 8 measured the same as 4.
inline constexpr int kLookaheadDistance = 4;

// A slot walk that shows `lookahead` the entry kLookaheadDistance occupied
// slots ahead of each slot it yields; the first kLookaheadDistance entries
// are not shown. A lookahead with state (the table the entries go into)
// is passed in; a stateless one is made by default.
template <class Table, class Lookahead = NoLookahead>
class LookaheadWalk {
public:
    LookaheadWalk(const Table& table, SlotWalk walk, Lookahead lookahead = Lookahead{}) noexcept
        : table_(&table), walk_(walk), ahead_(walk), lookahead_(lookahead) {
        for (int i = 0; i < kLookaheadDistance; ++i) (void)ahead_.next();
    }

    // Inline, also where the compiler would keep it a call: as a call, its
    // optional result went back through memory, a one-byte store read back
    // as a word before it had landed, which stalled every step of a copy.
    KORVANE_INLINE std::optional<SlotIndex> next() noexcept {
        if (std::optional<SlotIndex> slot = ahead_.next()) lookahead_(table_->entry_at(*slot));
        return walk_.next();
    }

private:
    const Table* table_;
    SlotWalk walk_;
    SlotWalk ahead_;
    [[no_unique_address]] Lookahead lookahead_;
};

// The entries of a table in slot order, for range-for. Like the SlotWalk it
// wraps, it must not outlive a change to the table; callers hold a borrow.
template <class Table, class Lookahead = NoLookahead>
class EntriesOf {
public:
    struct End {};

    class Iterator {
    public:
        Iterator(const Table& table, Lookahead lookahead) noexcept
            : table_(&table), walk_(table, table.walk(), lookahead), slot_(walk_.next()) {}
        typename Table::Entry& operator*() const noexcept { return table_->entry_at(*slot_); }
        Iterator& operator++() noexcept {
            slot_ = walk_.next();
            return *this;
        }
        bool operator==(End) const noexcept { return !slot_; }

    private:
        const Table* table_;
        LookaheadWalk<Table, Lookahead> walk_;
        std::optional<SlotIndex> slot_;
    };

    explicit EntriesOf(const Table& table, Lookahead lookahead = Lookahead{}) noexcept
        : table_(table), lookahead_(lookahead) {}
    Iterator begin() const noexcept { return Iterator(table_, lookahead_); }
    End end() const noexcept { return {}; }

private:
    const Table& table_;
    [[no_unique_address]] Lookahead lookahead_;
};

}  // namespace korvane
