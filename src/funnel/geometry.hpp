#pragma once
// The funnel layout a table keeps, and the smallest slot count that gives a
// wanted insertion limit.
//
// funnel_layout turns an admissible (n, k) into the numbers every probe
// needs: per level its bucket count, first slot, salt and rejection bound;
// where the uniform and two-choice halves start and how they divide.
// funnel_slot_count searches upward for the first admissible n; admissible
// counts are sparse for small n (at k = 3 the first is 144, then 145) and the
// search skips every n that is bound to fail.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "common/exact/geometry/funnel_geometry.hpp"
#include "common/expected.hpp"
#include "common/group.hpp"
#include "common/storage.hpp"
#include "common/uint128.hpp"
#include "map/sizing.hpp"

namespace korvane::funnel {

// 2^64 mod range: reducing a 64-bit hash to [0, range) by multiply-high is
// exactly uniform once products whose low half falls below this are
// rejected.
constexpr std::uint64_t rejection_threshold(std::uint64_t range) noexcept {
    return range == 0 ? 0 : (0 - range) % range;
}

// One level: `buckets` buckets of W slots from slot `start`.
struct FunnelLevel {
    std::uint64_t buckets;
    std::uint64_t threshold;  // rejection_threshold(buckets)
    std::uint64_t start;
    std::uint64_t salt;       // level number << 16, keeps the levels' hashes apart
};

inline constexpr std::uint64_t kFunnelTrailingControl = Group::kWidth - 1;

// Where the entries of a block of n slots start: past its n + 15 control
// bytes, padded to 8 (block layout below).
constexpr uint128_t funnel_entries_offset(std::uint64_t n) noexcept {
    return (uint128_t{n} + kFunnelTrailingControl + 7) / 8 * 8;
}

// The numbers of a layout besides its level records.
struct FunnelShape {
    std::uint64_t slot_count = 0;
    std::uint64_t limit = 0;
    std::uint64_t bucket_width = 0;      // W
    std::uint64_t uniform_probes = 0;    // L
    std::uint64_t main_size = 0;         // slots in levels; the uniform half starts here
    std::uint64_t uniform_size = 0;      // U
    std::uint64_t uniform_threshold = 0;
    std::uint64_t two_choice_start = 0;  // main_size + U
    std::uint64_t two_choice_width = 0;  // 2L
    std::uint64_t two_choice_buckets = 0;
    std::uint64_t two_choice_threshold = 0;
    std::uint64_t entries_offset = 0;    // in the table's block, past the control bytes
};

class SharedLayout;

// A layout: its numbers and, in the same allocation right behind them, its
// level records. Made once, never changed, and shared by every table of its
// shape that one thread lays out (funnel/layout_memo.hpp), each holding a
// counted reference (SharedLayout): the records are most of a small table's
// overhead, and the tables of one shape are many. The records follow the
// numbers in one allocation, so that a walk reads one run of lines.
//
// Whoever can reach a table reaches its layout through it: the layout is
// complete before the table that first holds it exists, so whatever makes
// the table visible to another thread makes the layout visible too.
class FunnelLayout : public FunnelShape {
public:
    FunnelLayout() noexcept = default;
    FunnelLayout(const FunnelLayout&) = delete;
    FunnelLayout& operator=(const FunnelLayout&) = delete;

    std::span<const FunnelLevel> levels() const noexcept { return {levels_begin_, levels_end_}; }
    bool empty() const noexcept { return slot_count == 0; }

private:
    friend class SharedLayout;

    // Where the level records go: right behind the numbers.
    FunnelLevel* records() noexcept {
        return reinterpret_cast<FunnelLevel*>(reinterpret_cast<std::byte*>(this) + sizeof(FunnelLayout));
    }

    // The records' bounds (none for the empty layout): loaded like a
    // vector's, two words beside the numbers, they cost a walk no more
    // instructions than a count would.
    const FunnelLevel* levels_begin_ = nullptr;
    const FunnelLevel* levels_end_ = nullptr;
    // Tables and memos holding it; the empty layout is never counted.
    mutable std::atomic<std::uint64_t> references_{1};
};

static_assert(sizeof(FunnelLayout) % alignof(FunnelLevel) == 0, "the level records follow the numbers");

// The layout of a table without slots: no levels, no records behind it.
inline constinit const FunnelLayout kNoLayout{};

// A counted reference to a FunnelLayout, never null: the empty layout
// (kNoLayout) where there is none. Copies share the layout; the last one
// gone frees it, in whichever thread that happens.
class SharedLayout {
public:
    SharedLayout() noexcept = default;
    SharedLayout(const SharedLayout& other) noexcept : layout_(other.layout_) { retain(); }
    SharedLayout(SharedLayout&& other) noexcept : layout_(std::exchange(other.layout_, &kNoLayout)) {}
    SharedLayout& operator=(SharedLayout other) noexcept {
        std::swap(layout_, other.layout_);
        return *this;
    }
    ~SharedLayout() { release(); }

    const FunnelLayout& operator*() const noexcept { return *layout_; }
    const FunnelLayout* operator->() const noexcept { return layout_; }

    // A new layout of `shape` with room for `room` level records, none yet;
    // throws std::bad_alloc. Only funnel_layout makes layouts.
    static SharedLayout make(const FunnelShape& shape, std::uint64_t room) {
        void* storage = ::operator new(sizeof(FunnelLayout) + room * sizeof(FunnelLevel));
        auto* layout = new (storage) FunnelLayout();
        static_cast<FunnelShape&>(*layout) = shape;
        layout->levels_begin_ = layout->levels_end_ = layout->records();
        return SharedLayout(layout);
    }

    // Appends the next level's record, of `buckets` buckets, to a layout
    // just made (no other reference to it exists yet), within its room
    // (generate_level_sizes emits at most the level count it is given).
    void add_level(std::uint64_t buckets) noexcept {
        auto* layout = const_cast<FunnelLayout*>(layout_);
        const std::uint64_t number = layout->levels().size();
        const std::uint64_t start =
            number == 0 ? 0 : layout->levels().back().start + layout->levels().back().buckets * layout->bucket_width;
        layout->levels_end_ = new (layout->records() + number)
                                  FunnelLevel{buckets, rejection_threshold(buckets), start, number << 16} +
                              1;
    }

private:
    explicit SharedLayout(const FunnelLayout* layout) noexcept : layout_(layout) {}

    void retain() const noexcept {
        if (layout_ != &kNoLayout) layout_->references_.fetch_add(1, std::memory_order_relaxed);
    }
    // The reference dropped happens before the layout is freed: acq_rel, so
    // that no thread's last reads of it can follow the free.
    void release() const noexcept {
        if (layout_ == &kNoLayout || layout_->references_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        layout_->~FunnelLayout();
        ::operator delete(const_cast<FunnelLayout*>(layout_));
    }

    const FunnelLayout* layout_ = &kNoLayout;
};

// The layout of n slots at exponent k: the empty layout for n = 0,
// kOverflow when no division exists. Allocates the layout and its level
// records in one block; throws std::bad_alloc.
inline Expected<SharedLayout, CapacityError> funnel_layout(std::uint64_t n, std::uint32_t exponent) {
    if (n == 0) return SharedLayout{};
    std::optional<FunnelGeometry> geometry = n == 1 ? std::nullopt : funnel_geometry(n, exponent);
    if (!geometry) return Unexpected{CapacityError::kOverflow};

    FunnelShape shape;
    shape.slot_count = n;
    shape.bucket_width = funnel_bucket_width(exponent);
    shape.uniform_probes = funnel_uniform_probes(n);
    const std::uint64_t main_size = n - geometry->special;
    std::uint64_t uniform = geometry->special - geometry->special / 2;
    std::uint64_t two_choice = geometry->special / 2;
    if (uniform == 0 || shape.uniform_probes > 255) return Unexpected{CapacityError::kOverflow};
    shape.limit = insertion_limit(n, exponent);
    shape.main_size = main_size;
    shape.uniform_size = uniform;
    shape.uniform_threshold = rejection_threshold(uniform);
    shape.two_choice_start = main_size + uniform;
    shape.two_choice_width = 2 * shape.uniform_probes;
    shape.two_choice_buckets = two_choice / shape.two_choice_width;
    shape.two_choice_threshold = rejection_threshold(shape.two_choice_buckets);
    // Kept only by tables, whose blocks exist and so have offsets that fit.
    shape.entries_offset = static_cast<std::uint64_t>(funnel_entries_offset(n));

    const std::uint64_t levels = funnel_level_count(exponent);
    SharedLayout layout = SharedLayout::make(shape, levels);
    bool fits = generate_level_sizes(main_size / shape.bucket_width, levels, geometry->first_level,
                                     [&](std::uint64_t buckets) { layout.add_level(buckets); });
    if (!fits) return Unexpected{CapacityError::kOverflow};  // funnel_geometry said it would
    return layout;
}

// The answer of the slot-count search, with the number of candidate slot
// counts it tried (so tests can tell a search that skips hopeless candidates
// from one that walks through them).
struct FunnelSlotSearch {
    Expected<std::uint64_t, CapacityError> slots;
    std::uint64_t candidates;
};

namespace geometry_detail {

// The smallest n whose limit at exponent k is at least `target`:
// target + floor((target - 1) / (2^k - 1)).
constexpr std::optional<std::uint64_t> smallest_count_for_limit(std::uint64_t target, std::uint32_t exponent) noexcept {
    if (exponent >= 64) return target;
    std::uint64_t reserve = (target - 1) / ((std::uint64_t{1} << exponent) - 1);
    if (target > kMaxU64 - reserve) return std::nullopt;
    return target + reserve;
}

// No division exists while the special array's upper bound
// floor(3n / 2^(k+2)) is below 4L: the special array must hold the uniform
// probes and two two-choice buckets. L grows with n, so the smallest n that
// clears the bound is a short fixed-point climb from `from` (L takes at most
// six values below 2^64). Empty when no n below 2^64 clears it.
constexpr std::optional<std::uint64_t> clear_special_floor(std::uint64_t from, std::uint32_t exponent) noexcept {
    if (exponent >= 62) return std::nullopt;  // even L = 1 needs n >= 2^66 / 3
    std::uint64_t n = from;
    for (;;) {
        // 3n >= 4L * 2^(k+2), i.e. n >= ceil(L * 2^(k+4) / 3).
        uint128_t scaled = static_cast<uint128_t>(funnel_uniform_probes(n)) << (exponent + 4);
        uint128_t needed = (scaled + 2) / 3;
        if (needed > kMaxU64) return std::nullopt;
        if (n >= needed) return n;
        n = static_cast<std::uint64_t>(needed);
    }
}

}  // namespace geometry_detail

// The smallest admissible slot count whose insertion limit at exponent k
// holds `target` entries, or kOverflow.
constexpr FunnelSlotSearch funnel_slot_search(std::uint64_t target, std::uint32_t exponent) noexcept {
    using namespace geometry_detail;
    const FunnelSlotSearch overflow{Unexpected{CapacityError::kOverflow}, 0};
    if (exponent < kFunnelMinReserveExponent) return overflow;  // funnel_geometry refuses every n
    std::optional<std::uint64_t> start = smallest_count_for_limit(target == 0 ? 1 : target, exponent);
    uint128_t level_floor = static_cast<uint128_t>(funnel_level_count(exponent)) * funnel_bucket_width(exponent) + 2;
    if (!start || level_floor > kMaxU64) return overflow;
    if (*start < level_floor) start = static_cast<std::uint64_t>(level_floor);
    start = clear_special_floor(*start, exponent);
    if (!start) return overflow;

    // Every candidate from `start` up has a limit of at least `target`.
    std::uint64_t candidates = 0;
    for (std::uint64_t n = *start;; ++n) {
        ++candidates;
        if (funnel_geometry(n, exponent)) return {n, candidates};
        if (n == kMaxU64) return {Unexpected{CapacityError::kOverflow}, candidates};
    }
}

constexpr Expected<std::uint64_t, CapacityError> funnel_slot_count(std::uint64_t target,
                                                                   std::uint32_t exponent) noexcept {
    return funnel_slot_search(target, exponent).slots;
}

// Byte offsets of the three regions of the one storage block of n slots:
//
//     struct Block {                      // 64-byte aligned; control bytes
//                                         //   and filter zero-filled
//         ControlByte control[n + 15];    // the last 15 are always 0, so a
//         std::byte   pad[...];           //   16-byte group read from any
//                                         //   slot stays inside the block;
//                                         //   padded to a multiple of 8
//         Entry       entries[n];         // StoredKey (+ value for maps)
//         std::uint64_t filter[ceil(n / 10)];   // presence filter
//         std::byte   tail[...];          // to a multiple of 64
//     };
//
// The empty store (n = 0) has no block at all.
struct FunnelBlockLayout {
    std::uint64_t entries_offset = 0;
    std::uint64_t filter_offset = 0;
    std::uint64_t filter_words = 0;
    std::uint64_t bytes = 0;
};

inline constexpr std::uint64_t kFunnelMaxBlockBytes = (std::uint64_t{1} << 63) - HeadedBlock::kAlignment;

// The block for n slots of `entry_size` bytes, or empty when its size passes
// 2^63 - 64 bytes (no allocator could provide it anyway).
constexpr std::optional<FunnelBlockLayout> funnel_block_layout(std::uint64_t n, std::uint64_t entry_size) noexcept {
    if (n == 0) return FunnelBlockLayout{};
    uint128_t control = funnel_entries_offset(n);
    // A word per ten slots (0.8 bytes a slot) trades memory against the
    // share of absent keys a fuller word lets through to the walk.
    uint128_t filter_words = (uint128_t{n} + 9) / 10;
    uint128_t filter_offset = control + uint128_t{n} * entry_size;
    uint128_t bytes = (filter_offset + filter_words * 8 + HeadedBlock::kAlignment - 1) / HeadedBlock::kAlignment *
                      HeadedBlock::kAlignment;
    if (bytes > kFunnelMaxBlockBytes) return std::nullopt;
    return FunnelBlockLayout{static_cast<std::uint64_t>(control), static_cast<std::uint64_t>(filter_offset),
                             static_cast<std::uint64_t>(filter_words), static_cast<std::uint64_t>(bytes)};
}

}  // namespace korvane::funnel
