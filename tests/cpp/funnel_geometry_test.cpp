/*
 * Checks how a funnel table's slots are divided, how the smallest usable slot count for a wanted
 * limit is found, and how the memo serves both answers. A target goes through funnel_slot_count to
 * an admissible n, and funnel_layout turns n and k into shrinking levels followed by a uniform
 * half and a two-choice half. Worked numbers fix particular results, while expect_well_formed
 * states the rules of a layout and is run over whole ranges of n. The slot search is compared with
 * a plain walk, the memo with direct computation. In a double dereference the first star opens the
 * result, the second the shared layout.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "common/exact/geometry/funnel_geometry.hpp"
#include "funnel/geometry.hpp"
#include "funnel/layout_memo.hpp"

namespace korvane::funnel {
namespace {

std::vector<std::uint64_t> bucket_counts(const FunnelLayout& layout) {
    std::vector<std::uint64_t> counts;
    for (const FunnelLevel& level : layout.levels()) counts.push_back(level.buckets);
    return counts;
}

// Layouts end in levels of a single bucket: at n = 1142 and k = 3 the last 12 of the 22 levels are
// such.
std::vector<std::uint64_t> ones(std::size_t count) { return std::vector<std::uint64_t>(count, 1); }

std::vector<std::uint64_t> concat(std::vector<std::uint64_t> a, const std::vector<std::uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Everything a layout promises, checked from its own numbers: the levels
// follow one another from slot 0 with sizes that shrink by the allowed
// steps, and the two special halves close the table exactly.
void expect_well_formed(const FunnelLayout& layout, std::uint32_t k) {
    const std::uint64_t n = layout.slot_count;
    SCOPED_TRACE(::testing::Message() << "n=" << n << " k=" << k);
    // The number of levels depends on k alone: 22 at k = 3, 26 at k = 4. A fatal failure here
    // leaves only this helper, so a caller that loops has to look for failures itself.
    ASSERT_EQ(layout.levels().size(), 4 * k + 10);
    EXPECT_EQ(layout.bucket_width, 2 * k);
    std::uint64_t next_start = 0;
    for (std::size_t i = 0; i < layout.levels().size(); ++i) {
        const FunnelLevel& level = layout.levels()[i];
        EXPECT_EQ(level.start, next_start) << "level " << i;
        EXPECT_GE(level.buckets, 1u);
        EXPECT_EQ(level.salt, std::uint64_t{i} << 16);
        // The threshold is 2^64 mod buckets, and 2^64 itself does not fit in 64 bits, hence the
        // wider type. A level of 44 buckets gives 16; a power of two, one bucket included, gives
        // 0.
        EXPECT_EQ(level.threshold, static_cast<std::uint64_t>((uint128_t{1} << 64) % level.buckets));
        if (i > 0) {
            std::uint64_t previous = layout.levels()[i - 1].buckets;
            // Equal neighbours are allowed, because a run of one-bucket levels cannot shrink
            // further.
            EXPECT_LE(level.buckets, previous) << "level " << i << " grew";
            EXPECT_GE(level.buckets, shrink_min(previous)) << "level " << i;
            EXPECT_LE(level.buckets, shrink_max(previous)) << "level " << i;
        }
        next_start += level.buckets * layout.bucket_width;
    }
    EXPECT_EQ(layout.main_size, next_start);
    const std::uint64_t special = n - layout.main_size;
    // An odd special array gives its spare slot to the uniform half: 145 slots at k = 3 leave 13
    // special ones, split 7 and 6.
    EXPECT_EQ(layout.uniform_size, special - special / 2);
    EXPECT_EQ(layout.two_choice_start, layout.main_size + layout.uniform_size);
    EXPECT_EQ(layout.two_choice_width, 2 * layout.uniform_probes);
    EXPECT_EQ(layout.two_choice_start + layout.two_choice_buckets * layout.two_choice_width, n)
        << "the halves must tile the special array";
    // With L uniform probes a two-choice bucket is 2L wide, so 4L is the least that gives each
    // half 2L slots. The 144-slot table meets it exactly: L = 3 and 144 - 132 = 12.
    EXPECT_GE(special, 4 * layout.uniform_probes);
    // n / 2^(k+1) <= S <= 3n / 2^(k+2), exactly.
    EXPECT_GE(uint128_t{special} << (k + 1), uint128_t{n});
    // At n = 1142 and k = 3 the bounds are about 71.4 and 107.1, and S is 80. Multiplying out
    // instead of dividing avoids rounding, and 128 bits keep the large counts from overflowing.
    EXPECT_LE(uint128_t{special} << (k + 2), uint128_t{n} * 3);
    EXPECT_EQ(layout.limit, n - (n >> k));
}

// The pairs around 16, 256, 65536 and 2^32 catch a logarithm rounded the wrong way: 256 gives 8
// and then 3, while 257 gives 9 and then 4. For n = 2 the double logarithm is 0, so the result is
// held at a minimum of one probe.
TEST(FunnelUniformProbes, IsCeilLog2OfCeilLog2) {
    struct Case {
        std::uint64_t n;
        std::uint64_t probes;
    };
    for (const Case& c : {Case{0, 1}, Case{2, 1}, Case{3, 1}, Case{4, 1}, Case{5, 2}, Case{16, 2}, Case{17, 3},
                          Case{144, 3}, Case{256, 3}, Case{257, 4}, Case{1142, 4}, Case{65536, 4}, Case{65537, 5},
                          Case{std::uint64_t{1} << 32, 5}, Case{(std::uint64_t{1} << 32) + 1, 6}, Case{~0ull, 6}}) {
        EXPECT_EQ(funnel_uniform_probes(c.n), c.probes) << c.n;
    }
}

// For 1142 slots the bucket counts add up to 177, so the levels take 177 * 6 = 1062 slots. The
// remaining 80 split into 40 uniform slots and five two-choice buckets of 8, and the limit is 1142
// - 142 = 1000.
TEST(FunnelLayout, MatchesTheWorkedExamples) {
    struct Case {
        std::uint64_t n;
        std::uint32_t k;
        std::vector<std::uint64_t> buckets;
        std::vector<std::uint64_t> first_starts;
        std::uint64_t main_size, probes, uniform, two_choice_buckets, limit;
    };
    const std::vector<Case> cases = {
        {144, 3, ones(22), {0, 6, 12, 18}, 132, 3, 6, 1, 126},
        {1142,
         3,
         concat({44, 34, 26, 20, 14, 10, 7, 5, 3, 2}, ones(12)),
         {0, 264, 468, 624, 744},
         1062,
         4,
         40,
         5,
         1000},
        {11428,
         3,
         {433, 325, 244, 184, 139, 105, 79, 60, 46, 34, 25, 18, 13, 9, 6, 5, 3, 2, 1, 1, 1, 1},
         {0, 433 * 6},
         10404,
         4,
         512,
         64,
         10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        auto layout = funnel_layout(c.n, c.k);
        ASSERT_TRUE(layout.has_value());
        expect_well_formed(**layout, c.k);
        EXPECT_EQ(bucket_counts(**layout), c.buckets);
        // Only a prefix of the starts is listed. At n = 1142 they run 0, then 44 * 6 = 264, then
        // 264 + 34 * 6 = 468.
        for (std::size_t i = 0; i < c.first_starts.size(); ++i)
            EXPECT_EQ((*layout)->levels()[i].start, c.first_starts[i]);
        EXPECT_EQ((*layout)->main_size, c.main_size);
        EXPECT_EQ((*layout)->uniform_probes, c.probes);
        EXPECT_EQ((*layout)->uniform_size, c.uniform);
        // The halves are equal because the special arrays here, 12, 80 and 1024 slots, are all
        // even.
        EXPECT_EQ((*layout)->slot_count - (*layout)->two_choice_start, c.uniform) << "T equals U in these examples";
        EXPECT_EQ((*layout)->two_choice_buckets, c.two_choice_buckets);
        EXPECT_EQ((*layout)->limit, c.limit);
    }
}

// The 26 levels take 1920 slots in buckets of 8. The other 80 make two halves of 40, and the limit
// is 2000 - 2000 / 16 = 1875.
TEST(FunnelLayout, TwoThousandSlotsAtExponentFour) {
    auto layout = funnel_layout(2000, 4);
    ASSERT_TRUE(layout.has_value());
    expect_well_formed(**layout, 4);
    EXPECT_EQ((*layout)->bucket_width, 8u);
    ASSERT_EQ((*layout)->levels().size(), 26u);
    EXPECT_EQ((*layout)->levels()[0].buckets, 60u);
    EXPECT_EQ((*layout)->levels()[1].buckets, 46u);
    EXPECT_EQ((*layout)->levels()[2].buckets, 34u);
    EXPECT_EQ((*layout)->uniform_size, 40u);
    EXPECT_EQ((*layout)->two_choice_buckets * (*layout)->two_choice_width, 40u);
    EXPECT_EQ((*layout)->limit, 1875u);
}

TEST(FunnelLayout, RefusesWhatCannotBeDivided) {
    // One bucket in each of the 22 levels already takes 132 slots. These counts leave at most 11
    // for the special array, which needs 4 * 3 = 12, so 144 is the first that fits.
    for (std::uint64_t n = 134; n <= 143; ++n) {
        EXPECT_FALSE(funnel_geometry(n, 3).has_value()) << n;
        auto layout = funnel_layout(n, 3);
        ASSERT_FALSE(layout.has_value()) << n;
        EXPECT_EQ(layout.error(), CapacityError::kOverflow);
    }
    EXPECT_TRUE(funnel_geometry(144, 3).has_value());
    EXPECT_TRUE(funnel_geometry(145, 3).has_value());
    struct Case {
        std::uint64_t n;
        std::uint32_t k;
    };
    // The refusals cover a count too small for its levels, exponents below 3, and a count at the
    // top of the 64-bit range. At k = 200 there would be 810 levels with buckets of 400 slots, far
    // beyond 1142.
    for (const Case& c : {Case{1, 3}, Case{144, 0}, Case{144, 2}, Case{~0ull, 3}, Case{1142, 200}}) {
        auto layout = funnel_layout(c.n, c.k);
        ASSERT_FALSE(layout.has_value()) << c.n << " k=" << c.k;
        EXPECT_EQ(layout.error(), CapacityError::kOverflow);
    }
}

// Zero slots is a valid answer and not a refusal: the layout exists, but its limit of 0 leaves no
// room for an insertion.
TEST(FunnelLayout, EmptyTableHasNoLevels) {
    auto layout = funnel_layout(0, 3);
    ASSERT_TRUE(layout.has_value());
    EXPECT_TRUE((*layout)->levels().empty());
    EXPECT_EQ((*layout)->slot_count, 0u);
    EXPECT_EQ((*layout)->limit, 0u);
    EXPECT_EQ((*layout)->uniform_size, 0u);
}

// Every admissible n in a range, at several exponents, yields a layout that
// keeps all its promises; and the geometry and layout agree on which n are
// admissible.
TEST(FunnelLayout, EveryAdmissibleLayoutIsWellFormed) {
    struct Range {
        std::uint32_t k;
        std::uint64_t from, to;
    };
    for (const Range& r :
         {Range{3, 100, 6000}, Range{4, 300, 4000}, Range{5, 600, 3000}, Range{7, 2700, 4000},
          Range{3, 1'000'000, 1'001'000}, Range{3, (std::uint64_t{1} << 40) - 500, std::uint64_t{1} << 40}}) {
        std::uint64_t admissible = 0;
        for (std::uint64_t n = r.from; n < r.to; ++n) {
            auto geometry = funnel_geometry(n, r.k);
            auto layout = funnel_layout(n, r.k);
            // Both functions must accept the same n, otherwise a count found through the geometry
            // could have no layout.
            ASSERT_EQ(geometry.has_value(), layout.has_value()) << n;
            if (!layout) continue;
            ++admissible;
            ASSERT_EQ((*layout)->slot_count - (*layout)->main_size, geometry->special);
            ASSERT_EQ((*layout)->levels()[0].buckets, geometry->first_level);
            expect_well_formed(**layout, r.k);
            // Stop at the first bad layout; going on would repeat much the same failure for
            // thousands of counts.
            if (::testing::Test::HasFailure()) return;
        }
        // Without this a range in which nothing is admissible would pass with no layout checked.
        EXPECT_GT(admissible, 0u) << "k=" << r.k << " from " << r.from;
    }
}

// The limit alone does not decide the answer. For a target of 252 at k = 3, 288 slots would have
// the limit, but L is 4 there, so half the special array, rounded down, must be a multiple of 8. S
// must be at least 18, which makes 32 the next choice, and 3n / 32 >= 32 needs n >= 342. The
// levels then need n - 32 to be a multiple of 6, which 344 is the first to give.
TEST(FunnelSlotCount, SmallestAdmissibleCountForALimit) {
    struct Case {
        std::uint64_t target;
        std::uint32_t k;
        std::uint64_t slots;
    };
    for (const Case& c : {Case{1, 3, 144}, Case{126, 3, 144}, Case{127, 3, 145}, Case{252, 3, 344}, Case{1000, 3, 1142},
                          Case{10000, 3, 11428}, Case{1, 4, 344}, Case{1, 5, 686}, Case{1, 6, 1372}, Case{1, 7, 2732},
                          Case{1, 8, 5472}}) {
        auto slots = funnel_slot_count(c.target, c.k);
        ASSERT_TRUE(slots.has_value()) << c.target << " k=" << c.k;
        EXPECT_EQ(*slots, c.slots) << c.target << " k=" << c.k;
        EXPECT_GE(insertion_limit(*slots, c.k), c.target);
    }
    EXPECT_EQ(insertion_limit(344, 3), 301u);
}

TEST(FunnelSlotCount, OverflowCases) {
    // Exponents below 3 have no table. From 59 on, 3n / 2^(k+2) stays below the 4L = 24 slots
    // needed even for the largest 64-bit n.
    for (std::uint32_t k : {0u, 1u, 2u, 59u, 62u, 63u, 64u, 1000u}) {
        FunnelSlotSearch search = funnel_slot_search(1, k);
        ASSERT_FALSE(search.slots.has_value()) << "k=" << k;
        EXPECT_EQ(search.slots.error(), CapacityError::kOverflow);
        EXPECT_EQ(search.candidates, 0u) << "k=" << k << " must answer without trying a slot count";
    }
    EXPECT_FALSE(funnel_slot_count(kMaxU64, 3).has_value());
    // This target is exactly the limit of n = 2^64 - 1, so no smaller count reaches it, and that
    // count is itself refused at k = 3.
    EXPECT_FALSE(funnel_slot_count(kMaxU64 - kMaxU64 / 8, 3).has_value());
}

// The search as it is usually written: every n upward from the smallest
// one with a large enough limit and room for one bucket per level.
std::optional<std::uint64_t> walk_every_candidate(std::uint64_t target, std::uint32_t k, std::uint64_t& tried) {
    // Inverts limit = n - (n >> k) without a loop: target 1000 at k = 3 gives 1000 + 999 / 7 =
    // 1142. The target must be at least 1, since target - 1 would wrap at zero.
    std::uint64_t start = target + (target - 1) / ((std::uint64_t{1} << k) - 1);
    start = std::max<std::uint64_t>(start, (4 * k + 10) * 2 * k + 2);
    tried = 0;
    // The bound only makes the walk end if nothing fits. The admissible count is itself included
    // in tried.
    for (std::uint64_t n = start; n < (std::uint64_t{1} << 40); ++n) {
        ++tried;
        if (funnel_geometry(n, k)) return n;
    }
    return std::nullopt;
}

// Skipping the slot counts whose special array cannot hold 4L slots must not
// change a single answer; it only spares the candidates that are bound to
// fail.
TEST(FunnelSlotCount, SkippingHopelessCandidatesKeepsEveryAnswer) {
    for (std::uint32_t k = 3; k <= 9; ++k) {
        std::uint64_t previous_answer = 0;
        // Every small target is tried, where answers sit on the smallest tables; beyond 400 a
        // coarser step keeps the full walks affordable.
        for (std::uint64_t target = 1; target < 12000; target += (target < 400 ? 1 : 37)) {
            std::uint64_t tried = 0;
            std::optional<std::uint64_t> expected = walk_every_candidate(target, k, tried);
            FunnelSlotSearch search = funnel_slot_search(target, k);
            ASSERT_TRUE(expected && search.slots.has_value());
            ASSERT_EQ(*search.slots, *expected) << "target " << target << " k=" << k;
            EXPECT_LE(search.candidates, tried);
            // A larger target may never get a smaller table.
            EXPECT_GE(*search.slots, previous_answer);
            previous_answer = *search.slots;
        }
    }
}

TEST(FunnelSlotCount, LargeExponentsAnswerAtOnce) {
    // Below these counts the special array's upper bound cannot hold 4L
    // slots; the search as usually written would try every one of them.
    struct Case {
        std::uint32_t k;
        bool exists;
    };
    // The border between 58 and 59 comes from 3n / 2^(k+2) >= 4L with L = 6. At k = 58 that asks
    // for n >= 2^63, which fits in 64 bits; at k = 59 it asks for 2^64, which does not.
    for (const Case& c :
         {Case{12, true}, Case{16, true}, Case{30, true}, Case{58, true}, Case{59, false}, Case{63, false}}) {
        FunnelSlotSearch search = funnel_slot_search(1, c.k);
        SCOPED_TRACE(::testing::Message() << "k=" << c.k);
        ASSERT_EQ(search.slots.has_value(), c.exists);
        if (!c.exists) {
            EXPECT_EQ(search.candidates, 0u);
            continue;
        }
        EXPECT_LE(search.candidates, 4 * (2 * c.k)) << "a handful of candidates, not millions";
        std::uint64_t n = *search.slots;
        EXPECT_TRUE(funnel_geometry(n, c.k).has_value());
        // The slot counts skipped over could not have held 4L special slots.
        std::uint64_t skipped = n - search.candidates;
        // Takes the tried candidates as a run ending at n, so this is the last count passed over.
        // Times 3 it can exceed 64 bits at k = 58, hence the 128-bit product.
        EXPECT_LT((uint128_t{skipped} * 3) >> (c.k + 2), 4 * funnel_uniform_probes(skipped));
    }
    // For k = 16 the skip is about 1.75 million candidates; check the
    // answer against the full walk once.
    std::uint64_t tried = 0;
    // At k = 16 the special array needs 20 slots, so 3n / 2^18 >= 20 puts the first possible n at
    // 1,747,627, while the walk starts at 74 * 32 + 2 = 2370.
    EXPECT_EQ(walk_every_candidate(1, 16, tried), std::optional<std::uint64_t>(*funnel_slot_count(1, 16)));
    EXPECT_GT(tried, 1'700'000u);
    EXPECT_LT(funnel_slot_search(1, 16).candidates, 100u);
}

void expect_same_layout(const FunnelLayout& kept, const FunnelLayout& computed) {
    EXPECT_EQ(kept.slot_count, computed.slot_count);
    EXPECT_EQ(kept.limit, computed.limit);
    EXPECT_EQ(kept.bucket_width, computed.bucket_width);
    EXPECT_EQ(kept.uniform_probes, computed.uniform_probes);
    EXPECT_EQ(kept.main_size, computed.main_size);
    EXPECT_EQ(kept.uniform_size, computed.uniform_size);
    EXPECT_EQ(kept.uniform_threshold, computed.uniform_threshold);
    EXPECT_EQ(kept.two_choice_start, computed.two_choice_start);
    EXPECT_EQ(kept.two_choice_width, computed.two_choice_width);
    EXPECT_EQ(kept.two_choice_buckets, computed.two_choice_buckets);
    EXPECT_EQ(kept.two_choice_threshold, computed.two_choice_threshold);
    // Fatal, because the loop below indexes both level lists by the length of one.
    ASSERT_EQ(kept.levels().size(), computed.levels().size());
    for (std::size_t i = 0; i < kept.levels().size(); ++i) {
        EXPECT_EQ(kept.levels()[i].buckets, computed.levels()[i].buckets) << "level " << i;
        EXPECT_EQ(kept.levels()[i].threshold, computed.levels()[i].threshold) << "level " << i;
        EXPECT_EQ(kept.levels()[i].start, computed.levels()[i].start) << "level " << i;
        EXPECT_EQ(kept.levels()[i].salt, computed.levels()[i].salt) << "level " << i;
    }
}

// The memo hands out what the computation gives, for answers it keeps, has
// replaced (more distinct questions than it has room for, asked twice over)
// and refusals. A layout it hands out is the one it keeps, shared by every
// caller asking while it is kept, and stays whole in its holders' hands
// after the memo has let it go.
TEST(LayoutMemo, AnswersAsTheComputationDoes) {
    struct Question {
        std::uint64_t target;
        std::uint32_t k;
    };
    std::vector<Question> questions;
    for (std::uint64_t target : {1ull, 126ull, 127ull, 1000ull, 1001ull, 5000ull, 123457ull})
        for (std::uint32_t k : {3u, 4u}) questions.push_back({target, k});
    questions.push_back({1, 2});          // no table below exponent 3
    questions.push_back({kMaxU64, 3});   // no table that large
    questions.push_back({1, 59});         // no division at all
    // Declared outside the memo's scope so that these layouts outlive the memo itself, not just
    // their place in it.
    std::vector<std::pair<Question, SharedLayout>> held;  // from the first round
    {
        LayoutMemo memo;
        for (int round = 0; round < 3; ++round) {
            for (const Question& q : questions) {
                SCOPED_TRACE(::testing::Message() << "round " << round << " target " << q.target << " k=" << q.k);
                auto kept = memo.slot_count(q.target, q.k);
                auto computed = funnel_slot_count(q.target, q.k);
                ASSERT_EQ(kept.has_value(), computed.has_value());
                if (!computed) {
                    EXPECT_EQ(kept.error(), computed.error());
                    continue;
                }
                ASSERT_EQ(*kept, *computed);
                auto kept_layout = memo.layout(*kept, q.k);
                ASSERT_TRUE(kept_layout.has_value());
                expect_same_layout(**kept_layout, **funnel_layout(*kept, q.k));
                auto again = memo.layout(*kept, q.k);
                ASSERT_TRUE(again.has_value());
                // Compares addresses, not contents: a fresh but equal layout would fail here.
                EXPECT_EQ(&**again, &**kept_layout) << "asked again, the memo hands out the layout it keeps";
                if (round == 0) held.emplace_back(q, *kept_layout);
            }
        }
        // Half the special array must be a multiple of 8, so within its bounds S can be 80, 81, 96
        // or 97. That leaves 1064, 1063, 1048 or 1047 slots for the levels, none a multiple of 6.
        // The second call asks again once the refusal has been given.
        EXPECT_FALSE(memo.layout(1144, 3).has_value()) << "no division of 1144 slots at k=3";
        EXPECT_FALSE(memo.layout(1144, 3).has_value());
    }
    // Seven targets at two exponents; the three refused questions never reach the line that stores
    // a layout.
    ASSERT_EQ(held.size(), 14u);
    for (const auto& [q, layout] : held) {
        SCOPED_TRACE(::testing::Message() << "held, target " << q.target << " k=" << q.k);
        expect_same_layout(*layout, **funnel_layout(layout->slot_count, q.k));
    }
}

}  // namespace
}  // namespace korvane::funnel
