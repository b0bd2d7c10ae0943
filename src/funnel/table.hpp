#pragma once
// FunnelTable: funnel hashing, an open-addressing table whose entries never
// move once placed (until the whole table is rebuilt).
//
// Design
// ------
// n slots are divided once, by exact integer geometry
// (common/exact/geometry), into A = 4k + 10 levels of buckets of W = 2k
// slots, each level about three quarters the size of the one before, and a
// special array of about n / 2^(k+1) slots split into a uniform half and a
// two-choice half (k is the reserve exponent; 2^-k of the slots stay free):
//
//     slot 0                                                          slot n
//     | level 0 ....... | level 1 ... | ... | uniform (U) | 2-choice (T) |
//
// Everything lives in one 64-byte-aligned block (store.hpp):
//
//     struct Block {
//         ControlByte   control[n + 15];   // + padding to 8; last 15 stay 0
//         Entry         entries[n];        // key record (+ value for maps)
//         std::uint64_t filter[ceil(n / 10)];
//     };
//
// Slot states (control byte, common/control.hpp):
//
//     empty 0x00 --store--> occupied (tag) --remove--> deleted 0x80
//     deleted --store--> occupied;  rebuild / clear --> everything empty
//
// A removal leaves 0x80, never 0, so "the first empty slot of a key's
// sequence" is a hard stop: no key is ever stored beyond it.
//
// Probe order (probe.hpp): one bucket per level, level 0 first; then L
// single uniform probes; then the two two-choice buckets, interleaved. An
// insertion takes the first free slot of that sequence (reusing the first
// deleted slot it passes); a lookup examines the same slots and stops at
// the first empty one. Bucket control bytes are read 16 at a time and only
// slots whose byte equals the key's tag reach key comparison.
//
// Presence filter: two bits per key in one of ceil(n / 10) words. Lookups
// and insertions of a key whose bits are not both set skip the walk
// entirely. Removals cannot clear bits, so the filter is rebuilt after more
// removals than the insertion limit.
//
// Fallback: a key whose whole sequence is full goes to the first free slot
// from slot 0 and the table is marked `displaced`; while it is, a lookup
// that misses along the sequence scans every slot. A rebuild clears the
// mark (and usually finds every key a place in its own sequence).
//
// When it grows or rebuilds:
//   - inserting a new key into a table at its insertion limit grows it to
//     the smallest admissible slot count whose limit is at least twice the
//     old one (and at least what is needed);
//   - reserve_for grows once, ahead of a bulk load;
//   - after a removal, more deleted slots than deleted_slot_limit(n)
//     (map/sizing.hpp) rebuild the table at the same size; otherwise more
//     removals than the limit rebuild the filter.
// A rebuild re-places every live entry, in old slot order, into new storage
// by the same free-slot search an insertion uses. It computes no Python
// hash and compares no keys. The old block is kept until the new one is
// filled, so a failed rebuild leaves the table as it was.
//
// The store (store.hpp) holds the block, every counter, lookup and
// placement; the table owns the entries and makes the decisions above.
//
// Ownership: the table owns one reference to every stored key and value.
// upsert/add/insert_absent take over the caller's references once they
// return; if they throw (growth refused) nothing was stored and the
// references are still the caller's. Removed entries are handed to the
// caller or released; destruction releases what is left, in slot order.

#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/engine.hpp"
#include "common/failure.hpp"
#include "common/iter/entries.hpp"
#include "common/iter/slot_walk.hpp"
#include "common/probe_stats.hpp"
#include "common/table_access.hpp"
#include "funnel/store.hpp"
#include "funnel/geometry.hpp"
#include "funnel/probe.hpp"
#include "key/hashing.hpp"
#include "key/policy.hpp"
#include "map/sizing.hpp"

namespace korvane {

inline constexpr std::uint32_t kFunnelMaxExponent = 63;

template <KeyPolicy P, SlotKind K>
class FunnelTable {
public:
    using KeyHashes = funnel::KeyHashes;
    using WalkOutcome = funnel::WalkOutcome;
    using Policy = P;
    using Key = typename P::Key;
    using Value = typename P::Value;
    using Entry = EntryOf<P, K>;
    using RemoveResult = std::conditional_t<K == SlotKind::kMap, std::optional<Value>, bool>;
    static constexpr SlotKind kKind = K;
    static constexpr std::uint32_t kMinReserveExponent = kFunnelMinReserveExponent;

    // ---- Construction ---------------------------------------------------------

    // A table whose insertion limit holds `capacity` entries. Throws
    // ConstructionFailure (exponent below 3, or no such table) or
    // std::bad_alloc.
    static FunnelTable create(std::uint64_t capacity, std::uint32_t exponent, std::uint64_t seed) {
        if (exponent < kMinReserveExponent)
            throw ConstructionFailure(ConstructionError::exponent_below_minimum(exponent, kMinReserveExponent));
        const TableHashing hashing = TableHashing::for_seed(seed);
        if (capacity == 0) return FunnelTable(Store(exponent, hashing));
        auto overflow = [] { return ConstructionFailure(ConstructionError::from(CapacityError::kOverflow)); };
        if (exponent > kFunnelMaxExponent) throw overflow();
        auto slots = funnel::funnel_slot_count(capacity, exponent);
        if (!slots) throw overflow();
        auto layout = funnel::funnel_layout(*slots, exponent);
        if (!layout) throw ConstructionFailure(ConstructionError::from(layout.error()));
        auto block = funnel::funnel_block_layout(*slots, sizeof(Entry));
        if (!block) throw overflow();
        return FunnelTable(Store(std::move(*layout), *block, exponent, hashing));
    }

    FunnelTable(FunnelTable&& other) noexcept : store_(std::move(other.store_)) {}
    FunnelTable& operator=(FunnelTable&& other) noexcept {
        if (this != &other) {
            release_all();
            store_ = std::move(other.store_);
        }
        return *this;
    }
    FunnelTable(const FunnelTable&) = delete;
    FunnelTable& operator=(const FunnelTable&) = delete;
    ~FunnelTable() { release_all(); }

    std::uint64_t size() const noexcept { return store_.size(); }
    std::uint64_t insertion_limit() const noexcept { return store_.insertion_limit(); }
    std::uint64_t slot_count() const noexcept { return store_.slot_count(); }
    std::uint64_t allocated_bytes() const noexcept { return store_.allocated_bytes(); }
    std::uint32_t reserve_exponent() const noexcept { return store_.reserve_exponent(); }
    std::uint64_t seed() const noexcept { return store_.seed(); }
    std::uint64_t deleted_slots() const noexcept { return store_.deleted_slots(); }
    std::uint64_t filter_removals() const noexcept { return store_.filter_removals(); }
    bool displaced() const noexcept { return store_.displaced(); }
    const funnel::FunnelLayout& layout() const noexcept { return store_.layout(); }
    std::uint64_t filter_words() const noexcept { return store_.filter_words(); }
    // The key's per-table hashes (tag, filter, probe hashes).
    KeyHashes hashes_of(const Key& key) const noexcept { return store_.hashes_of(key); }

    // ---- Lookup ------------------------------------------------------------

    Entry* find(const Key& key) const {
        std::optional<SlotIndex> slot = find_slot(key);
        return slot ? &store_.entry(*slot) : nullptr;
    }

    // No size check first, unlike the elastic table: an empty filter
    // already turns every key away.
    std::optional<SlotIndex> find_slot(const Key& key) const {
        const KeyHashes hashes = store_.hashes_of(key);
        return store_.locate(key, hashes);
    }

    // ---- Insertion ---------------------------------------------------------

    // Stores key -> value, or replaces the value of an equal key (keeping the
    // stored key and releasing `key`); returns the replaced value, which the
    // caller now owns.
    std::optional<Value> upsert(Key key, Value value)
        requires(K == SlotKind::kMap)
    {
        const KeyHashes hashes = store_.hashes_of(key);
        Placement place = counted_place_for(key, hashes);
        if (place.present) {
            Entry& stored = store_.entry(place.slot);
            Value old = std::exchange(stored.value, value);
            Policy::release_key(key);
            return old;
        }
        store_.store_new(place.slot, Entry{key, value}, hashes);
        return std::nullopt;
    }

    // Stores `key` unless an equal one is present (then releases `key`).
    // True when it was added.
    bool add(Key key)
        requires(K == SlotKind::kSet)
    {
        const KeyHashes hashes = store_.hashes_of(key);
        Placement place = counted_place_for(key, hashes);
        if (place.present) {
            Policy::release_key(key);
            return false;
        }
        store_.store_new(place.slot, Entry{key}, hashes);
        return true;
    }

    // Stores an entry whose key is known to be absent (a copy from another
    // table): no key is compared.
    void insert_absent(Entry entry) {
        const KeyHashes hashes = store_.hashes_of(entry.key);
        if (store_.size() >= store_.insertion_limit()) grow_for_one();
        ProbeTally not_counted;
        store_.store_new(store_.slot_for_new(hashes, not_counted, kNoFreeSlot), entry, hashes);
    }

    // ---- Removal -----------------------------------------------------------

    // Removes the entry equal to `key`, releases its key and runs the
    // post-removal maintenance. Maps return the value (the caller's now),
    // sets whether something was removed.
    RemoveResult remove(const Key& key) {
        std::optional<SlotIndex> slot = find_slot(key);
        if (!slot) return RemoveResult{};
        Entry taken = take_at(*slot);
        maintain();
        Policy::release_key(taken.key);
        if constexpr (K == SlotKind::kMap) {
            return taken.value;
        } else {
            return true;
        }
    }

    // Deferred removal, for walks: only the bookkeeping; the clean-up waits
    // for maintain(). The caller owns the returned entry.
    Entry take_at(SlotIndex slot) noexcept { return store_.take(slot); }

    // The clean-up removals postpone: purge deleted slots by a rebuild at
    // the same size once there are too many, else refresh a filter that
    // more removals than the limit have left stale.
    void maintain() {
        if (store_.too_many_deleted()) {
            compact();
        } else if (store_.filter_stale()) {
            store_.rebuild_filter();
        }
    }

    // ---- Sizing ------------------------------------------------------------

    // Grows once so that `needed` entries fit without further growth.
    void reserve_for(std::uint64_t needed) {
        if (insertion_limit() >= needed) return;
        grow_to_hold(needed);
    }

    // reserve_for for growth that is only an optimisation: a size no funnel
    // table of this exponent can have is kTooLarge, refused storage
    // kNoMemory; the table is then unchanged. A broken invariant of the
    // rebuild is still thrown.
    ReserveOutcome try_reserve_for(std::uint64_t needed) {
        if (insertion_limit() >= needed) return ReserveOutcome::kDone;
        std::optional<std::uint64_t> slots = growth_slot_count(needed);
        if (!slots || !funnel::funnel_block_layout(*slots, sizeof(Entry))) return ReserveOutcome::kTooLarge;
        try {
            if (!funnel::funnel_layout(*slots, reserve_exponent())) return ReserveOutcome::kTooLarge;
            store_ = store_.rebuilt(*slots);
        } catch (const CapacityOverflow&) {
            return ReserveOutcome::kTooLarge;
        } catch (const std::bad_alloc&) {
            return ReserveOutcome::kNoMemory;
        }
        return ReserveOutcome::kDone;
    }

    // Releases every entry and empties every slot; the storage, and so the
    // insertion limit, stay.
    void clear() noexcept {
        store_.forget_entries([](Entry& entry) { release_entry<Policy>(entry); });
    }

    // ---- Walking -----------------------------------------------------------

    SlotWalk walk() const noexcept { return store_.walk(); }
    // The slot a fresh walk would yield first (popitem, set pop), found from
    // a low-water cursor kept on insertion, clearing and rebuild.
    std::optional<SlotIndex> first_occupied() noexcept { return store_.first_occupied(); }
    Entry& entry_at(SlotIndex slot) const noexcept { return store_.entry(slot); }

    void check_consistency() const { store_.check_consistency(); }
    void check_counters() const { store_.check_counters(); }
#if KORVANE_CHECK_CONSISTENCY
    bool break_counter_for_test() noexcept { return store_.break_counter_for_test(); }
    bool break_tag_for_test() noexcept { return store_.break_tag_for_test(); }
#endif

private:
    template <class>
    friend class TableAccess;

    // ---- For tests and benchmarks (through TableAccess) ------------------------

    // Whether the presence filter lets `key` through to a walk.
    bool filter_may_contain(const Key& key) const noexcept {
        return store_.filter_may_contain(store_.hashes_of(key));
    }

    // Sweeps the slots from 0 up, taking every entry for which
    // wanted(const Entry&) holds and handing it to consume(Entry&&), which
    // owns it from then on and returns false to end the sweep early.
    // Maintenance runs once, when the sweep ends.
    template <class Wanted, class Consume>
    void drain(Wanted&& wanted, Consume&& consume) {
        SlotWalk slots = walk();
        try {
            while (std::optional<SlotIndex> slot = slots.next()) {
                if (!wanted(std::as_const(store_.entry(*slot)))) continue;
                if (!consume(take_at(*slot))) break;
            }
        } catch (...) {
            maintain();
            throw;
        }
        maintain();
    }

    // The walk along a key's probe sequence.
    WalkOutcome walk_sequence(const Key& key) const {
        ProbeTally not_counted;
        return store_.walk_along(key, store_.hashes_of(key), not_counted);
    }

    using Store = funnel::FunnelStore<P, K>;

    static constexpr const char* kNoFreeSlot = "Funnel insertion limit reserves a free slot";

    explicit FunnelTable(Store store) noexcept : store_(std::move(store)) {}

    // ---- Insertion -------------------------------------------------------------

    struct Placement {
        bool present;
        SlotIndex slot;
    };

    // Where an insertion of `key` lands: the slot already holding an equal
    // key, or the free slot a new entry takes (after growing the table when
    // it is at its limit). Changes nothing but the table size.
    Placement counted_place_for(const Key& key, const KeyHashes& hashes) {
        ProbeTally tally;
        Placement place = place_for(key, hashes, tally);
        KORVANE_PROBE(tally.record_into(probe_stats().insert));
        return place;
    }

    // Lookup and placement in one walk, unlike the elastic table, which
    // looks up first: a walk that misses ends at the slot the key belongs in.
    Placement place_for(const Key& key, const KeyHashes& hashes, ProbeTally& tally) {
        if (!store_.filter_may_contain(hashes)) {  // certainly absent: no comparison
            if (store_.size() >= store_.insertion_limit()) grow_for_one();
            return {false, store_.slot_for_new(hashes, tally, kNoFreeSlot)};
        }
        WalkOutcome outcome = store_.walk_along(key, hashes, tally);
        if (outcome.end == funnel::WalkEnd::kFound) return {true, outcome.slot};
        if (store_.displaced()) {
            if (std::optional<SlotIndex> slot = store_.scan_for(key, hashes, tally)) return {true, *slot};
        }
        if (store_.size() >= store_.insertion_limit()) {
            grow_for_one();
            return {false, store_.slot_for_new(hashes, tally, kNoFreeSlot)};
        }
        if (outcome.end == funnel::WalkEnd::kVacant) return {false, outcome.slot};
        return {false, store_.slot_anywhere(kNoFreeSlot)};
    }

    // ---- Growth and rebuild ----------------------------------------------------

    void grow_for_one() { grow_to_hold(saturating_add(store_.size(), 1)); }

    // Grows to the smallest admissible slot count whose limit holds `needed`
    // and at least twice the current limit. Throws CapacityOverflow when no
    // such table exists: too large a target, or an exponent whose reserve
    // leaves no layout at all.
    void grow_to_hold(std::uint64_t needed) {
        std::optional<std::uint64_t> slots = growth_slot_count(needed);
        if (!slots) throw CapacityOverflow();
        store_ = store_.rebuilt(*slots);
    }

    // That slot count; empty when no table of this exponent has one.
    std::optional<std::uint64_t> growth_slot_count(std::uint64_t needed) const {
        const std::uint32_t exponent = reserve_exponent();
        std::optional<std::uint64_t> target = funnel_growth_target(needed, insertion_limit());
        if (!target || exponent < kMinReserveExponent || exponent > kFunnelMaxExponent) return std::nullopt;
        auto slots = funnel::funnel_slot_count(*target, exponent);
        if (!slots) return std::nullopt;
        return *slots;
    }

    // A rebuild at the same size to drop deleted slots. The removals that
    // asked for it have already succeeded, so a refused allocation must not
    // undo or misreport them: the table keeps its deleted slots (it is
    // valid as it is) and the next removal tries again.
    void compact() {
        try {
            store_ = store_.rebuilt(store_.slot_count());
        } catch (const std::bad_alloc&) {
        }
    }

    void release_all() noexcept {
        LookaheadWalk<FunnelTable, PolicyLookahead<Policy>> occupied(*this, store_.walk());
        while (std::optional<SlotIndex> slot = occupied.next()) release_entry<Policy>(store_.entry(*slot));
    }

    Store store_;
};

}  // namespace korvane
