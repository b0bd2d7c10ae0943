#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/control.hpp"
#include "common/group.hpp"
#include "common/iter/slot_walk.hpp"
#include "common/storage.hpp"
#include "key/hashing.hpp"

namespace korvane {
namespace {

// An occupied slot's control byte is the tag itself, so callers pass 1 to 127, the range that
// HashTag yields.
ControlByte occupied(std::uint8_t tag) { return static_cast<ControlByte>(tag); }

TEST(HashTag, TopSevenBitsNeverZero) {
    struct Case {
        std::uint64_t mixed;
        std::uint8_t tag;
    };
    // The tag is the value shifted right by 57, with 0 raised to 1. Mixed values 0 and 2^57
    // therefore share tag 1, and all ones give 127.
    for (const Case& c : {Case{0, 1}, Case{std::uint64_t{1} << 57, 1}, Case{std::uint64_t{2} << 57, 2},
                          Case{~0ull, 127}, Case{0x7Full << 57, 127}}) {
        EXPECT_EQ(HashTag::of(c.mixed).value(), c.tag) << std::hex << c.mixed;
    }
}

TEST(Fold, XorsTheHalvesOfTheFullProduct) {
    EXPECT_EQ(fold(0, 12345), 0u);
    EXPECT_EQ(fold(3, 5), 15u);
    // (2^64 - 1)^2 = 2^128 - 2^65 + 1: high half 2^64 - 2, low half 1.
    EXPECT_EQ(fold(~0ull, ~0ull), (~0ull - 1) ^ 1);
    // 2^63 * 4 = 2^65, so the high half is 2 and the low half 0.
    EXPECT_EQ(fold(std::uint64_t{1} << 63, 4), 2u);
}

TEST(Seeds, ProcessKeyIsFixedAndSeedsDiffer) {
    EXPECT_EQ(process_hashing_key(), process_hashing_key());
    std::set<std::uint64_t> seeds;
    for (int i = 0; i < 1000; ++i) seeds.insert(next_table_seed());
    EXPECT_EQ(seeds.size(), 1000u);

    std::uint64_t other_thread_seed = 0;
    std::uint64_t other_thread_key = 0;
    // The join comes before the reads below, so the plain variables need no lock. The second
    // thread must see the same key but draw a seed that this thread has not had.
    std::thread([&] {
        other_thread_seed = next_table_seed();
        other_thread_key = process_hashing_key();
    }).join();
    EXPECT_EQ(other_thread_key, process_hashing_key());
    EXPECT_FALSE(seeds.contains(other_thread_seed));
}

TEST(Group, MatchesTagsFreeAndOccupiedSlots) {
    std::vector<ControlByte> bytes(16, ControlByte::kEmpty);
    bytes[1] = occupied(5);
    bytes[3] = ControlByte::kDeleted;
    bytes[7] = occupied(5);
    bytes[15] = occupied(127);
    Group group(bytes.data());
    EXPECT_EQ(group.match(HashTag::of(std::uint64_t{5} << 57)).bits(), (1u << 1) | (1u << 7));
    EXPECT_EQ(group.match_occupied().bits(), (1u << 1) | (1u << 7) | (1u << 15));
    // Empty and deleted slots both count as free, so bit 3 stays set.
    EXPECT_EQ(group.match_free().bits(), 0xFFFFu & ~((1u << 1) | (1u << 7) | (1u << 15)));

    std::vector<unsigned> positions;
    for (unsigned i : group.match_occupied()) positions.push_back(i);
    EXPECT_EQ(positions, (std::vector<unsigned>{1, 7, 15}));
}

TEST(SlotWalk, VisitsOccupiedSlotsInOrderAndStopsAtTheEnd) {
    struct Case {
        std::uint64_t slots;
        std::vector<std::uint64_t> occupied_at;
    };
    for (const Case& c : {Case{0, {}}, Case{5, {0, 4}}, Case{16, {15}}, Case{17, {3, 16}},
                          Case{40, {0, 1, 15, 16, 31, 32, 39}}, Case{64, {}}}) {
        // Bytes past the table are filled with tags: the walk must not read them.
        std::vector<ControlByte> bytes(c.slots + 16, occupied(9));
        // Empty and deleted bytes alternate in the gaps so that the walk has to skip both kinds.
        // The 16 spare bytes keep a full group read at the last slots inside the vector.
        for (std::uint64_t i = 0; i < c.slots; ++i) bytes[i] = (i % 3) ? ControlByte::kDeleted : ControlByte::kEmpty;
        for (std::uint64_t i : c.occupied_at) bytes[i] = occupied(static_cast<std::uint8_t>(1 + i % 100));

        // A generous count makes the walk run to the end of the array.
        SlotWalk walk(bytes.data(), c.slots, c.slots);
        std::vector<std::uint64_t> seen;
        while (auto slot = walk.next()) seen.push_back(*slot);
        EXPECT_EQ(seen, c.occupied_at) << c.slots << " slots";

        // With the exact count, the size hint falls by one for each slot returned and reaches the
        // end together with the walk.
        SlotWalk counted(bytes.data(), c.slots, c.occupied_at.size());
        for (std::uint64_t left = c.occupied_at.size(); left > 0; --left) {
            EXPECT_EQ(counted.size_hint(), left);
            EXPECT_TRUE(counted.next().has_value());
        }
        EXPECT_FALSE(counted.next().has_value());
    }
}

TEST(HeadedBlock, ZeroesOnlyItsEndsAndAlignsItsBodyBehindTheHeader) {
    // The header sits right in front of the body, behind the block's
    // extent word, the two rounded to 16 bytes: a header of 40 bytes takes
    // 48 bytes there, one of 60 80, none 16. The largest block asks for
    // huge pages, which must change none of this.
    struct Case {
        std::size_t header;
        std::size_t in_front;
        std::size_t bytes;
    };
    for (const Case& c : {Case{40, 48, 64}, Case{60, 80, std::size_t{1} << 22}, Case{0, 16, 128},
                          Case{60, 80, kHugePageMinBytes + kHugePage + 64}}) {
        const std::size_t front = 64;
        const std::size_t back = c.bytes - 64;
        ASSERT_EQ(HeadedBlock::front_for(c.header), c.in_front);
        HeadedBlock block(c.header, c.bytes, front, back);
        // The allocation is a plain one, aligned by hand within.
        ASSERT_EQ(block.size(), HeadedBlock::kSlack + c.in_front + c.bytes);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.data()) % HeadedBlock::kAlignment, 0u) << c.bytes;
        EXPECT_EQ(static_cast<std::byte*>(block.header(c.header)), block.data() - c.in_front);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.header(c.header)) % alignof(std::uint64_t), 0u);
        EXPECT_TRUE(std::all_of(block.data(), block.data() + front, [](std::byte b) { return b == std::byte{0}; }));
        EXPECT_TRUE(
            std::all_of(block.data() + back, block.data() + c.bytes, [](std::byte b) { return b == std::byte{0}; }));
        // The header's bytes are the store's: writing all of them leaves the
        // block's own record of its sizes alone.
        const std::size_t allocated = block.size();
        std::memset(block.header(c.header), 0xA5, c.header);
        EXPECT_EQ(block.size(), allocated);
        HeadedBlock moved(std::move(block));
        EXPECT_EQ(moved.size(), allocated);
        EXPECT_EQ(block.size(), 0u);
        EXPECT_EQ(block.data(), nullptr);
        EXPECT_FALSE(block);
    }
}

TEST(HeadedBlock, RefusesASizeItsExtentCannotHold) {
    // The extent keeps the size in 48 bits; a larger block is refused as
    // refused memory is, naming the size.
    const std::size_t bytes = std::size_t{1} << 48;
    EXPECT_THROW(HeadedBlock(0, bytes, 64, bytes - 64), StorageRefused);
}

}  // namespace
}  // namespace korvane
