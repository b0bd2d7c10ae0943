#pragma once
// FunnelStore: the store of a funnel table (common/table.hpp says what a
// store is and what it supplies): one storage block and every counter that
// describes it, and the one walk along a key's probe sequence that serves
// lookup and placement alike. table.hpp explains the design.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/checking.hpp"
#include "common/control.hpp"
#include "common/engine.hpp"
#include "common/failure.hpp"
#include "common/group.hpp"
#include "common/inline.hpp"
#include "common/iter/slot_walk.hpp"
#include "common/probe_profile.hpp"
#include "common/probe_stats.hpp"
#include "common/storage.hpp"
#include "common/uint128.hpp"
#include "funnel/geometry.hpp"
#include "funnel/layout_memo.hpp"
#include "funnel/probe.hpp"
#include "key/hashing.hpp"
#include "key/policy.hpp"
#include "map/sizing.hpp"
#include "map/store_base.hpp"

namespace korvane::funnel {

// Spreads the low 16 bits of x to the even bit positions: bit i goes to 2i.
constexpr std::uint32_t spread_to_even_bits(std::uint32_t x) noexcept {
    x &= 0xFFFF;
    x = (x | (x << 8)) & 0x00FF00FFu;
    x = (x | (x << 4)) & 0x0F0F0F0Fu;
    x = (x | (x << 2)) & 0x33333333u;
    x = (x | (x << 1)) & 0x55555555u;
    return x;
}

// The masks of one probe window, in window positions: which positions are
// free (empty or deleted) and which hold the key's tag.
struct WindowMasks {
    BitMask free;
    BitMask match;
};

// The same with the empty positions apart, for tables holding deleted
// slots, where only an empty slot ends a walk.
struct WindowMasksWithEmpty {
    BitMask free;
    BitMask match;
    BitMask empty;
};

// Two window masks side by side, the first's positions even, the second's odd.
KORVANE_INLINE inline BitMask interleave(BitMask first, BitMask second) noexcept {
    return BitMask(spread_to_even_bits(first.bits()) | (spread_to_even_bits(second.bits()) << 1));
}

// Reads a key's probe windows. Made once per walk from the control bytes
// and the key's tag, it keeps both in the walk's registers: read through
// the store and the key's hashes, they were loaded again for every window
// (the compiler may not load ahead of a window's rejected-draw branch), and
// a tag kept as a byte went through memory on its way to the vector, a
// stall on every walk.
class WindowReader {
public:
    WindowReader(const ControlByte* control, HashTag tag) noexcept : control_(control), tag_(tag) {}

    // Only for a table without deleted slots, whose free slots are its
    // empty ones (one compare fewer).
    KORVANE_INLINE WindowMasks read_without_deleted(const ProbeWindow& window) const noexcept {
        if (!window.interleaved) {
            Group group(control_ + window.first);
            return {group.match_empty().below(window.span), group.match(tag_).below(window.span)};
        }
        const unsigned width = window.span / 2;
        Group first(control_ + window.first), second(control_ + window.second);
        return {interleave(first.match_empty().below(width), second.match_empty().below(width)),
                interleave(first.match(tag_).below(width), second.match(tag_).below(width))};
    }

    KORVANE_INLINE WindowMasksWithEmpty read_with_empty(const ProbeWindow& window) const noexcept {
        if (!window.interleaved) {
            Group group(control_ + window.first);
            return {group.match_free().below(window.span), group.match(tag_).below(window.span),
                    group.match_empty().below(window.span)};
        }
        const unsigned width = window.span / 2;
        Group first(control_ + window.first), second(control_ + window.second);
        return {interleave(first.match_free().below(width), second.match_free().below(width)),
                interleave(first.match(tag_).below(width), second.match(tag_).below(width)),
                interleave(first.match_empty().below(width), second.match_empty().below(width))};
    }

    KORVANE_INLINE BitMask free(const ProbeWindow& window) const noexcept {
        if (!window.interleaved) return Group(control_ + window.first).match_free().below(window.span);
        const unsigned width = window.span / 2;
        return interleave(Group(control_ + window.first).match_free().below(width),
                          Group(control_ + window.second).match_free().below(width));
    }

private:
    const ControlByte* control_;
    RepeatedTag tag_;
};

// How a walk along a key's probe sequence ended.
enum class WalkEnd : std::uint8_t {
    kFound,      // the key is at `slot`
    kVacant,     // absent; `slot` is where it belongs
    kFull,       // absent, and the sequence has no free slot
    kExhausted,  // a reduction gave up; treated like kFull
};

// What a walk is for: a lookup wants the key's slot only, an insertion
// also where an absent key belongs (the first deleted slot passed counts).
enum class WalkPurpose : std::uint8_t { kLookup, kInsertion };

struct WalkOutcome {
    WalkEnd end;
    SlotIndex slot = 0;
};

inline constexpr std::uint32_t kFunnelMaxExponent = 63;

// Two uniform probes of one key may name the same slot (the other regions
// of a sequence never repeat a slot): the slots there whose key a walk has
// compared and found unequal, so that it compares each stored key once. A
// sequence has at most six uniform probes below 2^64 slots.
class UniformSlotsCompared {
public:
    bool contains(SlotIndex slot) const noexcept {
        return std::find(slots_.begin(), slots_.begin() + count_, slot) != slots_.begin() + count_;
    }
    void add(SlotIndex slot) noexcept {
        if (count_ < slots_.size()) slots_[count_++] = slot;
    }

private:
    std::array<SlotIndex, 8> slots_;
    unsigned count_ = 0;
};

template <KeyPolicy P, SlotKind K>
class FunnelStore : public StoreCounters, public StoreBase<FunnelStore<P, K>, P, KeyHashes> {
    using Base = StoreBase<FunnelStore<P, K>, P, KeyHashes>;
    friend Base;

public:
    // Below 3 the funnel geometry has no division of the slots at all.
    static constexpr std::uint32_t kMinReserveExponent = kFunnelMinReserveExponent;
    using Policy = P;
    using Key = typename Policy::Key;
    using Entry = EntryOf<Policy, K>;
    static constexpr SlotKind kKind = K;

    // Where an insertion goes: the slot holding an equal key (present), or
    // the free slot a new entry takes.
    struct Spot {
        bool present;
        SlotIndex slot;
    };

    // A removed entry. No level comes with it, unlike the elastic store: the
    // deleted-slot limit here is the whole table's.
    struct Taken {
        Entry entry;
    };

    // An entry placed by fallback, outside its key's sequence: its key's
    // mixed hash and its slot. The list is kept in that order, so that a
    // lookup finds the entries of its own hash (the only ones that can be
    // equal to its key) by a binary search, and a removal finds its own.
    struct DisplacedSlot {
        std::uint64_t mixed;
        SlotIndex slot;

        friend bool operator<(const DisplacedSlot& a, const DisplacedSlot& b) noexcept {
            return a.mixed != b.mixed ? a.mixed < b.mixed : a.slot < b.slot;
        }
    };

    // What the store keeps in its block's header: the fallback list.
    struct Header : StoreHeader {
        StorageVector<DisplacedSlot> displaced_slots;  // entries placed by fallback, by hash
    };

    static_assert(std::is_trivially_copyable_v<Entry>,
                  "entries live in raw storage and are moved between blocks by plain copies");
    static_assert(alignof(Entry) <= 8, "entries start right after the control bytes, padded to 8");

    // No storage: the state of an empty table (capacity 0), which keeps its
    // exponent and seed for the first growth.
    FunnelStore(std::uint32_t exponent, const TableHashing& hashing) noexcept : StoreCounters(hashing, exponent) {}

    // The store of a table whose insertion limit holds `capacity` entries.
    // Throws ConstructionFailure (exponent below 3, or no such table) or
    // std::bad_alloc.
    static FunnelStore create(std::uint64_t capacity, std::uint32_t exponent, std::uint64_t seed) {
        if (exponent < kMinReserveExponent)
            throw ConstructionFailure(ConstructionError::exponent_below_minimum(exponent, kMinReserveExponent));
        const TableHashing hashing = TableHashing::for_seed(seed);
        if (capacity == 0) return FunnelStore(exponent, hashing);
        auto overflow = [] { return ConstructionFailure(ConstructionError::from(CapacityError::kOverflow)); };
        if (exponent > kFunnelMaxExponent) throw overflow();
        auto slots = LayoutMemo::slot_count_of(capacity, exponent);
        if (!slots) throw overflow();
        auto layout = LayoutMemo::layout_of(*slots, exponent);
        if (!layout) throw ConstructionFailure(ConstructionError::from(layout.error()));
        auto block = funnel_block_layout(*slots, sizeof(Entry));
        if (!block) throw overflow();
        return FunnelStore(std::move(*layout), *block, exponent, hashing);
    }

    // Allocates the block for `layout`, its control bytes and filter zeroed;
    // throws std::bad_alloc.
    FunnelStore(SharedLayout layout, const FunnelBlockLayout& block, std::uint32_t exponent,
                const TableHashing& hashing)
        : StoreCounters(hashing, exponent), filter_words_(block.filter_words) {
        make_block<Header>(static_cast<std::size_t>(block.bytes), static_cast<std::size_t>(block.entries_offset),
                           static_cast<std::size_t>(block.filter_offset));
        layout_ = std::move(layout);
        filter_ = reinterpret_cast<std::uint64_t*>(block_.data() + block.filter_offset);
    }

    // A moved-from store is empty but keeps its exponent and seed (unlike an
    // elastic one): a moved-from funnel table can still grow from nothing.
    FunnelStore(FunnelStore&& other) noexcept : FunnelStore(other.exponent_, other.hashing_) { this->swap(other); }
    ~FunnelStore() { drop_header<Header>(); }
    FunnelStore& operator=(FunnelStore&& other) noexcept {
        FunnelStore taken(std::move(other));
        this->swap(taken);
        return *this;
    }

    // ---- Reading -----------------------------------------------------------

    using Base::hashes_of;
    std::uint64_t slot_count() const noexcept { return layout().slot_count; }
    std::uint64_t insertion_limit() const noexcept { return layout().limit; }
    // The empty layout for a store without a block.
    const FunnelLayout& layout() const noexcept { return *layout_; }
    std::uint64_t filter_words() const noexcept { return filter_words_; }
    // The bytes this store holds on the heap: its block and the list of
    // displaced entries. Its layout belongs to every table of its shape, and
    // to none of them more than another.
    std::uint64_t allocated_bytes() const noexcept {
        if (!block_) return 0;
        return block_.size() + header().displaced_slots.capacity() * sizeof(DisplacedSlot);
    }
    std::uint64_t deleted_slots() const noexcept { return deleted_; }
    // The levels, then the two halves of the special array (empty halves in
    // a store without storage); the store keeps no count per region, so the
    // entries are counted from the slots.
    std::vector<Region> regions() const {
        std::vector<Region> regions;
        const FunnelLayout& shape = layout();
        for (const FunnelLevel& level : shape.levels()) {
            const std::uint64_t slots = level.buckets * shape.bucket_width;
            regions.push_back(Region{Region::Kind::kLevel, slots, occupied_in(level.start, level.start + slots)});
        }
        regions.push_back(
            Region{Region::Kind::kUniform, shape.uniform_size, occupied_in(shape.main_size, shape.two_choice_start)});
        regions.push_back(Region{Region::Kind::kTwoChoice, slot_count() - shape.two_choice_start,
                                 occupied_in(shape.two_choice_start, slot_count())});
        return regions;
    }
    bool displaced() const noexcept { return displaced_; }

    // The control bytes open the block's body.
    ControlByte* control() const noexcept { return reinterpret_cast<ControlByte*>(block_.data()); }
    Entry& entry(SlotIndex slot) const noexcept { return entries()[slot]; }
    SlotWalk walk() const noexcept { return SlotWalk(control(), slot_count(), size_); }

    // ---- Presence filter ----------------------------------------------------
    // Two bits per key in one word. Only insertions set bits; a removed key's
    // bits stay until the filter is rebuilt, so "set" means "may be present".
    bool filter_may_contain(const KeyHashes& hashes) const noexcept {
        return filter_words_ != 0 && filter_spot(hashes).holds();
    }

    // Starts fetching what a lookup or an insertion of the key reads first:
    // its filter word and the first window of its probe sequence. Only a
    // hint: nothing is read or changed, and a store that changes before the
    // key arrives costs a wasted fetch.
    void prefetch(const KeyHashes& hashes) const noexcept {
        if (filter_words_ != 0) __builtin_prefetch(&filter_[hashes.filter_word(filter_words_)]);
        if (filter_words_ == 0) return;
        visit_table_probe_windows(*layout_, hashes, [&](const ProbeWindow& window) {
            __builtin_prefetch(control() + window.first);
            __builtin_prefetch(entries() + window.first);
            return true;
        });
    }

    // ---- Lookup ------------------------------------------------------------

    // The slot holding `key`: the filter first, then the walk, then (only
    // in a displaced table) the displaced entries of its hash. No size check
    // first: an empty filter already turns every key away. Inline in every
    // caller, as the walks are calls of their own: left to itself, GCC made
    // it a call inside a removal, about 30 instructions an erase.
    template <class Tally>
    KORVANE_INLINE std::optional<SlotIndex> locate_counted(const Key& key, const KeyHashes& hashes,
                                                           Tally& tally) const {
        if (!filter_may_contain(hashes)) return std::nullopt;
        WalkOutcome outcome = walk_along(key, hashes, tally);
        if (outcome.end == WalkEnd::kFound) return outcome.slot;
        if (!displaced_) return std::nullopt;
        return displaced_for(key, hashes, tally);
    }

    // A lookup's walk (kLookup) or an insertion's, which also says where a
    // key it does not find belongs.
    template <WalkPurpose kPurpose = WalkPurpose::kLookup, class Tally>
    WalkOutcome walk_along(const Key& key, const KeyHashes& hashes, Tally& tally) const {
        // Without deleted slots the first free slot of a window is its first
        // empty one, and nothing needs remembering.
        return deleted_ == 0 ? walk_windows<false, kPurpose>(key, hashes, tally)
                             : walk_windows<true, kPurpose>(key, hashes, tally);
    }

    // For a displaced table once the walk has missed: the entries placed by
    // fallback with the key's hash. None of them lies in the key's sequence
    // (a fallback happens only when every slot of the sequence is taken, and
    // keys of one hash share their sequence), so none was compared by the
    // walk; and an entry in its own sequence has no empty slot before it
    // there (removals leave deleted slots), so the walk finds every other
    // key. The answer is that of a scan of every slot.
    template <class Tally>
    std::optional<SlotIndex> displaced_for(const Key& key, const KeyHashes& hashes, Tally& tally) const {
        auto first = std::lower_bound(header().displaced_slots.begin(), header().displaced_slots.end(),
                                      DisplacedSlot{hashes.mixed(), 0});
        for (auto at = first; at != header().displaced_slots.end() && at->mixed == hashes.mixed(); ++at) {
            tally.examine();
            if (Policy::keys_equal(entries()[at->slot].key, key)) return at->slot;
        }
        return std::nullopt;
    }

    // ---- Placing -----------------------------------------------------------

    // Lookup and placement in one walk, unlike the elastic store, which
    // looks up first: a walk that misses ends at the slot the key belongs
    // in. Changes nothing but the slot count (growth at the limit). The
    // walk counts as the presence check, a search for a free slot after it
    // as the placement.
    //
    // Most insertions are of a key the filter turns away, in a table below
    // its limit: they take the free-slot search inline, in the insertion's
    // own function. As a call, the search saved and restored six registers
    // and the insertion spilled what it kept across it, on every insertion.
    // Everything else (a walk, growth, no storage yet, no free slot in the
    // sequence) goes the whole way, out of line.
    KORVANE_INLINE Spot find_or_prepare_insert(const Key& key, const KeyHashes& hashes) {
        if (filter_words_ != 0 && size_ < layout_->limit) [[likely]] {
            const FilterSpot filter = filter_spot(hashes);
            if (filter.holds()) return walked_insertion(key, hashes);
            OperationTally placed;
            if (const SlotIndex slot = first_free_in_sequence(hashes, placed); slot != kNoSlot) [[likely]] {
                filter.set();
                record_probes(OperationTally{}, &ProbeStats::presence);
                record_probes(placed, &ProbeStats::placement);
                return {false, slot};
            }
        }
        return find_or_prepare_insert_in_full(key, hashes);
    }

    // A key the filter lets through, in a table below its limit (a removed
    // key inserted again keeps its bits): straight to the walk, without
    // testing storage, limit and filter again on the way.
    KORVANE_NOINLINE Spot walked_insertion(const Key key, const KeyHashes hashes) {
        OperationTally looked;
        const Spot spot = *spot_by_walk(key, hashes, looked);
        record_probes(looked, &ProbeStats::presence);
        if (!spot.present) record_probes(OperationTally{}, &ProbeStats::placement);
        return spot;
    }

    // The key and its hashes by value: a word each, kept in registers where
    // a reference would make the inline caller spill them to have an
    // address.
    KORVANE_NOINLINE Spot find_or_prepare_insert_in_full(const Key key, const KeyHashes hashes) {
        OperationTally looked;
        OperationTally placed;
        Spot spot = walk_to_spot(key, hashes, looked, placed);
        record_probes(looked, &ProbeStats::presence);
        if (!spot.present) record_probes(placed, &ProbeStats::placement);
        return spot;
    }

    // Writes a new entry at the vacant `spot`, whose search set the key's
    // filter bits.
    void put(Spot spot, const Entry& entry, const KeyHashes& hashes) noexcept {
        if (write_entry(spot.slot, entry, hashes) == ControlByte::kDeleted) --deleted_;
        ++size_;
        header().low_water = std::min(header().low_water, spot.slot);
    }

    // The smallest admissible slot count whose limit holds `needed` and at
    // least twice the current limit; empty when no table of this exponent
    // has one.
    std::optional<std::uint64_t> reserve_target(std::uint64_t needed) const {
        std::optional<std::uint64_t> target = funnel_growth_target(needed, insertion_limit());
        if (!target || exponent_ < kMinReserveExponent || exponent_ > kFunnelMaxExponent) return std::nullopt;
        auto slots = LayoutMemo::slot_count_of(*target, exponent_);
        if (!slots) return std::nullopt;
        return *slots;
    }

    // Whether a store of `slots` slots can exist: a block of that size and a
    // division of the slots into levels (which allocates the level records,
    // so it may throw std::bad_alloc).
    bool can_lay_out(std::uint64_t slots) const {
        return funnel_block_layout(slots, sizeof(Entry)) && LayoutMemo::layout_of(slots, exponent_);
    }

    // The first free slot of the key's sequence, else the fallback, which
    // fails with `failure` when the whole table is full. Inline, as the
    // search is: a call of its own took the hashes through memory.
    template <class Tally>
    KORVANE_INLINE SlotIndex slot_for_new(const KeyHashes hashes, Tally& tally, const char* failure) {
        if (SlotIndex slot = first_free_in_sequence(hashes, tally); slot != kNoSlot) [[likely]]
            return slot;
        return slot_anywhere(hashes, failure);
    }

    // The first free slot from slot 0, outside the key's own sequence: the
    // store becomes displaced and lists the slot, which the caller fills
    // next. The insertion limit keeps a slot free, so finding none is a
    // broken invariant. Counts its scan as a fallback. Throws std::bad_alloc
    // (nothing changed) when the list cannot grow.
    SlotIndex slot_anywhere(const KeyHashes& hashes, const char* failure) {
        std::optional<SlotIndex> slot = first_free_slot();
        OperationTally scan;
        scan.examine(slot ? *slot + 1 : slot_count());
        record_probes(scan, &ProbeStats::fallback);
        if (!slot) fail(failure);
        DisplacedSlot placed{hashes.mixed(), *slot};
        header().displaced_slots.insert(
            std::upper_bound(header().displaced_slots.begin(), header().displaced_slots.end(), placed), placed);
        displaced_ = true;
        return *slot;
    }

    // A new store of `slots` slots (same seed and exponent) holding every
    // entry of this one, each at the first free slot of its sequence there
    // (else the first free slot from 0), in old slot order. This store is
    // left as it was; whoever replaces it with the result must not release
    // its entries, which now live in the result. Computes no Python hash and
    // compares no keys: the seed stays, so only the stored hashes are needed.
    FunnelStore rebuilt(std::uint64_t slots, RebuildKind kind) const {
        auto layout = LayoutMemo::layout_of(slots, exponent_);
        if (!layout) fail(std::string("compatible Funnel resize geometry: ") + capacity_error_name(layout.error()));
        auto block = funnel_block_layout(slots, sizeof(Entry));
        if (!block) throw CapacityOverflow("constructed Funnel layout: CapacityOverflow");
        FunnelStore fresh(std::move(*layout), *block, exponent_, hashing_);
        count_rebuild(kind);
        SlotWalk live = walk();
        while (std::optional<SlotIndex> slot = live.next()) {
            const Entry& moving = entry(*slot);
            const KeyHashes hashes = hashes_of(moving.key);
            OperationTally placed;
            fresh.write_entry(fresh.slot_for_new(hashes, placed, "Funnel rebuild has enough logical capacity"), moving,
                              hashes);
            fresh.filter_add(hashes);
            record_probes(placed, &ProbeStats::replacement);
        }
        // A fresh store has no deleted slot to reuse and its low-water cursor
        // is 0, so only the size is left for put's bookkeeping.
        fresh.size_ = size_;
        return fresh;
    }

    // ---- Removing ----------------------------------------------------------

    // Removal bookkeeping: the entry moves out to the caller and its slot
    // becomes deleted. The filter keeps the key's bits until it is rebuilt.
    Taken take(SlotIndex slot) noexcept {
        Entry taken = entries()[slot];
        if (!header().displaced_slots.empty()) forget_displaced(slot);
        control()[slot] = ControlByte::kDeleted;
        --size_;
        ++deleted_;
        ++header().filter_removals;
        return Taken{taken};
    }

    // One limit for the whole table, not one per level as in the elastic
    // store: a walk crosses every level and stops only at an empty slot.
    bool too_many_deleted() const noexcept { return deleted_ > deleted_slot_limit(slot_count()); }
    bool too_many_deleted(const Taken&) const noexcept { return too_many_deleted(); }

    // Sets the filter from the live entries alone, dropping the bits that
    // removed keys left behind.
    void rebuild_filter() noexcept {
        count_rebuild(RebuildKind::kFilter);
        clear_filter();
        SlotWalk slots = walk();
        while (std::optional<SlotIndex> slot = slots.next()) filter_add(hashes_of(entries()[*slot].key));
        header().filter_removals = 0;
    }

    // Forgets every entry and every deleted slot, keeping the storage. Each
    // entry goes to release(Entry&) after its slot is already empty, so the
    // store is consistent whatever a release runs.
    template <class Release>
    void forget_entries(Release&& release) noexcept {
        if (!block_) return;
        const std::uint64_t n = slot_count();
        for (SlotIndex slot = 0; slot < n; ++slot) {
            if (control()[slot] == ControlByte::kDeleted) control()[slot] = ControlByte::kEmpty;
        }
        deleted_ = 0;
        SlotWalk slots = walk();
        while (std::optional<SlotIndex> slot = slots.next()) {
            Entry taken = entries()[*slot];
            control()[*slot] = ControlByte::kEmpty;
            --size_;
            release(taken);
        }
        clear_filter();
        header().filter_removals = 0;
        displaced_ = false;
        header().displaced_slots.clear();
        header().low_water = 0;
    }

    // ---- Checking ----------------------------------------------------------

    // The counters alone (layout, length, deleted slots, trailing control
    // bytes): one pass over the control bytes, no key looked at.
    void check_counters() const {
        check_layout_tiles();
        const std::uint64_t n = slot_count();
        if (n == 0) {
            if (size_ != 0 || deleted_ != 0) fail("funnel table without storage holds entries");
            return;
        }
        if (size_ > insertion_limit() || insertion_limit() >= n) fail("funnel table breaks len <= limit < n");
        for (std::uint64_t i = n; i < n + kFunnelTrailingControl; ++i) {
            if (control()[i] != ControlByte::kEmpty) fail("funnel trailing control byte is not zero");
        }
        std::uint64_t live = 0, deleted = 0;
        for (SlotIndex slot = 0; slot < n; ++slot) {
            ControlByte byte = control()[slot];
            if (byte == ControlByte::kDeleted) ++deleted;
            if (is_occupied(byte)) ++live;
        }
        if (live != size_) fail("funnel len does not match the occupied slots");
        if (deleted != deleted_) fail("funnel tombstones do not match the deleted slots");
        check_displaced_slots();
    }

#if KORVANE_CHECK_CONSISTENCY
    // Fault hooks of the checked build, each planting one broken invariant
    // for tests to see the checks reject. One deleted slot too many leaves
    // every lookup and insertion correct, so only the counter check sees it
    // (even without storage, where no deleted slot may be counted).
    bool break_counter_for_test() noexcept {
        ++deleted_;
        return true;
    }
#endif

private:
    auto fields() noexcept { return std::tie(layout_, filter_, filter_words_, deleted_, displaced_); }

    Header& header() const noexcept { return header_in_block<Header>(); }

    // The entries follow the control bytes, at an offset of the layout's.
    Entry* entries() const noexcept { return reinterpret_cast<Entry*>(block_.data() + layout_->entries_offset); }

    std::uint64_t occupied_in(SlotIndex first, SlotIndex end) const noexcept {
        std::uint64_t occupied = 0;
        for (SlotIndex slot = first; slot < end; ++slot) occupied += is_occupied(control()[slot]) ? 1 : 0;
        return occupied;
    }

    static const char* capacity_error_name(CapacityError error) noexcept {
        return error == CapacityError::kOverflow ? "CapacityOverflow" : "AllocError";
    }

    static constexpr const char* kNoFreeSlot = "Funnel insertion limit reserves a free slot";
    static constexpr SlotIndex kNoSlot = ~SlotIndex{0};

    // A key's word of the presence filter and its two bits there, found
    // once for the test and the setting (a multiply and two shifts). Only
    // for a store with storage, whose filter has words.
    struct FilterSpot {
        std::uint64_t* word;
        std::uint64_t bits;

        bool holds() const noexcept { return (*word & bits) == bits; }
        void set() const noexcept { *word |= bits; }
    };

    FilterSpot filter_spot(const KeyHashes& hashes) const noexcept {
        return {filter_ + hashes.filter_word(filter_words_), hashes.filter_bits()};
    }

    // The walk of find_or_prepare_insert: certainly absent by the filter, no
    // comparison; else the key's slot, or where the walk says it belongs.
    Spot walk_to_spot(const Key& key, const KeyHashes& hashes, OperationTally& looked, OperationTally& placed) {
        if (filter_words_ == 0) return new_spot(hashes, placed);  // no storage yet
        const FilterSpot filter = filter_spot(hashes);
        if (filter.holds()) {
            if (std::optional<Spot> spot = spot_by_walk(key, hashes, looked)) return *spot;
        } else if (size_ < insertion_limit()) [[likely]] {
            return spot_for_absent(hashes, placed, filter);
        }
        return new_spot(hashes, placed);
    }

    // The walk of a key the filter lets through: present where the walk or
    // the displaced list finds it; else, below the limit, vacant where the
    // walk ended (or by fallback); else empty, as the table must grow first
    // (growth moves every entry, so the walk's answer holds only below the
    // limit). The key's filter bits are set already.
    KORVANE_INLINE std::optional<Spot> spot_by_walk(const Key& key, const KeyHashes& hashes, OperationTally& looked) {
        WalkOutcome outcome = walk_along<WalkPurpose::kInsertion>(key, hashes, looked);
        if (outcome.end == WalkEnd::kFound) return Spot{true, outcome.slot};
        if (displaced_) {
            if (std::optional<SlotIndex> slot = displaced_for(key, hashes, looked)) return Spot{true, *slot};
        }
        if (size_ < insertion_limit())
            return Spot{false, outcome.end == WalkEnd::kVacant ? outcome.slot : slot_anywhere(hashes, kNoFreeSlot)};
        return std::nullopt;
    }

    // The first free slot of the key's sequence, after growing a table at
    // its limit.
    Spot new_spot(const KeyHashes& hashes, OperationTally& tally) {
        if (size_ >= insertion_limit()) grow_for_one();
        return spot_for_absent(hashes, tally, filter_spot(hashes));
    }

    // The first free slot of an absent key's sequence in a table below its
    // limit. The key's filter bits are set here, not by put, so that an
    // insertion finds its filter word once for the test and the setting.
    Spot spot_for_absent(const KeyHashes& hashes, OperationTally& tally, const FilterSpot& filter) {
        const SlotIndex slot = slot_for_new(hashes, tally, kNoFreeSlot);
        filter.set();
        return {false, slot};
    }

    // Grows to reserve_target(size + 1). Throws CapacityOverflow when no
    // such table exists: too large a target, or an exponent whose reserve
    // leaves no layout at all.
    void grow_for_one() {
        std::optional<std::uint64_t> slots = reserve_target(saturating_add(size_, 1));
        if (!slots) throw CapacityOverflow();
        *this = rebuilt(*slots, RebuildKind::kGrowth);
    }

    // Writes an entry into a free slot, its filter bits left to the caller;
    // returns the byte it replaced.
    ControlByte write_entry(SlotIndex slot, const Entry& entry, const KeyHashes& hashes) noexcept {
        ControlByte previous = control()[slot];
        entries()[slot] = entry;
        control()[slot] = hashes.tag().control();
        return previous;
    }

    void filter_add(const KeyHashes& hashes) noexcept {
        if (filter_words_ != 0) filter_spot(hashes).set();
    }
    void clear_filter() noexcept { std::fill_n(filter_, filter_words_, std::uint64_t{0}); }

    // Examines the key's probe sequence in order: a slot holding the key
    // ends it (kFound); the first empty slot ends it (kVacant there, or, for
    // an insertion, at the first deleted slot passed); an exhausted sequence
    // is kVacant at the first deleted slot an insertion passed, else kFull.
    template <bool kMayHoldDeleted, WalkPurpose kPurpose, class Tally>
    KORVANE_NOINLINE WalkOutcome walk_windows(const Key& key, const KeyHashes hashes, Tally& tally) const {
        // A lookup passes deleted slots without remembering them.
        constexpr bool kRemembersDeleted = kMayHoldDeleted && kPurpose == WalkPurpose::kInsertion;
        constexpr SlotIndex kNone = ~SlotIndex{0};
        const WindowReader reader(control(), hashes.tag());
        const Entry* const entries = this->entries();
        SlotIndex first_deleted = kNone;
        WalkOutcome outcome{WalkEnd::kFull};
        UniformSlotsCompared uniform;
        ProbeEnd end =
            visit_table_probe_windows(*layout_, hashes, [&](const ProbeWindow& window) KORVANE_INLINE_LAMBDA {
                unsigned stop = window.span;  // position of the first empty slot, if any
                BitMask match(0);
                if constexpr (kMayHoldDeleted) {
                // Free positions before the first empty one are deleted.
                    WindowMasksWithEmpty masks = reader.read_with_empty(window);
                // Most windows hold no tag match and nothing that ends the
                // walk or that it must remember (a deleted slot, until the
                // first): one branch passes them.
                    BitMask ends = kRemembersDeleted && first_deleted == kNone ? masks.free : masks.empty;
                    if (!BitMask(masks.match.bits() | ends.bits())) {
                        tally.examine(window.span);
                        return false;
                    }
                    match = masks.match;
                    if (masks.empty) stop = masks.empty.lowest();
                    if constexpr (kRemembersDeleted) {
                        BitMask deleted = masks.free.below(stop);
                        if (first_deleted == kNone && deleted) first_deleted = window.slot(deleted.lowest());
                    }
                } else {
                    WindowMasks masks = reader.read_without_deleted(window);
                    if (!BitMask(masks.match.bits() | masks.free.bits())) {
                        tally.examine(window.span);
                        return false;
                    }
                    match = masks.match;
                    if (masks.free) stop = masks.free.lowest();
                }
                for (unsigned position : match.below(stop)) {
                    SlotIndex slot = window.slot(position);
                    // Only a uniform probe is a window of one slot (level
                    // buckets and two-choice pairs are wider, and even), and
                    // only two uniform probes of one key may name one slot:
                    // the window says so without a load or a compare of the
                    // slot against the layout.
                    const bool in_uniform_half = window.span == 1;
                    if (in_uniform_half && uniform.contains(slot)) continue;
                    if (Policy::keys_equal(entries[slot].key, key)) {
                        tally.examine(position + 1);
                        outcome = {WalkEnd::kFound, slot};
                        return true;
                    }
                    if (in_uniform_half) uniform.add(slot);
                }
                tally.examine(stop < window.span ? stop + 1 : window.span);
                if (stop == window.span) return false;
                outcome = {WalkEnd::kVacant, first_deleted != kNone ? first_deleted : window.slot(stop)};
                return true;
            });
        if (end == ProbeEnd::kExhausted) return {WalkEnd::kExhausted};
        if (end == ProbeEnd::kEnded && first_deleted != kNone) return {WalkEnd::kVacant, first_deleted};
        return outcome;
    }

    // The free-slot search: the first free slot of the key's probe sequence,
    // no key compared. kNoSlot when the sequence is full or a reduction was
    // exhausted; `tally` counts the slots examined. A plain slot, not an
    // optional: GCC put the optional together in memory, its flag as a
    // byte, and read it back as a word, which waits for the byte's store
    // (insertion after reserve 4 % slower in cache). Inline in its three
    // callers (an insertion's fast path, the rebuild's loop, the rest of
    // an insertion): in the rebuild's loop too a call cost more than the
    // search's own register pressure.
    template <class Tally>
    KORVANE_INLINE SlotIndex first_free_in_sequence(const KeyHashes hashes, Tally& tally) const noexcept {
        SlotIndex found = kNoSlot;
        const WindowReader reader(control(), hashes.tag());
        visit_table_probe_windows(*layout_, hashes, [&](const ProbeWindow& window) KORVANE_INLINE_LAMBDA {
            BitMask free = reader.free(window);
            if (!free) {
                tally.examine(window.span);
                return false;
            }
            tally.examine(free.lowest() + 1);
            found = window.slot(free.lowest());
            return true;
        });
        return found;
    }

    // The first free slot from slot 0 up: where an entry goes when its own
    // sequence has no room.
    std::optional<SlotIndex> first_free_slot() const noexcept {
        return first_slot_where([](const Group& group) { return group.match_free(); });
    }

    // Takes a removed entry's slot out of the displaced list, if listed.
    void forget_displaced(SlotIndex slot) noexcept {
        const DisplacedSlot listed{hashes_of(entries()[slot].key).mixed(), slot};
        auto at = std::lower_bound(header().displaced_slots.begin(), header().displaced_slots.end(), listed);
        if (at != header().displaced_slots.end() && at->slot == slot) header().displaced_slots.erase(at);
    }

    // The displaced list names occupied slots, once each, with their keys'
    // hashes, in order; only a displaced table has one.
    void check_displaced_slots() const {
        if (!block_) {
            if (displaced_) fail("funnel table without storage marked displaced");
            return;
        }
        if (!displaced_ && !header().displaced_slots.empty())
            fail("funnel displaced entries in a table not marked displaced");
        for (std::size_t i = 0; i < header().displaced_slots.size(); ++i) {
            const DisplacedSlot& listed = header().displaced_slots[i];
            if (listed.slot >= slot_count() || !is_occupied(control()[listed.slot]))
                fail("funnel displaced entry's slot is not occupied");
            if (hashes_of(entries()[listed.slot].key).mixed() != listed.mixed)
                fail("funnel displaced entry's hash is not its key's");
            if (i > 0 && !(header().displaced_slots[i - 1] < listed))
                fail("funnel displaced entries are out of order or listed twice");
        }
    }

    template <class Mask>
    std::optional<SlotIndex> first_slot_where(Mask&& mask) const noexcept {
        const std::uint64_t n = slot_count();
        for (std::uint64_t start = 0; start < n; start += Group::kWidth) {
            auto left = static_cast<unsigned>(std::min<std::uint64_t>(Group::kWidth, n - start));
            BitMask hits = mask(Group(control() + start)).below(left);
            if (hits) return start + hits.lowest();
        }
        return std::nullopt;
    }

    void check_layout_tiles() const {
        const FunnelLayout& l = layout();
        if (l.slot_count == 0) {
            if (!l.levels().empty() || filter_words_ != 0) fail("empty funnel layout has levels or filter words");
            return;
        }
        SlotIndex next = 0;
        for (const FunnelLevel& level : l.levels()) {
            if (level.start != next || level.buckets == 0) fail("funnel levels do not follow one another");
            next += level.buckets * l.bucket_width;
        }
        if (next != l.main_size || l.two_choice_start != l.main_size + l.uniform_size ||
            l.two_choice_start + l.two_choice_buckets * l.two_choice_width != l.slot_count)
            fail("funnel levels and special halves do not tile the slots");
        if (l.limit != korvane::insertion_limit(l.slot_count, exponent_))
            fail("funnel limit does not match the slot count");
        if (l.entries_offset != funnel_entries_offset(l.slot_count))
            fail("funnel entries do not start past the control bytes");
    }

    void check_entry(SlotIndex slot) const {
        const Key& key = entries()[slot].key;
        const KeyHashes hashes = hashes_of(key);
        if (control()[slot] != hashes.tag().control()) fail("funnel control byte does not hold its key's tag");
        if (!filter_may_contain(hashes)) fail("funnel filter misses a stored key");
        NoTally not_counted;
        if (locate_counted(key, hashes, not_counted) != std::optional<SlotIndex>(slot))
            fail("funnel stored key is not found at its slot");
        // Only a displaced table may hold keys outside their own sequence.
        if (!displaced_) {
            WalkOutcome outcome = walk_along(key, hashes, not_counted);
            if (outcome.end != WalkEnd::kFound || outcome.slot != slot)
                fail("funnel key lies outside its probe sequence in a table not marked displaced");
        }
    }

    // Every collection object holds a store, so it keeps only what lookups
    // read; the flag takes room the counters' base leaves at its end. The
    // layout, shared with the tables of its shape, is one pointer away, as
    // its own block would be.
    bool displaced_ = false;  // some entry lies outside its own sequence
    SharedLayout layout_;
    std::uint64_t* filter_ = nullptr;
    std::uint64_t filter_words_ = 0;
    std::uint64_t deleted_ = 0;
};

}  // namespace korvane::funnel
