#pragma once
// The floor of a hit: a stripped loop that makes exactly the memory
// accesses an engine's hit makes, and nothing else.
//
// For each key, in the order the lookups ask for them, the loop hashes the
// key as the table does, computes the position of every slot the engine's
// hit examines (the same arithmetic: mix64 per elastic coordinate, a
// reduction per funnel bucket), loads those slots' control bytes, the
// filter the engine reads on the way, and the entry of the slot that holds
// the key. It takes no branch on what it loads: which slots a hit examines
// is worked out beforehand, from the real table, into a plan the loop reads
// in order (a sequential stream, two bytes per slot or per key). So its
// time is what those loads and that hashing cost when nothing keeps one
// lookup's loads from overlapping the next's; an engine slower than its
// floor loses the difference to its own instructions and branches.
//
//   ElasticFloor  the primary probe; past it, the filter bucket and every
//                 listed coordinate of the levels the bucket names, in
//                 query position order, up to the key's own
//   FunnelFloor   the filter word, then the key's probe windows (one
//                 bucket per level, the uniform probes, the two-choice pair)
//                 up to the one holding the key, 16 control bytes each
//
// run_stopping is the same loop with one difference: a key's walk ends
// where the engine's does, on finding the key, a branch that waits for the
// loads. Its distance from run is what that one branch costs; its distance
// from the engine, everything else.
//
// The elastic floors have more loops, for the operations that write, each
// on the floor's own copy of the block:
//
//   erase     the hit's walk (planned, or stopping), then what a removal
//             must write: the deleted marker, the level's live and deleted
//             counts, and the test of the level's deleted-slot limit; and
//             the rebuild that limit asks for, as the growth floor rebuilds
//             (ElasticEraseFloor)
//   insert    into an empty block of the size a reserve gives: the filter
//             bucket; for the keys the filter lets through, the presence
//             walk (the primary probe and every listed coordinate of the
//             levels the bucket names); the batch rule's probes up to the
//             first free slot; then the control byte, the entry, the
//             bucket's filter word and level mask, the level's live count
//             and the length. The stopping form ends the batch rule's
//             probes at the first free control byte, as the engine does.
//   churn     erase a half, then insert it again, as above.
//   miss      absent keys: the filter bucket, and for the keys it lets
//             through the primary probe and every listed coordinate of the
//             levels the bucket names (ElasticMissFloor)
//   growth    insertion into an empty table: at each growth a new block,
//             allocated as the engine's is, into which every entry of the
//             block before is re-placed (the rebuild's walk of the old
//             control bytes, the batch rule's probes, the writes), then the
//             insertions up to the next growth (ElasticGrowthFloor)
// Their plans come from doing the same to the engine's table, checked slot
// by slot (ElasticPlan).
//
// The funnel floor has three more loops:
//
//   miss      absent keys: the filter word, and for the keys it lets
//             through the windows up to the first empty slot, the keys of
//             the tag compared on the way (FunnelMissFloor)
//   insert    into a fresh block of the size a reserve gives, allocated as
//             the engine's is: the filter word; the probe windows up to
//             the one holding the key's slot (a key the filter lets through
//             walks the same windows, comparing the keys of its tag); then
//             the entry, the control byte, the filter bits and the length
//             (FunnelInsertFloor). The plan comes from inserting the same
//             keys into the engine's table.
//   growth    the same insertions into a table that starts without storage
//             and grows at the engine's steps: at each, a fresh block, the
//             old block's entries placed there again in its slot order, as
//             a rebuild does, and the old block freed (FunnelGrowthFloor)

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/inline.hpp"
#include "elastic/geometry.hpp"
#include "elastic/probe.hpp"
#include "elastic/probe_list.hpp"
#include "elastic/store.hpp"
#include "elastic/table.hpp"
#include "funnel/probe.hpp"
#include "funnel/store.hpp"
#include "funnel/table.hpp"
#include "key/hashing.hpp"
#include "key/word_keys.hpp"
#include "map/sizing.hpp"

namespace korvane::bench {

// What the plan of one key keeps of an elastic coordinate: its level and
// j - 1, and two flags.
struct ElasticPlanCode {
    static constexpr std::uint16_t kLast = 0x8000;    // the key's own coordinate
    static constexpr std::uint16_t kBucket = 0x4000;  // the hit reads the filter bucket here
    // In an insertion's plan, where the bit of kBucket means nothing (every
    // insertion reads its bucket): a run of the presence walk, j = 1 to
    // run_length in one level. An absent key's walk ends nowhere, so a
    // floor needs only the set of its coordinates, not their order.
    static constexpr std::uint16_t kPresence = 0x4000;

    static constexpr std::uint16_t of(std::uint32_t word) noexcept {
        return static_cast<std::uint16_t>((elastic::level_of_word(word) << 9) | (elastic::probe_of_word(word) - 1));
    }
    static constexpr unsigned level(std::uint16_t code) noexcept { return (code >> 9) & 31u; }
    static constexpr std::uint32_t word(std::uint16_t code) noexcept {
        return (std::uint32_t{level(code)} << 16) | ((std::uint32_t{code} & 511u) << 3);
    }
    static constexpr std::uint16_t run(unsigned level, std::uint32_t length) noexcept {
        return static_cast<std::uint16_t>(kPresence | (level << 9) | (length - 1));
    }
    static constexpr std::uint32_t run_length(std::uint16_t code) noexcept { return (std::uint32_t{code} & 511u) + 1; }
};

// What every elastic floor shares: the table's shape and hashing, the plan
// (a stream of codes, in the order the loops read them) and the planning
// of hits and insertions against the engine's table, and the loops' steps.
class ElasticPlan {
public:
    using Table = ElasticTable<WordKeyPolicy, SlotKind::kMap>;
    using Entry = Table::Entry;

    // A copy of a table's block and counts, for the loops that write.
    struct Block {
        std::vector<std::uint8_t> control;
        std::vector<Entry> entries;
        std::vector<elastic::FilterBucket> filter;
        std::array<std::uint64_t, elastic::kMaxLevels> live{};
        std::array<std::uint64_t, elastic::kMaxLevels> deleted{};
        std::uint64_t length = 0;
        std::uint64_t removals = 0;
    };

    explicit ElasticPlan(const Table& table)
        : hashing_{table.seed(), process_hashing_key()},
          exponent_(table.reserve_exponent()),
          slots_(table.slot_count()),
          layout_(elastic::BlockLayout::of(slots_, sizeof(Entry))) {
        const elastic::LevelSizes levels = elastic::LevelSizes::of(slots_);
        std::uint64_t start = 0;
        for (unsigned level = 0; level < levels.count; ++level) {
            size_[level] = levels.size[level];
            start_[level] = start;
            shift_[level] = elastic::slot_shift(levels.size[level]);
            deleted_limit_[level] = deleted_slot_limit(levels.size[level]);
            start += levels.size[level];
        }
        level_count_ = levels.count;
    }

    // Codes per planned operation.
    double codes_per_operation() const noexcept {
        return static_cast<double>(codes_.size()) / static_cast<double>(operations_);
    }

protected:
    // The table's block as it is now (its memory, found from the layout).
    const std::uint8_t* control_of(const Table& table) const noexcept {
        return reinterpret_cast<const std::uint8_t*>(&table.entry_at(0)) - layout_.entries;
    }
    const elastic::FilterBucket* filter_of(const Table& table) const noexcept {
        return reinterpret_cast<const elastic::FilterBucket*>(control_of(table) + layout_.filter);
    }

    Block copy_of(const Table& table) const {
        Block block;
        const std::uint8_t* control = control_of(table);
        block.control.assign(control, control + slots_);
        const Entry* entries = &table.entry_at(0);
        block.entries.assign(entries, entries + slots_);
        const elastic::FilterBucket* filter = filter_of(table);
        block.filter.assign(filter, filter + layout_.buckets);
        const std::vector<Region> regions = table.regions();
        for (unsigned level = 0; level < level_count_; ++level) block.live[level] = regions[level].entries;
        block.length = table.size();
        return block;
    }

    Block empty_block() const {
        Block block;
        block.control.assign(slots_, 0);
        block.entries.assign(slots_, Entry{});
        block.filter.assign(layout_.buckets, elastic::FilterBucket{});
        return block;
    }

    // A block of this size, allocated and zeroed as the engine's is.
    HeadedBlock fresh_block() const {
        using Header = elastic::ElasticStore<WordKeyPolicy, SlotKind::kMap>::Header;
        return HeadedBlock(sizeof(Header), static_cast<std::size_t>(layout_.bytes),
                           static_cast<std::size_t>(layout_.entries), static_cast<std::size_t>(layout_.filter));
    }

    unsigned level_of(SlotIndex slot) const noexcept {
        unsigned level = 0;
        while (level + 1 < level_count_ && start_[level + 1] <= slot) ++level;
        return level;
    }

    KORVANE_INLINE std::uint64_t slot_of(std::uint64_t a, std::uint16_t code) const noexcept {
        const unsigned level = ElasticPlanCode::level(code);
        return start_[level] + elastic::shifted_slot_position(a, ElasticPlanCode::word(code), shift_[level]);
    }

    // The control bytes of a presence run.
    KORVANE_INLINE std::uint64_t walk_run(std::uint64_t a, std::uint16_t code,
                                          const std::uint8_t* control) const noexcept {
        const unsigned level = ElasticPlanCode::level(code);
        const std::uint8_t* at = control + start_[level];
        const unsigned shift = shift_[level];
        std::uint64_t sum = 0;
        std::uint32_t word = level << 16;
        for (std::uint32_t i = 0, length = ElasticPlanCode::run_length(code); i < length; ++i, word += 8)
            sum += at[elastic::shifted_slot_position(a, word, shift)];
        return sum;
    }

    elastic::KeyHashes hashes_of(std::uint64_t key) const noexcept {
        return elastic::KeyHashes(hashing_.mixed(WordKeyPolicy::stored_hash(key)));
    }

    // The hit of a present key: the primary probe, then (bucket read) every
    // listed coordinate of the levels the bucket names, up to the key's.
    void plan_hit(const Table& table, std::uint64_t key) {
        const elastic::KeyHashes hashes = hashes_of(key);
        const std::optional<SlotIndex> found = table.find_slot(key);
        if (!found) throw std::runtime_error("elastic floor: a planned key is absent");
        ++operations_;
        const std::uint64_t a = hashes.probe_hash();
        if (elastic::slot_position(a, 0, size_[0]) == *found) {
            codes_.push_back(ElasticPlanCode::kLast);
            return;
        }
        codes_.push_back(ElasticPlanCode::kBucket);
        const std::uint32_t levels = filter_of(table)[scale_to(a, layout_.buckets)].levels_of(hashes);
        for (const elastic::PositionedWord& listed : elastic::kCoordinatesByPosition) {
            const unsigned level = elastic::level_of_word(listed.word);
            if (level >= level_count_ || ((levels >> level) & 1) == 0) continue;
            const std::uint64_t slot = start_[level] + elastic::slot_position(a, listed.word, size_[level]);
            codes_.push_back(ElasticPlanCode::of(listed.word));
            if (slot == *found) {
                codes_.back() |= ElasticPlanCode::kLast;
                return;
            }
        }
        throw std::runtime_error("elastic floor: a key lies off its listed coordinates");
    }

    // The presence walk of an absent key, as the engine makes it: when the
    // filter lets the key through, the primary probe and the listed
    // coordinates of the levels the bucket names, as one run of j per
    // level. Throws when the engine examined another number of slots.
    void plan_presence(const Table& table, std::uint64_t key) {
        const elastic::KeyHashes hashes = hashes_of(key);
        const std::uint64_t a = hashes.probe_hash();
        const ProbedLookup looked = table.probed_lookup(key);
        if (looked.found) throw std::runtime_error("elastic floor: a key is present before its insertion or miss");
        if (looked.slots == 0) return;
        // The primary probe, then the listed coordinates in position order:
        // within a level, j from 1 up.
        const std::uint32_t levels = filter_of(table)[scale_to(a, layout_.buckets)].levels_of(hashes);
        std::array<std::uint32_t, elastic::kMaxLevels> run{};
        run[0] = 1;
        std::uint64_t walked = 1;
        for (const elastic::PositionedWord& listed : elastic::kCoordinatesByPosition) {
            if (walked == looked.slots) break;
            const unsigned level = elastic::level_of_word(listed.word);
            if (level >= level_count_ || ((levels >> level) & 1) == 0) continue;
            ++run[level];
            ++walked;
        }
        if (walked != looked.slots)
            throw std::runtime_error("elastic floor: a presence walk longer than the listed coordinates");
        for (unsigned level = 0; level < level_count_; ++level)
            if (run[level] != 0) codes_.push_back(ElasticPlanCode::run(level, run[level]));
    }

    // The insertion of an absent key: the presence walk the engine makes,
    // then the batch rule's probes up to the first free slot (place).
    void plan_insertion(Table& table, std::uint64_t key, std::uint64_t value) {
        plan_presence(table, key);
        plan_placement(table, key, value);
    }

    // The batch rule's probes for an absent key, up to the first free slot,
    // as a rebuild places its entries (no presence walk). Inserts the key
    // into `table` and throws when the engine placed it elsewhere (a
    // rebuild after a failed search, which the floors leave out, would).
    void plan_placement(Table& table, std::uint64_t key, std::uint64_t value) {
        const std::uint64_t a = hashes_of(key).probe_hash();
        const Placement placed = place(table, a);
        if (!placed.found) throw std::runtime_error("elastic insertion floor: the batch rule finds no free slot");
        codes_.back() |= ElasticPlanCode::kLast;
        table.upsert(key, value);
        if (table.find_slot(key) != start_[placed.level] + placed.slot)
            throw std::runtime_error("elastic insertion floor: the engine placed a key elsewhere");
        ++operations_;
    }

    // A block's arrays as plain pointers, taken once per loop: through the
    // vectors, every byte stored would have the compiler load their data
    // pointers again.
    struct Raw {
        std::uint8_t* control;
        Entry* entries;
        elastic::FilterBucket* filter;
        std::uint64_t* live;
        std::uint64_t* deleted;
    };

    static Raw raw(Block& block) noexcept {
        return Raw{block.control.data(), block.entries.data(), block.filter.data(), block.live.data(),
                   block.deleted.data()};
    }

    // One removal: the walk to the key's slot (planned, or stopping at the
    // key as the engine does), then the writes of the removal (the length
    // and the removal count are the caller's).
    template <bool kStopping>
    KORVANE_INLINE std::uint64_t erase_step(std::uint64_t key, const std::uint16_t*& code, Raw block) const noexcept {
        const elastic::KeyHashes hashes = hashes_of(key);
        const std::uint64_t a = hashes.probe_hash();
        std::uint64_t sum = 0;
        std::uint64_t slot = 0;
        unsigned level = 0;
        for (;;) {
            const std::uint16_t c = *code++;
            level = ElasticPlanCode::level(c);
            slot = slot_of(a, c);
            if (c & ElasticPlanCode::kBucket) sum += block.filter[scale_to(a, layout_.buckets)].filter;
            if constexpr (kStopping) {
                if (block.control[slot] == hashes.tag().value() && block.entries[slot].key == key) break;
            } else {
                sum += block.control[slot];
                if (c & ElasticPlanCode::kLast) break;
            }
        }
        sum += block.entries[slot].value;
        block.control[slot] = static_cast<std::uint8_t>(ControlByte::kDeleted);
        --block.live[level];
        ++block.deleted[level];
        return sum + (block.deleted[level] > deleted_limit_[level] ? 1 : 0);
    }

    // One insertion: the filter bucket, the presence runs, the batch rule's
    // probes (planned, or stopping at the first free control byte as the
    // engine does), then the writes of the new entry (the length is the
    // caller's).
    template <bool kStopping>
    KORVANE_INLINE std::uint64_t insert_step(std::uint64_t key, std::uint64_t value, const std::uint16_t*& code,
                                             Raw block) const noexcept {
        const elastic::KeyHashes hashes = hashes_of(key);
        const std::uint64_t a = hashes.probe_hash();
        elastic::FilterBucket& bucket = block.filter[scale_to(a, layout_.buckets)];
        std::uint64_t sum = bucket.filter;
        for (; (*code & ElasticPlanCode::kPresence) != 0; ++code) sum += walk_run(a, *code, block.control);
        std::uint64_t slot = 0;
        unsigned level = 0;
        for (;;) {
            const std::uint16_t c = *code++;
            level = ElasticPlanCode::level(c);
            slot = slot_of(a, c);
            if constexpr (kStopping) {
                if (is_free(static_cast<ControlByte>(block.control[slot]))) break;
            } else {
                sum += block.control[slot];
                if (c & ElasticPlanCode::kLast) break;
            }
        }
        if (block.control[slot] == static_cast<std::uint8_t>(ControlByte::kDeleted)) --block.deleted[level];
        block.control[slot] = hashes.tag().value();
        block.entries[slot] = Entry{key, value};
        bucket.filter |= hashes.filter_bits();
        bucket.level_mask[hashes.mask_index()] |= static_cast<std::uint16_t>(1u << std::min(level, 15u));
        ++block.live[level];
        return sum;
    }

    TableHashing hashing_;
    std::uint32_t exponent_;
    std::uint64_t slots_;
    elastic::BlockLayout layout_;
    std::array<std::uint64_t, elastic::kMaxLevels> size_{};
    std::array<std::uint64_t, elastic::kMaxLevels> start_{};
    std::array<unsigned, elastic::kMaxLevels> shift_{};  // levels hold at least two slots
    std::array<std::uint64_t, elastic::kMaxLevels> deleted_limit_{};
    unsigned level_count_ = 0;
    std::vector<std::uint16_t> codes_;
    std::uint64_t operations_ = 0;

private:
    struct Placement {
        bool found = false;
        unsigned level = 0;
        std::uint64_t slot = 0;
    };

    // The batch rule, as the engine applies it (elastic/store.hpp,
    // choose_and_probe) to the table as it is, appending each probe to the
    // plan. Deleted slots are free, as they are to the engine.
    Placement place(const Table& table, std::uint64_t a) {
        const std::uint8_t* control = control_of(table);
        const std::vector<Region> regions = table.regions();
        auto probe = [&](unsigned level, std::uint32_t range) {
            for (std::uint32_t j = 1; j <= range; ++j) {
                const std::uint32_t word = elastic::QueryCoordinate{level, j}.word();
                const std::uint64_t slot = elastic::slot_position(a, word, size_[level]);
                codes_.push_back(ElasticPlanCode::of(word));
                if (is_free(static_cast<ControlByte>(control[start_[level] + slot])))
                    return Placement{true, level, slot};
            }
            return Placement{};
        };
        const unsigned index = elastic::batch_window(slots_, exponent_, table.size()).index;
        if (index == 0) return probe(0, elastic::max_admissible_probe[0]);
        const unsigned fuller = index - 1;
        const std::uint64_t fuller_free = size_[fuller] - regions[fuller].entries;
        const std::uint64_t next_free = size_[index] - regions[index].entries;
        if (fuller_free <= shift_right(size_[fuller], std::uint64_t{exponent_} + 1))
            return probe(index, elastic::max_admissible_probe[index]);
        if (4 * next_free <= size_[index]) return probe(fuller, elastic::max_admissible_probe[fuller]);
        const std::uint64_t q = (size_[fuller] + fuller_free - 1) / fuller_free - 1;
        const auto u = static_cast<std::uint64_t>(std::bit_width(q));
        if (Placement found = probe(fuller, static_cast<std::uint32_t>(8 * std::min<std::uint64_t>(u * u, exponent_)));
            found.found)
            return found;
        return probe(index, elastic::max_admissible_probe[index]);
    }
};

// Hits, read from the table itself.
class ElasticFloor : public ElasticPlan {
public:
    // The plan of every key of `order` (all present in `table`). Throws when
    // a key is not where the plan's walk says the engine finds it.
    ElasticFloor(const Table& table, const std::vector<std::uint64_t>& order) : ElasticPlan(table) {
        entries_ = &table.entry_at(0);
        control_ = control_of(table);
        filter_ = filter_of(table);
        codes_.reserve(order.size() * 6);
        for (std::uint64_t key : order) plan_hit(table, key);
    }

    // Slots examined per hit, to hold against the engine's probe counts.
    double examined_per_key() const noexcept { return codes_per_operation(); }

    // The loop, over the keys the plan was made for; returns what it loaded,
    // folded into a word so that no load is dead.
    [[gnu::noinline]] std::uint64_t run(const std::vector<std::uint64_t>& order) const noexcept {
        std::uint64_t sum = 0;
        const std::uint16_t* code = codes_.data();
        for (std::uint64_t key : order) {
            const std::uint64_t a = hashes_of(key).probe_hash();
            std::uint64_t slot = 0;
            for (;;) {
                const std::uint16_t c = *code++;
                slot = slot_of(a, c);
                sum += control_[slot];
                if (c & ElasticPlanCode::kBucket) sum += filter_[scale_to(a, layout_.buckets)].filter;
                if (c & ElasticPlanCode::kLast) break;
            }
            sum += entries_[slot].key;
        }
        return sum;
    }

    // The same slots, but each key's walk ends as the engine's does: at the
    // first slot whose control byte is the key's tag and whose entry holds
    // the key, a branch on what was loaded instead of on the plan.
    [[gnu::noinline]] std::uint64_t run_stopping(const std::vector<std::uint64_t>& order) const noexcept {
        std::uint64_t sum = 0;
        const std::uint16_t* code = codes_.data();
        for (std::uint64_t key : order) {
            const elastic::KeyHashes hashes = hashes_of(key);
            const std::uint64_t a = hashes.probe_hash();
            std::uint64_t slot = 0;
            for (;;) {
                const std::uint16_t c = *code++;
                slot = slot_of(a, c);
                if (c & ElasticPlanCode::kBucket) sum += filter_[scale_to(a, layout_.buckets)].filter;
                if (control_[slot] == hashes.tag().value() && entries_[slot].key == key) break;
            }
            sum += entries_[slot].value;
        }
        return sum;
    }

private:
    const Entry* entries_ = nullptr;
    const std::uint8_t* control_ = nullptr;
    const elastic::FilterBucket* filter_ = nullptr;
};

// Erasing every key of a table, in the order the lookups ask for them, on a
// copy of its block, with the rebuild the deleted-slot limit asks for: each
// key's walk (planned, or stopping at the key as the engine's), the writes
// of its removal, and after the removal that takes a level past its limit a
// block allocated as the engine's, into which every entry left is re-placed
// (the old control bytes walked 16 at a time, the batch rule's probes, the
// writes). Planned by erasing the same keys from an engine table grown as
// the measured one; each rebuild's placements are checked against it.
class ElasticEraseFloor : public ElasticPlan {
public:
    ElasticEraseFloor(const Table& table, const std::vector<std::uint64_t>& present,
                      const std::vector<std::uint64_t>& order)
        : ElasticPlan(table) {
        Table copy = Table::create(0, exponent_, table.seed());
        std::uint64_t value = 0;
        for (std::uint64_t key : present) copy.upsert(key, value++);
        for (std::uint64_t key : present)
            if (copy.find_slot(key) != table.find_slot(key))
                throw std::runtime_error("elastic erase floor: the copy grew another way");
        block_ = copy_of(copy);
        std::array<std::uint64_t, elastic::kMaxLevels> deleted{};
        codes_.reserve(order.size() * 6);
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::uint64_t key = order[i];
            const SlotIndex slot = *copy.find_slot(key);
            plan_hit(copy, key);
            const unsigned level = level_of(slot);
            const std::uint64_t deleted_before = copy.deleted_slots();
            if (++deleted[level] <= deleted_limit_[level]) {
                copy.remove(key);
                if (copy.deleted_slots() != deleted_before + 1)
                    throw std::runtime_error("elastic erase floor: a removal the plan does not rebuild for rebuilt");
                continue;
            }
            std::vector<Entry> left;
            SlotWalk walk = copy.walk();
            while (std::optional<SlotIndex> at = walk.next())
                if (*at != slot) left.push_back(copy.entry_at(*at));
            copy.remove(key);
            if (copy.deleted_slots() != 0)
                throw std::runtime_error("elastic erase floor: the planned rebuild did not happen");
            Table fresh = Table::create(insertion_limit(slots_, exponent_), exponent_, table.seed());
            if (fresh.slot_count() != slots_)
                throw std::runtime_error("elastic erase floor: a rebuild of another size");
            for (const Entry& moving : left) plan_placement(fresh, moving.key, moving.value);
            for (const Entry& moving : left)
                if (fresh.find_slot(moving.key) != copy.find_slot(moving.key))
                    throw std::runtime_error("elastic erase floor: the engine's rebuild placed a key elsewhere");
            rebuilds_.push_back(i);
            deleted = {};
        }
        rebuilds_.push_back(~std::uint64_t{0});
    }

    // Rebuilds of the table, one per removal that asked for it.
    std::uint64_t rebuilds() const noexcept { return rebuilds_.size() - 1; }

    // Erases the planned keys, in order; once per floor.
    template <bool kStopping>
    [[gnu::noinline]] std::uint64_t run(const std::vector<std::uint64_t>& order) {
        std::uint64_t sum = 0;
        const std::uint16_t* code = codes_.data();
        Raw block = raw(block_);
        HeadedBlock rebuilt;
        const std::uint64_t* next = rebuilds_.data();
        for (std::uint64_t i = 0; i < order.size(); ++i) {
            sum += erase_step<kStopping>(order[i], code, block);
            if (i != *next) continue;
            ++next;
            HeadedBlock fresh = fresh_block();
            live_ = {};
            deleted_ = {};
            std::byte* base = fresh.data();
            const Raw into{reinterpret_cast<std::uint8_t*>(base), reinterpret_cast<Entry*>(base + layout_.entries),
                           reinterpret_cast<elastic::FilterBucket*>(base + layout_.filter), live_.data(),
                           deleted_.data()};
            for (std::uint64_t group = 0; group < slots_; group += 16) {
                // Occupied bytes are tags, 1 to 127: neither empty (0) nor
                // deleted (0x80).
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.control + group));
                auto occupied =
                    static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(bytes, _mm_setzero_si128())));
                for (; occupied != 0; occupied &= occupied - 1) {
                    const Entry& moving = block.entries[group + static_cast<unsigned>(std::countr_zero(occupied))];
                    sum += insert_step<kStopping>(moving.key, moving.value, code, into);
                }
            }
            rebuilt = std::move(fresh);
            block = into;
        }
        return sum;
    }

private:
    Block block_;
    std::vector<std::uint64_t> rebuilds_;  // the removals after which the table is rebuilt, then a sentinel
    std::array<std::uint64_t, elastic::kMaxLevels> live_{};
    std::array<std::uint64_t, elastic::kMaxLevels> deleted_{};
};

// Inserting keys after a reserve, into an empty block of the engine's
// reserved table's size; planned by inserting the same keys into that
// table.
class ElasticInsertFloor : public ElasticPlan {
public:
    ElasticInsertFloor(Table& table, const std::vector<std::uint64_t>& order) : ElasticPlan(table) {
        codes_.reserve(order.size() * 3);
        std::uint64_t value = 0;
        for (std::uint64_t key : order) plan_insertion(table, key, value++);
        block_ = empty_block();
    }

    // Slots examined per insertion: presence walk and batch rule.
    double examined_per_key() const noexcept { return codes_per_operation(); }

    // Inserts the planned keys, in order, into the floor's block; once per
    // floor.
    template <bool kStopping>
    [[gnu::noinline]] std::uint64_t run(const std::vector<std::uint64_t>& order) noexcept {
        std::uint64_t sum = 0;
        std::uint64_t value = 0;
        const std::uint16_t* code = codes_.data();
        const Raw block = raw(block_);
        for (std::uint64_t key : order) sum += insert_step<kStopping>(key, value++, code, block);
        block_.length += order.size();
        return sum;
    }

private:
    Block block_;
};

// Churn: on a table filled after a reserve, erase the keys of `half`, then
// insert them again, on a copy of the table; planned by doing the same to
// the engine's table. Each reinsertion's presence walk covers every listed
// coordinate of the levels its bucket names (removed keys keep their filter
// bits), as the engine's does.
class ElasticChurnFloor : public ElasticPlan {
public:
    ElasticChurnFloor(Table& table, std::span<const std::uint64_t> half) : ElasticPlan(table) {
        block_ = copy_of(table);
        codes_.reserve(half.size() * 16);
        for (std::uint64_t key : half) {
            plan_hit(table, key);
            if (!table.remove(key)) throw std::runtime_error("elastic churn floor: a planned key is absent");
        }
        std::uint64_t value = 0;
        for (std::uint64_t key : half) plan_insertion(table, key, value++);
    }

    double examined_per_operation() const noexcept { return codes_per_operation(); }

    template <bool kStopping>
    [[gnu::noinline]] std::uint64_t run(std::span<const std::uint64_t> half) noexcept {
        std::uint64_t sum = 0;
        const std::uint16_t* code = codes_.data();
        const Raw block = raw(block_);
        for (std::uint64_t key : half) sum += erase_step<kStopping>(key, code, block);
        block_.removals += half.size();
        std::uint64_t value = 0;
        for (std::uint64_t key : half) sum += insert_step<kStopping>(key, value++, code, block);
        return sum;
    }

private:
    Block block_;
};

// Absent keys: the filter bucket, and for the keys it lets through the
// primary probe and every listed coordinate of the levels the bucket names,
// which a miss walks to their end. run loads them, planned, and branches on
// nothing it loads; run_stopping tests the filter, as the engine does, and
// compares the stored key of every slot of the key's tag on the way.
class ElasticMissFloor : public ElasticPlan {
public:
    ElasticMissFloor(const Table& table, const std::vector<std::uint64_t>& absent) : ElasticPlan(table) {
        entries_ = &table.entry_at(0);
        control_ = control_of(table);
        filter_ = filter_of(table);
        codes_.reserve(absent.size() * 2);
        for (std::uint64_t key : absent) {
            plan_presence(table, key);
            codes_.push_back(kEnd);
            ++operations_;
        }
    }

    template <bool kStopping>
    [[gnu::noinline]] std::uint64_t run(const std::vector<std::uint64_t>& absent) const noexcept {
        std::uint64_t sum = 0;
        const std::uint16_t* code = codes_.data();
        for (std::uint64_t key : absent) {
            const elastic::KeyHashes hashes = hashes_of(key);
            const std::uint64_t a = hashes.probe_hash();
            const elastic::FilterBucket& bucket = filter_[scale_to(a, layout_.buckets)];
            if constexpr (kStopping) {
                if (bucket.may_contain(hashes)) {
                    for (; (*code & ElasticPlanCode::kPresence) != 0; ++code)
                        sum += compare_run(a, *code, hashes.tag().value(), key);
                }
            } else {
                sum += bucket.filter;
                for (; (*code & ElasticPlanCode::kPresence) != 0; ++code) sum += walk_run(a, *code, control_);
            }
            ++code;  // kEnd
        }
        return sum;
    }

private:
    static constexpr std::uint16_t kEnd = 0;  // no kPresence bit: ends a key's runs

    // A presence run, comparing the stored key where the tag matches.
    KORVANE_INLINE std::uint64_t compare_run(std::uint64_t a, std::uint16_t code, std::uint8_t tag,
                                             std::uint64_t key) const noexcept {
        const unsigned level = ElasticPlanCode::level(code);
        const std::uint8_t* at = control_ + start_[level];
        const Entry* entries = entries_ + start_[level];
        const unsigned shift = shift_[level];
        std::uint64_t equal = 0;
        std::uint32_t word = level << 16;
        for (std::uint32_t i = 0, length = ElasticPlanCode::run_length(code); i < length; ++i, word += 8) {
            const std::uint64_t slot = elastic::shifted_slot_position(a, word, shift);
            if (at[slot] == tag) equal += entries[slot].key == key;
        }
        return equal;
    }

    const Entry* entries_ = nullptr;
    const std::uint8_t* control_ = nullptr;
    const elastic::FilterBucket* filter_ = nullptr;
};

// Inserting keys into an empty table, growth included. Each growth step
// allocates the next block as the engine does and re-places every entry of
// the block before it, walked in slot order 16 control bytes at a time as
// the rebuild walks them: the batch rule's probes (planned, or stopping at
// the first free control byte) and the writes of the entry. Then the keys
// up to the next growth, as the insertion floor inserts them. Left out: the
// presence walk of the key that asks for a growth (it runs on the block
// before), the level descriptors and the header of each block. Planned
// step by step on engine tables of each size, and checked against the
// engine's table grown by the same keys.
class ElasticGrowthFloor {
public:
    using Table = ElasticPlan::Table;

    ElasticGrowthFloor(const Table& grown, const std::vector<std::uint64_t>& order) {
        const std::uint32_t exponent = grown.reserve_exponent();
        std::optional<Table> current;
        std::uint64_t value = 0;
        for (std::uint64_t key : order) {
            if (!current || current->size() >= current->insertion_limit()) {
                const std::uint64_t slots = elastic_grow_target(current ? current->slot_count() : 0);
                Table next = Table::create(insertion_limit(slots, exponent), exponent, grown.seed());
                if (next.slot_count() != slots)
                    throw std::runtime_error("elastic growth floor: a step of another size");
                Step& step = steps_.emplace_back(next);
                if (current) {
                    SlotWalk walk = current->walk();
                    while (std::optional<SlotIndex> slot = walk.next()) {
                        const Table::Entry& moving = current->entry_at(*slot);
                        step.plan_placement(next, moving.key, moving.value);
                    }
                }
                step.plan_placement(next, key, value++);
                step.inserted = 1;
                current = std::move(next);
                continue;
            }
            steps_.back().plan_insertion(*current, key, value++);
            ++steps_.back().inserted;
        }
        for (std::uint64_t key : order)
            if (current->find_slot(key) != grown.find_slot(key))
                throw std::runtime_error("elastic growth floor: the engine grew its table another way");
    }

    // Inserts the planned keys, in order, growing as planned; once per
    // floor.
    template <bool kStopping>
    [[gnu::noinline]] std::uint64_t run(const std::vector<std::uint64_t>& order) const {
        std::uint64_t sum = 0;
        std::uint64_t value = 0;
        const std::uint64_t* key = order.data();
        HeadedBlock previous;
        const Step* before = nullptr;
        for (const Step& step : steps_) {
            HeadedBlock block = step.fresh_block();
            sum += step.run<kStopping>(before, previous, block, key, value);
            key += step.inserted;
            previous = std::move(block);
            before = &step;
        }
        return sum;
    }

private:
    class Step : public ElasticPlan {
    public:
        explicit Step(const Table& table) : ElasticPlan(table) {}

        using ElasticPlan::plan_insertion;
        using ElasticPlan::plan_placement;

        using ElasticPlan::fresh_block;

        // The re-placement of the entries of `previous` (the block of step
        // `before`, if any), then the insertion of this step's keys from
        // `keys`, into `block`.
        template <bool kStopping>
        KORVANE_INLINE std::uint64_t run(const Step* before, const HeadedBlock& previous, HeadedBlock& block,
                                         const std::uint64_t* keys, std::uint64_t& value) const noexcept {
            std::array<std::uint64_t, elastic::kMaxLevels> live{};
            std::array<std::uint64_t, elastic::kMaxLevels> deleted{};
            std::byte* base = block.data();
            const Raw raw{reinterpret_cast<std::uint8_t*>(base), reinterpret_cast<Entry*>(base + layout_.entries),
                          reinterpret_cast<elastic::FilterBucket*>(base + layout_.filter), live.data(), deleted.data()};
            const std::uint16_t* code = codes_.data();
            std::uint64_t sum = 0;
            if (before != nullptr) {
                const auto* old_control = reinterpret_cast<const std::uint8_t*>(previous.data());
                const auto* old_entries = reinterpret_cast<const Entry*>(previous.data() + before->layout_.entries);
                for (std::uint64_t group = 0; group < before->slots_; group += 16) {
                    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(old_control + group));
                    auto occupied = static_cast<std::uint32_t>(
                        ~_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())) & 0xFFFF);
                    for (; occupied != 0; occupied &= occupied - 1) {
                        const Entry& moving = old_entries[group + static_cast<unsigned>(std::countr_zero(occupied))];
                        sum += insert_step<kStopping>(moving.key, moving.value, code, raw);
                    }
                }
            }
            for (std::uint64_t i = 0; i < inserted; ++i) sum += insert_step<kStopping>(keys[i], value++, code, raw);
            return sum;
        }

        std::uint64_t inserted = 0;  // keys inserted at this size, the first one by the growth
    };

    std::vector<Step> steps_;
};

// A funnel hit examines a prefix of its key's probe windows: the plan of a
// key is how many, and where in the last one the key sits.
class FunnelFloor {
public:
    using Table = FunnelTable<WordKeyPolicy, SlotKind::kMap>;
    using Entry = Table::Entry;

    struct Plan {
        std::uint8_t windows;
        std::uint8_t position;
    };

    FunnelFloor(const Table& table, const std::vector<std::uint64_t>& order)
        : hashing_{table.seed(), process_hashing_key()},
          layout_(*funnel::funnel_layout(table.slot_count(), table.reserve_exponent())) {
        if (layout_->bucket_width > 16) throw std::runtime_error("funnel floor: buckets wider than one group");
        const std::optional<funnel::FunnelBlockLayout> block =
            funnel::funnel_block_layout(table.slot_count(), sizeof(Entry));
        entries_ = &table.entry_at(0);
        control_ = reinterpret_cast<const std::uint8_t*>(entries_) - block->entries_offset;
        filter_ = reinterpret_cast<const std::uint64_t*>(control_ + block->filter_offset);
        filter_words_ = block->filter_words;
        plans_.reserve(order.size());
        for (std::uint64_t key : order) plan(table, key);
    }

    // Windows examined per hit.
    double examined_per_key() const noexcept { return windows_per_key(plans_); }
    const std::vector<Plan>& plans() const noexcept { return plans_; }

    [[gnu::noinline]] std::uint64_t run(const std::vector<std::uint64_t>& order) const noexcept {
        __m128i loaded = _mm_setzero_si128();
        std::uint64_t sum = 0;
        const Plan* plan = plans_.data();
        for (std::uint64_t key : order) {
            const funnel::KeyHashes hashes(hashing_.mixed(WordKeyPolicy::stored_hash(key)));
            sum += filter_[hashes.filter_word(filter_words_)];
            const Plan p = *plan++;
            funnel::ProbeWindow last{};
            visit_windows(*layout_, hashes, p.windows, [&](const funnel::ProbeWindow& window) KORVANE_INLINE_LAMBDA {
                loaded = _mm_add_epi8(loaded, group_at(control_, window.first));
                if (window.interleaved) loaded = _mm_add_epi8(loaded, group_at(control_, window.second));
                last = window;
                return false;
            });
            sum += entries_[last.slot(p.position)].key;
        }
        return sum + static_cast<std::uint64_t>(_mm_cvtsi128_si64(loaded));
    }

    // The same windows, but each key's walk ends as the engine's does: in
    // the first window where a slot holding the key's tag holds the key.
    [[gnu::noinline]] std::uint64_t run_stopping(const std::vector<std::uint64_t>& order) const noexcept {
        std::uint64_t sum = 0;
        const Plan* plan = plans_.data();
        for (std::uint64_t key : order) {
            const funnel::KeyHashes hashes(hashing_.mixed(WordKeyPolicy::stored_hash(key)));
            sum += filter_[hashes.filter_word(filter_words_)];
            const __m128i tag = _mm_set1_epi8(static_cast<char>(hashes.tag().value()));
            std::optional<SlotIndex> found;
            auto holds_key = [&](SlotIndex first, unsigned span) KORVANE_INLINE_LAMBDA {
                auto matches =
                    static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(group_at(control_, first), tag)));
                for (matches &= (1u << span) - 1; matches != 0; matches &= matches - 1) {
                    const SlotIndex slot = first + static_cast<unsigned>(std::countr_zero(matches));
                    if (entries_[slot].key == key) {
                        found = slot;
                        return true;
                    }
                }
                return false;
            };
            visit_windows(
                *layout_, hashes, (plan++)->windows, [&](const funnel::ProbeWindow& window) KORVANE_INLINE_LAMBDA {
                    if (!window.interleaved) return holds_key(window.first, window.span);
                    return holds_key(window.first, window.span / 2) || holds_key(window.second, window.span / 2);
                });
            sum += found ? entries_[*found].value : 0;
        }
        return sum;
    }

    static double windows_per_key(const std::vector<Plan>& plans) noexcept {
        std::size_t windows = 0;
        for (const Plan& p : plans) windows += p.windows;
        return static_cast<double>(windows) / static_cast<double>(plans.size());
    }

    // Hands the first `count` windows of the key's sequence to visit(window)
    // until it returns true, reduced as the engine reduces (the rejection of
    // a draw, below 2^-40 for these sizes, is left out). The special
    // array's draws are made only by a walk that gets there: written as
    // "window i" for every i, the compiler drew them ahead for every key (28
    // instructions a key).
    template <class Visit>
    KORVANE_INLINE static void visit_windows(const funnel::FunnelLayout& layout, const funnel::KeyHashes& hashes,
                                             unsigned count, Visit&& visit) {
        const std::uint64_t b = hashes.b();
        const auto width = static_cast<unsigned>(layout.bucket_width);
        const auto levels = static_cast<unsigned>(layout.levels().size());
        for (unsigned i = 0; i < std::min(count, levels); ++i) {
            const funnel::FunnelLevel& level = layout.levels()[i];
            const std::uint64_t bucket = scale_to(hashes.probe_hash(level.salt, b), level.buckets);
            if (visit(funnel::ProbeWindow::run(level.start + bucket * width, width))) return;
        }
        if (count <= levels) return;
        for (std::uint64_t j = 0; j < std::min<std::uint64_t>(count - levels, layout.uniform_probes); ++j) {
            const std::uint64_t index = scale_to(hashes.probe_hash(funnel::uniform_salt(j), b), layout.uniform_size);
            if (visit(funnel::ProbeWindow::run(layout.main_size + index, 1))) return;
        }
        if (count <= levels + layout.uniform_probes) return;
        const auto pair = static_cast<unsigned>(layout.two_choice_width);
        const std::uint64_t x = scale_to(hashes.probe_hash(funnel::kFirstChoiceSalt, b), layout.two_choice_buckets);
        const std::uint64_t y = scale_to(hashes.probe_hash(funnel::kSecondChoiceSalt, b), layout.two_choice_buckets);
        const SlotIndex first = layout.two_choice_start + x * pair;
        visit(x == y ? funnel::ProbeWindow::run(first, pair)
                     : funnel::ProbeWindow::pair(first, layout.two_choice_start + y * pair, pair));
    }

    static __m128i group_at(const std::uint8_t* control, SlotIndex slot) noexcept {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(control + slot));
    }

private:
    void plan(const Table& table, std::uint64_t key) {
        const std::optional<SlotIndex> found = table.find_slot(key);
        if (!found) throw std::runtime_error("funnel floor: a planned key is absent");
        const funnel::KeyHashes hashes(hashing_.mixed(WordKeyPolicy::stored_hash(key)));
        const auto every_window = static_cast<unsigned>(layout_->levels().size() + layout_->uniform_probes + 1);
        unsigned examined = 0;
        bool planned = false;
        visit_windows(*layout_, hashes, every_window, [&](const funnel::ProbeWindow& window) {
            ++examined;
            for (unsigned position = 0; position < window.span; ++position) {
                if (window.slot(position) != *found) continue;
                plans_.push_back(Plan{static_cast<std::uint8_t>(examined), static_cast<std::uint8_t>(position)});
                planned = true;
                return true;
            }
            return false;
        });
        if (!planned) throw std::runtime_error("funnel floor: a key lies off its probe sequence");
    }

    TableHashing hashing_;
    funnel::SharedLayout layout_;
    const Entry* entries_ = nullptr;
    const std::uint8_t* control_ = nullptr;
    const std::uint64_t* filter_ = nullptr;
    std::uint64_t filter_words_ = 0;
    std::vector<Plan> plans_;
};

// The funnel miss floor: absent keys looked up in the table "insert"
// built. Per key its hashes and filter word; for a key the filter lets
// through (one in 20 or so), the probe windows up to the first one holding
// an empty slot, where the engine's walk ends. run loads them, planned, and
// branches on nothing it loads; run_stopping tests the filter word, and for
// a key it lets through compares the keys of its tag on the way and ends at
// the first empty slot, as the engine does.
class FunnelMissFloor {
public:
    using Table = FunnelFloor::Table;

    FunnelMissFloor(const Table& table, const std::vector<std::uint64_t>& absent)
        : hashing_{table.seed(), process_hashing_key()},
          layout_(*funnel::funnel_layout(table.slot_count(), table.reserve_exponent())) {
        if (table.displaced()) throw std::runtime_error("funnel miss floor: a displaced table");
        const funnel::FunnelBlockLayout block =
            *funnel::funnel_block_layout(table.slot_count(), sizeof(FunnelFloor::Entry));
        entries_ = &table.entry_at(0);
        control_ = reinterpret_cast<const std::uint8_t*>(entries_) - block.entries_offset;
        filter_ = reinterpret_cast<const std::uint64_t*>(control_ + block.filter_offset);
        filter_words_ = block.filter_words;
        windows_.reserve(absent.size());
        for (std::uint64_t key : absent) {
            if (table.find_slot(key)) throw std::runtime_error("funnel miss floor: a planned key is present");
            windows_.push_back(passes_filter(hashes_of(key)) ? walked_windows(hashes_of(key)) : 0);
        }
    }

    template <bool kStopping>
    [[gnu::noinline]] std::uint64_t run(const std::vector<std::uint64_t>& absent) const noexcept {
        __m128i loaded = _mm_setzero_si128();
        std::uint64_t sum = 0;
        const std::uint8_t* windows = windows_.data();
        for (std::uint64_t key : absent) {
            const funnel::KeyHashes hashes = hashes_of(key);
            const std::uint8_t planned = *windows++;
            if constexpr (kStopping) {
                if (!passes_filter(hashes)) continue;
                const __m128i tag = _mm_set1_epi8(static_cast<char>(hashes.tag().value()));
                auto empty_in = [&](SlotIndex first, unsigned span) KORVANE_INLINE_LAMBDA {
                    const __m128i group = FunnelFloor::group_at(control_, first);
                    const std::uint32_t below = (1u << span) - 1;
                    const auto empty =
                        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(group, _mm_setzero_si128()))) &
                        below;
                    auto match = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(group, tag))) &
                                 (empty == 0 ? below : (empty & (0 - empty)) - 1);
                    for (; match != 0; match &= match - 1)
                        sum += entries_[first + static_cast<unsigned>(std::countr_zero(match))].key == key;
                    return empty != 0;
                };
                FunnelFloor::visit_windows(*layout_, hashes, planned,
                                           [&](const funnel::ProbeWindow& window) KORVANE_INLINE_LAMBDA {
                                               if (!window.interleaved) return empty_in(window.first, window.span);
                                               const bool first = empty_in(window.first, window.span / 2);
                                               return empty_in(window.second, window.span / 2) || first;
                                           });
            } else {
                sum += filter_[hashes.filter_word(filter_words_)];
                FunnelFloor::visit_windows(
                    *layout_, hashes, planned, [&](const funnel::ProbeWindow& window) KORVANE_INLINE_LAMBDA {
                        loaded = _mm_add_epi8(loaded, FunnelFloor::group_at(control_, window.first));
                        if (window.interleaved)
                            loaded = _mm_add_epi8(loaded, FunnelFloor::group_at(control_, window.second));
                        return false;
                    });
            }
        }
        return sum + static_cast<std::uint64_t>(_mm_cvtsi128_si64(loaded));
    }

private:
    funnel::KeyHashes hashes_of(std::uint64_t key) const noexcept {
        return funnel::KeyHashes(hashing_.mixed(WordKeyPolicy::stored_hash(key)));
    }

    bool passes_filter(const funnel::KeyHashes& hashes) const noexcept {
        const std::uint64_t bits = hashes.filter_bits();
        return (filter_[hashes.filter_word(filter_words_)] & bits) == bits;
    }

    // The windows an absent key's walk examines: up to the first holding an
    // empty slot (the table has no deleted slots), or all of them.
    std::uint8_t walked_windows(const funnel::KeyHashes& hashes) const {
        const auto every_window = static_cast<unsigned>(layout_->levels().size() + layout_->uniform_probes + 1);
        unsigned examined = 0;
        FunnelFloor::visit_windows(*layout_, hashes, every_window, [&](const funnel::ProbeWindow& window) {
            ++examined;
            for (unsigned position = 0; position < window.span; ++position) {
                if (control_[window.slot(position)] == 0) return true;
            }
            return false;
        });
        return static_cast<std::uint8_t>(examined);
    }

    TableHashing hashing_;
    funnel::SharedLayout layout_;
    const FunnelFloor::Entry* entries_ = nullptr;
    const std::uint8_t* control_ = nullptr;
    const std::uint64_t* filter_ = nullptr;
    std::uint64_t filter_words_ = 0;
    std::vector<std::uint8_t> windows_;  // per absent key, 0 when the filter turns it away
};

// The funnel insertion floor: n keys into a block of the slot count the
// engine's reserved table has, each where the engine puts it. Per key, in
// insertion order: its hashes and filter word, the probe windows up to the
// one holding its slot (the same reductions, 16 control bytes each), then
// the entry, the control byte, the filter bits and the length written. The
// plan is made by inserting the keys into the engine's table. The block is
// allocated as the engine's is (control bytes and filter zeroed, entries as
// the allocator hands them out), before the timed loop.
//
// In a table without deleted slots the first free slot of a key's sequence
// is its first empty one, where a presence walk ends too: a key the filter
// lets through (one in 25 at these loads) walks the same windows, comparing
// the keys of its tag on the way. run loads those windows' control bytes
// for every key and branches on nothing it loads; run_stopping tests the
// filter word as the engine does, compares the keys of the key's tag when
// the filter let it through, and ends each walk at the first empty slot.
class FunnelInsertFloor {
public:
    using Table = FunnelFloor::Table;
    using Entry = Table::Entry;

    // Plans `order` into `table` (empty, reserved for them) by inserting it.
    // Throws when a key goes to the fallback, which the floor leaves out.
    FunnelInsertFloor(Table& table, const std::vector<std::uint64_t>& order)
        : hashing_{table.seed(), process_hashing_key()},
          layout_(*funnel::funnel_layout(table.slot_count(), table.reserve_exponent())),
          block_(*funnel::funnel_block_layout(table.slot_count(), sizeof(Entry))) {
        std::uint64_t value = 0;
        for (std::uint64_t key : order) table.upsert(key, value++);
        if (table.displaced()) throw std::runtime_error("funnel insertion floor: a key went to the fallback");
        plans_ = FunnelFloor(table, order).plans();
    }

    // Windows examined per insertion.
    double examined_per_key() const noexcept { return FunnelFloor::windows_per_key(plans_); }

    // The storage the loop fills, made as the engine makes its own.
    HeadedBlock fresh_block() const {
        using Header = funnel::FunnelStore<WordKeyPolicy, SlotKind::kMap>::Header;
        return HeadedBlock(sizeof(Header), static_cast<std::size_t>(block_.bytes),
                           static_cast<std::size_t>(block_.entries_offset),
                           static_cast<std::size_t>(block_.filter_offset));
    }

    // Inserts the planned keys, in order, into `block` (fresh); returns
    // what it loaded, or for the stopping form the keys it found present or
    // whose planned windows held no empty slot (none, unless the floor is
    // wrong).
    template <bool kStopping>
    [[gnu::noinline]] std::uint64_t run(HeadedBlock& block, const std::vector<std::uint64_t>& order) const noexcept {
        Into into = into_block(block);
        const FunnelFloor::Plan* plan = plans_.data();
        std::uint64_t value = 0;
        for (std::uint64_t key : order) place<kStopping>(into, key, value++, *plan++);
        return result<kStopping>(into);
    }

    // The storage one stage fills and what the loop keeps of its work.
    struct Into {
        std::uint8_t* control;
        Entry* entries;
        std::uint64_t* filter;
        __m128i loaded;
        std::uint64_t length, missed;
    };

    Into into_block(HeadedBlock& block) const noexcept {
        std::byte* base = block.data();
        return Into{reinterpret_cast<std::uint8_t*>(base),
                    reinterpret_cast<Entry*>(base + block_.entries_offset),
                    reinterpret_cast<std::uint64_t*>(base + block_.filter_offset),
                    _mm_setzero_si128(),
                    0,
                    0};
    }

    template <bool kStopping>
    static std::uint64_t result(const Into& into) noexcept {
        if constexpr (kStopping) return into.missed;
        return static_cast<std::uint64_t>(_mm_cvtsi128_si64(into.loaded)) + into.length;
    }

    // One insertion by its plan: the filter word, the windows up to the
    // key's slot (or, stopping, up to the first empty slot, the keys of its
    // tag compared when the filter let it through), then the writes.
    template <bool kStopping>
    KORVANE_INLINE void place(Into& into, std::uint64_t key, std::uint64_t value,
                              const FunnelFloor::Plan p) const noexcept {
        const funnel::KeyHashes hashes(hashing_.mixed(WordKeyPolicy::stored_hash(key)));
        std::uint64_t& word = into.filter[hashes.filter_word(block_.filter_words)];
        const std::uint64_t bits = hashes.filter_bits();
        SlotIndex slot = kNone;
        if constexpr (kStopping) {
            slot = (word & bits) == bits
                       ? first_empty<true>(into.control, into.entries, hashes, key, p.windows, into.missed)
                       : first_empty<false>(into.control, into.entries, hashes, key, p.windows, into.missed);
            if (slot == kNone) {
                ++into.missed;
                return;
            }
        } else {
            into.loaded = _mm_add_epi64(into.loaded, _mm_cvtsi64_si128(static_cast<long long>(word)));
            funnel::ProbeWindow last{};
            FunnelFloor::visit_windows(
                *layout_, hashes, p.windows, [&](const funnel::ProbeWindow& window) KORVANE_INLINE_LAMBDA {
                    into.loaded = _mm_add_epi8(into.loaded, FunnelFloor::group_at(into.control, window.first));
                    if (window.interleaved)
                        into.loaded = _mm_add_epi8(into.loaded, FunnelFloor::group_at(into.control, window.second));
                    last = window;
                    return false;
                });
            slot = last.slot(p.position);
        }
        into.entries[slot] = Entry{key, value};
        into.control[slot] = hashes.tag().value();
        word |= bits;
        ++into.length;
    }

    std::uint64_t slot_count() const noexcept { return layout_->slot_count; }
    std::uint64_t entries_offset() const noexcept { return block_.entries_offset; }
    const std::vector<FunnelFloor::Plan>& plans() const noexcept { return plans_; }

private:
    static constexpr SlotIndex kNone = ~SlotIndex{0};

    // The first empty slot of the key's first `windows` windows (kNone when
    // they have none); kChecked, for a key the filter let through, also
    // compares the keys of its tag before it, counting the equal ones in
    // `present`.
    template <bool kChecked>
    KORVANE_INLINE SlotIndex first_empty(const std::uint8_t* control, const Entry* entries,
                                         const funnel::KeyHashes& hashes, std::uint64_t key, unsigned windows,
                                         std::uint64_t& present) const noexcept {
        const __m128i tag = _mm_set1_epi8(static_cast<char>(hashes.tag().value()));
        auto empty_in = [&](SlotIndex first, unsigned span) KORVANE_INLINE_LAMBDA {
            const __m128i group = FunnelFloor::group_at(control, first);
            const std::uint32_t below = (1u << span) - 1;
            const auto empty =
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(group, _mm_setzero_si128()))) & below;
            if constexpr (kChecked) {
                auto match = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(group, tag))) &
                             (empty == 0 ? below : (empty & (0 - empty)) - 1);
                for (; match != 0; match &= match - 1)
                    present += entries[first + static_cast<unsigned>(std::countr_zero(match))].key == key;
            }
            return empty;
        };
        SlotIndex slot = kNone;
        FunnelFloor::visit_windows(
            *layout_, hashes, windows, [&](const funnel::ProbeWindow& window) KORVANE_INLINE_LAMBDA {
                if (!window.interleaved) {
                    const std::uint32_t empty = empty_in(window.first, window.span);
                    if (empty != 0) slot = window.first + static_cast<unsigned>(std::countr_zero(empty));
                    return empty != 0;
                }
                const unsigned width = window.span / 2;
                const BitMask empty =
                    funnel::interleave(BitMask(empty_in(window.first, width)), BitMask(empty_in(window.second, width)));
                if (empty) slot = window.slot(empty.lowest());
                return static_cast<bool>(empty);
            });
        return slot;
    }

    TableHashing hashing_;
    funnel::SharedLayout layout_;
    funnel::FunnelBlockLayout block_;
    std::vector<FunnelFloor::Plan> plans_;
};

// The funnel growth floor: n keys into a table that starts without storage
// and grows as the engine's does. At each growth step (the engine's slot
// counts, planned by inserting the keys into an engine table of the same
// seed) a fresh block is allocated as the engine allocates its own, the
// entries of the block before are placed again in its slot order (their
// hashes recomputed from the keys, as a rebuild does, each at its planned
// slot, or stopping, at the first empty slot of its windows), the old
// block is freed, and the keys up to the next step are inserted. Each
// stage's plan comes from a FunnelInsertFloor on an engine table reserved
// for that step's target, with the seed of the growing table, filled with
// the old entries in slot order and then the stage's new keys: a rebuild
// places each entry at the first free slot of its sequence in a table
// without deleted slots, as an insertion does. Left out: the layout and the
// level records of each new size, the counters and the call structure.
class FunnelGrowthFloor {
public:
    using Table = FunnelFloor::Table;
    using Entry = Table::Entry;

    FunnelGrowthFloor(const std::vector<std::uint64_t>& order, std::uint32_t exponent, std::uint64_t seed) {
        Table table = Table::create(0, exponent, seed);
        std::vector<std::uint64_t> stage_order;
        std::uint64_t target = 0, value = 0;
        std::size_t replaced = 0;
        auto finish_stage = [&] {
            if (stage_order.empty()) return;
            Table reserved = Table::create(target, exponent, seed);
            if (reserved.slot_count() != table.slot_count())
                throw std::runtime_error("funnel growth floor: a step's target gives another slot count");
            stages_.push_back(Stage{FunnelInsertFloor(reserved, stage_order), stage_order.size() - replaced});
        };
        for (std::uint64_t key : order) {
            if (table.size() == table.insertion_limit()) {  // this insertion grows the table
                finish_stage();
                target = *funnel_growth_target(table.size() + 1, table.insertion_limit());
                stage_order.clear();
                SlotWalk live = table.walk();
                while (std::optional<SlotIndex> slot = live.next()) stage_order.push_back(table.entry_at(*slot).key);
                replaced = stage_order.size();
            }
            table.upsert(key, value++);
            stage_order.push_back(key);
        }
        finish_stage();
        if (table.displaced()) throw std::runtime_error("funnel growth floor: a key went to the fallback");
    }

    // Windows examined per insertion and re-placement.
    double examined_per_key() const noexcept {
        std::size_t windows = 0, keys = 0;
        for (const Stage& stage : stages_) {
            keys += stage.floor.plans().size();
            windows += static_cast<std::size_t>(stage.floor.examined_per_key() *
                                                static_cast<double>(stage.floor.plans().size()));
        }
        return keys == 0 ? 0.0 : static_cast<double>(windows) / static_cast<double>(keys);
    }

    // Inserts `order` as planned; returns what it loaded, or for the
    // stopping form the keys placed off their plan (none, unless the floor
    // is wrong).
    template <bool kStopping>
    [[gnu::noinline]] std::uint64_t run(const std::vector<std::uint64_t>& order) const {
        HeadedBlock previous;
        const FunnelInsertFloor* before = nullptr;
        std::uint64_t result = 0, length = 0;
        const std::uint64_t* next = order.data();
        for (const Stage& stage : stages_) {
            HeadedBlock block = stage.floor.fresh_block();
            FunnelInsertFloor::Into into = stage.floor.into_block(block);
            const FunnelFloor::Plan* plan = stage.floor.plans().data();
            if (before != nullptr) {
                const auto* entries = reinterpret_cast<const Entry*>(previous.data() + before->entries_offset());
                SlotWalk live(reinterpret_cast<const ControlByte*>(previous.data()), before->slot_count(), length);
                while (std::optional<SlotIndex> slot = live.next())
                    stage.floor.place<kStopping>(into, entries[*slot].key, entries[*slot].value, *plan++);
            }
            for (std::size_t i = 0; i < stage.new_keys; ++i, ++next)
                stage.floor.place<kStopping>(into, *next, static_cast<std::uint64_t>(next - order.data()), *plan++);
            length = into.length;
            result += FunnelInsertFloor::result<kStopping>(into);
            previous = std::move(block);
            before = &stage.floor;
        }
        return result;
    }

private:
    struct Stage {
        FunnelInsertFloor floor;
        std::size_t new_keys;
    };

    std::vector<Stage> stages_;
};

}  // namespace korvane::bench
