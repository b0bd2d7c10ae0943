#pragma once
// Table<Store>: the table half of the store/table seam (engine.hpp's
// glossary), written once for both engines. The table owns the keys and
// values in its slots and decides when to grow, rebuild and clean up; the
// store (ElasticStore, FunnelStore) holds the block and its counters and
// does every lookup and placement, but owns nothing: a rebuild copies entry
// bits from one store to the next and freeing a store releases nothing.
//
// What a Store supplies, beyond the readers the table forwards (size(),
// slot_count(), walk(), entry(slot), ...; the ones both stores keep alike
// come from map/store_base.hpp):
//
//   Store::create(capacity, exponent, seed)   the store of a new table
//   hashes_of(key)                     the key's KeyHashes for this store
//   locate_counted(key, hashes, tally) the slot holding the key, or empty;
//                                      an empty store answers at once
//   prefetch(hashes)                   starts fetching what a lookup or an
//                                      insertion of the key reads first
//   find_or_prepare_insert(key, hashes)
//                                      a Spot: present at spot.slot, or
//                                      vacant there for a new entry, after
//                                      whatever growth or rebuild the store's
//                                      placement rule asked for
//   prepare_insert(hashes)             the vacant Spot of a key known to be
//                                      absent
//   put(spot, entry, hashes)           writes a new entry at a vacant Spot
//   take(slot)                         a Taken: the entry, moved out, and
//                                      what the removal touched
//   too_many_deleted(taken)            after one removal, whether its
//                                      deleted slots ask for a rebuild
//   too_many_deleted()                 the same over the whole store
//   filter_stale(), rebuild_filter()
//   regions()                          slots and entries of each level (and
//                                      special-array half), in slot order
//   rebuilt(slots, kind)               a new store holding every entry,
//                                      counted as a rebuild of that kind
//   reserve_target(needed)             the slot count whose insertion limit
//                                      holds `needed`, or empty
//   can_lay_out(slots)                 whether a store of that many slots can
//                                      exist (may throw std::bad_alloc)
//   forget_entries(release)            empties every slot, handing each
//                                      entry to release() once its slot is
//                                      empty
//
// Ownership: upsert/add/insert_absent take over the caller's references once
// they return; if they throw (growth refused) nothing was stored and the
// references are still the caller's. Removed entries are handed to the
// caller or released; destruction releases what is left, in slot order.

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "common/engine.hpp"
#include "common/entry.hpp"
#include "common/failure.hpp"
#include "common/inline.hpp"
#include "common/iter/entries.hpp"
#include "common/iter/slot_walk.hpp"
#include "common/probe_profile.hpp"
#include "common/probe_stats.hpp"
#include "common/table_access.hpp"

namespace korvane {

template <class Store>
class Table {
public:
    using Policy = typename Store::Policy;
    using Key = typename Policy::Key;
    using Value = typename Policy::Value;
    using Entry = typename Store::Entry;
    static constexpr SlotKind kKind = Store::kKind;
    static constexpr std::uint32_t kMinReserveExponent = Store::kMinReserveExponent;

    // A table whose insertion limit holds `capacity` entries. Throws
    // ConstructionFailure when the engine has no such table, InvariantFailure
    // for an exponent it cannot validate, std::bad_alloc when the storage
    // cannot be had.
    static Table create(std::uint64_t capacity, std::uint32_t exponent, std::uint64_t seed) {
        return Table(std::in_place, [&] { return Store::create(capacity, exponent, seed); });
    }

    Table(Table&& other) noexcept : store_(std::move(other.store_)) {}
    Table& operator=(Table&& other) noexcept {
        if (this != &other) {
            release_all();
            store_ = std::move(other.store_);
        }
        return *this;
    }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table() { release_all(); }

    std::uint64_t size() const noexcept { return store_.size(); }
    std::uint64_t insertion_limit() const noexcept { return store_.insertion_limit(); }
    std::uint64_t slot_count() const noexcept { return store_.slot_count(); }
    std::uint64_t allocated_bytes() const noexcept { return store_.allocated_bytes(); }
    std::uint32_t reserve_exponent() const noexcept { return store_.reserve_exponent(); }
    std::uint64_t seed() const noexcept { return store_.seed(); }
    std::uint64_t deleted_slots() const noexcept { return store_.deleted_slots(); }
    std::uint64_t filter_removals() const noexcept { return store_.filter_removals(); }
    bool displaced() const noexcept { return store_.displaced(); }

    // ---- Lookup ------------------------------------------------------------

    // Inline in every caller, as the store's locate_counted is: left to
    // itself, GCC made these calls in a program that builds both engines
    // (the benchmarks) once its inlining budget went elsewhere.
    KORVANE_INLINE Entry* find(const Key& key) const {
        std::optional<SlotIndex> slot = find_slot(key);
        return slot ? &store_.entry(*slot) : nullptr;
    }

    KORVANE_INLINE std::optional<SlotIndex> find_slot(const Key& key) const {
        OperationTally tally;
        std::optional<SlotIndex> found = store_.locate_counted(key, store_.hashes_of(key), tally);
        record_probes(tally, found ? &ProbeStats::lookup_hit : &ProbeStats::lookup_miss);
        return found;
    }

    // Starts fetching the memory a lookup or insertion of `key` reads first,
    // so that a bulk operation can have the next keys' cache misses under
    // way while it handles this one. Changes nothing.
    void prefetch(const Key& key) const noexcept { store_.prefetch(store_.hashes_of(key)); }

    // ---- Insertion ---------------------------------------------------------

    // Stores (key, value), or replaces the value of an equal key already
    // present: the old value goes back to the caller, the stored key stays
    // and the caller's `key` is released. Inline over one call, as remove:
    // returned from a call, the optional's flag went through memory a byte
    // and came back a word, a stall on every insertion.
    KORVANE_INLINE std::optional<Value> upsert(Key key, Value value)
        requires(kKind == SlotKind::kMap)
    {
        Value old;
        if (!replaced(key, value, old)) return std::nullopt;
        return old;
    }

    // Stores `key` unless an equal key is present (then releases `key`).
    // True when it was added.
    bool add(Key key)
        requires(kKind == SlotKind::kSet)
    {
        const auto hashes = store_.hashes_of(key);
        const typename Store::Spot spot = store_.find_or_prepare_insert(key, hashes);
        if (!spot.present) [[likely]] {
            store_.put(spot, Entry{key}, hashes);
            return true;
        }
        Policy::release_key(key);
        return false;
    }

    // Stores an entry whose key the caller knows to be absent (a copy from a
    // table with distinct keys): no key is compared.
    void insert_absent(Entry entry) {
        const auto hashes = store_.hashes_of(entry.key);
        store_.put(store_.prepare_insert(hashes), entry, hashes);
    }

    // ---- Removal -----------------------------------------------------------

    // Removes the key equal to `key`, releases the stored key and hands the
    // value to the caller. Inline, so that the optional is built in the
    // caller's registers: returned from a call, GCC wrote its flag to memory
    // a byte and read it back a word, a stall on every removal.
    KORVANE_INLINE std::optional<Value> remove(const Key& key)
        requires(kKind == SlotKind::kMap)
    {
        Entry removed;
        if (!remove_entry(key, removed)) return std::nullopt;
        Policy::release_key(removed.key);
        return removed.value;
    }

    KORVANE_INLINE bool remove(const Key& key)
        requires(kKind == SlotKind::kSet)
    {
        Entry removed;
        if (!remove_entry(key, removed)) return false;
        Policy::release_key(removed.key);
        return true;
    }

    // Immediate removal at a slot a lookup found, for a caller that takes
    // the entry over itself (the Python module defers releasing it): the
    // bookkeeping, then keep(entry), then the clean-up of what the removal
    // touched, as remove makes it. keep comes first, so that a clean-up that
    // throws leaves the entry with the caller. Returns the entry.
    template <class Keep>
    KORVANE_INLINE Entry remove_at(SlotIndex slot, Keep&& keep) {
        typename Store::Taken taken = store_.take(slot);
        keep(static_cast<const Entry&>(taken.entry));
        clean_up(store_.too_many_deleted(taken));
        return taken.entry;
    }

    // Deferred removal, for walks: only the bookkeeping; the clean-up waits
    // for maintain(). The caller owns the returned entry.
    Entry take_at(SlotIndex slot) { return store_.take(slot).entry; }

    // The clean-up take_at postponed, over the whole store.
    void maintain() { clean_up(store_.too_many_deleted()); }

    // ---- Sizing ------------------------------------------------------------

    // Grows, if needed, so that `needed` entries fit without further growth.
    // Throws CapacityOverflow for a size no table can have and
    // std::bad_alloc for one that cannot be stored; either way the table is
    // unchanged.
    void reserve_for(std::uint64_t needed) {
        if (insertion_limit() >= needed) return;
        std::optional<std::uint64_t> target = store_.reserve_target(needed);
        if (!target) throw CapacityOverflow();
        store_ = store_.rebuilt(*target, RebuildKind::kGrowth);
    }

    // reserve_for for growth that is only an optimisation: a target the
    // engine cannot lay out is kTooLarge, refused storage kNoMemory; the
    // table is then unchanged. A broken invariant of the rebuild is still
    // thrown.
    ReserveOutcome try_reserve_for(std::uint64_t needed) {
        if (insertion_limit() >= needed) return ReserveOutcome::kDone;
        std::optional<std::uint64_t> target = store_.reserve_target(needed);
        if (!target) return ReserveOutcome::kTooLarge;
        try {
            if (!store_.can_lay_out(*target)) return ReserveOutcome::kTooLarge;
            store_ = store_.rebuilt(*target, RebuildKind::kGrowth);
        } catch (const CapacityOverflow&) {
            return ReserveOutcome::kTooLarge;
        } catch (const std::bad_alloc&) {
            return ReserveOutcome::kNoMemory;
        }
        return ReserveOutcome::kDone;
    }

    // Releases every entry and empties the table; the storage (and so the
    // insertion limit) stays. Each entry is released once its slot is
    // already empty, so the table is consistent whatever a release runs.
    void clear() noexcept {
        store_.forget_entries([](Entry& entry) { release_entry<Policy>(entry); });
    }

    // ---- Walking -----------------------------------------------------------

    SlotWalk walk() const noexcept { return store_.walk(); }
    // The slot a fresh walk would yield first (popitem, set pop), found from
    // a low-water cursor kept on insertion, clearing and rebuild.
    std::optional<SlotIndex> first_occupied() noexcept { return store_.first_occupied(); }
    Entry& entry_at(SlotIndex slot) const noexcept { return store_.entry(slot); }

    // ---- Probe profile (common/probe_profile.hpp) ---------------------------

    // A lookup of `key` through the counting walk, whatever the build's
    // counters: found or not, and the slots it examined.
    ProbedLookup probed_lookup(const Key& key) const {
        ProbeTally tally;
        std::optional<SlotIndex> found = store_.locate_counted(key, store_.hashes_of(key), tally);
        return ProbedLookup{found.has_value(), tally.slots()};
    }

    // The slots a lookup of each stored key examines.
    ProbeHistogram stored_key_probes() const {
        ProbeHistogram histogram;
        SlotWalk occupied = walk();
        while (std::optional<SlotIndex> slot = occupied.next()) histogram.add(probed_lookup(entry_at(*slot).key).slots);
        return histogram;
    }

    // Slots and entries per region, in slot order.
    std::vector<Region> regions() const { return store_.regions(); }

    void check_consistency() const { store_.check_consistency(); }
    void check_counters() const { store_.check_counters(); }
#if KORVANE_CHECK_CONSISTENCY
    bool break_counter_for_test() noexcept { return store_.break_counter_for_test(); }
    bool break_tag_for_test() noexcept { return store_.break_tag_for_test(); }
#endif

private:
    template <class>
    friend class TableAccess;

    explicit Table(Store store) noexcept : store_(std::move(store)) {}
    // The store built where it lives: moving one is not free (an elastic
    // store's move is a default construction and a swap of its fixed
    // arrays), and every new table would pay for it.
    template <class Make>
    Table(std::in_place_t, Make&& make) : store_(std::forward<Make>(make)()) {}

    // upsert's work: true when an equal key was present, its old value now
    // in `old`.
    KORVANE_NOINLINE bool replaced(Key key, Value value, Value& old)
        requires(kKind == SlotKind::kMap)
    {
        const auto hashes = store_.hashes_of(key);
        const typename Store::Spot spot = store_.find_or_prepare_insert(key, hashes);
        // Laid out for the new key: without the hint the vacant path joined
        // the present one and tested the flag again (5 instructions of 620
        // per funnel insertion).
        if (!spot.present) [[likely]] {
            store_.put(spot, Entry{key, value}, hashes);
            return false;
        }
        old = std::exchange(store_.entry(spot.slot).value, value);
        Policy::release_key(key);
        return true;
    }

    // Immediate removal: the bookkeeping, then the clean-up of what it
    // touched; the entry moves out to `removed`. One call in every build,
    // lookup included, whatever the caller around it inlines.
    KORVANE_NOINLINE bool remove_entry(const Key& key, Entry& removed) {
        std::optional<SlotIndex> slot = find_slot(key);
        if (!slot) return false;
        removed = remove_at(*slot, [](const Entry&) {});
        return true;
    }

    // A rebuild when deleted slots ask for one, else a filter rebuild when
    // the filter went stale.
    void clean_up(bool too_many_deleted) {
        if (too_many_deleted) {
            compact();
        } else if (store_.filter_stale()) {
            store_.rebuild_filter();
        }
    }

    // A rebuild at the same size to drop deleted slots. The removals that
    // asked for it have already succeeded, so a refused allocation must not
    // undo or misreport them: the table keeps its deleted slots (it is
    // valid as it is) and the next clean-up that asks tries again: maintain(),
    // or a later removal (in the elastic store, one in the same level).
    void compact() {
        try {
            store_ = store_.rebuilt(store_.slot_count(), RebuildKind::kDeletedSlots);
        } catch (const std::bad_alloc&) {
        }
    }

    void release_all() noexcept {
        LookaheadWalk<Table, PolicyLookahead<Policy>> occupied(*this, store_.walk());
        while (std::optional<SlotIndex> slot = occupied.next()) release_entry<Policy>(store_.entry(*slot));
    }

    Store store_;
};

}  // namespace korvane
