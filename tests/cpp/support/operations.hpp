#pragma once
// One operation interpreter for both randomized engine tests: the seeded
// differential tests (support/differential.hpp) feed it from a PRNG, the
// fuzz harness (tests/fuzz/engine_fuzz.hpp) from the fuzz input's bytes.
//
// OperationRun<Table, Feed> drives one table (map or set) and an
// std::unordered_map through the same operations, each answer compared with
// the reference at once, with whole-table checks when the feed asks for
// them and at the end. The first answer that differs throws Disagreement,
// saying what differed; the caller turns it into a test failure or an
// abort. Keys are IntKey, equal when id and hash are; one ReleaseLedger
// accounts for every key and value handed to the table against the policy's
// release counters.
//
// A Feed says which operation comes next and with what:
//   more()                whether another operation follows
//   opcode(size)          the next operation (its low nibble; the high
//                         nibble is the hash mode of the fresh keys it
//                         makes), given the table's size
//   byte(), u16()         the operation's operands
//   key()                 a key of the feed's key space, stored or not
//   fresh_key(mode)       a key for bulk insertions, hashed by `mode`
//
//   opcode  operation                 operands
//   0-2     store (upsert or add)     key
//   3       lookup                    key
//   4-5     remove                    key
//   6       insert_absent, or lookup  key
//           when present
//   7       drain: take_at on a few   count (255: all), stride
//           walked slots, maintain()
//   8       reserve_for, then fill    amount (u16)
//           the reserve
//   9       clear
//   10      churn: store a burst of   count, pattern
//           fresh keys, remove most
//   11      copy through insert_absent  how (bit 0: presized)
//   12      check everything
//   13      an impossible reserve     which
//   14      bulk store, no reserve    amount (u16)
//   15      lookup sweep              count

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/engine.hpp"
#include "common/failure.hpp"
#include "key/hashing.hpp"
#include "key/int_keys.hpp"
#include "map/sizing.hpp"

namespace korvane::testing {

// The first answer of a table that differs from the reference.
class Disagreement : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline void expect(bool holds, const std::string& what) {
    if (!holds) throw Disagreement(what);
}

inline std::string describe(const IntKey& key) {
    return "key(id=" + std::to_string(key.id) + ", hash=" + std::to_string(key.hash) + ")";
}

struct IntKeyHasher {
    std::size_t operator()(const IntKey& key) const noexcept {
        return static_cast<std::size_t>(mix64(key.id ^ mix64(static_cast<std::uint64_t>(key.hash))));
    }
};

// Bounds that keep one fuzz input to milliseconds.
inline constexpr std::uint64_t kMaxLive = 40'000;
inline constexpr std::uint64_t kMaxBulk = 4'095;

// Counts what a run handed to its table against the policy's global release
// counters: every key and value handed over is released by now or still
// stored (a set stores no values).
template <class Policy, bool kStoresValues>
class ReleaseLedger {
public:
    ReleaseLedger() : keys_at_start_(Policy::released_keys.load()), values_at_start_(Policy::released_values.load()) {}

    void handed_over(std::uint64_t keys, std::uint64_t values) {
        keys_in_ += keys;
        values_in_ += values;
    }

    void expect_balanced(std::uint64_t stored, const char* when) const {
        std::uint64_t keys_released = Policy::released_keys.load() - keys_at_start_;
        std::uint64_t values_released = Policy::released_values.load() - values_at_start_;
        expect(keys_released + stored == keys_in_, std::string("key releases unbalanced ") + when);
        std::uint64_t values_stored = kStoresValues ? stored : 0;
        expect(values_released + values_stored == values_in_, std::string("value releases unbalanced ") + when);
    }

private:
    std::uint64_t keys_at_start_;
    std::uint64_t values_at_start_;
    std::uint64_t keys_in_ = 0;
    std::uint64_t values_in_ = 0;
};

template <class Table, class Feed>
class OperationRun {
public:
    using Policy = typename Table::Policy;
    using Entry = typename Table::Entry;
    static constexpr bool kIsMap = Table::kKind == SlotKind::kMap;

    OperationRun(Feed& feed, std::uint32_t exponent, std::uint64_t capacity, std::uint64_t seed)
        : feed_(feed), table_(Table::create(capacity, exponent, seed)) {
        expect(table_.insertion_limit() >= capacity, "create(" + std::to_string(capacity) + ") holds less");
    }

    // Runs the feed's operations to its end; throws Disagreement at the
    // first answer that differs from the reference.
    void run() {
        while (feed_.more()) step(feed_.opcode(table_.size()));
        check_everything("at the end");
        {
            Table gone = std::move(table_);
        }
        ledger_.expect_balanced(0, "after destruction");
    }

private:
    // ---- Operations --------------------------------------------------------

    void step(std::uint8_t opcode) {
        std::uint8_t mode = opcode >> 4;
        switch (opcode & 15) {
            case 0:
            case 1:
            case 2: return store(feed_.key());
            case 3: return lookup(feed_.key());
            case 4:
            case 5: return remove(feed_.key());
            case 6: return insert_absent_or_lookup(feed_.key());
            case 7: return drain(feed_.byte(), feed_.byte());
            case 8: return reserve_and_fill(mode, feed_.u16());
            case 9: return clear();
            case 10: return churn(mode, feed_.byte(), feed_.byte());
            case 11: return copy(feed_.byte());
            case 12: return check_everything("on request");
            case 13: return refuse_impossible_reserve(feed_.byte());
            case 14: return bulk_store(mode, feed_.u16());
            default: return lookup_sweep(feed_.byte());
        }
    }

    std::uint64_t next_value() { return next_value_++; }

    // upsert for maps, add for sets; the reference follows.
    void store(const IntKey& key) {
        auto found = reference_.find(key);
        bool present = found != reference_.end();
        if constexpr (kIsMap) {
            std::uint64_t value = next_value();
            ledger_.handed_over(1, 1);
            std::optional<std::uint64_t> old = table_.upsert(key, value);
            expect(old.has_value() == present,
                   "upsert of " + describe(key) + (present ? " lost" : " invented") + " an old value");
            if (old) {
                expect(*old == found->second, "upsert of " + describe(key) + " returned the wrong old value");
                Policy::release_value(*old);
            }
            reference_[key] = value;
        } else {
            ledger_.handed_over(1, 0);
            bool added = table_.add(key);
            expect(added != present, "add of " + describe(key) + (present ? " added a duplicate" : " refused"));
            reference_[key] = 0;
        }
    }

    void lookup(const IntKey& key) {
        const Table& view = table_;
        Entry* entry = view.find(key);
        std::optional<SlotIndex> slot = view.find_slot(key);
        auto found = reference_.find(key);
        if (found == reference_.end()) {
            expect(entry == nullptr && !slot, "found absent " + describe(key));
            return;
        }
        expect(entry != nullptr && slot.has_value(), "lost " + describe(key));
        expect(entry->key == key, "find of " + describe(key) + " gave " + describe(entry->key));
        expect(&view.entry_at(*slot) == entry, "find and find_slot disagree on " + describe(key));
        if constexpr (kIsMap) expect(entry->value == found->second, "wrong value for " + describe(key));
    }

    void remove(const IntKey& key) {
        auto found = reference_.find(key);
        bool present = found != reference_.end();
        if constexpr (kIsMap) {
            std::optional<std::uint64_t> removed = table_.remove(key);
            expect(removed.has_value() == present, "remove of " + describe(key) + " disagrees on presence");
            if (removed) {
                expect(*removed == found->second, "remove of " + describe(key) + " returned the wrong value");
                Policy::release_value(*removed);
            }
        } else {
            expect(table_.remove(key) == present, "remove of " + describe(key) + " disagrees on presence");
        }
        if (present) reference_.erase(found);
    }

    void insert_absent_or_lookup(const IntKey& key) {
        if (reference_.contains(key)) return lookup(key);
        Entry entry = make_entry(key);
        table_.insert_absent(entry);
        reference_[key] = value_of(entry);
    }

    // Deferred removal as popitem and the bulk set operations use it: take
    // some occupied slots found by a walk, then run maintain() once.
    void drain(std::uint8_t count, std::uint8_t stride_byte) {
        std::uint64_t wanted = count == 255 ? table_.size() : 1 + count % 32;
        std::uint64_t stride = 1 + stride_byte % 7;
        std::vector<SlotIndex> slots;
        SlotWalk walk = table_.walk();
        for (std::uint64_t seen = 0; slots.size() < wanted;) {
            std::optional<SlotIndex> slot = walk.next();
            if (!slot) break;
            if (seen++ % stride == 0) slots.push_back(*slot);
        }
        for (SlotIndex slot : slots) {
            Entry taken = table_.take_at(slot);
            auto found = reference_.find(taken.key);
            if (found == reference_.end())
                throw Disagreement("take_at(" + std::to_string(slot) + ") gave unknown " + describe(taken.key));
            if constexpr (kIsMap) expect(taken.value == found->second, "take_at gave the wrong value");
            reference_.erase(found);
            release_entry<Policy>(taken);
        }
        table_.maintain();
        expect(table_.size() == reference_.size(), "size after a drain");
    }

    // After reserve_for(size + n), n new keys go in without the table growing.
    void reserve_and_fill(std::uint8_t mode, std::uint16_t amount) {
        std::uint64_t extra = std::min<std::uint64_t>(amount & kMaxBulk, room());
        std::uint64_t needed = table_.size() + extra;
        table_.reserve_for(needed);
        expect(table_.insertion_limit() >= needed, "reserve_for(" + std::to_string(needed) + ") holds less");
        std::uint64_t slots = table_.slot_count();
        for (std::uint64_t i = 0; i < extra; ++i) store(feed_.fresh_key(mode));
        expect(table_.slot_count() == slots, "a reserved table grew while its reserve was filled");
    }

    void clear() {
        std::uint64_t slots = table_.slot_count();
        table_.clear();
        reference_.clear();
        expect(table_.size() == 0, "clear left entries");
        expect(table_.slot_count() == slots, "clear changed the storage");
    }

    // A burst of fresh keys stored and then removed again, most or all of
    // them, in the order stored or the reverse: deleted slots pile up.
    void churn(std::uint8_t mode, std::uint8_t count, std::uint8_t pattern) {
        std::uint64_t n = std::min<std::uint64_t>(1 + count, room());
        std::vector<IntKey> keys;
        for (std::uint64_t i = 0; i < n; ++i) {
            keys.push_back(feed_.fresh_key(mode));
            store(keys.back());
        }
        if (pattern & 1) std::reverse(keys.begin(), keys.end());
        std::uint64_t keep_every = pattern >> 1;  // 0: remove them all
        for (std::uint64_t i = 0; i < keys.size(); ++i) {
            if (keep_every != 0 && i % (keep_every + 1) == 0) continue;
            remove(keys[i]);
        }
    }

    // An entry-for-entry copy through insert_absent, as the Python copy does;
    // the copy takes the original's place and the original's destruction
    // releases its entries.
    void copy(std::uint8_t how) {
        std::uint64_t capacity = how & 1 ? table_.size() : 0;
        Table copy = Table::create(capacity, table_.reserve_exponent(), mix64(table_.seed() ^ how));
        SlotWalk walk = table_.walk();
        while (std::optional<SlotIndex> slot = walk.next()) {
            ledger_.handed_over(1, kIsMap ? 1 : 0);
            copy.insert_absent(table_.entry_at(*slot));
        }
        expect(copy.size() == table_.size(), "a copy has another size");
        table_ = std::move(copy);
    }

    // A request no table can hold fails, as a size that cannot be had rather
    // than a broken invariant, without changing anything.
    void refuse_impossible_reserve(std::uint8_t which) {
        static constexpr std::array<std::uint64_t, 3> kImpossible = {std::uint64_t{1} << 63, kMaxU64 - 1, kMaxU64};
        std::uint64_t needed = kImpossible[which % kImpossible.size()];
        std::uint64_t slots = table_.slot_count();
        bool refused = false;
        try {
            table_.reserve_for(needed);
        } catch (const CapacityOverflow&) {
            refused = true;
        } catch (const std::bad_alloc&) {
            refused = true;
        }
        expect(refused, "reserve_for(" + std::to_string(needed) + ") succeeded");
        expect(table_.slot_count() == slots && table_.size() == reference_.size(),
               "a refused reserve_for changed the table");
    }

    // Many fresh keys with no reserve: growth runs while they go in.
    void bulk_store(std::uint8_t mode, std::uint16_t amount) {
        std::uint64_t n = std::min<std::uint64_t>(amount & kMaxBulk, room());
        for (std::uint64_t i = 0; i < n; ++i) store(feed_.fresh_key(mode));
    }

    // Looks up a stretch of the stored keys, wherever they came from.
    void lookup_sweep(std::uint8_t count) {
        std::vector<IntKey> keys;
        for (const auto& [key, value] : reference_) {
            if (keys.size() > count) break;
            keys.push_back(key);
        }
        for (const IntKey& key : keys) lookup(key);
    }

    // ---- Whole-table checks ------------------------------------------------

    void check_everything(const char* when) {
        try {
            table_.check_consistency();
        } catch (const InvariantFailure& failure) {
            throw Disagreement(std::string("check_consistency ") + when + ": " + failure.message());
        }
        expect(table_.size() == reference_.size(), std::string("size ") + when);
        expect(table_.size() <= table_.insertion_limit(), std::string("over the insertion limit ") + when);
        std::unordered_map<IntKey, std::uint64_t, IntKeyHasher> walked;
        SlotWalk walk = table_.walk();
        expect(walk.size_hint() == table_.size(), std::string("walk size hint ") + when);
        while (std::optional<SlotIndex> slot = walk.next()) {
            const Entry& entry = table_.entry_at(*slot);
            expect(walked.emplace(entry.key, value_of(entry)).second,
                   "walk yielded " + describe(entry.key) + " twice " + when);
        }
        expect(walked == reference_, std::string("walked contents differ ") + when);
        for (const auto& [key, value] : reference_) lookup(key);
        ledger_.expect_balanced(table_.size(), when);
    }

    // ---- Accounting ----------------------------------------------------

    Entry make_entry(const IntKey& key) {
        if constexpr (kIsMap) {
            ledger_.handed_over(1, 1);
            return Entry{key, next_value()};
        } else {
            ledger_.handed_over(1, 0);
            return Entry{key};
        }
    }

    static std::uint64_t value_of(const Entry& entry) {
        if constexpr (kIsMap) {
            return entry.value;
        } else {
            return 0;
        }
    }

    std::uint64_t room() const { return reference_.size() >= kMaxLive ? 0 : kMaxLive - reference_.size(); }

    Feed& feed_;
    ReleaseLedger<Policy, kIsMap> ledger_;
    std::uint64_t next_value_ = 1;
    Table table_;
    std::unordered_map<IntKey, std::uint64_t, IntKeyHasher> reference_;
};

}  // namespace korvane::testing
