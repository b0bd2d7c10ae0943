#pragma once
// The entry records both engines keep in their slots, whatever the key
// policy (key/policy.hpp) they are instantiated with: a set slot holds a key
// record, a map slot a key record and a value.

#include <cstdint>
#include <type_traits>

namespace korvane {

enum class SlotKind : std::uint8_t { kMap, kSet };

template <class Key>
struct SetEntry {
    Key key;
};

template <class Key, class Value>
struct MapEntry {
    Key key;
    Value value;
};

template <class Policy, SlotKind Kind>
using EntryOf = std::conditional_t<Kind == SlotKind::kMap,
                                   MapEntry<typename Policy::Key, typename Policy::Value>,
                                   SetEntry<typename Policy::Key>>;

// Releases everything an entry holds, whichever kind it is.
template <class Policy, class Entry>
void release_entry(Entry& entry) noexcept {
    Policy::release_key(entry.key);
    if constexpr (requires { entry.value; }) Policy::release_value(entry.value);
}

}  // namespace korvane
