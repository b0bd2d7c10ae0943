#pragma once
// The last few slot counts and layouts this thread computed.
//
// Laying a table out is a search: the slot count for a capacity tries
// candidate counts through the exact geometry, and the layout of a count
// runs the geometry again and generates its level sizes. At 1,000 slots that
// is about 2.6 us, close to 3 ns for each entry a copy of 1,000 entries
// places, and a quarter of the construction of a map from a few pairs. A
// program makes many tables of the same few sizes (copies, small maps, the
// growth steps from the same first table), so the answers are kept and
// handed out again: the same computation's results, so no slot moves.
//
// Per thread rather than shared: nothing to lock, and so nothing that a
// fork could leave locked in the child by a thread that did not come along.
// A few kilobytes a thread at most. The kept level records belong to no
// table, so the storage observer is not told of them; a store gets its own
// copy, as it would from funnel_layout.

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "common/expected.hpp"
#include "funnel/geometry.hpp"
#include "map/sizing.hpp"

namespace korvane::funnel {

class LayoutMemo {
public:
    // funnel_slot_count and funnel_layout through this thread's memo (or
    // without one, when there is no memory for it).
    static Expected<std::uint64_t, CapacityError> slot_count_of(std::uint64_t target, std::uint32_t exponent) {
        LayoutMemo* memo = of_this_thread();
        return memo ? memo->slot_count(target, exponent) : funnel_slot_count(target, exponent);
    }
    static Expected<FunnelLayout, CapacityError> layout_of(std::uint64_t slots, std::uint32_t exponent) {
        LayoutMemo* memo = of_this_thread();
        return memo ? memo->layout(slots, exponent) : funnel_layout(slots, exponent);
    }

    // funnel_slot_count(target, exponent), kept.
    Expected<std::uint64_t, CapacityError> slot_count(std::uint64_t target, std::uint32_t exponent) {
        for (const KeptCount& kept : counts_) {
            if (kept.used && kept.target == target && kept.exponent == exponent) return kept.answer;
        }
        Expected<std::uint64_t, CapacityError> answer = funnel_slot_count(target, exponent);
        counts_[next_count_] = KeptCount{true, target, exponent, answer};
        next_count_ = (next_count_ + 1) % kKept;
        return answer;
    }

    // funnel_layout(slots, exponent), kept when it succeeds (a failed one is
    // an error path, not worth the room) and there is memory to keep it.
    Expected<FunnelLayout, CapacityError> layout(std::uint64_t slots, std::uint32_t exponent) {
        for (const KeptLayout& kept : layouts_) {
            if (kept.used && kept.slots == slots && kept.exponent == exponent) return kept.copy();
        }
        Expected<FunnelLayout, CapacityError> answer = funnel_layout(slots, exponent);
        if (answer) {
            try {
                layouts_[next_layout_].keep(slots, exponent, *answer);
                next_layout_ = (next_layout_ + 1) % kKept;
            } catch (const std::bad_alloc&) {
            }
        }
        return answer;
    }

private:
    static constexpr unsigned kKept = 8;

    struct KeptCount {
        bool used = false;
        std::uint64_t target = 0;
        std::uint32_t exponent = 0;
        Expected<std::uint64_t, CapacityError> answer = std::uint64_t{0};
    };

    struct KeptLayout {
        bool used = false;
        std::uint64_t slots = 0;
        std::uint32_t exponent = 0;
        FunnelLayout numbers;              // its level records left empty
        std::vector<FunnelLevel> levels;  // kept here instead, unobserved

        // Throws std::bad_alloc, leaving the entry unused.
        void keep(std::uint64_t n, std::uint32_t k, const FunnelLayout& layout) {
            used = false;
            levels.assign(layout.levels.begin(), layout.levels.end());
            // The numbers by a plain copy, whatever fields the layout has;
            // the copied records go at once (the observer hears a block
            // come and go).
            numbers = layout;
            StorageVector<FunnelLevel>().swap(numbers.levels);
            slots = n;
            exponent = k;
            used = true;
        }

        FunnelLayout copy() const {
            FunnelLayout layout = numbers;
            layout.levels.assign(levels.begin(), levels.end());
            return layout;
        }
    };

    // Only a pointer is thread-local: the module's thread-locals share the
    // static TLS block that the borrow flag's initial-exec model asks for,
    // whose few hundred spare bytes a memo kept there (1.7 KB) overflowed,
    // and the module failed to load.
    static LayoutMemo* of_this_thread() noexcept {
        thread_local std::unique_ptr<LayoutMemo> memo;
        if (!memo) memo.reset(new (std::nothrow) LayoutMemo());
        return memo.get();
    }

    std::array<KeptCount, kKept> counts_{};
    std::array<KeptLayout, kKept> layouts_{};
    unsigned next_count_ = 0;
    unsigned next_layout_ = 0;
};

}  // namespace korvane::funnel
