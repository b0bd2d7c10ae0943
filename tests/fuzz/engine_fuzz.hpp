#pragma once
// One fuzz input run against an engine table and std::unordered_map.
//
// fuzz_engine<MapTable, SetTable>(data, size, exponents) decodes the bytes
// into a table (map or set, a reserve exponent from `exponents`, an initial
// capacity, the process hashing key and the table seed) and then feeds the
// rest to the operation interpreter the seeded differential tests share
// (tests/cpp/support/operations.hpp, which lists the operations). Any
// disagreement prints what differed and aborts, which libFuzzer reports as a
// crash and the corpus replay as a failed test.
//
// Input layout (bytes past the end read as zero, so every input is valid):
//
//   header   kind and capacity flags, exponent choice, capacity (2 bytes),
//            process key (8; made odd like a real one), table seed (8),
//            eight palette hashes (8 each)
//   then     one operation per opcode byte: low nibble the operation, high
//            nibble its hash mode; operands follow it, a key as one byte
//
// Hashes come from the input, so the fuzzer controls collisions: keys 0..127
// share the eight palette hashes (sixteen keys per hash), keys 128..191 sit
// next to them, 192..255 hash to themselves. Fresh keys made by bulk
// operations take the opcode's hash mode: clusters of one hash, eight
// clusters, sequential or spread hashes. With the process key 1 the mixed
// hash is the Python hash XOR the seed, so the input can place keys with
// equal tags and build clusters at will.
//
// Keys are IntKey under IntKeyPolicy, equal when id and hash are.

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
#include "support/operations.hpp"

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

// Keys of one hash that bulk operations make before moving to the next
// hash. The elastic engine's insertion slows down faster than the square of
// the number of keys that share one hash (4,000 of them take seconds), so
// unbounded clusters would turn the fuzzer's time into a handful of slow
// inputs; clusters of this size still fill several levels. For the same
// reason the palette hashes are made distinct.
inline constexpr std::uint64_t kClusterSize = 128;
inline constexpr std::uint64_t kFirstFreshId = 256;

// The operation interpreter's feed from the input: opcodes and operands are
// its bytes, a key is one byte naming a palette key.
class BytesFeed {
public:
    // Reads the eight palette hashes that follow the header.
    explicit BytesFeed(InputBytes& input) : input_(input) {
        for (std::size_t i = 0; i < palette_.size(); ++i) palette_[i] = palette_hash(i);
    }

    bool more() const noexcept { return !input_.exhausted(); }
    std::uint8_t opcode(std::uint64_t) noexcept { return input_.byte(); }
    std::uint8_t byte() noexcept { return input_.byte(); }
    std::uint16_t u16() noexcept { return input_.u16(); }
    IntKey key() noexcept { return palette_key(input_.byte()); }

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

private:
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

    InputBytes& input_;
    std::array<std::int64_t, 8> palette_{};
    std::uint64_t next_fresh_id_ = kFirstFreshId;
};

[[noreturn]] inline void disagree(const std::string& what) {
    std::fprintf(stderr, "engine fuzz: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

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
    BytesFeed feed(input);
    try {
        if (flags & 1) {
            testing::OperationRun<SetTable, BytesFeed>(feed, exponent, capacity, seed).run();
        } else {
            testing::OperationRun<MapTable, BytesFeed>(feed, exponent, capacity, seed).run();
        }
    } catch (const testing::Disagreement& disagreement) {
        disagree(disagreement.what());
    } catch (const InvariantFailure& failure) {
        disagree("InvariantFailure: " + failure.message());
    } catch (const std::exception& failure) {
        disagree(std::string("unexpected exception: ") + failure.what());
    }
}

}  // namespace korvane::fuzzing
