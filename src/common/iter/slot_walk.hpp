#pragma once
// The slot walk: occupied slots in slot order.
//
// Both engines keep all control bytes in one contiguous array, so "slot
// order" is simply increasing slot index (for the elastic engine that is
// level 0 first, each level in increasing order, because its levels are laid
// out one after another). The walk reads 16 control bytes at a time and turns
// them into a mask of occupied slots; the final, shorter group is read byte
// by byte so that nothing past the array is interpreted. Groups need not be
// aligned: a resumed walk reads its first group from wherever it resumes. It
// owns nothing and must not outlive a change to the table.

#include <cstdint>
#include <optional>

#include "common/control.hpp"
#include "common/group.hpp"
#include "common/inline.hpp"

namespace korvane {

using SlotIndex = std::uint64_t;

class SlotWalk {
public:
    // `remaining` is the table's length: it ends the walk early once every
    // live entry was seen and serves as the size hint of collections built
    // from the walk.
    SlotWalk(const ControlByte* control, std::uint64_t slot_count, std::uint64_t remaining) noexcept
        : control_(control), slot_count_(slot_count), remaining_(remaining), pending_(0) {}

    std::uint64_t size_hint() const noexcept { return remaining_; }

    // The same walk picked up at `slot` with `remaining` entries still ahead
    // of it: how an iterator continues where its previous step ended without
    // looking at the slots it has passed.
    SlotWalk resumed_at(SlotIndex slot, std::uint64_t remaining) const noexcept {
        SlotWalk walk(control_, slot_count_, remaining);
        walk.group_start_ = slot;
        return walk;
    }

    KORVANE_INLINE std::optional<SlotIndex> next() noexcept {
        if (remaining_ == 0) return std::nullopt;
        while (!pending_) {
            if (group_start_ >= slot_count_) return std::nullopt;
            load_group();
        }
        SlotIndex slot = group_start_ - Group::kWidth + pending_.lowest();
        pending_ = pending_.without_lowest();
        --remaining_;
        return slot;
    }

private:
    // Fills pending_ with the occupied slots of the next group and advances
    // group_start_ past it; pending_ positions are relative to the group that
    // starts kWidth before group_start_.
    void load_group() noexcept {
        std::uint64_t left = slot_count_ - group_start_;
        if (left >= Group::kWidth) {
            pending_ = Group(control_ + group_start_).match_occupied();
        } else {
            std::uint32_t bits = 0;
            for (std::uint64_t i = 0; i < left; ++i)
                bits |= std::uint32_t{is_occupied(control_[group_start_ + i])} << i;
            pending_ = BitMask(bits);
        }
        group_start_ += Group::kWidth;
    }

    const ControlByte* control_;
    std::uint64_t slot_count_;
    std::uint64_t remaining_;
    std::uint64_t group_start_ = 0;
    BitMask pending_;
};

}  // namespace korvane
