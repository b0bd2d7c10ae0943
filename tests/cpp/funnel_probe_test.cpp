/*
 * Checks the order in which a key's probe sequence examines slots, and the pieces that order is
 * built from: salts, range reduction, window masks and the block that holds the table. sequence_of
 * walks a whole sequence by never accepting a window, and records both the windows and the slots
 * they list. The tests compare that record with the layout: one bucket from each level, then the
 * uniform probes, then one or two two-choice buckets. The last tests place control bytes by hand
 * and read them back as masks, then check offsets and size limits of the block.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "funnel/geometry.hpp"
#include "funnel/probe.hpp"
#include "funnel/store.hpp"
#include "key/int_keys.hpp"

namespace korvane {
namespace {

using namespace korvane::funnel;

// The caller must pass an n that is admissible for k. The check is not fatal, as a fatal one needs
// a function returning void, so the dereference runs whatever the outcome.
SharedLayout layout_of(std::uint64_t n, std::uint32_t k) {
    auto layout = funnel_layout(n, k);
    EXPECT_TRUE(layout.has_value()) << n;
    return *layout;
}

struct Sequence {
    std::vector<ProbeWindow> windows;
    std::vector<SlotIndex> slots;  // in examination order
    ProbeEnd end;
};

// The visitor returns false for each window, which keeps the walk going to its end; a lookup would
// stop at a hit.
Sequence sequence_of(const FunnelLayout& layout, std::uint64_t mixed) {
    Sequence sequence;
    sequence.end = visit_probe_windows(layout, KeyHashes(mixed), [&](const ProbeWindow& window) {
        sequence.windows.push_back(window);
        // slot(p) gives the slot examined at position p, so interleaved pairs are recorded in
        // their alternating order.
        for (unsigned p = 0; p < window.span; ++p) sequence.slots.push_back(window.slot(p));
        return false;
    });
    return sequence;
}

std::vector<SlotIndex> range(SlotIndex from, SlotIndex to) {
    std::vector<SlotIndex> slots;
    for (SlotIndex s = from; s < to; ++s) slots.push_back(s);
    return slots;
}

// In a 144-slot table every level and the two-choice half have one bucket,
// so only the three uniform probes depend on the hash.
TEST(FunnelProbeSequence, SmallestTableVisitsEveryLevelThenSpecialHalves) {
    const SharedLayout layout = layout_of(144, 3);
    for (std::uint64_t mixed : {0ull, 1ull, 0x0123456789abcdefull, ~0ull}) {
        Sequence sequence = sequence_of(*layout, mixed);
        ASSERT_EQ(sequence.end, ProbeEnd::kEnded);
        // One window for each of the 22 levels, one for each uniform probe, and a single one for
        // the two-choice half, since both choices name its only bucket.
        ASSERT_EQ(sequence.windows.size(), 22u + 3u + 1u);
        std::vector<SlotIndex> levels(sequence.slots.begin(), sequence.slots.begin() + 132);
        EXPECT_EQ(levels, range(0, 132));
        for (std::size_t j = 0; j < 3; ++j) {
            SlotIndex uniform = sequence.slots[132 + j];
            EXPECT_GE(uniform, 132u);
            EXPECT_LT(uniform, 138u);
            KeyHashes hashes(mixed);
            // Recomputes the probe from its salt and compares it with the slot visited. The
            // threshold for 6 is 2^64 mod 6 = 4, so a draw is almost never rejected, and the
            // kEnded above shows that no draw ran out.
            EXPECT_EQ(uniform, 132 + *hashes.reduce(uniform_salt(j), 6, rejection_threshold(6), j));
        }
        std::vector<SlotIndex> two_choice(sequence.slots.begin() + 135, sequence.slots.end());
        EXPECT_EQ(two_choice, range(138, 144)) << "one two-choice bucket, each slot examined once";
    }
}

// In a larger table each level contributes one whole bucket of that level,
// the uniform probes land in the uniform half, and the two-choice buckets
// are walked interleaved.
TEST(FunnelProbeSequence, OneBucketPerLevelThenInterleavedPair) {
    const SharedLayout layout = layout_of(1142, 3);
    std::uint64_t pairs_seen = 0;
    for (std::uint64_t i = 0; i < 200; ++i) {
        const std::uint64_t mixed = mix64(i);
        Sequence sequence = sequence_of(*layout, mixed);
        ASSERT_EQ(sequence.end, ProbeEnd::kEnded);
        std::size_t at = 0;
        for (const FunnelLevel& level : layout->levels()) {
            SlotIndex first = sequence.slots[at];
            EXPECT_GE(first, level.start);
            EXPECT_LT(first, level.start + level.buckets * 6);
            // Buckets are 6 wide at k = 3, so an offset that is no multiple of 6 would straddle
            // two buckets.
            EXPECT_EQ((first - level.start) % 6, 0u) << "a bucket starts on a bucket boundary";
            EXPECT_EQ(std::vector<SlotIndex>(sequence.slots.begin() + at, sequence.slots.begin() + at + 6),
                      range(first, first + 6));
            at += 6;
        }
        // The cursor stands at 132 here, after 22 buckets of 6. The uniform half covers slots 1062
        // to 1101.
        for (std::size_t j = 0; j < 4; ++j, ++at) {
            EXPECT_GE(sequence.slots[at], 1062u);
            EXPECT_LT(sequence.slots[at], 1102u);
        }
        const ProbeWindow& last = sequence.windows.back();
        if (last.interleaved) {
            ++pairs_seen;
            ASSERT_EQ(sequence.slots.size() - at, 16u);
            for (unsigned p = 0; p < 8; ++p) {
                // Even positions come from the first bucket, odd ones from the second, so both are
                // filled and searched at the same pace.
                EXPECT_EQ(sequence.slots[at + 2 * p], last.first + p);
                EXPECT_EQ(sequence.slots[at + 2 * p + 1], last.second + p);
            }
            EXPECT_NE(last.first, last.second);
        } else {
            EXPECT_EQ(sequence.slots.size() - at, 8u) << "both choices name one bucket: walk it once";
        }
        // Both fields are checked for a merged window too, so second must hold a valid bucket
        // start even when only one bucket is walked.
        for (SlotIndex slot : {last.first, last.second}) {
            EXPECT_GE(slot, 1102u);
            EXPECT_EQ((slot - 1102) % 8, 0u);
        }
    }
    // About 160 of the 200 keys are expected to get two different buckets, so 100 leaves wide room
    // for chance.
    EXPECT_GT(pairs_seen, 100u) << "five buckets: the two choices differ four times in five";
}

// A bucket wider than one group is read as successive windows of 16.
TEST(FunnelProbeSequence, WideBucketsComeInGroupsOfSixteen) {
    const std::uint32_t k = 9;  // W = 18
    auto n = funnel_slot_count(20000, k);
    ASSERT_TRUE(n.has_value());
    const SharedLayout layout = layout_of(*n, k);
    Sequence sequence = sequence_of(*layout, 42);
    ASSERT_EQ(sequence.end, ProbeEnd::kEnded);
    // Each level contributes two windows, hence the doubled index: 16 slots, then the 2 left over
    // from 18.
    for (std::size_t level = 0; level < layout->levels().size(); ++level) {
        EXPECT_EQ(sequence.windows[2 * level].span, 16u);
        EXPECT_EQ(sequence.windows[2 * level + 1].span, 2u);
        EXPECT_EQ(sequence.windows[2 * level + 1].first, sequence.windows[2 * level].first + 16);
    }
}

// An empty table ends its walk normally with nothing visited, so a lookup needs no case of its own
// for it.
TEST(FunnelProbeSequence, EmptyLayoutHasNoProbes) {
    Sequence sequence = sequence_of(kNoLayout, 7);
    EXPECT_EQ(sequence.end, ProbeEnd::kEnded);
    EXPECT_TRUE(sequence.slots.empty());
}

// A shared salt would give two places the same draw and tie their positions together. The set
// drops duplicates, so its size reveals any clash; k = 63 gives 4 * 63 + 10 = 262 levels, more
// than any table has.
TEST(FunnelSalts, PlacesNeverShareASalt) {
    std::set<std::uint64_t> salts;
    for (std::uint64_t level = 0; level < 4 * 63 + 10; ++level) salts.insert(level_salt(level));
    for (std::uint64_t j = 0; j < 256; ++j) salts.insert(uniform_salt(j));
    salts.insert(kFirstChoiceSalt);
    salts.insert(kSecondChoiceSalt);
    EXPECT_EQ(salts.size(), 262u + 256u + 2u);
}

// 64 divides 2^64, so the threshold is 0 and the first draw stands. The index is the high word of
// hash * 64, which is the top six bits of the hash.
TEST(FunnelReduce, PowerOfTwoRangesNeverReject) {
    for (std::uint64_t i = 0; i < 1000; ++i) {
        KeyHashes hashes(mix64(i));
        auto index = hashes.reduce(level_salt(3), 64, rejection_threshold(64));
        ASSERT_TRUE(index.has_value());
        EXPECT_EQ(*index, hashes.probe_hash(level_salt(3)) >> 58);
    }
}

// Just above 2^63 about half of all draws are rejected, so roughly one key
// in 2^8 exhausts its eight draws; every index that comes out is in range.
TEST(FunnelReduce, RejectionRetriesAndExhausts) {
    const std::uint64_t range = (std::uint64_t{1} << 63) + 1;
    const std::uint64_t threshold = rejection_threshold(range);
    // 2^64 - (2^63 + 1) = 2^63 - 1, close to half of all 64-bit values.
    EXPECT_EQ(threshold, (std::uint64_t{1} << 63) - 1);
    std::uint64_t exhausted = 0, retried = 0;
    const std::uint64_t keys = 20000;
    for (std::uint64_t i = 0; i < keys; ++i) {
        KeyHashes hashes(mix64(i + 1));
        auto index = hashes.reduce(kFirstChoiceSalt, range, threshold);
        if (!index) {
            ++exhausted;
            continue;
        }
        EXPECT_LT(*index, range);
        uint128_t first = static_cast<uint128_t>(hashes.probe_hash(kFirstChoiceSalt)) * range;
        // A draw is rejected when the low word of hash * range is below the threshold; otherwise
        // the high word is the index. Exhausted keys were skipped above, so this counts only those
        // that a later draw rescued.
        if (static_cast<std::uint64_t>(first) < threshold) ++retried;
        else EXPECT_EQ(*index, static_cast<std::uint64_t>(first >> 64));
    }
    // Binomial(20000, 1/256): mean 78, standard deviation 8.8.
    EXPECT_GT(exhausted, 30u);
    // The two bounds lie more than five standard deviations from the mean, on either side.
    EXPECT_LT(exhausted, 140u);
    // Nearly half the keys should land here, so a third is a loose lower bound.
    EXPECT_GT(retried, keys / 3);
}

TEST(FunnelInterleave, SpreadsBitsToEvenPositions) {
    EXPECT_EQ(spread_to_even_bits(0), 0u);
    EXPECT_EQ(spread_to_even_bits(1), 1u);
    // Bit i moves to bit 2i: bits 0, 1 and 3 become 0, 2 and 6.
    EXPECT_EQ(spread_to_even_bits(0b1011), 0b1000101u);
    EXPECT_EQ(spread_to_even_bits(0xFFFF), 0x55555555u);
}

// The interleaved masks of a two-choice pair list x[0], y[0], x[1], ...
TEST(FunnelStoreWindows, InterleavedPairMasks) {
    using Store = FunnelStore<IntKeyPolicy, SlotKind::kSet>;
    SharedLayout layout = layout_of(1142, 3);
    auto block = funnel_block_layout(1142, sizeof(SetEntry<IntKey>));
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->filter_words, 115u);
    EXPECT_EQ(block->entries_offset, 1160u);  // 1142 + 15 rounded up to 8
    EXPECT_EQ(block->bytes % 64, 0u);
    // The store takes over the layout; the block was computed beforehand from the same 1142 slots.
    Store store(std::move(layout), *block, 3, TableHashing::for_seed(0));
    const HashTag tag = KeyHashes(~0ull).tag();  // 127
    // Bucket x at 1102: occupied, other, free, tag. Bucket y at 1110: tag, deleted, ...
    const SlotIndex x = 1102, y = 1110;
    // The values 5, 6 and 9 stand for slots occupied under other tags. Slot x + 2 is never
    // written, so it must still be empty from construction.
    store.control()[x + 0] = static_cast<ControlByte>(5);
    store.control()[x + 1] = static_cast<ControlByte>(6);
    store.control()[x + 3] = tag.control();
    store.control()[y + 0] = tag.control();
    store.control()[y + 1] = ControlByte::kDeleted;
    for (SlotIndex s = 2; s < 8; ++s) store.control()[y + s] = static_cast<ControlByte>(9);
    // Filling the rest of both buckets ensures that only the slots set up above can show in the
    // masks.
    for (SlotIndex s = 4; s < 8; ++s) store.control()[x + s] = static_cast<ControlByte>(9);
    const WindowReader reader(store.control(), tag);
    WindowMasksWithEmpty masks = reader.read_with_empty(ProbeWindow::pair(x, y, 8));
    // positions: 0=x0 1=y0 2=x1 3=y1 4=x2 5=y2 6=x3 7=y3 ...
    EXPECT_EQ(masks.free.bits(), (1u << 3) | (1u << 4));
    EXPECT_EQ(masks.empty.bits(), 1u << 4);
    // The tag was written at y0 and x3, which the interleaving puts at positions 1 and 6.
    EXPECT_EQ(masks.match.bits(), (1u << 1) | (1u << 6));
    EXPECT_EQ(reader.free(ProbeWindow::pair(x, y, 8)).bits(), masks.free.bits());
    EXPECT_EQ(ProbeWindow::pair(x, y, 8).slot(3), y + 1);
    EXPECT_EQ(ProbeWindow::pair(x, y, 8).slot(6), x + 3);
}

TEST(FunnelBlockLayout, SizesAndLimits) {
    auto empty = funnel_block_layout(0, 24);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->bytes, 0u);
    auto small = funnel_block_layout(144, 24);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->entries_offset, 160u);
    // Entries follow the control bytes: 144 + 15 = 159 rounds up to 160. The filter starts at 160
    // + 3456 = 3616, and its 15 words end at 3736, which rounds up to 3776 bytes.
    EXPECT_EQ(small->filter_offset, 160u + 144 * 24);
    EXPECT_EQ(small->filter_words, 15u);
    EXPECT_EQ(small->bytes, (160u + 144 * 24 + 15 * 8 + 63) / 64 * 64);
    // 2^59 * 24 is 3 * 2^62, which still fits in 64 unsigned bits, so a check for wraparound alone
    // would let it through.
    EXPECT_FALSE(funnel_block_layout(std::uint64_t{1} << 59, 24).has_value()) << "2^59 * 24 bytes pass 2^63";
    // Here adding the 15 spare control bytes would already wrap to a tiny number, so the size has
    // to be checked before it is used.
    EXPECT_FALSE(funnel_block_layout(~0ull, 16).has_value());
}

}  // namespace
}  // namespace korvane
