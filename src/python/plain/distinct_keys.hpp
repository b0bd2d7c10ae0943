#pragma once
// DistinctKeys: the items of a foreign operand with duplicates dropped, for
// the symmetric difference.
//
// Toggling the elements of a foreign iterable into a table must flip each
// distinct element once: [1, 1] toggles 1 once, it does not add and remove
// it. So the items are collected first, each compared by the key policy's
// own keys_equal (the comparison the tables use, so "duplicate" means the
// same thing here as there), and of several equal items the first one stays
// while later ones are released at once.
//
// Layout: the keys in first-seen order, plus an index of positions into that
// array, open addressing with linear probing over a power-of-two number of
// buckets kept at most half full (short probe runs for twice the index
// memory, which lives only as long as one symmetric difference):
//
//     keys_:    [ k0 | k1 | k2 | ... ]          first-seen order
//     index_:   [ 0 | 3 | 0 | 1 | 0 | 2 | ...]  0 empty, else position + 1
//
// Nothing is ever removed before the collection is drained, so there are no
// deleted markers; draining hands the keys out in first-seen order, which is
// also the order in which toggle inserts the new ones into its target.
//
// Ownership: the collection owns one reference per key it holds (taken over
// by add) and releases whatever it still holds when it is destroyed, also
// after an exception. Plain C++, templated over the key policy, so it is
// unit-tested with integer keys.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "key/hashing.hpp"
#include "key/policy.hpp"

namespace korvane::py {

template <KeyPolicy Policy>
class DistinctKeys {
public:
    using Key = typename Policy::Key;

    DistinctKeys() = default;
    DistinctKeys(const DistinctKeys&) = delete;
    DistinctKeys& operator=(const DistinctKeys&) = delete;
    ~DistinctKeys() {
        for (std::size_t i = drained_; i < keys_.size(); ++i) Policy::release_key(keys_[i]);
    }

    // Takes over `key`'s reference: keeps it when no equal key is here yet,
    // releases it otherwise (and when memory runs out or a comparison
    // throws, before rethrowing). True when it was kept.
    bool add(Key key) {
        try {
            if ((keys_.size() + 1) * 2 > index_.size()) grow_index();
            std::size_t bucket = first_bucket(key);
            for (; index_[bucket] != 0; bucket = (bucket + 1) & mask()) {
                if (Policy::keys_equal(keys_[index_[bucket] - 1], key)) {
                    Policy::release_key(key);
                    return false;
                }
            }
            keys_.push_back(key);
            index_[bucket] = keys_.size();
            return true;
        } catch (...) {
            Policy::release_key(key);
            throw;
        }
    }

    std::size_t size() const noexcept { return keys_.size(); }
    bool empty() const noexcept { return keys_.empty(); }

    // Hands every key not yet handed out, in first-seen order, to
    // consume(Key&), which takes over its reference. A key whose consume
    // throws is still this collection's and is released with the rest.
    template <class Consume>
    void drain(Consume&& consume) {
        while (drained_ < keys_.size()) {
            consume(keys_[drained_]);
            ++drained_;
        }
    }

private:
    std::size_t mask() const noexcept { return index_.size() - 1; }

    // The stored hash is the key's Python hash, which is often the value
    // itself for small ints: mix it before taking the low bits.
    std::size_t first_bucket(const Key& key) const noexcept {
        return static_cast<std::size_t>(mix64(static_cast<std::uint64_t>(Policy::stored_hash(key)))) & mask();
    }

    // Doubles the index (at least 8 buckets) and re-enters every position.
    void grow_index() {
        std::vector<std::size_t> grown(index_.empty() ? 8 : index_.size() * 2, 0);
        index_.swap(grown);
        for (std::size_t position = 0; position < keys_.size(); ++position) {
            std::size_t bucket = first_bucket(keys_[position]);
            while (index_[bucket] != 0) bucket = (bucket + 1) & mask();
            index_[bucket] = position + 1;
        }
    }

    std::vector<Key> keys_;
    std::vector<std::size_t> index_;
    std::size_t drained_ = 0;
};

}  // namespace korvane::py
