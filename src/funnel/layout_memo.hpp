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
// A layout is handed out as a reference to the one kept: every table of a
// shape this thread lays out shares one (geometry.hpp, FunnelLayout), and a
// table keeps its layout alive after the memo has let it go.
//
// Per thread rather than shared: nothing to lock, and so nothing that a
// fork could leave locked in the child by a thread that did not come along.
// Each thread lays out its own copy of a shape it uses, a few kilobytes a
// thread at most. A layout belongs to no one table, so the storage observer
// is not told of it.

#include <array>
#include <cstdint>
#include <memory>
#include <new>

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
    static Expected<SharedLayout, CapacityError> layout_of(std::uint64_t slots, std::uint32_t exponent) {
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
    // an error path, not worth the room).
    Expected<SharedLayout, CapacityError> layout(std::uint64_t slots, std::uint32_t exponent) {
        for (const KeptLayout& kept : layouts_) {
            if (kept.used && kept.slots == slots && kept.exponent == exponent) return kept.layout;
        }
        Expected<SharedLayout, CapacityError> answer = funnel_layout(slots, exponent);
        if (answer) {
            layouts_[next_layout_] = KeptLayout{true, slots, exponent, *answer};
            next_layout_ = (next_layout_ + 1) % kKept;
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
        SharedLayout layout;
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
