// The elastic table's shape: levels, batch budgets, query coordinates and
// positions, deleted-slot limits, block layout and the probe list.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "elastic/geometry.hpp"
#include "elastic/probe.hpp"
#include "elastic/probe_list.hpp"
#include "support/failure_text.hpp"

namespace korvane::elastic {
namespace {

// The size array is longer than a small table's level count, so just the first `count` entries are
// compared. For 0 slots that leaves an empty vector.
std::vector<std::uint32_t> sizes_of(std::uint64_t slots) {
    LevelSizes levels = LevelSizes::of(slots);
    return {levels.size.begin(), levels.size.begin() + levels.count};
}

// The budgets depend on the insertion limit as well as on the level sizes, so the limit is worked
// out here from the same slots and exponent. A mismatched pair would move the point where the
// budgets run out.
std::vector<std::uint64_t> budgets_of(std::uint64_t slots, std::uint32_t exponent) {
    LevelSizes levels = LevelSizes::of(slots);
    auto budget = batch_budgets(levels, exponent, insertion_limit(slots, exponent));
    return {budget.begin(), budget.begin() + levels.count};
}

using testing::failure_text;

TEST(ElasticLevels, HalveDownToTwoEqualLastLevels) {
    struct Case {
        std::uint64_t slots;
        std::vector<std::uint32_t> sizes;
    };
    for (const Case& c : {Case{0, {}}, Case{16, {8, 4, 2, 2}}, Case{32, {16, 8, 4, 2, 2}},
                          Case{1024, {512, 256, 128, 64, 32, 16, 8, 4, 2, 2}}}) {
        EXPECT_EQ(sizes_of(c.slots), c.sizes) << c.slots << " slots";
    }
    // 2^32 slots do not fit 32 bits, but each level does: level 0 takes half, 2^31, and halving
    // down to 2 with the last 2 repeated gives 32 levels.
    std::vector<std::uint32_t> largest = sizes_of(std::uint64_t{1} << 32);
    ASSERT_EQ(largest.size(), 32u);
    EXPECT_EQ(largest.front(), std::uint32_t{1} << 31);
    EXPECT_EQ(largest.back(), 2u);
}

TEST(ElasticBatches, BudgetsFillLevelsUpToTheLimit) {
    struct Case {
        std::uint64_t slots;
        std::uint32_t exponent;
        std::vector<std::uint64_t> budgets;
    };
    // Each row's budgets add up to the insertion limit, and levels beyond that point get 0. For
    // 1024 slots at k = 3, 384 + 288 + 144 + 72 = 888, so the fifth batch gets only the 8 left of
    // 896.
    for (const Case& c : {
             Case{16, 3, {6, 5, 3, 0}},
             Case{32, 3, {12, 9, 5, 2, 0}},
             Case{1024, 3, {384, 288, 144, 72, 8, 0, 0, 0, 0, 0}},
             // Without a reserve every slot is budgeted.
             Case{16, 64, {6, 5, 3, 2}},
             // Half the slots in reserve: level 0 is left with its reserve share.
             Case{16, 1, {6, 2, 0, 0}},
         }) {
        EXPECT_EQ(budgets_of(c.slots, c.exponent), c.budgets) << c.slots << " slots, k=" << c.exponent;
    }
}

TEST(ElasticBatches, WindowFollowsCumulativeEnds) {
    // 16 slots at k = 3: ends 6, 11, 14, 14.
    struct Case {
        std::uint64_t count;
        unsigned batch;
        std::uint64_t first;
        std::uint64_t end;
    };
    // The count is the number of entries already present, so a count equal to a batch's end
    // belongs to the next batch: 5 is still in batch 0, 6 opens batch 1. The last window has no
    // upper end, which is why 14 maps to kMaxU64.
    for (const Case& c : {Case{0, 0, 0, 6}, Case{5, 0, 0, 6}, Case{6, 1, 6, 11}, Case{10, 1, 6, 11},
                          Case{11, 2, 11, 14}, Case{13, 2, 11, 14}, Case{14, 3, 14, kMaxU64}}) {
        BatchWindow window = batch_window(16, 3, c.count);
        EXPECT_EQ(window.index, c.batch) << "count " << c.count;
        EXPECT_EQ(window.first, c.first) << "count " << c.count;
        EXPECT_EQ(window.end, c.end) << "count " << c.count;
        EXPECT_TRUE(window.contains(c.count));
    }
}

// The window walked from the level sizes against the cumulative ends of the
// budgets, for every count up to past the limit.
TEST(ElasticBatches, WindowOfEveryCountMatchesTheBatchEnds) {
    for (std::uint64_t slots : {std::uint64_t{16}, std::uint64_t{64}, std::uint64_t{1} << 12}) {
        for (std::uint32_t exponent : {1u, 3u, 6u, 64u}) {
            Geometry geometry = Geometry::of(slots, exponent);
            // Going two past the limit also exercises the open-ended last window.
            for (std::uint64_t count = 0; count <= geometry.limit + 2; ++count) {
                // The reference answer steps past each batch whose end is at or below the count,
                // so batches with no budget are skipped. With 16 slots at k = 1 the ends are 6, 8,
                // 8, 8, and count 8 goes straight from batch 1 to batch 3. The last level is never
                // stepped past.
                unsigned g = 0;
                while (g + 1 < geometry.level_count() && geometry.batch_end[g] <= count) ++g;
                BatchWindow window = batch_window(slots, exponent, count);
                ASSERT_EQ(window.index, g) << slots << " slots, k=" << exponent << ", count " << count;
                EXPECT_EQ(window.first, g == 0 ? 0 : geometry.batch_end[g - 1]);
                EXPECT_EQ(window.end, g + 1 == geometry.level_count() ? kMaxU64 : geometry.batch_end[g]);
            }
        }
    }
    // A table without slots is the exception to the open-ended last window: its window holds no
    // count, not even 0.
    BatchWindow none = batch_window(0, 3, 0);
    EXPECT_FALSE(none.contains(0));
}

TEST(ElasticGeometry, RefusesImpossibleTables) {
    // The bound is exact: one slot above 2^32 is refused here, while 2^32 itself is accepted below
    // with 32 levels.
    EXPECT_EQ(failure_text([] { Geometry::of((std::uint64_t{1} << 32) + 1, 3); }), "too large: capacity overflow");
    EXPECT_EQ(failure_text([] { Geometry::of(kMaxU64, 3); }), "too large: capacity overflow");
    EXPECT_EQ(failure_text([] { Geometry::of(16, 0); }), "validated Elastic library geometry: ExponentZero");
    EXPECT_EQ(Geometry::of(std::uint64_t{1} << 32, 3).level_count(), 32u);
}

TEST(ElasticGeometry, LevelOfSlotMatchesLevelStarts) {
    for (std::uint64_t slots = 16; slots <= (1u << 16); slots *= 2) {
        Geometry geometry = Geometry::of(slots, 3);
        std::uint64_t start = 0;
        // The step adds the current level's size before moving to the next level; the other order
        // would add the wrong size. For 16 slots the starts are 0, 8, 12 and 14.
        for (unsigned level = 0; level < geometry.level_count(); start += geometry.levels.size[level], ++level) {
            // The closed forms a store uses agree with the halving sizes.
            EXPECT_EQ(geometry.level_start(level), start) << slots << " slots, level " << level;
            EXPECT_EQ(level_size(slots, level), geometry.levels.size[level]);
            // Checking both the first and the last slot of a level catches a boundary that is off
            // by one on either side, such as slots 7 and 8 in a table of 16.
            std::uint64_t last = start + geometry.levels.size[level] - 1;
            EXPECT_EQ(geometry.level_of(start), level) << slots << " slots";
            EXPECT_EQ(geometry.level_of(last), level) << slots << " slots";
        }
    }
}

TEST(QueryCoordinate, PositionsPairLevelAndProbe) {
    struct Case {
        std::uint32_t level;
        std::uint32_t probe;
        std::uint64_t position;
    };
    // Each expected position reads in binary as the probe's bits, each preceded by a 1, then a 0,
    // then level + 1. So (0, 2) is 11 10 0 1 = 57, and (3, 1) is 11 0 100 = 52. A low probe on a
    // deep level can therefore come before a later probe on level 0.
    for (const Case& c : {Case{0, 1, 13}, Case{0, 2, 57}, Case{1, 1, 26}, Case{31, 1, 416}, Case{2, 1, 27},
                          Case{3, 1, 52}, Case{0, 3, 61}, Case{1, 2, 114}}) {
        EXPECT_EQ((QueryCoordinate{c.level, c.probe}.position()), c.position) << c.level << ", " << c.probe;
    }
    // Probes count from 1, so probe 0 has no position and is refused.
    EXPECT_EQ(failure_text([] { (void)QueryCoordinate{0, 0}.position(); }), "bounded Elastic query coordinate");
}

TEST(QueryCoordinate, WordsCarryLevelAndProbe) {
    EXPECT_EQ((QueryCoordinate{0, 1}.word()), 0u);
    EXPECT_EQ((QueryCoordinate{1, 1}.word()), 1u << 16);
    // The level sits from bit 16 up and probe - 1 from bit 3 up. Storing probe - 1 is what makes
    // the primary coordinate (0, 1) the word 0.
    EXPECT_EQ((QueryCoordinate{3, 5}.word()), (3u << 16) | (4u << 3));
    EXPECT_EQ(failure_text([] { (void)QueryCoordinate{0, 385}.listed_word(); }),
              "Elastic query-probe convention exhausted");
    EXPECT_EQ(failure_text([] { (void)QueryCoordinate{32, 1}.listed_word(); }),
              "Elastic query tuple fits the production counter");
}

TEST(QueryCoordinate, AdmissibleCountsPerLevel) {
    auto expected = [](unsigned level) -> std::uint64_t {
        // Level 0 admits probes up to 383, but its first is the primary probe, which is not
        // listed, leaving 382. The other levels count from probe 1.
        if (level == 0) return 382;
        if (level <= 2) return 255;
        if (level <= 6) return 191;
        if (level <= 14) return 127;
        if (level <= 30) return 95;
        return 63;
    };
    for (unsigned level = 0; level < kMaxLevels; ++level)
        EXPECT_EQ(listed_coordinates(level), expected(level)) << "level " << level;
    // The sum over all levels is 382 + 2 * 255 + 4 * 191 + 8 * 127 + 16 * 95 + 63 = 4255.
    EXPECT_EQ(listed_coordinates_for(32), 4255u);
    EXPECT_EQ(listed_coordinates_for(4), 382u + 255 + 255 + 191);
    EXPECT_LE((QueryCoordinate{0, 383}.position()), kMaxQueryPosition);
    EXPECT_GT((QueryCoordinate{0, 384}.position()), kMaxQueryPosition);
}

TEST(SlotPosition, TakesTheTopBitsOfOneMixedValue) {
    for (std::uint64_t a : {0ull, 1ull, 0xcb6d078629b6f4baull, ~0ull}) {
        for (std::uint32_t word : {0u, 1u << 16, (2u << 16) | (7u << 3)}) {
            // A level of one slot takes no bits at all and must give slot 0. It has its own check
            // because shifting a 64-bit value by 64 is undefined in C++.
            EXPECT_EQ(slot_position(a, word, 1), 0u);
            // Sizes are powers of two, as the prefix check below requires. Taking low bits instead
            // of top bits would pass the range check but fail that one, since doubling would then
            // add a high bit.
            for (std::uint64_t size = 2; size < (1u << 20); size *= 2) {
                std::uint64_t here = slot_position(a, word, size);
                EXPECT_LT(here, size);
                // Doubling the level adds one low bit to the same prefix.
                EXPECT_EQ(slot_position(a, word, 2 * size) >> 1, here);
            }
        }
    }
    // a = 0, word 0 mixes to 0: every level's slot 0.
    EXPECT_EQ(slot_position(0, 0, 1024), 0u);
}

TEST(KeyHashes, DerivesTagFilterBitsAndMaskIndex) {
    KeyHashes key(std::uint64_t{0x7F} << 57);
    EXPECT_EQ(key.tag().value(), 0x7F);
    // The addition wraps modulo 2^64, giving a = 0xc96d078629b6f4ba. From that value the filter
    // bits are 58 (a & 63) and 6 ((a >> 32) & 63), and the mask index is 2.
    EXPECT_EQ(key.probe_hash(), (std::uint64_t{0x7F} << 57) + 0xcb6d078629b6f4baull);
    std::uint64_t a = key.probe_hash();
    EXPECT_EQ(key.filter_bits(), (std::uint64_t{1} << (a & 63)) | (std::uint64_t{1} << ((a >> 32) & 63)));
    EXPECT_EQ(key.mask_index(), a & 3);
    // Both filter indexes equal: one bit. M - offset makes a = 0.
    EXPECT_EQ(KeyHashes(0 - KeyHashes::kProbeOffset).filter_bits(), 1u);
}

TEST(BlockLayout, ControlEntriesFilterInOneBlock) {
    BlockLayout map16 = BlockLayout::of(16, 24);
    EXPECT_EQ(map16.entries, 16u);
    EXPECT_EQ(map16.levels, 400u);  // 16 + 16 * 24
    EXPECT_EQ(map16.filter, 576u);  // 400 + 4 levels * 36 = 544, rounded up to 64
    EXPECT_EQ(map16.buckets, 2u);
    EXPECT_EQ(map16.bytes, 640u);  // 576 + 2 * 16 = 608, rounded up to 64
    EXPECT_EQ(BlockLayout::of(0, 24).bytes, 0u);
    // Both bucket counts equal the slots divided by 10, rounded up: 102.4 becomes 103 here, and
    // 1.6 became 2 for 16 slots.
    EXPECT_EQ(BlockLayout::of(1024, 16).buckets, 103u);
    // 2^27 slots are the most whose offsets fit 32 bits, for maps and sets.
    EXPECT_TRUE(BlockLayout::of(std::uint64_t{1} << 27, 24).fits_offsets());
    EXPECT_TRUE(BlockLayout::of(std::uint64_t{1} << 27, 16).fits_offsets());
    // At 2^28 slots the 16-byte entries alone take 2^32 bytes, already one more than a 32-bit
    // offset can express.
    EXPECT_FALSE(BlockLayout::of(std::uint64_t{1} << 28, 16).fits_offsets());
}

TEST(ProbeList, AdmitsCoordinatesInPositionOrder) {
    LevelSizes levels = LevelSizes::of(16);  // 8, 4, 2, 2
    // The list works on run ends that live in this array, one per level, so the array must outlive
    // the list.
    std::array<std::uint32_t, 4> run_ends{};
    ProbeList list(run_ends.data(), levels.count);

    // The primary probe alone: nothing to list.
    list.extend_to(13, levels.count);
    // The bound is recorded even though nothing was listed for it.
    EXPECT_EQ(list.bound(), 13u);
    EXPECT_TRUE(list.listed(levels).empty());

    struct Listed {
        std::uint32_t level_size;
        std::uint32_t word;
    };
    // The sizes are asserted first because the loop indexes both vectors; a failed assertion
    // returns from this lambda only, and the test goes on.
    auto expect_list = [&](const std::vector<Listed>& expected) {
        std::vector<ProbeListEntry> listed = list.listed(levels);
        ASSERT_EQ(listed.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(listed[i].level_size, expected[i].level_size) << "entry " << i;
            EXPECT_EQ(listed[i].word, expected[i].word) << "entry " << i;
        }
    };
    // Up to 57: (1, 1) at 26, (2, 1) at 27, (3, 1) at 52, (0, 2) at 57.
    list.extend_to(57, levels.count);
    // The order is by position, not by level, so level 0's second probe comes last. Each word
    // holds the level and probe - 1, hence 1u << 3 for (0, 2).
    expect_list({{4, 1u << 16}, {2, 2u << 16}, {2, 3u << 16}, {8, 1u << 3}});
    // Up to 61 adds (0, 3) alone.
    list.extend_to(61, levels.count);
    expect_list({{4, 1u << 16}, {2, 2u << 16}, {2, 3u << 16}, {8, 1u << 3}, {8, 2u << 3}});
    EXPECT_FALSE(list.displaced());
    list.mark_displaced();
    EXPECT_TRUE(list.displaced());
    // Marking the table displaced leaves the bound alone, and the later extension in turn leaves
    // the mark set.
    EXPECT_EQ(list.bound(), 61u);

    // The largest bound lists every coordinate the levels admit, each
    // level's run up to its largest admissible j.
    list.extend_to(kMaxQueryPosition, levels.count);
    EXPECT_EQ(list.listed(levels).size(), listed_coordinates_for(4));
    for (unsigned level = 0; level < 4; ++level)
        EXPECT_EQ(list.last_listed_probe(level), max_admissible_probe[level]) << "level " << level;
    EXPECT_TRUE(list.displaced());
    EXPECT_EQ(failure_text([&] { list.extend_to(kMaxQueryPosition + 1, levels.count); }),
              "Elastic query-probe convention exhausted");
    // The refused extension must not have moved the bound.
    EXPECT_EQ(list.bound(), kMaxQueryPosition);
}

}  // namespace
}  // namespace korvane::elastic
