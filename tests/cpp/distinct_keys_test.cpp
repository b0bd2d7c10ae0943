// DistinctKeys, the temporary collection of toggle: duplicates dropped with
// the first kept, first-seen order, and every reference released once.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "key/policy.hpp"
#include "python/plain/distinct_keys.hpp"

namespace korvane::py {
namespace {

// Keys are equal when their ids agree in all but the last decimal digit, so
// equal keys stay distinguishable: 10 and 17 are equal, and which of them a
// collection kept shows in its id. Releases are recorded by id.
struct ClassKey {
    std::uint64_t id;
    std::int64_t hash;
};

struct ClassPolicy {
    using Key = ClassKey;
    using Value = std::uint64_t;

    static inline std::vector<std::uint64_t> released;

    static std::int64_t stored_hash(const Key& key) noexcept { return key.hash; }
    static bool keys_equal(const Key& a, const Key& b) noexcept { return a.hash == b.hash && a.id / 10 == b.id / 10; }
    static void release_key(Key& key) noexcept { released.push_back(key.id); }
    static void release_value(Value&) noexcept {}
};

static_assert(KeyPolicy<ClassPolicy>);

// The hash every key of equivalence class id / 10 has; `spread` false puts
// all classes on one hash so that every probe compares.
ClassKey key(std::uint64_t id, bool spread = true) {
    return ClassKey{id, spread ? static_cast<std::int64_t>(id / 10) : 42};
}

std::vector<std::uint64_t> drained_ids(DistinctKeys<ClassPolicy>& keys) {
    std::vector<std::uint64_t> ids;
    keys.drain([&](ClassKey& k) { ids.push_back(k.id); });
    return ids;
}

class DistinctKeysTest : public ::testing::Test {
protected:
    void SetUp() override { ClassPolicy::released.clear(); }
};

TEST_F(DistinctKeysTest, KeepsTheFirstOfEqualKeysAndReleasesTheRest) {
    DistinctKeys<ClassPolicy> keys;
    EXPECT_TRUE(keys.add(key(10)));
    EXPECT_FALSE(keys.add(key(17)));
    EXPECT_TRUE(keys.add(key(20)));
    EXPECT_FALSE(keys.add(key(10)));
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_EQ(ClassPolicy::released, (std::vector<std::uint64_t>{17, 10}));
    EXPECT_EQ(drained_ids(keys), (std::vector<std::uint64_t>{10, 20}));
}

TEST_F(DistinctKeysTest, EqualHashesAloneDoNotMakeDuplicates) {
    DistinctKeys<ClassPolicy> keys;
    for (std::uint64_t id : {10, 20, 30, 11, 25}) keys.add(key(id, false));
    EXPECT_EQ(drained_ids(keys), (std::vector<std::uint64_t>{10, 20, 30}));
    EXPECT_EQ(ClassPolicy::released, (std::vector<std::uint64_t>{11, 25}));
}

// Enough keys to grow the index many times, with one shared hash (every
// probe compares) and with spread hashes; each class offered twice.
TEST_F(DistinctKeysTest, GrowsAndKeepsFirstSeenOrder) {
    for (bool spread : {false, true}) {
        ClassPolicy::released.clear();
        DistinctKeys<ClassPolicy> keys;
        std::vector<std::uint64_t> first_seen;
        for (std::uint64_t cls = 0; cls < 300; ++cls) {
            keys.add(key(cls * 10, spread));
            first_seen.push_back(cls * 10);
        }
        for (std::uint64_t cls = 0; cls < 300; ++cls) keys.add(key(cls * 10 + 5, spread));
        EXPECT_EQ(keys.size(), 300u);
        EXPECT_EQ(ClassPolicy::released.size(), 300u);
        EXPECT_EQ(drained_ids(keys), first_seen);
    }
}

TEST_F(DistinctKeysTest, DestructionReleasesWhatWasNotDrained) {
    {
        DistinctKeys<ClassPolicy> keys;
        for (std::uint64_t id : {10, 20, 30}) keys.add(key(id));
    }
    EXPECT_EQ(ClassPolicy::released, (std::vector<std::uint64_t>{10, 20, 30}));
}

// A consumer that throws leaves its key, and every later one, with the
// collection, which releases each exactly once; consumed keys are not
// released again.
TEST_F(DistinctKeysTest, AThrowingConsumerLeavesTheRestToTheCollection) {
    std::vector<std::uint64_t> consumed;
    {
        DistinctKeys<ClassPolicy> keys;
        for (std::uint64_t id : {10, 20, 30, 40}) keys.add(key(id));
        EXPECT_THROW(keys.drain([&](ClassKey& k) {
            if (k.id == 30) throw std::runtime_error("refused");
            consumed.push_back(k.id);
        }),
                     std::runtime_error);
        EXPECT_TRUE(ClassPolicy::released.empty());
    }
    EXPECT_EQ(consumed, (std::vector<std::uint64_t>{10, 20}));
    EXPECT_EQ(ClassPolicy::released, (std::vector<std::uint64_t>{30, 40}));
}

}  // namespace
}  // namespace korvane::py
