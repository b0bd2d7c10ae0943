#pragma once
// The storage of one funnel table: its layout and its one block.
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
// A FunnelStore knows where things are and how to read them a window at a
// time; it never compares or releases keys (that is the table's business),
// so moving its entries into another store is a plain copy of records.
// The empty store (n = 0) has no block at all.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/control.hpp"
#include "funnel/layout.hpp"
#include "common/group.hpp"
#include "common/inline.hpp"
#include "common/iter/slot_walk.hpp"
#include "common/probe_stats.hpp"
#include "common/storage.hpp"
#include "common/uint128.hpp"
#include "funnel/probe.hpp"

namespace korvane::funnel {

// Byte offsets of the three regions of a block of n slots.
struct FunnelBlockLayout {
    std::uint64_t entries_offset = 0;
    std::uint64_t filter_offset = 0;
    std::uint64_t filter_words = 0;
    std::uint64_t bytes = 0;
};

inline constexpr std::uint64_t kFunnelTrailingControl = Group::kWidth - 1;
inline constexpr std::uint64_t kFunnelMaxBlockBytes = (std::uint64_t{1} << 63) - AlignedBlock::kAlignment;

// The block for n slots of `entry_size` bytes, or empty when its size passes
// 2^63 - 64 bytes (no allocator could provide it anyway).
constexpr std::optional<FunnelBlockLayout> funnel_block_layout(std::uint64_t n, std::uint64_t entry_size) noexcept {
    if (n == 0) return FunnelBlockLayout{};
    uint128_t control = (uint128_t{n} + kFunnelTrailingControl + 7) / 8 * 8;
    uint128_t filter_words = (uint128_t{n} + 9) / 10;
    uint128_t filter_offset = control + uint128_t{n} * entry_size;
    uint128_t bytes = (filter_offset + filter_words * 8 + AlignedBlock::kAlignment - 1) / AlignedBlock::kAlignment *
                      AlignedBlock::kAlignment;
    if (bytes > kFunnelMaxBlockBytes) return std::nullopt;
    return FunnelBlockLayout{static_cast<std::uint64_t>(control), static_cast<std::uint64_t>(filter_offset),
                             static_cast<std::uint64_t>(filter_words), static_cast<std::uint64_t>(bytes)};
}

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

template <class Entry>
class FunnelStore {
    static_assert(std::is_trivially_copyable_v<Entry>,
                  "entries live in raw storage and are moved between blocks by plain copies");
    static_assert(alignof(Entry) <= 8, "entries start right after the control bytes, padded to 8");

public:
    FunnelStore() noexcept = default;

    // Allocates the block for `layout`, its control bytes and filter zeroed;
    // throws std::bad_alloc.
    FunnelStore(FunnelLayout layout, const FunnelBlockLayout& block)
        : layout_(std::move(layout)),
          block_(static_cast<std::size_t>(block.bytes), static_cast<std::size_t>(block.entries_offset),
                 static_cast<std::size_t>(block.filter_offset)),
          filter_words_(block.filter_words) {
        std::byte* base = block_.data();
        control_ = reinterpret_cast<ControlByte*>(base);
        entries_ = reinterpret_cast<Entry*>(base + block.entries_offset);
        filter_ = reinterpret_cast<std::uint64_t*>(base + block.filter_offset);
    }

    FunnelStore(FunnelStore&& other) noexcept
        : layout_(std::exchange(other.layout_, FunnelLayout{})),
          block_(std::move(other.block_)),
          control_(std::exchange(other.control_, nullptr)),
          entries_(std::exchange(other.entries_, nullptr)),
          filter_(std::exchange(other.filter_, nullptr)),
          filter_words_(std::exchange(other.filter_words_, 0)) {}
    FunnelStore& operator=(FunnelStore&& other) noexcept {
        FunnelStore taken(std::move(other));
        swap(taken);
        return *this;
    }
    FunnelStore(const FunnelStore&) = delete;
    FunnelStore& operator=(const FunnelStore&) = delete;

    void swap(FunnelStore& other) noexcept {
        std::swap(layout_, other.layout_);
        block_.swap(other.block_);
        std::swap(control_, other.control_);
        std::swap(entries_, other.entries_);
        std::swap(filter_, other.filter_);
        std::swap(filter_words_, other.filter_words_);
    }

    const FunnelLayout& layout() const noexcept { return layout_; }
    std::uint64_t slot_count() const noexcept { return layout_.slot_count; }
    std::uint64_t filter_words() const noexcept { return filter_words_; }
    // The bytes this store holds on the heap: its block and the level records
    // of its layout.
    std::uint64_t allocated_bytes() const noexcept {
        return block_.size() + layout_.levels.capacity() * sizeof(FunnelLevel);
    }
    const ControlByte* control_bytes() const noexcept { return control_; }

    ControlByte control(SlotIndex slot) const noexcept { return control_[slot]; }
    void set_control(SlotIndex slot, ControlByte byte) noexcept { control_[slot] = byte; }
    Entry& entry(SlotIndex slot) const noexcept { return entries_[slot]; }

    // ---- Presence filter ----------------------------------------------------
    // Two bits per key in one word. Only insertions set bits; a removed key's
    // bits stay until the filter is rebuilt, so "set" means "may be present".
    bool filter_may_contain(const KeyHashes& hashes) const noexcept {
        if (filter_words_ == 0) return false;
        std::uint64_t bits = hashes.filter_bits();
        return (filter_[hashes.filter_word(filter_words_)] & bits) == bits;
    }
    void filter_add(const KeyHashes& hashes) noexcept {
        if (filter_words_ != 0) filter_[hashes.filter_word(filter_words_)] |= hashes.filter_bits();
    }
    void filter_clear() noexcept { std::fill_n(filter_, filter_words_, std::uint64_t{0}); }

    // Writes an entry into a free slot; returns the byte it replaced.
    ControlByte put(SlotIndex slot, const Entry& entry, const KeyHashes& hashes) noexcept {
        ControlByte previous = control_[slot];
        entries_[slot] = entry;
        control_[slot] = hashes.tag().control();
        filter_add(hashes);
        return previous;
    }

    // ---- Reading windows ---------------------------------------------------
    KORVANE_INLINE WindowMasks read(const ProbeWindow& window, HashTag tag) const noexcept {
        if (!window.interleaved) {
            Group group(control_ + window.first);
            return {group.match_free().below(window.span), group.match(tag).below(window.span)};
        }
        const unsigned width = window.span / 2;
        Group first(control_ + window.first), second(control_ + window.second);
        return {interleave(first.match_free().below(width), second.match_free().below(width)),
                interleave(first.match(tag).below(width), second.match(tag).below(width))};
    }

    KORVANE_INLINE WindowMasksWithEmpty read_with_empty(const ProbeWindow& window, HashTag tag) const noexcept {
        if (!window.interleaved) {
            Group group(control_ + window.first);
            return {group.match_free().below(window.span), group.match(tag).below(window.span),
                    group.match_empty().below(window.span)};
        }
        const unsigned width = window.span / 2;
        Group first(control_ + window.first), second(control_ + window.second);
        return {interleave(first.match_free().below(width), second.match_free().below(width)),
                interleave(first.match(tag).below(width), second.match(tag).below(width)),
                interleave(first.match_empty().below(width), second.match_empty().below(width))};
    }

    // The free-slot search: the first free slot of the key's probe sequence,
    // no key compared. Empty when the sequence is full or a reduction was
    // exhausted; `tally` counts the control bytes looked at.
    std::optional<SlotIndex> first_free_in_sequence(const KeyHashes& hashes, ProbeTally& tally) const noexcept {
        std::optional<SlotIndex> found;
        visit_probe_windows(layout_, hashes, [&](const ProbeWindow& window) {
            BitMask free = read(window, hashes.tag()).free;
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

    // The first slot whose control byte is `tag` and whose entry satisfies
    // `accept`, from slot 0 up.
    template <class Accept>
    std::optional<SlotIndex> scan_for_tag(HashTag tag, Accept&& accept) const {
        const std::uint64_t n = slot_count();
        for (std::uint64_t start = 0; start < n; start += Group::kWidth) {
            auto left = static_cast<unsigned>(std::min<std::uint64_t>(Group::kWidth, n - start));
            for (unsigned position : Group(control_ + start).match(tag).below(left)) {
                if (accept(entries_[start + position])) return start + position;
            }
        }
        return std::nullopt;
    }

private:
    KORVANE_INLINE static BitMask interleave(BitMask first, BitMask second) noexcept {
        return BitMask(spread_to_even_bits(first.bits()) | (spread_to_even_bits(second.bits()) << 1));
    }

    template <class Mask>
    std::optional<SlotIndex> first_slot_where(Mask&& mask) const noexcept {
        const std::uint64_t n = slot_count();
        for (std::uint64_t start = 0; start < n; start += Group::kWidth) {
            auto left = static_cast<unsigned>(std::min<std::uint64_t>(Group::kWidth, n - start));
            BitMask hits = mask(Group(control_ + start)).below(left);
            if (hits) return start + hits.lowest();
        }
        return std::nullopt;
    }

    FunnelLayout layout_;
    AlignedBlock block_;
    ControlByte* control_ = nullptr;
    Entry* entries_ = nullptr;
    std::uint64_t* filter_ = nullptr;
    std::uint64_t filter_words_ = 0;
};

}  // namespace korvane::funnel
