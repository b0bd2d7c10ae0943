#pragma once
// ElasticStore: the store of an elastic table (common/table.hpp says what
// a store is and what it supplies): one storage block and every counter that
// describes it, lookup, and the batch rule with its same-size rebuild and
// fallback. table.hpp explains the design.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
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
#include "common/side_list.hpp"
#include "common/storage.hpp"
#include "elastic/geometry.hpp"
#include "elastic/probe.hpp"
#include "elastic/probe_list.hpp"
#include "key/policy.hpp"
#include "map/sizing.hpp"
#include "map/store_base.hpp"

namespace korvane::elastic {

// One bucket of the filter, for about ten slots: a 64-bit filter of
// the keys that map here, and four masks (chosen by two bits of the probe
// hash) of the levels those keys live in. Four masks split the bucket's keys
// four ways, so a key's mask names fewer levels than one union of all of
// them would, and four 16-bit masks are what fills the 16 bytes beside the
// filter word (four buckets to a cache line). Bit 15 of a mask stands for
// every level from 15 up.
struct FilterBucket {
    std::uint64_t filter;
    std::uint16_t level_mask[4];

    static constexpr unsigned kLastOwnBit = 15;

    void record(const KeyHashes& hashes, unsigned level) noexcept {
        filter |= hashes.filter_bits();
        level_mask[hashes.mask_index()] |= static_cast<std::uint16_t>(1u << std::min(level, kLastOwnBit));
    }

    bool may_contain(const KeyHashes& hashes) const noexcept { return (hashes.filter_bits() & ~filter) == 0; }

    // The levels a key may live in, one bit per level; bit 15 is copied
    // upward so that levels 16 to 31 are covered too.
    std::uint32_t levels_of(const KeyHashes& hashes) const noexcept {
        std::uint32_t mask = level_mask[hashes.mask_index()];
        return (mask & 0x8000u) != 0 ? mask | 0xFFFF0000u : mask;
    }
};

static_assert(sizeof(FilterBucket) == BlockLayout::kBucketBytes, "buckets are 16 bytes, four to a cache line");

// The slots a lookup has compared its key with and found unequal, so that
// no stored key is compared twice: under one shared hash a small level is
// named by many coordinates of the same key, and an entry placed by
// fallback may sit on one of them. Tags keep such slots rare for keys of
// different hashes, so the first few are kept inline; past those, a bitmap
// over the table.
class ComparedSlots {
public:
    static constexpr bool kStopsAtUnequal = false;

    explicit ComparedSlots(std::uint64_t slots) noexcept : slots_(slots) {}

    // Nearly every lookup compares at most the key it finds: nothing to
    // search then. One bit per slot modulo 64 turns most other slots away
    // at once: a lookup past many listed twins asks for each of them.
    bool contains(SlotIndex slot) const noexcept {
        if (((seen_ >> (slot % 64)) & 1) == 0) return false;
        if (!bits_.empty()) return (bits_[slot / 64] >> (slot % 64)) & 1;
        return std::find(inline_.begin(), inline_.begin() + count_, slot) != inline_.begin() + count_;
    }

    void add(SlotIndex slot) {
        seen_ |= std::uint64_t{1} << (slot % 64);
        if (bits_.empty() && count_ < kInline) {
            inline_[count_++] = slot;
            return;
        }
        if (bits_.empty()) {
            bits_.assign((slots_ + 63) / 64, 0);
            for (unsigned i = 0; i < count_; ++i) set(inline_[i]);
        }
        set(slot);
    }

private:
    static constexpr unsigned kInline = 8;

    void set(SlotIndex slot) noexcept { bits_[slot / 64] |= std::uint64_t{1} << (slot % 64); }

    std::uint64_t slots_;
    std::array<SlotIndex, kInline> inline_{};  // zeroed: GCC cannot see that count_ bounds the reads
    unsigned count_ = 0;
    std::uint64_t seen_ = 0;  // bit s % 64 of every slot s added
    std::vector<std::uint64_t> bits_;
};

template <KeyPolicy P, SlotKind K>
class ElasticStore : public StoreCounters, public StoreBase<ElasticStore<P, K>, P, KeyHashes> {
    using Base = StoreBase<ElasticStore<P, K>, P, KeyHashes>;
    friend Base;

public:
    using Policy = P;
    using Key = typename Policy::Key;
    using Entry = EntryOf<Policy, K>;
    static constexpr SlotKind kKind = K;
    // Every positive exponent is a valid elastic reserve.
    static constexpr std::uint32_t kMinReserveExponent = 1;

    static_assert(alignof(Entry) <= 8, "entries start at an 8-byte boundary after the control bytes");

    // A level descriptor: where the level's bytes and entries start, and how
    // many of its slots are occupied or deleted. The block holds one for each
    // level the table has (BlockLayout).
    struct Level {
        ControlByte* control = nullptr;
        Entry* entries = nullptr;
        std::uint32_t size = 0;
        std::uint32_t live = 0;
        std::uint32_t deleted = 0;
        unsigned shift = 0;  // slot_shift(size): levels hold at least two slots

        // Deleted slots count as free: an insertion may reuse them.
        std::uint32_t free() const noexcept { return size - live; }

        // The slot a coordinate word names here (slot_position).
        KORVANE_INLINE std::uint64_t slot_of(std::uint64_t probe_hash, std::uint32_t word) const noexcept {
            return shifted_slot_position(probe_hash, word, shift);
        }
    };

    static_assert(sizeof(Level) + sizeof(std::uint32_t) == BlockLayout::kLevelBytes,
                  "a level takes its descriptor and its run end in the block");

    // A slot found for a new entry and the coordinate that reached it, or
    // none (level kNoLevel). A plain record instead of an optional one: it
    // comes back from the search in registers. The coordinate's query
    // position is worked out only where a placement needs it (past the
    // bound): within a level, j alone says where it stands.
    struct Placement {
        static constexpr unsigned kNoLevel = kMaxLevels;

        std::uint32_t level = kNoLevel;
        std::uint32_t slot = 0;  // within the level (levels hold at most 2^31 slots)
        std::uint32_t probe = 0;  // j

        bool found() const noexcept { return level != kNoLevel; }
        std::uint64_t position() const noexcept { return QueryCoordinate{level, probe}.unchecked_position(); }
    };

    // Where an insertion goes: the slot holding an equal key (present), or
    // the free slot a new entry takes, with its level and its index there.
    struct Spot {
        SlotIndex slot;
        bool present;
        std::uint32_t level = 0;
        std::uint32_t level_slot = 0;
    };

    // A removed entry and the level it left: the deleted-slot limit is per
    // level.
    struct Taken {
        Entry entry;
        unsigned level;
    };

    // An entry that a walk of the probe list does not reach: placed by
    // fallback, or at a coordinate of its own past the probe bound as the
    // twin of a stored key (a key of the same probe hash, and so the same
    // coordinates). Twins of one hash are what pushes a bound up once their
    // shared coordinates fill, and one bound serves every key, so raising
    // it for them would lengthen every other key's walk too; listing them
    // costs only the keys of their hash. The list holds the slot and the
    // key's probe hash, and the query position of the coordinate a twin
    // sits at (kFallback for the others); it is kept in that order, then by
    // slot, so that a lookup finds the entries of its own hash (the only
    // ones that can be equal to its key) by a binary search, and the
    // entries of other hashes cost it nothing. Within one hash, twins come
    // in position order after every coordinate a walk reaches, and entries
    // placed by fallback in slot order after them: the order in which a walk
    // of every admitted coordinate followed by a scan of the table would
    // compare them.
    struct DisplacedSlot {
        static constexpr std::uint32_t kFallback = ~std::uint32_t{0};

        std::uint64_t probe_hash;
        std::uint32_t position;
        std::uint32_t slot;  // elastic tables stop at 2^27 slots

        friend bool operator<(const DisplacedSlot& a, const DisplacedSlot& b) noexcept {
            if (a.probe_hash != b.probe_hash) return a.probe_hash < b.probe_hash;
            return a.position != b.position ? a.position < b.position : a.slot < b.slot;
        }
    };

    // Whether every entry of the store has one stored hash, with none
    // removed since the store was made (empty, or by a rebuild).
    //
    // Placement reads the size, the level counts, which slots are occupied
    // and the new key's hashes, never which key is where; so keys of one
    // hash are interchangeable. Such a store is what placing its entries one
    // after another into a fresh store gives, as an insertion is exactly one
    // step of that placement. A rebuild at the same size is that placement
    // again: the same slots occupied, the same counters, filter and probe
    // list, only the keys in other slots. A search that failed before it
    // fails after it, so the rebuild cannot help any key.
    //
    // The first such rebuild is made anyway, recording the order of its
    // writes, and every write after it is recorded too: the k-th entry a
    // later rebuild places lands in the k-th recorded slot, so the store can
    // replay the rebuild in place (replay_in_place) at the cost of moving
    // its entries, with exactly the result the rebuild would have had.
    class OneHash {
    public:
        OneHash() noexcept = default;
        OneHash(const OneHash&) = delete;
        OneHash& operator=(const OneHash&) = delete;
        ~OneHash() { drop_record(); }

        bool holds() const noexcept { return (word_ & kHolds) != 0; }
        std::int64_t hash() const noexcept { return hash_; }
        bool recording() const noexcept { return (word_ & kRecording) != 0; }
        std::span<const std::uint32_t> order() const noexcept {
            if (!record()) return {};
            return {record()->order.data(), record()->order.size()};
        }
        // Only while recording().
        SideList<Entry>& scratch() noexcept { return record()->scratch; }
        std::uint64_t allocated_bytes() const noexcept {
            if (!record()) return 0;
            return sizeof(Record) + record()->order.allocated_bytes() + record()->scratch.allocated_bytes();
        }

        // Room for `limit` writes, the most the store takes before it grows:
        // recording never allocates, so a write stays noexcept.
        void start_recording(std::uint64_t limit) {
            if (!record()) {
                auto* made = new (allocate_storage(sizeof(Record), alignof(Record))) Record{};
                word_ = reinterpret_cast<std::uintptr_t>(made) | (word_ & kFlags);
            }
            record()->order.reserve(limit);
            record()->scratch.reserve(limit);
            word_ |= kRecording;
        }

        void note_write(std::int64_t hash, SlotIndex slot) noexcept {
            if (!holds()) return;
            if (((word_ & kAny) != 0 && hash != hash_) ||
                (recording() && record()->order.size() == record()->order.capacity())) {
                lose();
                return;
            }
            word_ |= kAny;
            hash_ = hash;
            if (recording()) record()->order.push_back(static_cast<std::uint32_t>(slot));
        }

        // Empty again, keeping the room it has (a cleared table keeps its
        // storage).
        void reset() noexcept {
            word_ = (word_ & ~kFlags) | kHolds;
            if (!record()) return;
            record()->order.clear();
            record()->scratch.clear();
        }

        // Once lost, for good until a reset: every removal calls this, and
        // only the first has anything to give up.
        void lose() noexcept {
            if (!holds()) return;
            drop_record();
            word_ = 0;
        }

    private:
        // The lists of a recording store, behind one pointer: every table
        // carries this record in its header, and only a store whose keys
        // share one hash ever records.
        struct Record {
            SideList<std::uint32_t> order;  // slots, in the order written
            SideList<Entry> scratch;        // room for the entries a replay moves
        };

        // The three flags share a word with the record's address, whose low
        // bits are zero: with them the header keeps to 64 bytes.
        static constexpr std::uintptr_t kHolds = 1;
        static constexpr std::uintptr_t kAny = 2;        // a write since the store was made or reset
        static constexpr std::uintptr_t kRecording = 4;  // every write goes to the record's order
        static constexpr std::uintptr_t kFlags = kHolds | kAny | kRecording;
        static_assert(alignof(Record) > kFlags, "the flags take the low bits of the record's address");

        Record* record() const noexcept { return reinterpret_cast<Record*>(word_ & ~kFlags); }

        void drop_record() noexcept {
            if (Record* record_now = record()) {
                record_now->~Record();
                free_storage(record_now, alignof(Record));
                word_ &= kFlags;
            }
        }

        std::int64_t hash_ = 0;
        std::uintptr_t word_ = kHolds;  // the record's address and the flags
    };

    // The batch window as the header keeps it, in 32-bit words: a table's
    // counts stay below 2^27, and the last batch's end, which no count
    // reaches, is kOpen.
    struct PackedWindow {
        static constexpr std::uint32_t kOpen = ~std::uint32_t{0};

        std::uint32_t index = 0;
        std::uint32_t first = 0;
        std::uint32_t end = 0;

        PackedWindow& operator=(const BatchWindow& window) noexcept {
            index = window.index;
            first = static_cast<std::uint32_t>(window.first);
            end = static_cast<std::uint32_t>(std::min<std::uint64_t>(window.end, kOpen));
            return *this;
        }
        // Compared in 32 bits, as the fields are: no widening on the
        // insertion path.
        bool contains(std::uint64_t count) const noexcept {
            const auto narrow = static_cast<std::uint32_t>(count);
            return narrow >= first && narrow < end;
        }
        BatchWindow unpacked() const noexcept { return {index, first, end == kOpen ? kMaxU64 : end}; }
    };

    // What the store keeps in its block's header: all that only changes
    // read (placement's limit, batch window, probe bound and cursors), none
    // of it read by a hit. Every table carries one, so it is packed: 72
    // bytes.
    struct Header : StoreHeader {
        std::uint64_t limit = 0;
        ProbeList probes;
        OneHash one_hash;
        PackedWindow window;
        std::uint32_t free_low_water = 0;  // no free slot lies below it
    };

    static_assert(sizeof(Header) <= 72,
                  "with its block's extent and alignment slack, a 16-slot map's allocation is 768 bytes");

    // The store of a table whose insertion limit holds `capacity` entries.
    // Throws ConstructionFailure when no slot count is large enough,
    // InvariantFailure for exponent 0, std::bad_alloc when the storage
    // cannot be had.
    static ElasticStore create(std::uint64_t capacity, std::uint32_t exponent, std::uint64_t seed) {
        if (exponent < kMinReserveExponent) fail("validated Elastic library geometry: ExponentZero");
        Expected<std::uint64_t, CapacityError> slots = elastic_slot_count(capacity, exponent);
        if (!slots) throw ConstructionFailure(ConstructionError::from(slots.error()));
        return ElasticStore(*slots, exponent, TableHashing::for_seed(seed));
    }

    // No storage: the state of a moved-from store.
    ElasticStore() noexcept = default;

    // An empty store of `slots` slots (0, or a power of two from 16). Throws
    // InvariantFailure for a geometry that cannot exist, CapacityOverflow
    // when its offsets would not fit 32 bits and StorageRefused when the
    // block cannot be had.
    ElasticStore(std::uint64_t slots, std::uint32_t exponent, const TableHashing& hashing)
        : StoreCounters(hashing, exponent) {
        if (exponent == 0) fail("validated Elastic library geometry: ExponentZero");
        if (slots > kElasticMaxSlots) throw CapacityOverflow();
        BlockLayout layout = BlockLayout::of(slots, sizeof(Entry));
        if (!layout.fits_offsets()) throw CapacityOverflow(beyond_largest_table_text(exponent));
        if (slots == 0) return;
        make_block<Header>(static_cast<std::size_t>(layout.bytes), static_cast<std::size_t>(layout.entries),
                           static_cast<std::size_t>(layout.filter));
        slots_ = static_cast<std::uint32_t>(slots);
        header().limit = korvane::insertion_limit(slots, exponent);
        bucket_count_ = static_cast<std::uint32_t>(layout.buckets);
        level_count_ = static_cast<std::uint8_t>(std::bit_width(slots - 1));
        primary_shift_ = static_cast<std::uint8_t>(slot_shift(slots / 2));
        filter_ = reinterpret_cast<FilterBucket*>(block_.data() + layout.filter);
        lay_out_levels(layout);
        header().window = batch_window(slots_, exponent_, 0);
    }

    ElasticStore(ElasticStore&& other) noexcept { this->swap(other); }
    ~ElasticStore() { drop_header<Header>(); }
    ElasticStore& operator=(ElasticStore&& other) noexcept {
        ElasticStore(std::move(other)).swap(*this);
        return *this;
    }

    // ---- Reading -----------------------------------------------------------

    using Base::hashes_of;
    using Base::reserve_exponent;
    std::uint64_t slot_count() const noexcept { return slots_; }
    std::uint64_t insertion_limit() const noexcept { return block_ ? header().limit : 0; }
    unsigned level_count() const noexcept { return level_count_; }
    // The whole shape, batch ends included, for checks and tests: the store
    // itself keeps only the slot count and the limit.
    Geometry geometry() const { return Geometry::of(slots_, exponent_); }
    const Level& level(unsigned index) const noexcept { return levels_[index]; }
    unsigned level_of(SlotIndex slot) const noexcept { return elastic::level_of(slots_, level_count_, slot); }
    const ProbeList& probes() const noexcept {
        static constexpr ProbeList kNone;
        return block_ ? header().probes : kNone;
    }
    // The bytes this store holds on the heap: its block, the list of
    // displaced entries and, for a store of one hash that has overflowed, its
    // record of the write order.
    std::uint64_t allocated_bytes() const noexcept {
        return block_ ? block_.size() + displaced_.allocated_bytes() + header().one_hash.allocated_bytes() : 0;
    }
    std::uint64_t bucket_count() const noexcept { return bucket_count_; }
    // The flag lives in the probe list's bound word (probe_list.hpp).
    bool displaced() const noexcept { return probes().displaced(); }
    std::uint64_t deleted_slots() const noexcept {
        std::uint64_t deleted = 0;
        for (unsigned level = 0; level < level_count_; ++level) deleted += levels_[level].deleted;
        return deleted;
    }
    BatchWindow window() const noexcept { return block_ ? header().window.unpacked() : BatchWindow{}; }
    // Every level, from its counters.
    std::vector<Region> regions() const {
        std::vector<Region> regions;
        for (unsigned level = 0; level < level_count_; ++level)
            regions.push_back(Region{Region::Kind::kLevel, levels_[level].size, levels_[level].live});
        return regions;
    }

    ControlByte* control() const noexcept { return reinterpret_cast<ControlByte*>(block_.data()); }
    // The entries follow the control bytes at offset `slots` (BlockLayout:
    // a slot count from 16 is a multiple of 8).
    Entry* entries() const noexcept { return reinterpret_cast<Entry*>(block_.data() + slots_); }
    Entry& entry(SlotIndex slot) const noexcept { return entries()[slot]; }
    SlotWalk walk() const noexcept { return SlotWalk(control(), slot_count(), size_); }

    const FilterBucket& bucket_of(const KeyHashes& hashes) const noexcept {
        return filter_[scale_to(hashes.probe_hash(), bucket_count_)];
    }

    // Whether the filter lets `key` through to the probe list.
    bool filter_may_contain(const KeyHashes& hashes) const noexcept {
        return bucket_count_ != 0 && bucket_of(hashes).may_contain(hashes);
    }

    // Starts fetching what an insertion of the key reads first: its filter
    // bucket and its first probe in the level the current batch opens. Only
    // a hint: nothing is read or changed, and a store that changes before
    // the key arrives costs a wasted fetch. Fetching more (the primary slot
    // and the entries too, or the first probe in both levels of the batch)
    // made a copy of 10^6 elements slower (180 -> 220 ns per element): the
    // misses that matter waited behind the extra ones.
    void prefetch(const KeyHashes& hashes) const noexcept {
        if (bucket_count_ == 0) return;
        __builtin_prefetch(&bucket_of(hashes));
        const Level& at = levels_[header().window.index];
        const QueryCoordinate first{header().window.index, 1};
        __builtin_prefetch(at.control + at.slot_of(hashes.probe_hash(), first.word()));
    }

    // Lookup: the primary probe, then (if the filter lets the key through)
    // the admitted coordinates of the levels the filter names, then, only
    // under the displaced flag, every slot. Never stops at an empty slot:
    // entries are placed without regard to what lies before them. Inline
    // in every caller, so that a hit at the primary probe makes no call;
    // the probe list's walk stays out of line.
    template <class Tally>
    KORVANE_INLINE std::optional<SlotIndex> locate_counted(const Key& key, const KeyHashes& hashes,
                                                           Tally& tally) const {
        if (size_ == 0) return std::nullopt;
        // The filter first: it holds every stored key, so a key it turns
        // away is absent without the primary slot's line being read. A hit
        // waits for nothing more than before: the primary slot's position
        // does not depend on the bucket, so its load goes out beside the
        // bucket's. Keys of equal hashes share their filter bits, so no key
        // that could be equal goes uncompared.
        const FilterBucket& bucket = bucket_of(hashes);
        if (!bucket.may_contain(hashes)) return std::nullopt;
        // Level 0 is the first half of the slots: the primary probe reads no
        // level descriptor, only the store's copy of level 0's shift.
        std::uint64_t primary = shifted_slot_position(hashes.probe_hash(), 0, primary_shift_);
        tally.examine();
        if (holds(primary, key, hashes)) return primary;
        return locate_past_primary(key, hashes, bucket.levels_of(hashes), primary, tally);
    }

    // ---- Placing -----------------------------------------------------------

    // Looks the key up first; only when it is absent does the batch rule
    // choose its slot (prepare_insert).
    //
    // The common insertion, of a key the filter turns away (so absent) into
    // a store below its limit and within its batch window, whose search
    // finds a slot within the probe bound, is made here with the search
    // inline; every other one goes out of line to the whole sequence, which
    // searches again and finds the same slot or none. As calls, the search
    // and the Spot it returned went through memory on every insertion.
    KORVANE_INLINE Spot find_or_prepare_insert(const Key& key, const KeyHashes& hashes) {
        if (block_ && size_ < header().limit && header().window.contains(size_) &&
            !bucket_of(hashes).may_contain(hashes)) {
            OperationTally placed;
            const Placement found = search_slot_inline(hashes, placed);
            if (found.found() && !lies_past_bound(found)) {
                OperationTally looked;
                record_probes(looked, &ProbeStats::presence);
                record_probes(placed, &ProbeStats::placement);
                return Spot{start_of(found.level) + found.slot, false, found.level, found.slot};
            }
        }
        return looked_up_or_prepared(key, hashes);
    }

    // The whole sequence: the lookup, then prepare_insert.
    KORVANE_NOINLINE Spot looked_up_or_prepared(const Key& key, const KeyHashes& hashes) {
        OperationTally looked;
        std::optional<SlotIndex> found = locate_counted(key, hashes, looked);
        record_probes(looked, &ProbeStats::presence);
        if (found) return Spot{*found, true};
        return this->prepare_insert(hashes);
    }

    // Writes a new entry at the vacant `spot`.
    void put(Spot spot, const Entry& entry, const KeyHashes& hashes) noexcept {
        write(spot.level, spot.level_slot, entry, hashes);
    }

    // The slot count a reserve for `needed` entries rebuilds at.
    std::optional<std::uint64_t> reserve_target(std::uint64_t needed) const noexcept {
        return elastic_reserve_target(slot_count(), reserve_exponent(), needed);
    }

    // Whether a store of `slots` slots can exist: within the geometry
    // (2^32 slots) and with block offsets that fit 32 bits.
    static bool can_lay_out(std::uint64_t slots) noexcept {
        return slots <= kElasticMaxSlots && BlockLayout::of(slots, sizeof(Entry)).fits_offsets();
    }

    // A new store of `slots` slots (same seed and exponent) holding every
    // entry of this one, placed afresh in slot order. This store is left as
    // it was; whoever replaces it with the result must not release its
    // entries, which now live in the result.
    //
    // `record_order`: the new store records the order of its writes from the
    // start (OneHash), for a store of one hash to replay itself later.
    ElasticStore rebuilt(std::uint64_t slots, RebuildKind kind, bool record_order = false) const {
        ElasticStore fresh(slots, exponent_, hashing_);
        if (record_order) fresh.header().one_hash.start_recording(fresh.insertion_limit());
        count_rebuild(kind);
        SlotWalk old_slots = walk();
        while (std::optional<SlotIndex> slot = old_slots.next()) {
            const Entry& moving = entry(*slot);
            KeyHashes hashes = hashes_of(moving.key);
            OperationTally placed;
            fresh.put(fresh.admitted_or_anywhere(hashes, placed), moving, hashes);
            record_probes(placed, &ProbeStats::replacement);
        }
        // Room for the fallback that may follow a rebuild after a failed
        // search (new_spot), which must not fail once the rebuilt store has
        // replaced this one. Only that rebuild is followed by one: a store
        // grown or compacted places its next key through new_spot again, so
        // most tables never allocate the list at all.
        if (kind == RebuildKind::kFailedSearch) fresh.displaced_.reserve(fresh.displaced_.size() + 1);
        return fresh;
    }

    // ---- Removing ----------------------------------------------------------

    // Removal bookkeeping: the entry moves out to the caller and its slot
    // becomes deleted. The filter keeps the key's bits until it is rebuilt.
    Taken take(SlotIndex slot) {
        if (slot >= slot_count() || is_free(control()[slot])) fail("Elastic slot to remove is not occupied");
        unsigned level = level_of(slot);
        Level& at = levels_[level];
        Entry out = entry(slot);
        control()[slot] = ControlByte::kDeleted;
        --at.live;
        ++at.deleted;
        --size_;
        ++header().filter_removals;
        header().free_low_water = static_cast<std::uint32_t>(std::min<SlotIndex>(header().free_low_water, slot));
        if (!displaced_.empty()) forget_displaced(slot, hashes_of(out.key).probe_hash());
        header().one_hash.lose();
        return Taken{out, level};
    }

    // Whether the level a removal left carries more deleted slots than it
    // tolerates; the other levels are as they were.
    bool too_many_deleted(const Taken& taken) const noexcept { return too_many_deleted_in(taken.level); }

    bool too_many_deleted() const noexcept {
        for (unsigned level = 0; level < level_count_; ++level)
            if (too_many_deleted_in(level)) return true;
        return false;
    }

    void rebuild_filter() noexcept {
        count_rebuild(RebuildKind::kFilter);
        clear_filter();
        for (unsigned level = 0; level < level_count_; ++level) {
            const Level& at = levels_[level];
            SlotWalk occupied(at.control, at.size, at.live);
            while (std::optional<SlotIndex> slot = occupied.next()) {
                KeyHashes hashes = hashes_of(at.entries[*slot].key);
                bucket_for(hashes).record(hashes, level);
            }
        }
    }

    // Forgets every entry and every deleted slot, keeping the storage. Each
    // entry goes to release(Entry&) after its slot is already empty, so the
    // store is consistent whatever a release runs.
    template <class Release>
    void forget_entries(Release&& release) noexcept {
        if (slot_count() == 0) return;
        for (unsigned level = 0; level < level_count_; ++level) {
            Level& at = levels_[level];
            for (std::uint32_t slot = 0; slot < at.size; ++slot) {
                if (at.control[slot] == ControlByte::kDeleted) at.control[slot] = ControlByte::kEmpty;
            }
            at.deleted = 0;
            SlotWalk occupied(at.control, at.size, at.live);
            while (std::optional<SlotIndex> slot = occupied.next()) {
                Entry taken = at.entries[*slot];
                at.control[*slot] = ControlByte::kEmpty;
                --at.live;
                --size_;
                release(taken);
            }
        }
        header().low_water = 0;
        header().free_low_water = 0;
        displaced_.clear();
        header().one_hash.reset();
        header().window = batch_window(slots_, exponent_, 0);
        header().probes.reset(level_count_);
        clear_filter();
    }

    // ---- Checking ----------------------------------------------------------

    // The counters alone: live and deleted slots per level, the length, and
    // the probe list against its bound; no key looked at.
    void check_counters() const {
        check_level_counts();
        if (!block_) return;  // no header: nothing else to hold
        check_probe_list();
        check_fallback_records();
    }

#if KORVANE_CHECK_CONSISTENCY
    // Fault hooks of the checked build, each planting one broken invariant
    // for tests to see the checks reject. One deleted slot too many in the
    // first level changes no lookup or insertion, so only the counter check
    // sees it; false for a table without levels.
    bool break_counter_for_test() noexcept {
        if (level_count_ == 0) return false;
        ++levels_[0].deleted;
        return true;
    }
#endif

private:
    auto fields() noexcept {
        return std::tie(level_count_, primary_shift_, slots_, bucket_count_, levels_, filter_, displaced_);
    }

    Header& header() const noexcept { return header_in_block<Header>(); }

    // What asking for more than the largest table says: its limit at this
    // reserve, in entries, as a caller counts them.
    static std::string beyond_largest_table_text(std::uint32_t exponent) {
        const std::uint64_t largest = elastic::largest_slot_count(sizeof(Entry));
        return "capacity overflow: the largest elastic table holds " +
               std::to_string(korvane::insertion_limit(largest, exponent)) + " entries (" + std::to_string(largest) +
               " slots at reserve exponent " + std::to_string(exponent) + ")";
    }

    // The descriptors and run ends in the block, which leaves them unzeroed.
    void lay_out_levels(const BlockLayout& layout) noexcept {
        levels_ = reinterpret_cast<Level*>(block_.data() + layout.levels);
        std::uint64_t start = 0;
        for (unsigned level = 0; level < level_count_; ++level) {
            std::uint32_t size = level_size(slots_, level);
            levels_[level] = Level{control() + start, entries() + start, size, 0, 0, slot_shift(size)};
            start += size;
        }
        header().probes = ProbeList(reinterpret_cast<std::uint32_t*>(levels_ + level_count_), level_count_);
    }

    std::uint64_t start_of(unsigned level) const noexcept {
        return static_cast<std::uint64_t>(levels_[level].control - control());
    }

    FilterBucket& bucket_for(const KeyHashes& hashes) noexcept {
        return filter_[scale_to(hashes.probe_hash(), bucket_count_)];
    }

    void clear_filter() noexcept {
        if (bucket_count_ != 0) std::memset(static_cast<void*>(filter_), 0, bucket_count_ * sizeof(FilterBucket));
        header().filter_removals = 0;
    }

    // The stored key is the left operand of the comparison, as in dict.
    bool holds(SlotIndex slot, const Key& key, const KeyHashes& hashes) const {
        return control()[slot] == hashes.tag().control() && Policy::keys_equal(entry(slot).key, key);
    }

    // The rest of a lookup the primary probe did not end: the walk of the
    // probe list, then the displaced entries. Out of line as a whole, so that
    // what it keeps (the compared slots, the walk's registers) costs a hit at
    // the primary probe nothing.
    template <class Tally>
    KORVANE_NOINLINE std::optional<SlotIndex> locate_past_primary(const Key& key, const KeyHashes& hashes,
                                                                  std::uint32_t levels, std::uint64_t primary,
                                                                  Tally& tally) const {
        if (control()[primary] == hashes.tag().control())
            return locate_comparing(key, hashes, levels, primary, kNoSlot, tally);
        // Most walks compare no key but the one they find: the first walk
        // keeps no record of compared slots. Should it meet an unequal key,
        // it stops there and the walk starts again, counted afresh, keeping
        // the record and knowing that slot compared: no slot before it had a
        // matching tag, so no key is compared twice or out of order.
        const Tally before = tally;
        NothingCompared none;
        std::optional<SlotIndex> found = probe_listed(key, hashes, levels, none, tally);
        if (found == kWalkAgain) {
            tally = before;
            return locate_comparing(key, hashes, levels, primary, none.unequal, tally);
        }
        if (found || displaced_.empty()) return found;
        return displaced_for(key, hashes, ComparedSlots(slot_count()), tally);
    }

    // The walk that records every slot compared: the primary probe's when
    // its tag matched, and `unequal`, a slot an earlier walk compared.
    template <class Tally>
    KORVANE_NOINLINE std::optional<SlotIndex> locate_comparing(const Key& key, const KeyHashes& hashes,
                                                               std::uint32_t levels, std::uint64_t primary,
                                                               SlotIndex unequal, Tally& tally) const {
        ComparedSlots compared(slot_count());
        if (control()[primary] == hashes.tag().control()) compared.add(primary);
        if (unequal != kNoSlot) compared.add(unequal);
        if (std::optional<SlotIndex> found = probe_listed(key, hashes, levels, compared, tally)) return found;
        if (displaced_.empty()) return std::nullopt;
        return displaced_for(key, hashes, compared, tally);
    }

    static constexpr SlotIndex kNoSlot = ~SlotIndex{0};
    static constexpr SlotIndex kWalkAgain = kNoSlot - 1;

    // What a first walk knows of compared slots: none, until it meets an
    // unequal key, where it stops.
    struct NothingCompared {
        static constexpr bool kStopsAtUnequal = true;
        SlotIndex unequal = kNoSlot;

        static constexpr bool contains(SlotIndex) noexcept { return false; }
    };

    // The listed coordinates of the levels in `levels`, in query position
    // order, as the probe list holds them: keys are compared in the same
    // order as a walk of the whole list would compare them, but the
    // coordinates of other levels cost nothing. Each level's listed
    // coordinates are a run of j (probe_list.hpp), so the walk merges one
    // cursor per level, by position, until a single level is left.
    template <class Compared, class Tally>
    KORVANE_INLINE std::optional<SlotIndex> probe_listed(const Key& key, const KeyHashes& hashes, std::uint32_t levels,
                                                         Compared& compared, Tally& tally) const {
        // Most keys the filter lets through have one level to look in (level
        // 0 holds most entries): its run needs no cursors to merge. The test
        // is written out: std::has_single_bit is a popcount, a library call
        // where the build does not assume the instruction.
        if (levels != 0 && (levels & (levels - 1)) == 0) {
            auto level = static_cast<unsigned>(std::countr_zero(levels));
            return probe_run(key, hashes, level, ProbeList::first_listed_probe(level),
                             header().probes.last_listed_probe(level), compared, tally);
        }
        struct Cursor {
            std::uint64_t position;
            std::uint32_t probe;
            std::uint32_t last;
            unsigned level;
            unsigned shift;

            // Listed probes stay within kListedSpread (probe.hpp).
            std::uint64_t position_of(std::uint32_t j) const noexcept {
                return (std::uint64_t{kListedSpread[j]} << shift) | (level + 1);
            }
        };
        std::array<Cursor, kMaxLevels> cursors;
        unsigned count = 0;
        for (; levels != 0; levels &= levels - 1) {
            auto level = static_cast<unsigned>(std::countr_zero(levels));
            std::uint32_t first = ProbeList::first_listed_probe(level);
            std::uint32_t last = header().probes.last_listed_probe(level);
            if (last < first) continue;
            Cursor& cursor = cursors[count++];
            cursor = Cursor{0, first, last, level, position_shift(level)};
            cursor.position = cursor.position_of(first);
        }
        auto probe = [&](unsigned level, std::uint32_t j) -> std::optional<SlotIndex> {
            const Level at = levels_[level];
            std::uint64_t slot = at.slot_of(hashes.probe_hash(), QueryCoordinate{level, j}.word());
            tally.examine();
            return compare_once(at, slot, key, hashes, compared);
        };
        while (count > 1) {
            unsigned next = 0;
            for (unsigned i = 1; i < count; ++i) next = cursors[i].position < cursors[next].position ? i : next;
            Cursor& at = cursors[next];
            if (std::optional<SlotIndex> found = probe(at.level, at.probe)) return found;
            if (at.probe == at.last) {
                at = cursors[--count];
            } else {
                ++at.probe;
                at.position = at.position_of(at.probe);
            }
        }
        if (count == 0) return std::nullopt;
        return probe_run(key, hashes, cursors[0].level, cursors[0].probe, cursors[0].last, compared, tally);
    }

    // The listed probes j = first .. last of one level, in j order, which
    // within a level is query position order.
    template <class Compared, class Tally>
    KORVANE_INLINE std::optional<SlotIndex> probe_run(const Key& key, const KeyHashes& hashes, unsigned level,
                                                      std::uint32_t first, std::uint32_t last, Compared& compared,
                                                      Tally& tally) const {
        // A copy, kept in registers: the comparisons between the probes
        // could, for all the compiler knows, change the block it lives in.
        const Level at = levels_[level];
        for (std::uint32_t j = first; j <= last; ++j) {
            std::uint64_t slot = at.slot_of(hashes.probe_hash(), QueryCoordinate{level, j}.word());
            tally.examine();
            if (std::optional<SlotIndex> found = compare_once(at, slot, key, hashes, compared)) return found;
        }
        return std::nullopt;
    }

    // The slot of level `at` holding `key`, comparing the stored key only when
    // its tag matches and this lookup has not compared it yet. A walk that
    // stops at its first unequal key (NothingCompared) gets kWalkAgain.
    template <class Compared>
    std::optional<SlotIndex> compare_once(const Level& at, std::uint64_t slot, const Key& key, const KeyHashes& hashes,
                                          Compared& compared) const {
        if (at.control[slot] != hashes.tag().control()) return std::nullopt;
        SlotIndex global = static_cast<SlotIndex>(at.control - control()) + slot;
        if (compared.contains(global)) return std::nullopt;
        if (Policy::keys_equal(at.entries[slot].key, key)) return global;
        if constexpr (Compared::kStopsAtUnequal) {
            compared.unequal = global;
            return kWalkAgain;
        } else {
            compared.add(global);
            return std::nullopt;
        }
    }

    // Under the displaced flag, after the walk: the entries placed by
    // fallback, but not those the walk has just compared.
    template <class Tally>
    std::optional<SlotIndex> displaced_for(const Key& key, const KeyHashes& hashes, const ComparedSlots& compared,
                                           Tally& tally) const {
        for (const DisplacedSlot& displaced : listed_of(hashes.probe_hash())) {
            tally.examine();
            if (control()[displaced.slot] != hashes.tag().control() || compared.contains(displaced.slot)) continue;
            if (Policy::keys_equal(entry(displaced.slot).key, key)) return displaced.slot;
        }
        return std::nullopt;
    }

    // The first free slot, 16 control bytes at a time (slot counts are
    // multiples of 16), searched from the free low-water cursor: no slot below
    // it is free, so the answer is the one a search from slot 0 gives.
    template <class Tally>
    std::optional<SlotIndex> first_free_slot(Tally& tally) noexcept {
        for (std::uint64_t group = header().free_low_water / Group::kWidth * Group::kWidth; group < slot_count();
             group += Group::kWidth) {
            if (BitMask free = Group(control() + group).match_free()) {
                tally.examine(free.lowest() + 1);
                header().free_low_water = static_cast<std::uint32_t>(group + free.lowest());
                return SlotIndex{header().free_low_water};
            }
            tally.examine(Group::kWidth);
        }
        return std::nullopt;
    }

    // The listed entries of one probe hash.
    std::span<const DisplacedSlot> listed_of(std::uint64_t probe_hash) const noexcept {
        auto [first, last] = std::equal_range(displaced_.begin(), displaced_.end(), probe_hash, ByProbeHash{});
        return std::span(first, last);
    }

    struct ByProbeHash {
        bool operator()(const DisplacedSlot& a, std::uint64_t b) const noexcept { return a.probe_hash < b; }
        bool operator()(std::uint64_t a, const DisplacedSlot& b) const noexcept { return a < b.probe_hash; }
    };

    // Takes a removed entry's slot out of the list, if listed.
    void forget_displaced(SlotIndex slot, std::uint64_t probe_hash) noexcept {
        std::span<const DisplacedSlot> listed = listed_of(probe_hash);
        for (std::size_t i = 0; i < listed.size(); ++i) {
            if (listed[i].slot != slot) continue;
            displaced_.erase(displaced_.begin() + (listed.data() - displaced_.data()) + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }

    bool too_many_deleted_in(unsigned level) const noexcept {
        return levels_[level].deleted > deleted_slot_limit(levels_[level].size);
    }

    // The free slot a new key takes: grow if full; place by the batch rule;
    // failing that, rebuild in place and try once more; failing that too,
    // fall back to the first free slot. On any exception the store is as it
    // was. For a store of one hash the rebuild cannot help (OneHash), and
    // once the store knows its write order it replays the rebuild in place.
    // Any other store makes the rebuild only where it lets the batch rule
    // place the key (rebuild_would_admit); elsewhere it falls back at once.
    Spot new_spot(const KeyHashes& hashes, OperationTally& tally) {
        if (size_ >= insertion_limit()) *this = rebuilt(elastic_grow_target(slot_count()), RebuildKind::kGrowth);
        if (std::optional<Spot> spot = admitted_vacancy(hashes, tally)) return *spot;
        if (header().one_hash.recording()) {
            displaced_.reserve(displaced_.size() + 1);  // what can fail, before anything changes
            count_rebuild(RebuildKind::kFailedSearch);
            replay_in_place();
            return anywhere(hashes);
        }
        if (!header().one_hash.holds() && !rebuild_would_admit(hashes)) return anywhere(hashes);
        *this = rebuilt(slot_count(), RebuildKind::kFailedSearch, header().one_hash.holds());
        return admitted_or_anywhere(hashes, tally);
    }

    // Whether a rebuild at this size would let the batch rule place a key
    // of these hashes, which is all such a rebuild is for: the rebuild's own
    // placements, made in a trial store on control bytes and level counts
    // alone, then the key's search. Exact, because nothing else that a
    // rebuild writes is read by a later placement: the search reads the
    // size (its batch window), the levels' live counts and which slots are
    // free, and the fallback reads the free slots from its low-water cursor;
    // the entries, the filter, the probe bound and the listed slots are read
    // by lookups only. Costs what the rebuild's probes cost, without its
    // writes to entries and filter scattered over the whole block: in a
    // mixed store, where keys of one hash fill their shared coordinates,
    // most such rebuilds cannot help.
    bool rebuild_would_admit(const KeyHashes& hashes) const {
        ElasticStore trial(slots_, exponent_, hashing_);
        NoTally not_counted;
        SlotWalk old_slots = walk();
        while (std::optional<SlotIndex> slot = old_slots.next())
            trial.occupy_as_placed(hashes_of(entry(*slot).key), not_counted);
        trial.keep_window_current();
        return trial.search_slot(hashes, not_counted).found();
    }

    // What placing a key of these hashes leaves for later placements to
    // read: its slot occupied (by the batch rule, else the first free one)
    // and the counts of its level and of the store.
    template <class Tally>
    void occupy_as_placed(const KeyHashes& hashes, Tally& tally) {
        keep_window_current();
        Placement found = search_slot(hashes, tally);
        SlotIndex slot = 0;
        if (found.found()) {
            slot = start_of(found.level) + found.slot;
        } else if (std::optional<SlotIndex> free = first_free_slot(tally)) {
            slot = *free;
        } else {
            fail("Elastic insertion limit must leave a free slot");
        }
        control()[slot] = hashes.tag().control();
        ++levels_[level_of(slot)].live;
        ++size_;
    }

    Spot admitted_or_anywhere(const KeyHashes& hashes, OperationTally& tally) {
        if (std::optional<Spot> spot = admitted_vacancy(hashes, tally)) return *spot;
        return anywhere(hashes);
    }

    // The same-size rebuild of a store of one hash, without placing anything:
    // the rebuild would put the k-th entry in slot order into the slot of the
    // k-th write and leave every control byte, counter, filter bit and probe
    // coordinate as they are. Only the entries change places.
    void replay_in_place() noexcept {
        SideList<Entry>& moving = header().one_hash.scratch();
        moving.clear();
        SlotWalk occupied = walk();
        while (std::optional<SlotIndex> slot = occupied.next()) moving.push_back(entry(*slot));
        std::span<const std::uint32_t> order = header().one_hash.order();
        for (std::size_t k = 0; k < order.size(); ++k) entry(order[k]) = moving[k];
        header().low_water = 0;
    }

    // The batch window of the size as it is now: placements read it, and it
    // changes only when the size leaves it.
    void keep_window_current() {
        if (!header().window.contains(size_)) header().window = batch_window(slots_, exponent_, size_);
    }

    // The batch rule: search the levels of the batch the size falls in and
    // admit the coordinate found, or list it when it lies past the bound and
    // the key has a twin stored (DisplacedSlot). Empty when no admissible
    // free slot was found; then the store is unchanged, as it is when the
    // list cannot grow (std::bad_alloc).
    template <class Tally>
    std::optional<Spot> admitted_vacancy(const KeyHashes& hashes, Tally& tally) {
        keep_window_current();
        Placement found = search_slot(hashes, tally);
        if (!found.found()) return std::nullopt;
        const SlotIndex slot = start_of(found.level) + found.slot;
        if (lies_past_bound(found)) admit_past_bound(found, slot, hashes);
        return Spot{slot, false, found.level, found.slot};
    }

    // A found coordinate past the bound: listed for a twin, else admitted.
    // Few placements get here, so it stays out of line, and the placements
    // that do not keep the search and its result in registers.
    KORVANE_NOINLINE void admit_past_bound(const Placement& found, SlotIndex slot, const KeyHashes& hashes) {
        if (has_twin(hashes)) {
            list_unwalked(slot, hashes, static_cast<std::uint32_t>(found.position()));
        } else {
            admit(found);
        }
    }

    // Whether a stored key has this probe hash: one listed, or one at the
    // primary probe or a listed coordinate of the levels the filter names
    // (where every other stored key of that hash sits). Asked only when a
    // placement would raise the bound.
    bool has_twin(const KeyHashes& hashes) const noexcept {
        if (!listed_of(hashes.probe_hash()).empty()) return true;
        if (size_ == 0 || !filter_may_contain(hashes)) return false;
        auto twin_at = [&](unsigned level, std::uint32_t j) {
            const Level& at = levels_[level];
            std::uint64_t slot = at.slot_of(hashes.probe_hash(), QueryCoordinate{level, j}.word());
            return at.control[slot] == hashes.tag().control() &&
                   hashes_of(at.entries[slot].key).probe_hash() == hashes.probe_hash();
        };
        if (twin_at(0, 1)) return true;
        for (std::uint32_t levels = bucket_of(hashes).levels_of(hashes) & level_bits(); levels != 0;
             levels &= levels - 1) {
            auto level = static_cast<unsigned>(std::countr_zero(levels));
            for (std::uint32_t j = ProbeList::first_listed_probe(level); j <= header().probes.last_listed_probe(level);
                 ++j)
                if (twin_at(level, j)) return true;
        }
        return false;
    }

    std::uint32_t level_bits() const noexcept {
        return level_count_ >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << level_count_) - 1;
    }

    // Lists a slot that walks of the probe list do not reach; throws
    // std::bad_alloc, with nothing changed, when the list cannot grow.
    void list_unwalked(SlotIndex slot, const KeyHashes& hashes, std::uint32_t position) {
        DisplacedSlot placed{hashes.probe_hash(), position, static_cast<std::uint32_t>(slot)};
        displaced_.insert(std::upper_bound(displaced_.begin(), displaced_.end(), placed), placed);
    }

    // The last resort: the first free slot of the whole table, outside the
    // key's probe sequence, listed for lookups (DisplacedSlot); the displaced
    // flag records that the table holds such an entry. Counts its scan as a
    // fallback.
    Spot anywhere(const KeyHashes& hashes) {
        OperationTally scan;
        std::optional<SlotIndex> slot = first_free_slot(scan);
        record_probes(scan, &ProbeStats::fallback);
        if (!slot) fail("Elastic insertion limit must leave a free slot");
        unsigned level = level_of(*slot);
        auto level_slot = static_cast<std::uint32_t>(*slot - start_of(level));
        list_unwalked(*slot, hashes, DisplacedSlot::kFallback);
        header().probes.mark_displaced();
        return Spot{*slot, false, level, level_slot};
    }

    // Probing a level with j from 1 to 4096 finds an admissible slot exactly
    // when probing it with j up to the level's largest admissible j does:
    // positions grow with j, and a first free slot past that j fails the
    // search anyway. So full-range probes stop there.
    static std::uint32_t full_range(unsigned level) noexcept { return max_admissible_probe[level]; }

    // The batch rule. Batch 0 fills level 0. Batch g spreads entries over
    // levels g - 1 (the fuller) and g: a fuller level down to its reserve
    // share is skipped, a next level at most a quarter free is spared, and
    // otherwise the fuller level gets a probe budget that shrinks as it
    // fills before the next level is tried.
    template <class Tally>
    Placement search_slot(const KeyHashes& hashes, Tally& tally) const noexcept {
        Placement found = choose_and_probe(hashes, tally);
        if (found.found() && found.probe > max_admissible_probe[found.level]) return Placement{};
        return found;
    }

    // The same search with every probe inline, for the common insertion
    // (find_or_prepare_insert); elsewhere the probes of a level stay calls.
    template <class Tally>
    KORVANE_FLATTEN KORVANE_INLINE Placement search_slot_inline(const KeyHashes& hashes, Tally& tally) const noexcept {
        return search_slot(hashes, tally);
    }

    template <class Tally>
    Placement choose_and_probe(const KeyHashes& hashes, Tally& tally) const noexcept {
        if (header().window.index == 0) return probe_level(0, full_range(0), hashes, tally);
        unsigned fuller = header().window.index - 1;
        unsigned next = header().window.index;
        const Level& a = levels_[fuller];
        const Level& b = levels_[next];
        if (a.free() <= shift_right(a.size, std::uint64_t{exponent_} + 1))
            return probe_level(next, full_range(next), hashes, tally);
        if (4 * std::uint64_t{b.free()} <= b.size) return probe_level(fuller, full_range(fuller), hashes, tally);
        if (Placement found = probe_level(fuller, fuller_level_budget(a), hashes, tally); found.found()) return found;
        return probe_level(next, full_range(next), hashes, tally);
    }

    // 8 * min(ceil(log2(size / free))^2, b) probes: 8 while the level is
    // more than half free, more as it fills (the emptier next level is
    // costlier to reach for lookups), never more than 8b.
    std::uint32_t fuller_level_budget(const Level& at) const noexcept {
        std::uint64_t free = at.free();
        std::uint64_t q = (at.size + free - 1) / free - 1;  // ceil(size / free) - 1
        auto u = static_cast<std::uint64_t>(std::bit_width(q));
        return static_cast<std::uint32_t>(8 * std::min<std::uint64_t>(u * u, exponent_));
    }

    template <class Tally>
    Placement probe_level(unsigned level, std::uint32_t range, const KeyHashes& hashes, Tally& tally) const noexcept {
        const Level& at = levels_[level];
        for (std::uint32_t j = 1; j <= range; ++j) {
            QueryCoordinate coordinate{level, j};
            std::uint64_t slot = at.slot_of(hashes.probe_hash(), coordinate.word());
            tally.examine();
            if (is_free(at.control[slot])) return Placement{level, static_cast<std::uint32_t>(slot), j};
        }
        return Placement{};
    }

    // Admits a found slot's coordinate to the probe list if it lies past the
    // bound.
    void admit(const Placement& at) {
        const std::uint64_t position = at.position();
        if (position > kMaxQueryPosition) fail("Elastic query-position convention exhausted");
        if (position > header().probes.bound()) header().probes.extend_to(position, level_count_);
    }

    // Whether a found coordinate's query position lies past the bound, read
    // from the level's run end: the run holds every j of the level whose
    // position is within the bound. The primary probe (0, 1) has the
    // smallest position of all, so only a bound of 0 lies below it.
    bool lies_past_bound(const Placement& found) const noexcept {
        return found.probe > header().probes.last_listed_probe(found.level) || header().probes.bound() == 0;
    }

    void write(unsigned level, std::uint64_t slot, const Entry& entry, const KeyHashes& hashes) noexcept {
        Level& at = levels_[level];
        at.entries[slot] = entry;
        if (at.control[slot] == ControlByte::kDeleted) --at.deleted;
        at.control[slot] = hashes.tag().control();
        ++at.live;
        bucket_for(hashes).record(hashes, level);
        ++size_;
        header().low_water = std::min(header().low_water, start_of(level) + slot);
        header().one_hash.note_write(Policy::stored_hash(entry.key), start_of(level) + slot);
    }

    void check_level_counts() const {
        std::uint64_t total = 0;
        for (unsigned level = 0; level < level_count_; ++level) {
            const Level& at = levels_[level];
            std::uint32_t live = 0;
            std::uint32_t deleted = 0;
            for (std::uint32_t slot = 0; slot < at.size; ++slot) {
                live += is_occupied(at.control[slot]) ? 1 : 0;
                deleted += at.control[slot] == ControlByte::kDeleted ? 1 : 0;
            }
            if (live != at.live || deleted != at.deleted)
                fail("Elastic consistency: level " + std::to_string(level) + " counts " + std::to_string(at.live) +
                     " live / " + std::to_string(at.deleted) + " deleted, its slots hold " + std::to_string(live) +
                     " / " + std::to_string(deleted));
            total += live;
        }
        if (total != size_)
            fail("Elastic consistency: length " + std::to_string(size_) + ", levels hold " + std::to_string(total));
    }

    // The list must admit exactly the coordinates past the primary probe
    // whose position is at most the bound: in position order, and as the
    // per-level runs lookups walk.
    void check_probe_list() const {
        if (header().probes.bound() > kMaxQueryPosition)
            fail("Elastic consistency: probe bound past the admissible range");
        std::vector<std::pair<std::uint64_t, ProbeListEntry>> expected;
        for (std::uint32_t level = 0; level < level_count_; ++level) {
            std::uint32_t last = ProbeList::first_listed_probe(level) - 1;
            for (std::uint32_t j = ProbeList::first_listed_probe(level); j <= max_admissible_probe[level]; ++j) {
                QueryCoordinate coordinate{level, j};
                if (coordinate.position() > header().probes.bound()) continue;
                expected.push_back({coordinate.position(), {levels_[level].size, coordinate.word()}});
                last = j;
            }
            if (header().probes.last_listed_probe(level) != last)
                fail("Elastic consistency: level " + std::to_string(level) + " lists probes up to " +
                     std::to_string(header().probes.last_listed_probe(level)) + ", its bound admits up to " +
                     std::to_string(last));
        }
        std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<ProbeListEntry> listed = header().probes.listed(LevelSizes::of(slots_));
        bool same = listed.size() == expected.size();
        for (std::size_t i = 0; same && i < listed.size(); ++i)
            same = listed[i].level_size == expected[i].second.level_size && listed[i].word == expected[i].second.word;
        if (!same)
            fail("Elastic consistency: probe list does not match probe bound " +
                 std::to_string(header().probes.bound()));
    }

    // The displaced entries are occupied slots, each listed once; no slot
    // below the free low-water cursor is free; a store of one hash holds one
    // hash, and its record of writes covers exactly its occupied slots.
    void check_fallback_records() const {
        std::vector<SlotIndex> listed;
        for (const DisplacedSlot& displaced : displaced_) {
            if (displaced.slot >= slot_count() || !is_occupied(control()[displaced.slot]))
                fail("Elastic consistency: a displaced entry's slot is not occupied");
            if (hashes_of(entry(displaced.slot).key).probe_hash() != displaced.probe_hash)
                fail("Elastic consistency: a displaced entry's probe hash is not its key's");
            listed.push_back(displaced.slot);
        }
        if (!std::is_sorted(displaced_.begin(), displaced_.end()))
            fail("Elastic consistency: the displaced entries are out of probe-hash order");
        std::sort(listed.begin(), listed.end());
        if (std::adjacent_find(listed.begin(), listed.end()) != listed.end())
            fail("Elastic consistency: a displaced entry is listed twice");
        if (!header().probes.displaced()) {
            for (const DisplacedSlot& unwalked : displaced_)
                if (!lies_at_own_coordinate(unwalked.slot))
                    fail("Elastic consistency: a listed entry outside its coordinates without the displaced flag");
        }
        for (SlotIndex slot = 0; slot < std::min<SlotIndex>(header().free_low_water, slot_count()); ++slot)
            if (is_free(control()[slot])) fail("Elastic consistency: a free slot below the free low-water cursor");
        if (!header().one_hash.holds()) return;
        SlotWalk occupied = walk();
        std::vector<SlotIndex> slots;
        while (std::optional<SlotIndex> slot = occupied.next()) {
            if (Policy::stored_hash(entry(*slot).key) != header().one_hash.hash())
                fail("Elastic consistency: a store of one hash holds another");
            slots.push_back(*slot);
        }
        if (!header().one_hash.recording()) return;
        std::vector<SlotIndex> written(header().one_hash.order().begin(), header().one_hash.order().end());
        std::sort(written.begin(), written.end());
        if (written != slots) fail("Elastic consistency: the record of writes does not match the occupied slots");
    }

    // Whether the entry in `slot` sits at an admissible coordinate of its
    // own, as listed twins do (past the bound when listed; the bound may
    // have risen past it since).
    bool lies_at_own_coordinate(SlotIndex slot) const {
        const KeyHashes hashes = hashes_of(entry(slot).key);
        const unsigned level = level_of(slot);
        for (std::uint32_t j = 1; j <= max_admissible_probe[level]; ++j) {
            QueryCoordinate coordinate{level, j};
            if (start_of(level) + levels_[level].slot_of(hashes.probe_hash(), coordinate.word()) == slot) return true;
        }
        return false;
    }

    void check_entry(SlotIndex slot) const {
        const Entry& stored = entry(slot);
        KeyHashes hashes = hashes_of(stored.key);
        unsigned level = level_of(slot);
        const FilterBucket& bucket = bucket_of(hashes);
        if (control()[slot] != hashes.tag().control())
            fail("Elastic consistency: slot " + std::to_string(slot) + " holds a key with another tag");
        if (!bucket.may_contain(hashes) || ((bucket.levels_of(hashes) >> level) & 1) == 0)
            fail("Elastic consistency: the filter misses the key in slot " + std::to_string(slot));
        NoTally not_counted;
        std::optional<SlotIndex> found = locate_counted(stored.key, hashes, not_counted);
        if (found != slot)
            fail("Elastic consistency: the key in slot " + std::to_string(slot) + " is " +
                 (found ? "found in slot " + std::to_string(*found) : std::string("not found")));
    }

    // Every collection object holds a store, so it keeps only what lookups
    // read, packed: the two bytes first take room the counters' base leaves
    // at its end, and counts within a table (at most 2^27 slots) take 32
    // bits. The rest is in the block's Header.
    std::uint8_t level_count_ = 0;
    std::uint8_t primary_shift_ = 0;  // level 0's slot_shift
    std::uint32_t slots_ = 0;
    std::uint32_t bucket_count_ = 0;
    Level* levels_ = nullptr;  // in the block, one for each level
    FilterBucket* filter_ = nullptr;
    SideList<DisplacedSlot> displaced_;  // read by lookups past the probe list
};

}  // namespace korvane::elastic
