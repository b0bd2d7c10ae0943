#pragma once
// One fuzz input run against an engine table and std::unordered_map.
//
// fuzz_engine<MapTable, SetTable>(data, size, exponents) decodes the bytes
// into a table (map or set, a reserve exponent from `exponents`, an initial
// capacity, the process hashing key and the table seed) and then into
// operations on it, each answer compared with the reference at once. Any
// disagreement prints what differed and aborts, which libFuzzer reports as a
// crash and the corpus replay as a failed test.
//
// Input layout (bytes past the end read as zero, so every input is valid):
//
//   header   kind and capacity flags, exponent choice, capacity (2 bytes),
//            process key (8; made odd like a real one), table seed (8),
//            eight palette hashes (8 each)
//   then     one operation per opcode byte: low nibble the operation, high
//            nibble its hash mode; operands follow it
//
// Hashes come from the input, so the fuzzer controls collisions: keys 0..127
// share the eight palette hashes (sixteen keys per hash), keys 128..191 sit
// next to them, 192..255 hash to themselves. Fresh keys made by bulk
// operations take the opcode's hash mode: clusters of one hash, eight
// clusters, sequential or spread hashes. With the process key 1 the mixed
// hash is the Python hash XOR the seed, so the input can place keys with
// equal tags and build clusters at will.
//
// Keys are IntKey under IntKeyPolicy, equal when id and hash are; every key
// and value handed to the table is accounted for against the policy's
// release counters after every input.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/engine.hpp"
#include "common/failure.hpp"
#include "key/hashing.hpp"
#include "key/int_keys.hpp"
#include "map/sizing.hpp"

namespace korvane::fuzzing {

// Reads the input front to back; past the end every read is zero.
class InputBytes {
public:
    InputBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool exhausted() const noexcept { return at_ >= size_; }
    std::uint8_t byte() noexcept { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t u16() noexcept { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
    std::uint64_t u64() noexcept {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value |= std::uint64_t{byte()} << (8 * i);
        return value;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

[[noreturn]] inline void disagree(const std::string& what) {
    std::fprintf(stderr, "engine fuzz: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void expect(bool holds, const std::string& what) {
    if (!holds) disagree(what);
}

inline std::string describe(const IntKey& key) {
    return "key(id=" + std::to_string(key.id) + ", hash=" + std::to_string(key.hash) + ")";
}

struct IntKeyHasher {
    std::size_t operator()(const IntKey& key) const noexcept {
        return static_cast<std::size_t>(mix64(key.id ^ mix64(static_cast<std::uint64_t>(key.hash))));
    }
};

// Bounds that keep one input to milliseconds.
inline constexpr std::uint64_t kMaxLive = 40'000;
inline constexpr std::uint64_t kMaxBulk = 4'095;
// Keys of one hash that bulk operations make before moving to the next
// hash. The elastic engine's insertion slows down faster than the square of
// the number of keys that share one hash (4,000 of them take seconds), so
// unbounded clusters would turn the fuzzer's time into a handful of slow
// inputs; clusters of this size still fill several levels. For the same
// reason the palette hashes are made distinct.
inline constexpr std::uint64_t kClusterSize = 128;
inline constexpr std::uint64_t kFirstFreshId = 256;

template <class Table>
class FuzzRun {
public:
    using Policy = typename Table::Policy;
    using Entry = typename Table::Entry;
    static constexpr bool kIsMap = Table::kKind == SlotKind::kMap;

    FuzzRun(InputBytes& input, std::uint32_t exponent, std::uint64_t capacity, std::uint64_t seed)
        : input_(input),
          keys_at_start_(Policy::released_keys.load()),
          values_at_start_(Policy::released_values.load()),
          table_(Table::create(capacity, exponent, seed)) {
        expect(table_.insertion_limit() >= capacity, "create(" + std::to_string(capacity) + ") holds less");
        for (std::size_t i = 0; i < palette_.size(); ++i) palette_[i] = palette_hash(i);
    }

    void run() {
        while (!input_.exhausted()) step(input_.byte());
        check_everything("at the end");
        { Table gone = std::move(table_); }
        expect_balanced(0, "after destruction");
    }

private:
    // ---- Keys --------------------------------------------------------------

    // The i-th palette hash from the input, unlike the ones before it, so
    // that no cluster holds more than one palette entry's share of keys.
    std::int64_t palette_hash(std::size_t i) {
        std::uint64_t hash = input_.u64();
        while (std::find(palette_.begin(), palette_.begin() + i, static_cast<std::int64_t>(hash)) !=
               palette_.begin() + i) {
            hash += 0x9e3779b97f4a7c15ull;  // a Weyl step: never back to a value already tried
        }
        return static_cast<std::int64_t>(hash);
    }

    IntKey palette_key(std::uint8_t id) const {
        std::int64_t hash = palette_[id & 7];
        if (id >= 192) return IntKey{id, static_cast<std::int64_t>(id)};
        if (id >= 128) hash ^= (id >> 3) & 7;
        return IntKey{id, hash};
    }

    // A key never used before in this run, hashed by one of four modes. The
    // clustering modes move on to the next hash after kClusterSize keys.
    IntKey fresh_key(std::uint8_t mode) {
        std::uint64_t id = next_fresh_id_++;
        auto epoch = static_cast<std::int64_t>((id - kFirstFreshId) / kClusterSize);
        std::int64_t hash;
        switch (mode & 3) {
            case 0: hash = palette_[(mode >> 2) & 3] ^ epoch; break;  // one cluster
            case 1: hash = palette_[id & 7] ^ (epoch / 8); break;     // eight clusters
            case 2: hash = static_cast<std::int64_t>(id); break;
            default: hash = static_cast<std::int64_t>(mix64(id)); break;
        }
        return IntKey{id, hash};
    }

    // ---- Operations --------------------------------------------------------

    void step(std::uint8_t opcode) {
        std::uint8_t mode = opcode >> 4;
        switch (opcode & 15) {
            case 0: case 1: case 2: return store(palette_key(input_.byte()));
            case 3: return lookup(palette_key(input_.byte()));
            case 4: case 5: return remove(palette_key(input_.byte()));
            case 6: return insert_absent_or_lookup(palette_key(input_.byte()));
            case 7: return drain(input_.byte(), input_.byte());
            case 8: return reserve_and_fill(mode, input_.u16());
            case 9: return clear();
            case 10: return churn(mode, input_.byte(), input_.byte());
            case 11: return copy(input_.byte());
            case 12: return check_everything("on request");
            case 13: return refuse_impossible_reserve(input_.byte());
            case 14: return bulk_store(mode, input_.u16());
            default: return lookup_sweep(input_.byte());
        }
    }

    std::uint64_t next_value() { return next_value_++; }

    // upsert for maps, add for sets; the reference follows.
    void store(const IntKey& key) {
        auto found = reference_.find(key);
        bool present = found != reference_.end();
        if constexpr (kIsMap) {
            std::uint64_t value = next_value();
            handed_over(1, 1);
            std::optional<std::uint64_t> old = table_.upsert(key, value);
            expect(old.has_value() == present, "upsert of " + describe(key) + (present ? " lost" : " invented") +
                                                   " an old value");
            if (old) {
                expect(*old == found->second, "upsert of " + describe(key) + " returned the wrong old value");
                Policy::release_value(*old);
            }
            reference_[key] = value;
        } else {
            handed_over(1, 0);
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
            if (found == reference_.end()) disagree("take_at(" + std::to_string(slot) + ") gave unknown " +
                                                    describe(taken.key));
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
        for (std::uint64_t i = 0; i < extra; ++i) store(fresh_key(mode));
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
            keys.push_back(fresh_key(mode));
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
            handed_over(1, kIsMap ? 1 : 0);
            copy.insert_absent(table_.entry_at(*slot));
        }
        expect(copy.size() == table_.size(), "a copy has another size");
        table_ = std::move(copy);
    }

    // A request no table can hold fails, as a size that cannot be had rather
    // than a broken invariant, without changing anything.
    void refuse_impossible_reserve(std::uint8_t which) {
        static constexpr std::array<std::uint64_t, 3> kImpossible = {
            std::uint64_t{1} << 63, kMaxU64 - 1, kMaxU64};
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
        for (std::uint64_t i = 0; i < n; ++i) store(fresh_key(mode));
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
            disagree(std::string("check_consistency ") + when + ": " + failure.message());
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
        expect_balanced(table_.size(), when);
    }

    // ---- Accounting --------------------------------------------------------

    void handed_over(std::uint64_t keys, std::uint64_t values) {
        keys_in_ += keys;
        values_in_ += values;
    }

    // Every key and value handed over is released by now or still stored.
    void expect_balanced(std::uint64_t stored, const char* when) const {
        std::uint64_t keys_released = Policy::released_keys.load() - keys_at_start_;
        std::uint64_t values_released = Policy::released_values.load() - values_at_start_;
        expect(keys_released + stored == keys_in_, std::string("key releases unbalanced ") + when);
        std::uint64_t values_stored = kIsMap ? stored : 0;
        expect(values_released + values_stored == values_in_, std::string("value releases unbalanced ") + when);
    }

    Entry make_entry(const IntKey& key) {
        if constexpr (kIsMap) {
            handed_over(1, 1);
            return Entry{key, next_value()};
        } else {
            handed_over(1, 0);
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

    InputBytes& input_;
    std::uint64_t keys_at_start_;
    std::uint64_t values_at_start_;
    std::uint64_t keys_in_ = 0;
    std::uint64_t values_in_ = 0;
    std::array<std::int64_t, 8> palette_{};
    std::uint64_t next_fresh_id_ = kFirstFreshId;
    std::uint64_t next_value_ = 1;
    Table table_;
    std::unordered_map<IntKey, std::uint64_t, IntKeyHasher> reference_;
};

// Decodes the header and runs the input against the map or the set table.
// `exponents` are the reserve exponents the engine accepts that are worth
// trying; the input picks one.
template <class MapTable, class SetTable>
void fuzz_engine(const std::uint8_t* data, std::size_t size, std::span<const std::uint32_t> exponents) {
    InputBytes input(data, size);
    std::uint8_t flags = input.byte();
    std::uint32_t exponent = exponents[input.byte() % exponents.size()];
    std::uint16_t capacity_bits = input.u16();
    std::uint64_t capacity = flags & 2 ? capacity_bits & 0x3fff : 0;
    // Tables mix hashes with the process key, so it is set before any table
    // exists; an odd one like a real process key.
    replace_process_hashing_key_for_testing(input.u64() | 1);
    std::uint64_t seed = input.u64();
    try {
        if (flags & 1) {
            FuzzRun<SetTable>(input, exponent, capacity, seed).run();
        } else {
            FuzzRun<MapTable>(input, exponent, capacity, seed).run();
        }
    } catch (const InvariantFailure& failure) {
        disagree("InvariantFailure: " + failure.message());
    } catch (const std::exception& failure) {
        disagree(std::string("unexpected exception: ") + failure.what());
    }
}

}  // namespace korvane::fuzzing
