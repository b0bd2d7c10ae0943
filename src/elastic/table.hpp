#pragma once
// Elastic hashing: an open-addressing table whose entries never move once
// placed, until the whole table is rebuilt.
//
// Storage
// -------
// A table of N slots (0, or a power of two from 16) splits them into levels
// of halving size, N/2, N/4, ..., 4, 2, 2, and keeps everything in one
// 64-byte-aligned block, levels laid out one after another so that a slot
// has one global index and slot order is level order:
//
//   struct Block {
//       ControlByte   control[N];          // level 0's bytes, then level 1's, ...
//       Entry         entries[N];          // same order; 24 bytes (map) or 16 (set)
//       FilterBucket filter[ceil(N/10)]; // 64-aligned
//   };
//
// Beside the block the table keeps a descriptor per level (where its bytes
// and entries start, its size, live and deleted counts), the batch schedule,
// the probe list with its bound and displaced flag, the size, the seed and
// the reserve exponent. Offsets inside the block must fit 32 bits, which
// stops tables at 2^27 slots; a larger table is refused as std::bad_alloc.
//
// Slot states (control.hpp): empty 0x00 -> occupied (tag) on insertion ->
// deleted 0x80 on removal -> occupied again when an insertion reuses it.
// Clearing and rebuilding make every slot empty again.
//
// Where a key may be
// ------------------
// A key's probe hash a names, for every query coordinate (level l, probe
// j >= 1), one slot of level l (probe.hpp). Coordinate (0, 1) is the key's
// primary probe. The table admits coordinates in the order of their query
// position: every key sits at its primary probe or at a coordinate whose
// position is at most the probe bound, and the probe list holds exactly
// those coordinates. The one exception is an entry placed by fallback
// (below): the displaced flag then says "scan everything" until the next
// rebuild or clear.
//
// Lookup: the primary probe; then the filter bucket of a, whose filter
// rejects most absent keys and whose level mask says which levels can hold
// the key; then the probe list, skipping levels the mask rules out; then,
// under the displaced flag only, every slot. A lookup never stops at an empty
// slot: a key's earlier coordinates may well be empty, because its batch
// sent it past a level it never probed, or because the entries it found
// there were removed since.
//
// Insertion fills the table in batches: batch 0 fills level 0 to three
// quarters, batch g spreads entries over levels g - 1 and g with a small
// probe budget in the fuller level (store.hpp, search_slot). The first free
// slot found is used; its coordinate raises the probe bound if needed.
//
// Growth and rebuilds
// -------------------
//   - inserting a new key when the size has reached the insertion limit
//     N - N/2^k: rebuild at 2N (16 from nothing);
//   - no admissible free slot for a new key: rebuild at N and search again;
//     if that fails too, take the first free slot of the table (fallback)
//     and set the displaced flag;
//   - a removal that leaves a level with more deleted slots than it
//     tolerates (deleted_slot_limit, map/sizing.hpp): rebuild at N;
//   - reserve_for(n) ahead of a bulk load: rebuild at the smallest doubling
//     whose limit holds n.
// A rebuild builds a complete new store and places every entry again in
// slot order; only then does it replace the old one. Until that moment the
// old store is untouched, so a rebuild that fails (no memory, or a size the
// geometry refuses) leaves the table exactly as it was. Entries move by copy
// of their bits: no reference count changes.
//
// Removals since the filter was last rebuilt are counted; once they exceed
// the insertion limit the filter is rebuilt from the live entries.

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "common/engine.hpp"
#include "common/failure.hpp"
#include "common/iter/entries.hpp"
#include "common/iter/slot_walk.hpp"
#include "common/probe_stats.hpp"
#include "common/table_access.hpp"
#include "elastic/geometry.hpp"
#include "elastic/probe_list.hpp"
#include "elastic/probe.hpp"
#include "elastic/store.hpp"
#include "key/policy.hpp"
#include "map/sizing.hpp"

namespace korvane {

template <KeyPolicy P, SlotKind K>
class ElasticTable {
public:
    using Policy = P;
    using Key = typename P::Key;
    using Value = typename P::Value;
    using Entry = EntryOf<P, K>;
    static constexpr SlotKind kKind = K;
    // Every positive exponent is a valid elastic reserve.
    static constexpr std::uint32_t kMinReserveExponent = 1;

    // A table whose insertion limit holds `capacity` entries. Throws
    // ConstructionFailure when no slot count is large enough, InvariantFailure
    // for exponent 0, std::bad_alloc when the storage cannot be had.
    static ElasticTable create(std::uint64_t capacity, std::uint32_t exponent, std::uint64_t seed) {
        if (exponent < kMinReserveExponent) fail("validated Elastic library geometry: ExponentZero");
        Expected<std::uint64_t, CapacityError> slots = elastic_slot_count(capacity, exponent);
        if (!slots) throw ConstructionFailure(ConstructionError::from(slots.error()));
        return ElasticTable(Store(*slots, exponent, TableHashing::for_seed(seed)));
    }

    ElasticTable(ElasticTable&& other) noexcept : store_(std::move(other.store_)) {}
    ElasticTable& operator=(ElasticTable&& other) noexcept {
        if (this != &other) {
            release_all();
            store_ = std::move(other.store_);
        }
        return *this;
    }
    ElasticTable(const ElasticTable&) = delete;
    ElasticTable& operator=(const ElasticTable&) = delete;
    ~ElasticTable() { release_all(); }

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

    Entry* find(const Key& key) const {
        std::optional<SlotIndex> slot = find_slot(key);
        return slot ? &store_.entry(*slot) : nullptr;
    }

    std::optional<SlotIndex> find_slot(const Key& key) const {
        if (store_.size() == 0) return std::nullopt;
        return store_.locate(key, store_.hashes_of(key));
    }

    // ---- Insertion ---------------------------------------------------------

    // Stores (key, value), or replaces the value of an equal key already
    // present: the old value goes back to the caller, the stored key stays
    // and the caller's `key` is released. Takes over both references once it
    // returns; if it throws, nothing was stored and they are still the
    // caller's.
    std::optional<Value> upsert(Key key, Value value)
        requires(K == SlotKind::kMap)
    {
        KeyHashes hashes = store_.hashes_of(key);
        if (std::optional<SlotIndex> slot = locate(key, hashes)) {
            Policy::release_key(key);
            return std::exchange(store_.entry(*slot).value, value);
        }
        insert_new(Entry{key, value}, hashes);
        return std::nullopt;
    }

    // Stores `key` unless an equal key is present (then releases `key`).
    // True when it was added. Takes over the reference once it returns.
    bool add(Key key)
        requires(K == SlotKind::kSet)
    {
        KeyHashes hashes = store_.hashes_of(key);
        if (locate(key, hashes)) {
            Policy::release_key(key);
            return false;
        }
        insert_new(Entry{key}, hashes);
        return true;
    }

    // Stores an entry whose key the caller knows to be absent (a copy from a
    // table with distinct keys). Takes over its references once it returns.
    void insert_absent(Entry entry) { insert_new(entry, store_.hashes_of(entry.key)); }

    // ---- Removal -----------------------------------------------------------

    // Removes the key equal to `key`, releases the stored key and hands the
    // value to the caller.
    std::optional<Value> remove(const Key& key)
        requires(K == SlotKind::kMap)
    {
        std::optional<Entry> removed = remove_entry(key);
        if (!removed) return std::nullopt;
        Policy::release_key(removed->key);
        return removed->value;
    }

    bool remove(const Key& key)
        requires(K == SlotKind::kSet)
    {
        std::optional<Entry> removed = remove_entry(key);
        if (removed) Policy::release_key(removed->key);
        return removed.has_value();
    }

    // Deferred removal, for walks: only the bookkeeping; the clean-up waits
    // for maintain(). The caller owns the returned entry.
    Entry take_at(SlotIndex slot) { return store_.take(slot).entry; }

    // The clean-up postponed by take_at: a rebuild if some level carries too
    // many deleted slots, else a filter rebuild if the filter went stale.
    void maintain() {
        if (store_.any_level_too_many_deleted()) {
            compact();
        } else if (store_.filter_stale()) {
            store_.rebuild_filter();
        }
    }

    // ---- Sizing ------------------------------------------------------------

    // Grows, if needed, so that `needed` entries fit without further growth.
    // Throws CapacityOverflow for a size no table can have and
    // std::bad_alloc for one that cannot be stored; either way the table is
    // unchanged.
    void reserve_for(std::uint64_t needed) {
        if (insertion_limit() >= needed) return;
        std::optional<std::uint64_t> target = elastic_reserve_target(slot_count(), reserve_exponent(), needed);
        if (!target) throw CapacityOverflow();
        store_ = store_.rebuilt(*target);
    }

    // reserve_for for growth that is only an optimisation: a target beyond
    // the geometry (2^32 slots) or beyond what block offsets can address is
    // kTooLarge, refused storage kNoMemory; the table is then unchanged. A
    // broken invariant of the rebuild is still thrown.
    ReserveOutcome try_reserve_for(std::uint64_t needed) {
        if (insertion_limit() >= needed) return ReserveOutcome::kDone;
        std::optional<std::uint64_t> target = elastic_reserve_target(slot_count(), reserve_exponent(), needed);
        if (!target || *target > kElasticMaxSlots) return ReserveOutcome::kTooLarge;
        if (!elastic::BlockLayout::of(*target, sizeof(Entry)).fits_offsets()) return ReserveOutcome::kTooLarge;
        try {
            store_ = store_.rebuilt(*target);
        } catch (const CapacityOverflow&) {
            return ReserveOutcome::kTooLarge;
        } catch (const std::bad_alloc&) {
            return ReserveOutcome::kNoMemory;
        }
        return ReserveOutcome::kDone;
    }

    // Releases every entry in slot order and empties the table; the storage
    // (and so the capacity) stays.
    void clear() noexcept {
        release_all();
        store_.forget_entries();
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

    // ---- Geometry, for tests and benchmarks (through TableAccess) ----------

    unsigned level_count() const noexcept { return store_.geometry().level_count(); }
    std::uint32_t level_size(unsigned level) const noexcept { return store_.level(level).size; }
    std::uint32_t level_live(unsigned level) const noexcept { return store_.level(level).live; }
    std::uint32_t level_deleted(unsigned level) const noexcept { return store_.level(level).deleted; }
    unsigned level_of_slot(SlotIndex slot) const noexcept { return store_.geometry().level_of(slot); }
    std::uint64_t batch_end(unsigned batch) const noexcept { return store_.geometry().batch_end[batch]; }
    std::uint32_t probe_bound() const noexcept { return store_.probes().bound(); }
    std::span<const elastic::ProbeListEntry> probe_list() const noexcept { return store_.probes().entries(); }
    std::uint64_t probe_list_reserved() const noexcept { return store_.probes().reserved(); }
    std::uint64_t filter_buckets() const noexcept { return store_.bucket_count(); }
    // Whether the filter lets `key` through to the probe list.
    bool filter_may_contain(const Key& key) const noexcept {
        if (slot_count() == 0) return false;
        KeyHashes hashes = store_.hashes_of(key);
        return store_.bucket_of(hashes).may_contain(hashes);
    }
    elastic::BatchWindow batch_window() const noexcept { return store_.window(); }

    using Store = elastic::ElasticStore<P, K>;
    using KeyHashes = elastic::KeyHashes;

    explicit ElasticTable(Store store) noexcept : store_(std::move(store)) {}

    std::optional<SlotIndex> locate(const Key& key, const KeyHashes& hashes) const {
        if (store_.size() == 0) return std::nullopt;
        return store_.locate(key, hashes);
    }

    // Grow if full; place by the batch rule; failing that, rebuild in place
    // and try once more; failing that too, fall back to the first free slot.
    // On any exception the table is as it was and the entry's references are
    // still the caller's (common/engine.hpp), whose owning handles release
    // them as the exception unwinds.
    SlotIndex insert_new(const Entry& entry, const KeyHashes& hashes) {
        ProbeTally tally;
        SlotIndex slot = place(entry, hashes, tally);
        KORVANE_PROBE(tally.record_into(probe_stats().insert));
        return slot;
    }

    SlotIndex place(const Entry& entry, const KeyHashes& hashes, ProbeTally& tally) {
        if (store_.size() >= store_.insertion_limit()) store_ = store_.rebuilt(elastic_grow_target(store_.slot_count()));
        if (std::optional<SlotIndex> slot = store_.try_place(entry, hashes, tally)) return *slot;
        store_ = store_.rebuilt(store_.slot_count());
        if (std::optional<SlotIndex> slot = store_.try_place(entry, hashes, tally)) return *slot;
        return store_.place_anywhere(entry, hashes, tally);
    }

    // Immediate removal: the bookkeeping, then the clean-up of the level it
    // touched (or of the filter).
    std::optional<Entry> remove_entry(const Key& key) {
        std::optional<SlotIndex> slot = find_slot(key);
        if (!slot) return std::nullopt;
        typename Store::Taken taken = store_.take(*slot);
        if (store_.too_many_deleted(taken.level)) {
            compact();
        } else if (store_.filter_stale()) {
            store_.rebuild_filter();
        }
        return taken.entry;
    }

    // A rebuild at the same capacity to drop deleted slots. The removal that
    // asked for it has already succeeded, so a refused allocation must not
    // undo or misreport it: the table then keeps its deleted slots (it is
    // valid as it is) and the next removal tries again.
    void compact() {
        try {
            store_ = store_.rebuilt(store_.slot_count());
        } catch (const std::bad_alloc&) {
        }
    }

    void release_all() noexcept {
        LookaheadWalk<ElasticTable, PolicyLookahead<Policy>> occupied(*this, store_.walk());
        while (std::optional<SlotIndex> slot = occupied.next()) release_entry<Policy>(store_.entry(*slot));
    }

    Store store_;
};

}  // namespace korvane
