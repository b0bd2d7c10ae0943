#pragma once
// Glossary: one word per concept, the same in both engines.
//
//   slot            one position of a table: a control byte and an entry
//   slot count      how many slots a table has (slot_count())
//   insertion limit how many live entries fit before the table grows; what
//                   Python calls "capacity"
//   size            the live entries (size(), size_)
//   deleted slot    a removed entry's slot, 0x80, reusable (deleted_slots())
//   deleted-slot limit  how many deleted slots a run tolerates before it is
//                   rebuilt (deleted_slot_limit)
//   key hashes      what a table derives from a key's Python hash with its
//                   seed: tag, filter bits, probe hashes (KeyHashes, hashes_of)
//   probe           one position of a key's probe sequence; a probe tally
//                   counts the slots an operation examined
//                   (common/probe_stats.hpp)
//   filter          the two-bit presence filter in front of the slots;
//                   filter removals are the removals since it was rebuilt
//   displaced       some key sits outside its own probe sequence, so a miss
//                   must scan every slot until the next rebuild
//   rebuild         every entry placed afresh into new storage
//   store, table    the store (ElasticStore, FunnelStore) holds the block,
//                   the counters, lookup and placement; the table,
//                   Table<Store> (table.hpp) for both engines, owns the
//                   entries and decides when to reserve and clean up
//
// The engine interface: what the Python layer calls on a table, provided
// alike by ElasticTable and FunnelTable (both Table<Store>) so that the
// layer above is written once.
//
// Slots are addressed by one global index in [0, slot_count()): both engines
// keep every control byte in one array and every entry in another, in slot
// order. Ownership: functions that store a key or value take over the
// caller's reference once they return; one that throws (growth refused)
// stored nothing and leaves the references with the caller, so the caller's
// owning handles release them as the exception unwinds. Functions that hand
// an entry or value back give the caller the table's reference.
//
//   T::create(capacity, exponent, seed)  a table whose insertion limit holds
//                                  `capacity` entries; throws
//                                  ConstructionFailure, InvariantFailure or
//                                  std::bad_alloc
//   size(), insertion_limit(), slot_count(), reserve_exponent(), seed()
//   allocated_bytes()              every heap byte the table owns (storage
//                                  block and side structures), not counting
//                                  the key and value objects
//   find(key)                      the entry equal to `key`, or nullptr;
//                                  `key` is only read, never stored
//   find_slot(key)                 its slot index, or empty
//   upsert(key, value)   [maps]    store or replace; returns the old value
//                                  (the caller now owns it) and releases the
//                                  new key when the old one stays
//   add(key)             [sets]    store unless present (then releases `key`);
//                                  true when added
//   insert_absent(entry)           store an entry known to be absent (copies
//                                  between tables with distinct keys)
//   remove(key)                    map: the removed value, or empty; set: true
//                                  when removed; releases the stored key
//   take_at(slot)                  moves the entry at an occupied slot out
//                                  without any clean-up (deferred removal);
//                                  call maintain() once the walk is over
//   maintain()                     the clean-up deferred removals postponed
//   reserve_for(needed)            grow, if needed, so `needed` entries fit;
//                                  like every growth, throws CapacityOverflow
//                                  past the largest table the engine can lay
//                                  out, std::bad_alloc when memory is refused
//   try_reserve_for(needed)        the same, answering "too large" or "no
//                                  memory" as a ReserveOutcome instead; only
//                                  a broken invariant is thrown. Either way a
//                                  table that did not grow is unchanged.
//   clear()                        release every entry, keep the storage
//   walk()                         SlotWalk over the occupied slots
//   first_occupied()               the slot walk() yields first, from a
//                                  low-water cursor (O(1) amortized while
//                                  draining from the front)
//   entry_at(slot)                 the entry at an occupied slot
//   check_consistency()            recomputes every counter from the slots and
//                                  finds every stored key where it sits;
//                                  throws InvariantFailure on a mismatch
//   check_counters()               the counters alone, no key looked at
//
// Nothing here allocates except construction, growth and rebuilds. Key
// comparison may throw (the policy's keys_equal); every function that
// compares keys (find, find_slot, upsert, add, remove) does so before it
// changes anything, and rebuilds, copies and insert_absent compare none, so
// an exception from a comparison leaves the table exactly as it was and the
// references of a key or value being stored with the caller.

#include <concepts>
#include <cstdint>
#include <optional>

#include "common/entry.hpp"
#include "common/iter/slot_walk.hpp"

namespace korvane {

// What an attempt to grow a table ahead of a bulk load came to. Growth that
// is only an optimisation reports these as values, so that the caller can go
// on with the table as it was; a broken invariant met on the way is still
// thrown (InvariantFailure).
enum class ReserveOutcome : std::uint8_t {
    kDone,      // the table now holds the requested count without growing
    kTooLarge,  // no table of the engine can hold that many entries
    kNoMemory,  // the storage for it was refused
};

template <class T>
concept EngineCommon = requires(T& table, const T& view, const typename T::Key& probe, typename T::Entry entry,
                                std::uint64_t count, SlotIndex slot) {
    typename T::Policy;
    typename T::Entry;
    { T::kKind } -> std::convertible_to<SlotKind>;
    { T::create(count, std::uint32_t{}, std::uint64_t{}) } -> std::same_as<T>;
    { view.size() } noexcept -> std::same_as<std::uint64_t>;
    { view.insertion_limit() } noexcept -> std::same_as<std::uint64_t>;
    { view.slot_count() } noexcept -> std::same_as<std::uint64_t>;
    { view.reserve_exponent() } noexcept -> std::same_as<std::uint32_t>;
    { view.seed() } noexcept -> std::same_as<std::uint64_t>;
    { view.allocated_bytes() } noexcept -> std::same_as<std::uint64_t>;
    { view.find(probe) } -> std::same_as<typename T::Entry*>;
    { view.find_slot(probe) } -> std::same_as<std::optional<SlotIndex>>;
    { table.insert_absent(entry) };
    { table.take_at(slot) } -> std::same_as<typename T::Entry>;
    { table.maintain() };
    { table.reserve_for(count) };
    { table.try_reserve_for(count) } -> std::same_as<ReserveOutcome>;
    { table.clear() } noexcept;
    { view.walk() } noexcept -> std::same_as<SlotWalk>;
    { table.first_occupied() } noexcept -> std::same_as<std::optional<SlotIndex>>;
    { view.entry_at(slot) } -> std::same_as<typename T::Entry&>;
    { view.check_consistency() };
    { view.check_counters() };
};

template <class T>
concept MapEngine = requires(T& table, typename T::Key key, typename T::Value value, const typename T::Key& probe) {
    { table.upsert(key, value) } -> std::same_as<std::optional<typename T::Value>>;
    { table.remove(probe) } -> std::same_as<std::optional<typename T::Value>>;
};

template <class T>
concept SetEngine = requires(T& table, typename T::Key key, const typename T::Key& probe) {
    { table.add(key) } -> std::same_as<bool>;
    { table.remove(probe) } -> std::same_as<bool>;
};

template <class T>
concept EngineTable = EngineCommon<T> && (T::kKind == SlotKind::kMap ? MapEngine<T> : SetEngine<T>);

}  // namespace korvane
