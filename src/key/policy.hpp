#pragma once
// What an engine needs to know about keys, and the entry records it stores.
//
// The engines never include Python: they are templates over a key policy,
// so the same code stores PyObject keys for the Python layer and plain
// integers for unit tests, fuzzing and benchmarks. A policy names
//
//   Key                      the 16-byte record kept per slot (the Python
//                            layer's StoredKey: tagged address + Python hash)
//   Value                    what a map slot keeps beside the key
//   stored_hash(key)         the key's Python hash, from which each table
//                            derives positions with its own seed
//   keys_equal(a, b)         the one key comparison; may throw (the Python
//                            policy does when __eq__ raises), and the engines
//                            compare before they change anything, so a throw
//                            leaves the table as it was
//   release_key(key)         drop the table's reference to a key
//   release_value(value)     drop the table's reference to a value
//
// An entry is SetEntry<Key> for sets and MapEntry<Key, Value> for maps
// (common/entry.hpp).

#include <concepts>
#include <cstdint>
#include <type_traits>

#include "common/entry.hpp"

namespace korvane {

template <class P>
concept KeyPolicy =
    requires(const typename P::Key& a, const typename P::Key& b, typename P::Key& owned, typename P::Value& value) {
        typename P::Key;
        typename P::Value;
        { P::stored_hash(a) } noexcept -> std::same_as<std::int64_t>;
        { P::keys_equal(a, b) } -> std::same_as<bool>;
        { P::release_key(owned) } noexcept;
        { P::release_value(value) } noexcept;
    } && std::is_trivially_copyable_v<typename P::Key> && std::is_trivially_copyable_v<typename P::Value>;

}  // namespace korvane
