#pragma once
// What both engines' stores (common/table.hpp says what a store is) keep
// alike: the block, the size, the table's hashing and its reserve exponent
// in the store, the low-water cursor and the removals since the filter was
// rebuilt in the block's header, and the readers and checks over them. A
// store derives from StoreCounters (the members) and StoreBase<Store, ...>
// (what reads them), and supplies walk(), control(), insertion_limit(),
// check_counters(), check_entry(slot), header() (its Header, derived from
// StoreHeader, in the block) and fields(): a std::tie of its own members,
// which swap() exchanges after the counters.
//
// Every collection object holds a store, and most of a store's state is
// read only when the table changes; so the store keeps what a lookup reads
// and the block's header (common/storage.hpp, HeadedBlock) the rest. A store
// without a block has no header: its cold state is that of an empty table,
// which the readers answer without one.

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <tuple>

#include "common/checking.hpp"
#include "common/iter/slot_walk.hpp"
#include "common/probe_stats.hpp"
#include "common/storage.hpp"
#include "key/hashing.hpp"
#include "key/policy.hpp"
#include "map/sizing.hpp"

namespace korvane {

template <class Store, KeyPolicy Policy, class KeyHashes>
class StoreBase;

// The cold state both stores keep alike, first in either store's header.
struct StoreHeader {
    SlotIndex low_water = 0;            // no occupied slot lies below it
    std::uint64_t filter_removals = 0;  // since the filter was last rebuilt
};

// The members themselves, in a base that depends on no template parameter
// so that the stores name them directly.
class StoreCounters {
protected:
    StoreCounters() noexcept = default;
    StoreCounters(const TableHashing& hashing, std::uint32_t exponent) noexcept
        : hashing_(hashing), exponent_(exponent) {}
    StoreCounters(const StoreCounters&) = delete;
    StoreCounters& operator=(const StoreCounters&) = delete;
    ~StoreCounters() = default;

    // A block of `bytes` (zeroed as HeadedBlock says) with a Header made in
    // front of it; the store destroys it with drop_header().
    template <class Header>
    void make_block(std::size_t bytes, std::size_t front, std::size_t back) {
        static_assert(alignof(Header) <= alignof(std::uint64_t) && sizeof(Header) <= HeadedBlock::kMaxHeaderBytes,
                      "the block aligns its header to a word, and says in 16 bits how far in front of its body it is");
        block_ = HeadedBlock(sizeof(Header), bytes, front, back);
        new (block_.header(sizeof(Header))) Header{};
    }

    template <class Header>
    Header& header_in_block() const noexcept {
        return *std::launder(static_cast<Header*>(block_.header(sizeof(Header))));
    }

    template <class Header>
    void drop_header() noexcept {
        if (block_) header_in_block<Header>().~Header();
    }

    HeadedBlock block_;
    std::uint64_t size_ = 0;
    TableHashing hashing_;
    std::uint32_t exponent_ = kDefaultReserveExponent;

private:
    template <class, KeyPolicy, class>
    friend class StoreBase;

    auto counters() noexcept { return std::tie(block_, size_, hashing_, exponent_); }
};

template <class Store, KeyPolicy Policy, class KeyHashes>
class StoreBase {
public:
    using Key = typename Policy::Key;

    std::uint64_t size() const noexcept { return store().size_; }
    std::uint32_t reserve_exponent() const noexcept { return store().exponent_; }
    std::uint64_t seed() const noexcept { return store().hashing_.seed; }
    std::uint64_t filter_removals() const noexcept { return store().block_ ? store().header().filter_removals : 0; }

    // The key's per-table hashes.
    KeyHashes hashes_of(const Key& key) const noexcept {
        return KeyHashes(store().hashing_.mixed(Policy::stored_hash(key)));
    }

    // The free slot a new key known to be absent takes (the store's
    // new_spot): no key compared.
    auto prepare_insert(const KeyHashes& hashes) {
        OperationTally placed;
        auto spot = store().new_spot(hashes, placed);
        record_probes(placed, &ProbeStats::placement);
        return spot;
    }

    // The first occupied slot in slot order, searched from the low-water
    // cursor, which then stays there: draining the table from the front
    // costs O(1) per entry on average instead of a scan from slot 0.
    std::optional<SlotIndex> first_occupied() noexcept {
        Store& self = store();
        if (self.size_ == 0) return std::nullopt;
        SlotIndex& low_water = self.header().low_water;
        std::optional<SlotIndex> slot = self.walk().resumed_at(low_water, self.size_).next();
        if (slot) low_water = *slot;
        return slot;
    }

    // Removed keys leave their bits behind; once more keys were removed
    // than the table can hold, the filter is mostly stale.
    bool filter_stale() const noexcept { return filter_removals() > store().insertion_limit(); }

    // Recomputes every counter from the slots, then checks that every stored
    // key is found where it sits; throws InvariantFailure naming the first
    // mismatch.
    void check_consistency() const {
        store().check_counters();
        SlotWalk occupied = store().walk();
        while (std::optional<SlotIndex> slot = occupied.next()) store().check_entry(*slot);
    }

#if KORVANE_CHECK_CONSISTENCY
    // Fault hook of the checked build: gives the first stored key another
    // tag; false for an empty table.
    bool break_tag_for_test() noexcept {
        std::optional<SlotIndex> slot = store().walk().next();
        if (slot) store().control()[*slot] = another_tag(store().control()[*slot]);
        return slot.has_value();
    }
#endif

    // Exchanges everything with `other`: the counters, then the store's own
    // fields().
    void swap(Store& other) noexcept {
        auto own_counters = store().counters();
        auto other_counters = other.counters();
        own_counters.swap(other_counters);
        auto own_fields = store().fields();
        auto other_fields = other.fields();
        own_fields.swap(other_fields);
    }

protected:
    StoreBase() noexcept = default;
    ~StoreBase() = default;

private:
    const Store& store() const noexcept { return static_cast<const Store&>(*this); }
    Store& store() noexcept { return static_cast<Store&>(*this); }
};

}  // namespace korvane
