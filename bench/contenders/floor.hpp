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
// The elastic floor has two more loops, for the operations that write:
//
//   erase     the hit's walk (planned, or stopping), then what a removal
//             must write: the deleted marker, the level's live and deleted
//             counts, the length and the removals since the filter was
//             rebuilt, and the test of the level's deleted-slot limit; on a
//             copy of the control bytes. The rebuild that limit asks for
//             (one per erase-all) is left out.
//   insert    into an empty block of the size a reserve gives: the filter
//             bucket; for the keys the filter lets through, the presence
//             walk (the primary probe and every listed coordinate of the
//             levels the bucket names); the batch rule's probes up to the
//             first free slot; then the control byte, the entry, the
//             bucket's filter word and level mask, the level's live count
//             and the length. The plan (ElasticInsertPlan) comes from
//             inserting the same keys into the engine's table, and its
//             stopping form ends the batch rule's probes at the first free
//             control byte, as the engine does.

#include <emmintrin.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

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
    // insertion reads its bucket): a probe of the presence walk.
    static constexpr std::uint16_t kPresence = 0x4000;

    static constexpr std::uint16_t of(std::uint32_t word) noexcept {
        return static_cast<std::uint16_t>((elastic::level_of_word(word) << 9) | (elastic::probe_of_word(word) - 1));
    }
    static constexpr unsigned level(std::uint16_t code) noexcept { return (code >> 9) & 31u; }
    static constexpr std::uint32_t word(std::uint16_t code) noexcept {
        return (std::uint32_t{level(code)} << 16) | ((std::uint32_t{code} & 511u) << 3);
    }
};

class ElasticFloor {
public:
    using Table = ElasticTable<WordKeyPolicy, SlotKind::kMap>;
    using Entry = Table::Entry;

    // The plan of every key of `order` (all present in `table`). Throws when
    // a key is not where the plan's walk says the engine finds it.
    ElasticFloor(const Table& table, const std::vector<std::uint64_t>& order)
        : hashing_{table.seed(), process_hashing_key()} {
        const std::uint64_t slots = table.slot_count();
        const elastic::LevelSizes levels = elastic::LevelSizes::of(slots);
        const elastic::BlockLayout block = elastic::BlockLayout::of(slots, sizeof(Entry));
        entries_ = &table.entry_at(0);
        control_ = reinterpret_cast<const std::uint8_t*>(entries_) - block.entries;
        filter_ = reinterpret_cast<const elastic::FilterBucket*>(control_ + block.filter);
        buckets_ = block.buckets;
        std::uint64_t start = 0;
        for (unsigned level = 0; level < levels.count; ++level) {
            size_[level] = levels.size[level];
            start_[level] = start;
            start += levels.size[level];
        }
        level_count_ = levels.count;
        codes_.reserve(order.size() * 6);
        for (std::uint64_t key : order) plan(table, key);
        keys_ = order.size();
        erased_.control.assign(control_, control_ + slots);
        const std::vector<Region> regions = table.regions();
        for (unsigned level = 0; level < level_count_; ++level) {
            erased_.live[level] = regions[level].entries;
            deleted_limit_[level] = deleted_slot_limit(size_[level]);
        }
        erased_.length = table.size();
    }

    // Slots examined per hit, to hold against the engine's probe counts.
    double examined_per_key() const noexcept { return static_cast<double>(codes_.size()) / static_cast<double>(keys_); }

    // The loop, over the keys the plan was made for; returns what it loaded,
    // folded into a word so that no load is dead.
    [[gnu::noinline]] std::uint64_t run(const std::vector<std::uint64_t>& order) const noexcept {
        std::uint64_t sum = 0;
        const std::uint16_t* code = codes_.data();
        for (std::uint64_t key : order) {
            const std::uint64_t a = elastic::KeyHashes(hashing_.mixed(WordKeyPolicy::stored_hash(key))).probe_hash();
            std::uint64_t slot = 0;
            for (;;) {
                const std::uint16_t c = *code++;
                const unsigned level = ElasticPlanCode::level(c);
                slot = start_[level] + elastic::slot_position(a, ElasticPlanCode::word(c), size_[level]);
                sum += control_[slot];
                if (c & ElasticPlanCode::kBucket) sum += filter_[scale_to(a, buckets_)].filter;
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
            const elastic::KeyHashes hashes(hashing_.mixed(WordKeyPolicy::stored_hash(key)));
            const std::uint64_t a = hashes.probe_hash();
            std::uint64_t slot = 0;
            for (;;) {
                const std::uint16_t c = *code++;
                const unsigned level = ElasticPlanCode::level(c);
                slot = start_[level] + elastic::slot_position(a, ElasticPlanCode::word(c), size_[level]);
                if (c & ElasticPlanCode::kBucket) sum += filter_[scale_to(a, buckets_)].filter;
                if (control_[slot] == hashes.tag().value() && entries_[slot].key == key) break;
            }
            sum += entries_[slot].value;
        }
        return sum;
    }

    // The erase floor, once per floor: each key's walk as run (or, with
    // kStopping, run_stopping) makes it, then the writes of its removal on
    // the floor's copy of the control bytes and counts.
    template <bool kStopping>
    [[gnu::noinline]] std::uint64_t run_erasing(const std::vector<std::uint64_t>& order) noexcept {
        std::uint64_t sum = 0;
        std::uint64_t removals = 0;
        std::uint8_t* control = erased_.control.data();
        const std::uint16_t* code = codes_.data();
        for (std::uint64_t key : order) {
            const elastic::KeyHashes hashes(hashing_.mixed(WordKeyPolicy::stored_hash(key)));
            const std::uint64_t a = hashes.probe_hash();
            std::uint64_t slot = 0;
            unsigned level = 0;
            for (;;) {
                const std::uint16_t c = *code++;
                level = ElasticPlanCode::level(c);
                slot = start_[level] + elastic::slot_position(a, ElasticPlanCode::word(c), size_[level]);
                if (c & ElasticPlanCode::kBucket) sum += filter_[scale_to(a, buckets_)].filter;
                if constexpr (kStopping) {
                    if (control[slot] == hashes.tag().value() && entries_[slot].key == key) break;
                } else {
                    sum += control[slot];
                    if (c & ElasticPlanCode::kLast) break;
                }
            }
            sum += entries_[slot].value;
            control[slot] = static_cast<std::uint8_t>(ControlByte::kDeleted);
            --erased_.live[level];
            ++erased_.deleted[level];
            --erased_.length;
            ++removals;
            sum += erased_.deleted[level] > deleted_limit_[level] ? 1 : 0;
        }
        return sum + removals;
    }

private:
    void plan(const Table& table, std::uint64_t key) {
        const elastic::KeyHashes hashes(hashing_.mixed(WordKeyPolicy::stored_hash(key)));
        const std::optional<SlotIndex> found = table.find_slot(key);
        if (!found) throw std::runtime_error("elastic floor: a planned key is absent");
        const std::uint64_t a = hashes.probe_hash();
        if (elastic::slot_position(a, 0, size_[0]) == *found) {
            codes_.push_back(ElasticPlanCode::kLast);
            return;
        }
        codes_.push_back(ElasticPlanCode::kBucket);
        const std::uint32_t levels = filter_[scale_to(a, buckets_)].levels_of(hashes);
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

    TableHashing hashing_;
    const Entry* entries_ = nullptr;
    const std::uint8_t* control_ = nullptr;
    const elastic::FilterBucket* filter_ = nullptr;
    std::uint64_t buckets_ = 0;
    std::array<std::uint64_t, elastic::kMaxLevels> size_{};
    std::array<std::uint64_t, elastic::kMaxLevels> start_{};
    unsigned level_count_ = 0;
    std::vector<std::uint16_t> codes_;
    std::size_t keys_ = 0;
    // What the erase floor writes: its own copy of the table's control
    // bytes, and the counts a removal keeps.
    struct {
        std::vector<std::uint8_t> control;
        std::array<std::uint64_t, elastic::kMaxLevels> live{};
        std::array<std::uint64_t, elastic::kMaxLevels> deleted{};
        std::uint64_t length = 0;
    } erased_;
    std::array<std::uint64_t, elastic::kMaxLevels> deleted_limit_{};
};

// The insertion floor: its own empty block (control bytes, entries, filter
// buckets) of the slot count the engine's reserved table has, and the plan
// of each key's probes, made by inserting the keys into that table.
class ElasticInsertFloor {
public:
    using Table = ElasticFloor::Table;
    using Entry = Table::Entry;

    // Plans `order` into `table` (empty, reserved for them) by inserting
    // it. Throws when the engine's presence check examines another number of
    // slots than the plan, or the engine places a key elsewhere than the
    // batch rule of the plan does (a rebuild after a failed search, which
    // the floor leaves out, would do that).
    ElasticInsertFloor(Table& table, const std::vector<std::uint64_t>& order)
        : hashing_{table.seed(), process_hashing_key()},
          exponent_(table.reserve_exponent()),
          slots_(table.slot_count()),
          block_(elastic::BlockLayout::of(slots_, sizeof(Entry))) {
        const elastic::LevelSizes levels = elastic::LevelSizes::of(slots_);
        std::uint64_t start = 0;
        for (unsigned level = 0; level < levels.count; ++level) {
            size_[level] = levels.size[level];
            start_[level] = start;
            start += levels.size[level];
        }
        level_count_ = levels.count;
        codes_.reserve(order.size() * 3);
        std::uint64_t value = 0;
        for (std::uint64_t key : order) plan(table, key, value++);
        control_.assign(slots_, 0);
        entries_.assign(slots_, Entry{});
        filter_.assign(block_.buckets, elastic::FilterBucket{});
        live_ = {};
    }

    // Slots examined per insertion: presence walk and batch rule.
    double examined_per_key() const noexcept { return static_cast<double>(codes_.size()) / static_cast<double>(keys_); }

    // Inserts the planned keys, in order, into the floor's block; once per
    // floor.
    template <bool kStopping>
    [[gnu::noinline]] std::uint64_t run(const std::vector<std::uint64_t>& order) noexcept {
        std::uint64_t sum = 0;
        std::uint64_t length = 0;
        std::uint64_t value = 0;
        std::uint8_t* control = control_.data();
        Entry* entries = entries_.data();
        elastic::FilterBucket* filter = filter_.data();
        const std::uint16_t* code = codes_.data();
        for (std::uint64_t key : order) {
            const elastic::KeyHashes hashes(hashing_.mixed(WordKeyPolicy::stored_hash(key)));
            const std::uint64_t a = hashes.probe_hash();
            elastic::FilterBucket& bucket = filter[scale_to(a, block_.buckets)];
            sum += bucket.filter;
            std::uint64_t slot = 0;
            unsigned level = 0;
            if constexpr (kStopping) {
                for (; (*code & ElasticPlanCode::kPresence) != 0; ++code) sum += control[slot_of(a, *code)];
                for (;;) {
                    const std::uint16_t c = *code++;
                    level = ElasticPlanCode::level(c);
                    slot = slot_of(a, c);
                    if (is_free(static_cast<ControlByte>(control[slot]))) break;
                }
            } else {
                for (;;) {
                    const std::uint16_t c = *code++;
                    level = ElasticPlanCode::level(c);
                    slot = slot_of(a, c);
                    sum += control[slot];
                    if (c & ElasticPlanCode::kLast) break;
                }
            }
            control[slot] = hashes.tag().value();
            entries[slot] = Entry{key, value++};
            bucket.filter |= hashes.filter_bits();
            bucket.level_mask[hashes.mask_index()] |= static_cast<std::uint16_t>(1u << std::min(level, 15u));
            ++live_[level];
            ++length;
        }
        return sum + length;
    }

private:
    std::uint64_t slot_of(std::uint64_t a, std::uint16_t code) const noexcept {
        const unsigned level = ElasticPlanCode::level(code);
        return start_[level] + elastic::slot_position(a, ElasticPlanCode::word(code), size_[level]);
    }

    void plan(Table& table, std::uint64_t key, std::uint64_t value) {
        const elastic::KeyHashes hashes(hashing_.mixed(WordKeyPolicy::stored_hash(key)));
        const std::uint64_t a = hashes.probe_hash();
        const auto* control = reinterpret_cast<const std::uint8_t*>(&table.entry_at(0)) - block_.entries;
        const ProbedLookup looked = table.probed_lookup(key);
        if (looked.found) throw std::runtime_error("elastic insertion floor: a key is present before its insertion");
        // The presence walk: the filter let the key through when it examined
        // anything, the primary probe first.
        if (looked.slots > 0) {
            const auto* filter = reinterpret_cast<const elastic::FilterBucket*>(control + block_.filter);
            const std::uint32_t levels = filter[scale_to(a, block_.buckets)].levels_of(hashes);
            codes_.push_back(ElasticPlanCode::kPresence);
            for (const elastic::PositionedWord& listed : elastic::kCoordinatesByPosition) {
                if (codes_.size() - first_code_ == looked.slots) break;
                const unsigned level = elastic::level_of_word(listed.word);
                if (level < level_count_ && ((levels >> level) & 1) != 0)
                    codes_.push_back(ElasticPlanCode::of(listed.word) | ElasticPlanCode::kPresence);
            }
            if (codes_.size() - first_code_ != looked.slots)
                throw std::runtime_error("elastic insertion floor: a presence walk longer than the listed coordinates");
        }
        const Placement placed = place(a, control);
        if (!placed.found) throw std::runtime_error("elastic insertion floor: the batch rule finds no free slot");
        codes_.back() |= ElasticPlanCode::kLast;
        table.upsert(key, value);
        if (table.find_slot(key) != start_[placed.level] + placed.slot)
            throw std::runtime_error("elastic insertion floor: the engine placed a key elsewhere");
        ++live_[placed.level];
        ++keys_;
        first_code_ = codes_.size();
    }

    struct Placement {
        bool found = false;
        unsigned level = 0;
        std::uint64_t slot = 0;
    };

    // The batch rule, as the engine applies it (elastic/store.hpp,
    // choose_and_probe), appending each probe to the plan.
    Placement place(std::uint64_t a, const std::uint8_t* control) {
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
        const unsigned index = elastic::batch_window(slots_, exponent_, keys_).index;
        if (index == 0) return probe(0, elastic::max_admissible_probe[0]);
        const unsigned fuller = index - 1;
        const std::uint64_t fuller_free = size_[fuller] - live_[fuller];
        const std::uint64_t next_free = size_[index] - live_[index];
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

    TableHashing hashing_;
    std::uint32_t exponent_;
    std::uint64_t slots_;
    elastic::BlockLayout block_;
    std::array<std::uint64_t, elastic::kMaxLevels> size_{};
    std::array<std::uint64_t, elastic::kMaxLevels> start_{};
    std::array<std::uint64_t, elastic::kMaxLevels> live_{};
    unsigned level_count_ = 0;
    std::vector<std::uint16_t> codes_;
    std::size_t first_code_ = 0;  // where the plan of the key being planned starts
    std::uint64_t keys_ = 0;
    std::vector<std::uint8_t> control_;
    std::vector<Entry> entries_;
    std::vector<elastic::FilterBucket> filter_;
};

// A funnel hit examines a prefix of its key's probe windows: the plan of a
// key is how many, and where in the last one the key sits.
class FunnelFloor {
public:
    using Table = FunnelTable<WordKeyPolicy, SlotKind::kMap>;
    using Entry = Table::Entry;

    FunnelFloor(const Table& table, const std::vector<std::uint64_t>& order)
        : hashing_{table.seed(), process_hashing_key()},
          layout_(*funnel::funnel_layout(table.slot_count(), table.reserve_exponent())) {
        if (layout_.bucket_width > 16) throw std::runtime_error("funnel floor: buckets wider than one group");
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
    double examined_per_key() const noexcept {
        std::size_t windows = 0;
        for (const Plan& p : plans_) windows += p.windows;
        return static_cast<double>(windows) / static_cast<double>(plans_.size());
    }

    [[gnu::noinline]] std::uint64_t run(const std::vector<std::uint64_t>& order) const noexcept {
        const std::uint64_t levels = layout_.levels.size();
        __m128i loaded = _mm_setzero_si128();
        std::uint64_t sum = 0;
        const Plan* plan = plans_.data();
        for (std::uint64_t key : order) {
            const funnel::KeyHashes hashes(hashing_.mixed(WordKeyPolicy::stored_hash(key)));
            sum += filter_[hashes.filter_word(filter_words_)];
            const Plan p = *plan++;
            funnel::ProbeWindow window{};
            for (unsigned i = 0; i < p.windows; ++i) {
                window = window_of(hashes, i, levels);
                loaded = _mm_add_epi8(loaded, group_at(window.first));
                if (window.interleaved) loaded = _mm_add_epi8(loaded, group_at(window.second));
            }
            sum += entries_[window.slot(p.position)].key;
        }
        return sum + static_cast<std::uint64_t>(_mm_cvtsi128_si64(loaded));
    }

    // The same windows, but each key's walk ends as the engine's does: in
    // the first window where a slot holding the key's tag holds the key.
    [[gnu::noinline]] std::uint64_t run_stopping(const std::vector<std::uint64_t>& order) const noexcept {
        const std::uint64_t levels = layout_.levels.size();
        std::uint64_t sum = 0;
        const Plan* plan = plans_.data();
        for (std::uint64_t key : order) {
            const funnel::KeyHashes hashes(hashing_.mixed(WordKeyPolicy::stored_hash(key)));
            sum += filter_[hashes.filter_word(filter_words_)];
            const __m128i tag = _mm_set1_epi8(static_cast<char>(hashes.tag().value()));
            const Plan p = *plan++;
            std::optional<SlotIndex> found;
            for (unsigned i = 0; i < p.windows && !found; ++i) {
                const funnel::ProbeWindow window = window_of(hashes, i, levels);
                const unsigned span = window.interleaved ? window.span / 2 : window.span;
                for (SlotIndex first : {window.first, window.second}) {
                    auto matches = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(group_at(first), tag)));
                    for (matches &= (1u << span) - 1; matches != 0 && !found; matches &= matches - 1) {
                        const SlotIndex slot = first + static_cast<unsigned>(std::countr_zero(matches));
                        if (entries_[slot].key == key) found = slot;
                    }
                    if (!window.interleaved || found) break;
                }
            }
            sum += found ? entries_[*found].value : 0;
        }
        return sum;
    }

private:
    struct Plan {
        std::uint8_t windows;
        std::uint8_t position;
    };

    __m128i group_at(SlotIndex slot) const noexcept {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(control_ + slot));
    }

    // Window i of the key's sequence, reduced as the engine reduces (the
    // rejection of a draw, below 2^-40 for these sizes, is left out).
    funnel::ProbeWindow window_of(const funnel::KeyHashes& hashes, unsigned i, std::uint64_t levels) const noexcept {
        const auto width = static_cast<unsigned>(layout_.bucket_width);
        if (i < levels) {
            const funnel::FunnelLevel& level = layout_.levels[i];
            const std::uint64_t bucket = scale_to(hashes.probe_hash(level.salt), level.buckets);
            return funnel::ProbeWindow::run(level.start + bucket * width, width);
        }
        const std::uint64_t j = i - levels;
        if (j < layout_.uniform_probes) {
            return funnel::ProbeWindow::run(
                layout_.main_size + scale_to(hashes.probe_hash(funnel::uniform_salt(j)), layout_.uniform_size), 1);
        }
        const auto pair = static_cast<unsigned>(layout_.two_choice_width);
        const std::uint64_t x = scale_to(hashes.probe_hash(funnel::kFirstChoiceSalt), layout_.two_choice_buckets);
        const std::uint64_t y = scale_to(hashes.probe_hash(funnel::kSecondChoiceSalt), layout_.two_choice_buckets);
        const SlotIndex first = layout_.two_choice_start + x * pair;
        if (x == y) return funnel::ProbeWindow::run(first, pair);
        return funnel::ProbeWindow::pair(first, layout_.two_choice_start + y * pair, pair);
    }

    void plan(const Table& table, std::uint64_t key) {
        const std::optional<SlotIndex> found = table.find_slot(key);
        if (!found) throw std::runtime_error("funnel floor: a planned key is absent");
        const funnel::KeyHashes hashes(hashing_.mixed(WordKeyPolicy::stored_hash(key)));
        const std::uint64_t levels = layout_.levels.size();
        const std::uint64_t windows = levels + layout_.uniform_probes + 1;
        for (unsigned i = 0; i < windows; ++i) {
            const funnel::ProbeWindow window = window_of(hashes, i, levels);
            for (unsigned position = 0; position < window.span; ++position) {
                if (window.slot(position) != *found) continue;
                plans_.push_back(Plan{static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(position)});
                return;
            }
        }
        throw std::runtime_error("funnel floor: a key lies off its probe sequence");
    }

    TableHashing hashing_;
    funnel::FunnelLayout layout_;
    const Entry* entries_ = nullptr;
    const std::uint8_t* control_ = nullptr;
    const std::uint64_t* filter_ = nullptr;
    std::uint64_t filter_words_ = 0;
    std::vector<Plan> plans_;
};

}  // namespace korvane::bench
