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
using EntryOf = std::conditional_t<Kind == SlotKind::kMap, MapEntry<typename Policy::Key, typename Policy::Value>,
                                   SetEntry<typename Policy::Key>>;

// A lookahead (LookaheadWalk, common/iter/entries.hpp) for walks that take
// or drop references to what entries point to: a policy whose keys and
// values point to objects elsewhere prefetches them (prefetch_objects); for
// any other policy it does nothing.
template <class Policy>
struct PolicyLookahead {
    template <class Entry>
    void operator()(const Entry& entry) const noexcept {
        if constexpr (requires { Policy::prefetch_objects(entry); }) Policy::prefetch_objects(entry);
    }
};

// Releases everything an entry holds, whichever kind it is.
template <class Policy, class Entry>
void release_entry(Entry& entry) noexcept {
    Policy::release_key(entry.key);
    if constexpr (requires { entry.value; }) Policy::release_value(entry.value);
}

}  // namespace korvane
