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
// Everything lives in one 64-byte-aligned block (funnel_store.hpp):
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
//   - after a removal, more deleted slots than deleted_slot_limit(n) rebuild the table at the
//     same size; otherwise more removals than the limit rebuild the filter.
// A rebuild re-places every live entry, in old slot order, into new storage
// by the same free-slot search an insertion uses. It computes no Python
// hash and compares no keys. The old block is kept until the new one is
// filled, so a failed rebuild leaves the table as it was.
//
// Ownership: the table owns one reference to every stored key and value.
// upsert/add/insert_absent take over the caller's references once they
// return; if they throw (growth refused) nothing was stored and the
// references are still the caller's. Removed entries are handed to the
// caller or released; destruction releases what is left, in slot order.

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/checking.hpp"
#include "common/control.hpp"
#include "common/engine.hpp"
#include "funnel/layout.hpp"
#include "common/failure.hpp"
#include "common/iter/slot_walk.hpp"
#include "common/probe_stats.hpp"
#include "common/table_access.hpp"
#include "funnel/funnel_store.hpp"
#include "funnel/probe.hpp"
#include "key/hashing.hpp"
#include "key/policy.hpp"
#include "map/sizing.hpp"

namespace korvane {

inline constexpr std::uint32_t kFunnelMaxExponent = 63;

namespace funnel {

// How a walk along a key's probe sequence ended.
enum class WalkEnd : std::uint8_t {
    kFound,      // the key is at `slot`
    kVacant,     // absent; `slot` is where it belongs
    kFull,       // absent, and the sequence has no free slot
    kExhausted,  // a reduction gave up; treated like kFull
};

struct WalkOutcome {
    WalkEnd end;
    SlotIndex slot = 0;
};

}  // namespace funnel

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
        if (capacity == 0) return FunnelTable(funnel::FunnelStore<Entry>{}, exponent, seed);
        auto overflow = [] { return ConstructionFailure(ConstructionError::from(CapacityError::kOverflow)); };
        if (exponent > kFunnelMaxExponent) throw overflow();
        auto slots = funnel_slot_count(capacity, exponent);
        if (!slots) throw overflow();
        auto layout = funnel_layout(*slots, exponent);
        if (!layout) throw ConstructionFailure(ConstructionError::from(layout.error()));
        auto block = funnel::funnel_block_layout(*slots, sizeof(Entry));
        if (!block) throw overflow();
        return FunnelTable(funnel::FunnelStore<Entry>(std::move(*layout), *block), exponent, seed);
    }

    FunnelTable(FunnelTable&& other) noexcept
        : store_(std::move(other.store_)),
          size_(std::exchange(other.size_, 0)),
          low_water_(std::exchange(other.low_water_, 0)),
          deleted_(std::exchange(other.deleted_, 0)),
          filter_removals_(std::exchange(other.filter_removals_, 0)),
          hashing_(other.hashing_),
          exponent_(other.exponent_),
          displaced_(std::exchange(other.displaced_, false)) {}

    FunnelTable& operator=(FunnelTable&& other) noexcept {
        if (this != &other) {
            release_all();
            store_ = std::move(other.store_);
            size_ = std::exchange(other.size_, 0);
            low_water_ = std::exchange(other.low_water_, 0);
            deleted_ = std::exchange(other.deleted_, 0);
            filter_removals_ = std::exchange(other.filter_removals_, 0);
            hashing_ = other.hashing_;
            exponent_ = other.exponent_;
            displaced_ = std::exchange(other.displaced_, false);
        }
        return *this;
    }

    FunnelTable(const FunnelTable&) = delete;
    FunnelTable& operator=(const FunnelTable&) = delete;

    ~FunnelTable() { release_all(); }

    // ---- Sizes and state -------------------------------------------------------

    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t insertion_limit() const noexcept { return layout().limit; }
    std::uint64_t slot_count() const noexcept { return store_.slot_count(); }
    std::uint64_t allocated_bytes() const noexcept { return store_.allocated_bytes(); }
    std::uint32_t reserve_exponent() const noexcept { return exponent_; }
    std::uint64_t seed() const noexcept { return hashing_.seed; }
    std::uint64_t deleted_slots() const noexcept { return deleted_; }
    std::uint64_t filter_removals() const noexcept { return filter_removals_; }
    bool displaced() const noexcept { return displaced_; }
    const FunnelLayout& layout() const noexcept { return store_.layout(); }
    std::uint64_t filter_words() const noexcept { return store_.filter_words(); }


    // ---- Lookup ----------------------------------------------------------------

    std::optional<SlotIndex> find_slot(const Key& key) const {
        const KeyHashes hashes = hashes_of(key);
        ProbeTally tally;
        std::optional<SlotIndex> slot = locate(key, hashes, tally);
        KORVANE_PROBE(tally.record_into(slot ? probe_stats().lookup_hit : probe_stats().lookup_miss));
        return slot;
    }

    Entry* find(const Key& key) const {
        std::optional<SlotIndex> slot = find_slot(key);
        return slot ? &store_.entry(*slot) : nullptr;
    }

    Entry& entry_at(SlotIndex slot) const noexcept { return store_.entry(slot); }

    SlotWalk walk() const noexcept { return SlotWalk(store_.control_bytes(), slot_count(), size_); }

    // The slot a fresh walk would yield first (popitem, set pop), searched
    // from the low-water cursor, which then stays there: draining the table
    // from the front costs O(1) per entry on average.
    std::optional<SlotIndex> first_occupied() noexcept {
        std::optional<SlotIndex> slot = walk().resumed_at(low_water_, size_).next();
        if (slot) low_water_ = *slot;
        return slot;
    }

    // ---- Insertion -------------------------------------------------------------

    // Stores key -> value, or replaces the value of an equal key (keeping the
    // stored key and releasing `key`); returns the replaced value, which the
    // caller now owns.
    std::optional<Value> upsert(Key key, Value value)
        requires(K == SlotKind::kMap)
    {
        const KeyHashes hashes = hashes_of(key);
        Placement place = counted_place_for(key, hashes);
        if (place.present) {
            Entry& stored = store_.entry(place.slot);
            Value old = std::exchange(stored.value, value);
            Policy::release_key(key);
            return old;
        }
        store_new(place.slot, Entry{key, value}, hashes);
        return std::nullopt;
    }

    // Stores `key` unless an equal one is present (then releases `key`).
    // True when it was added.
    bool add(Key key)
        requires(K == SlotKind::kSet)
    {
        const KeyHashes hashes = hashes_of(key);
        Placement place = counted_place_for(key, hashes);
        if (place.present) {
            Policy::release_key(key);
            return false;
        }
        store_new(place.slot, Entry{key}, hashes);
        return true;
    }

    // Stores an entry whose key is known to be absent (a copy from another
    // table): no key is compared.
    void insert_absent(Entry entry) {
        const KeyHashes hashes = hashes_of(entry.key);
        if (size_ >= insertion_limit()) grow_for_one();
        ProbeTally not_counted;
        store_new(free_slot_for_new(hashes, not_counted), entry, hashes);
    }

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
            if (!funnel_layout(*slots, exponent_)) return ReserveOutcome::kTooLarge;
            rebuild(*slots);
        } catch (const CapacityOverflow&) {
            return ReserveOutcome::kTooLarge;
        } catch (const std::bad_alloc&) {
            return ReserveOutcome::kNoMemory;
        }
        return ReserveOutcome::kDone;
    }

    // ---- Removal ---------------------------------------------------------------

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

    // Moves the entry at an occupied slot out and leaves a deleted marker.
    // No maintenance: callers removing several entries run maintain() once
    // when they are done.
    Entry take_at(SlotIndex slot) noexcept {
        Entry taken = store_.entry(slot);
        store_.set_control(slot, ControlByte::kDeleted);
        --size_;
        ++deleted_;
        ++filter_removals_;
        return taken;
    }

    // The clean-up removals postpone: purge deleted slots by a rebuild at
    // the same size once there are more than deleted_slot_limit(n), else refresh a filter
    // that more removals than the limit have left stale.
    //
    // The removals that asked for it have already succeeded, so a refused
    // allocation must not undo or misreport them: the table keeps its
    // deleted slots (it is valid as it is) and the next removal tries again.
    void maintain() {
        if (deleted_ > deleted_slot_limit(slot_count())) {
            try {
                rebuild(slot_count());
            } catch (const std::bad_alloc&) {
            }
        } else if (filter_removals_ > insertion_limit()) {
            rebuild_filter();
        }
    }

    // Releases every entry and empties every slot; the storage, and so the
    // insertion limit, stay. Each release happens after its slot is already
    // empty, so the table is consistent whatever a release runs.
    void clear() noexcept {
        const std::uint64_t n = slot_count();
        for (SlotIndex slot = 0; slot < n; ++slot) {
            if (store_.control(slot) == ControlByte::kDeleted) store_.set_control(slot, ControlByte::kEmpty);
        }
        deleted_ = 0;
        SlotWalk slots = walk();
        while (std::optional<SlotIndex> slot = slots.next()) {
            Entry taken = store_.entry(*slot);
            store_.set_control(*slot, ControlByte::kEmpty);
            --size_;
            release_entry<Policy>(taken);
        }
        store_.filter_clear();
        filter_removals_ = 0;
        displaced_ = false;
        low_water_ = 0;
    }

    // Sets the filter from the live entries alone, dropping the bits that
    // removed keys left behind.
    void rebuild_filter() noexcept {
        store_.filter_clear();
        SlotWalk slots = walk();
        while (std::optional<SlotIndex> slot = slots.next()) store_.filter_add(hashes_of(store_.entry(*slot).key));
        filter_removals_ = 0;
    }

    // ---- Checking --------------------------------------------------------------

    // Recomputes every counter and invariant from the slots, then checks
    // that every stored key is found where it sits; throws InvariantFailure
    // naming the first that does not hold.
    void check_consistency() const {
        check_counters();
        SlotWalk live = walk();
        while (std::optional<SlotIndex> slot = live.next()) check_entry(*slot);
    }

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
        for (std::uint64_t i = n; i < n + funnel::kFunnelTrailingControl; ++i) {
            if (store_.control_bytes()[i] != ControlByte::kEmpty) fail("funnel trailing control byte is not zero");
        }
        std::uint64_t live = 0, deleted = 0;
        for (SlotIndex slot = 0; slot < n; ++slot) {
            ControlByte byte = store_.control(slot);
            if (byte == ControlByte::kDeleted) ++deleted;
            if (is_occupied(byte)) ++live;
        }
        if (live != size_) fail("funnel len does not match the occupied slots");
        if (deleted != deleted_) fail("funnel tombstones do not match the deleted slots");
    }

#if KORVANE_CHECK_CONSISTENCY
    // Fault hooks of the checked build, each planting one broken invariant
    // for tests to see the checks reject. One tombstone too many leaves
    // every lookup and insertion correct, so only the counter check sees it
    // (even without storage, where no tombstone may be counted).
    bool break_counter_for_test() noexcept {
        ++deleted_;
        return true;
    }
    // Gives the first stored key another tag; false for an empty table.
    bool break_tag_for_test() noexcept {
        std::optional<SlotIndex> slot = walk().next();
        if (slot) store_.set_control(*slot, another_tag(store_.control(*slot)));
        return slot.has_value();
    }
#endif

    // The key's per-table hashes (tag, filter, probe hashes).
    KeyHashes hashes_of(const Key& key) const noexcept {
        return KeyHashes(hashing_.mixed(Policy::stored_hash(key)));
    }

private:
    template <class>
    friend class TableAccess;

    // ---- For tests and benchmarks (through TableAccess) ------------------------

    // Whether the presence filter lets `key` through to a walk.
    bool filter_may_contain(const Key& key) const noexcept { return store_.filter_may_contain(hashes_of(key)); }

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
        return walk_along(key, hashes_of(key), not_counted);
    }

    FunnelTable(funnel::FunnelStore<Entry> store, std::uint32_t exponent, std::uint64_t seed) noexcept
        : store_(std::move(store)), hashing_(TableHashing::for_seed(seed)), exponent_(exponent) {}

    // ---- The walk --------------------------------------------------------------

    WalkOutcome walk_along(const Key& key, const KeyHashes& hashes, ProbeTally& tally) const {
        // Without deleted slots the first free slot of a window is its first
        // empty one, and nothing needs remembering.
        return deleted_ == 0 ? walk_along<false>(key, hashes, tally) : walk_along<true>(key, hashes, tally);
    }

    // Examines the key's probe sequence in order: a slot holding the key
    // ends it (kFound); the first empty slot ends it (kVacant there, or at
    // the first deleted slot passed); an exhausted sequence is kVacant at the
    // first deleted slot, else kFull.
    template <bool kMayHoldDeleted>
    WalkOutcome walk_along(const Key& key, const KeyHashes& hashes, ProbeTally& tally) const {
        constexpr SlotIndex kNone = ~SlotIndex{0};
        SlotIndex first_deleted = kNone;
        WalkOutcome outcome{funnel::WalkEnd::kFull};
        funnel::ProbeEnd end = funnel::visit_probe_windows(layout(), hashes, [&](const funnel::ProbeWindow& window) {
            unsigned stop = window.span;  // position of the first empty slot, if any
            BitMask match(0);
            if constexpr (kMayHoldDeleted) {
                // Free positions before the first empty one are deleted.
                funnel::WindowMasksWithEmpty masks = store_.read_with_empty(window, hashes.tag());
                match = masks.match;
                if (masks.empty) stop = masks.empty.lowest();
                BitMask deleted = masks.free.below(stop);
                if (first_deleted == kNone && deleted) first_deleted = window.slot(deleted.lowest());
            } else {
                funnel::WindowMasks masks = store_.read(window, hashes.tag());
                match = masks.match;
                if (masks.free) stop = masks.free.lowest();
            }
            tally.examine(stop < window.span ? stop + 1 : window.span);
            for (unsigned position : match.below(stop)) {
                SlotIndex slot = window.slot(position);
                if (Policy::keys_equal(store_.entry(slot).key, key)) {
                    outcome = {funnel::WalkEnd::kFound, slot};
                    return true;
                }
            }
            if (stop == window.span) return false;
            outcome = {funnel::WalkEnd::kVacant, first_deleted != kNone ? first_deleted : window.slot(stop)};
            return true;
        });
        if (end == funnel::ProbeEnd::kExhausted) return {funnel::WalkEnd::kExhausted};
        if (end == funnel::ProbeEnd::kEnded && first_deleted != kNone) return {funnel::WalkEnd::kVacant, first_deleted};
        return outcome;
    }

    // The slot holding `key`: the filter first, then the walk, then (only
    // in a displaced table) every slot.
    std::optional<SlotIndex> locate(const Key& key, const KeyHashes& hashes, ProbeTally& tally) const {
        if (!store_.filter_may_contain(hashes)) return std::nullopt;
        WalkOutcome outcome = walk_along(key, hashes, tally);
        if (outcome.end == funnel::WalkEnd::kFound) return outcome.slot;
        if (!displaced_) return std::nullopt;
        return scan_every_slot(key, hashes, tally);
    }

    std::optional<SlotIndex> scan_every_slot(const Key& key, const KeyHashes& hashes,
                                             ProbeTally& tally) const {
        tally.examine(slot_count());
        return store_.scan_for_tag(hashes.tag(), [&](const Entry& entry) { return Policy::keys_equal(entry.key, key); });
    }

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

    Placement place_for(const Key& key, const KeyHashes& hashes, ProbeTally& tally) {
        if (!store_.filter_may_contain(hashes)) {  // certainly absent: no comparison
            if (size_ >= insertion_limit()) grow_for_one();
            return {false, free_slot_for_new(hashes, tally)};
        }
        WalkOutcome outcome = walk_along(key, hashes, tally);
        if (outcome.end == funnel::WalkEnd::kFound) return {true, outcome.slot};
        if (displaced_) {
            if (std::optional<SlotIndex> slot = scan_every_slot(key, hashes, tally)) return {true, *slot};
        }
        if (size_ >= insertion_limit()) {
            grow_for_one();
            return {false, free_slot_for_new(hashes, tally)};
        }
        if (outcome.end == funnel::WalkEnd::kVacant) return {false, outcome.slot};
        return {false, fallback_slot("Funnel insertion limit reserves a free slot")};
    }

    // The first free slot of the key's sequence, else the fallback.
    SlotIndex free_slot_for_new(const KeyHashes& hashes, ProbeTally& tally) {
        if (std::optional<SlotIndex> slot = store_.first_free_in_sequence(hashes, tally)) return *slot;
        return fallback_slot("Funnel insertion limit reserves a free slot");
    }

    // The first free slot from slot 0, outside the key's own sequence: the
    // table becomes displaced. The insertion limit keeps a slot free, so
    // finding none is a broken invariant.
    SlotIndex fallback_slot(const char* failure) {
        std::optional<SlotIndex> slot = store_.first_free_slot();
        if (!slot) fail(failure);
        displaced_ = true;
        return *slot;
    }

    void store_new(SlotIndex slot, const Entry& entry, const KeyHashes& hashes) noexcept {
        if (store_.put(slot, entry, hashes) == ControlByte::kDeleted) --deleted_;
        ++size_;
        low_water_ = std::min(low_water_, slot);
    }

    // ---- Growth and rebuild ----------------------------------------------------

    void grow_for_one() { grow_to_hold(saturating_add(size_, 1)); }

    // Grows to the smallest admissible slot count whose limit holds `needed`
    // and at least twice the current limit. Throws CapacityOverflow when no
    // such table exists: too large a target, or an exponent whose reserve
    // leaves no layout at all.
    void grow_to_hold(std::uint64_t needed) {
        std::optional<std::uint64_t> slots = growth_slot_count(needed);
        if (!slots) throw CapacityOverflow();
        rebuild(*slots);
    }

    // That slot count; empty when no table of this exponent has one.
    std::optional<std::uint64_t> growth_slot_count(std::uint64_t needed) const {
        std::optional<std::uint64_t> target = funnel_growth_target(needed, insertion_limit());
        if (!target || exponent_ < kMinReserveExponent || exponent_ > kFunnelMaxExponent) return std::nullopt;
        auto slots = funnel_slot_count(*target, exponent_);
        if (!slots) return std::nullopt;
        return *slots;
    }

    static const char* capacity_error_name(CapacityError error) noexcept {
        return error == CapacityError::kOverflow ? "CapacityOverflow" : "AllocError";
    }

    // Moves every live entry, in old slot order, into fresh storage of
    // `slots` slots, each to the first free slot of its sequence there
    // (else the first free slot from 0). The old block stays until the new
    // one is filled; the seed stays, so only the stored hashes are needed.
    void rebuild(std::uint64_t slots) {
        auto layout = funnel_layout(slots, exponent_);
        if (!layout) fail(std::string("compatible Funnel resize geometry: ") + capacity_error_name(layout.error()));
        auto block = funnel::funnel_block_layout(slots, sizeof(Entry));
        if (!block) throw CapacityOverflow("constructed Funnel layout: CapacityOverflow");
        funnel::FunnelStore<Entry> fresh(std::move(*layout), *block);

        bool displaced = false;
        SlotWalk live = walk();
        while (std::optional<SlotIndex> slot = live.next()) {
            const Entry& entry = store_.entry(*slot);
            const KeyHashes hashes = hashes_of(entry.key);
            ProbeTally not_counted;
            std::optional<SlotIndex> target = fresh.first_free_in_sequence(hashes, not_counted);
            if (!target) {
                target = fresh.first_free_slot();
                if (!target) fail("Funnel rebuild has enough logical capacity");
                displaced = true;
            }
            fresh.put(*target, entry, hashes);
        }
        store_ = std::move(fresh);
        low_water_ = 0;
        deleted_ = 0;
        filter_removals_ = 0;
        displaced_ = displaced;
    }

    // ---- Checking helpers ------------------------------------------------------

    void check_layout_tiles() const {
        const FunnelLayout& l = layout();
        if (l.slot_count == 0) {
            if (!l.levels.empty() || filter_words() != 0) fail("empty funnel layout has levels or filter words");
            return;
        }
        SlotIndex next = 0;
        for (const FunnelLevel& level : l.levels) {
            if (level.start != next || level.buckets == 0) fail("funnel levels do not follow one another");
            next += level.buckets * l.bucket_width;
        }
        if (next != l.main_size || l.two_choice_start != l.main_size + l.uniform_size ||
            l.two_choice_start + l.two_choice_buckets * l.two_choice_width != l.slot_count)
            fail("funnel levels and special halves do not tile the slots");
        if (l.limit != insertion_limit_for(l.slot_count)) fail("funnel limit does not match the slot count");
    }

    std::uint64_t insertion_limit_for(std::uint64_t n) const noexcept { return korvane::insertion_limit(n, exponent_); }

    void check_entry(SlotIndex slot) const {
        const Key& key = store_.entry(slot).key;
        const KeyHashes hashes = hashes_of(key);
        if (store_.control(slot) != hashes.tag().control()) fail("funnel control byte does not hold its key's tag");
        if (!store_.filter_may_contain(hashes)) fail("funnel filter misses a stored key");
        if (find_slot(key) != std::optional<SlotIndex>(slot)) fail("funnel stored key is not found at its slot");
        // Only a displaced table may hold keys outside their own sequence.
        if (!displaced_) {
            WalkOutcome outcome = walk_sequence(key);
            if (outcome.end != funnel::WalkEnd::kFound || outcome.slot != slot)
                fail("funnel key lies outside its probe sequence in a table not marked displaced");
        }
    }

    void release_all() noexcept {
        SlotWalk slots = walk();
        while (std::optional<SlotIndex> slot = slots.next()) release_entry<Policy>(store_.entry(*slot));
        size_ = 0;
    }

    funnel::FunnelStore<Entry> store_;
    std::uint64_t size_ = 0;
    SlotIndex low_water_ = 0;  // no occupied slot lies below it
    std::uint64_t deleted_ = 0;
    std::uint64_t filter_removals_ = 0;  // since the filter was last rebuilt
    TableHashing hashing_;
    std::uint32_t exponent_ = kDefaultReserveExponent;
    bool displaced_ = false;  // some entry lies outside its own sequence
};

}  // namespace korvane
