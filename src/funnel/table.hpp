#pragma once
// FunnelTable: funnel hashing, an open-addressing table whose entries never
// move once placed (until the whole table is rebuilt).
//
// Design
// ------
// n slots are divided once, by exact integer geometry
// (common/exact/geometry), into A = 4k + 10 levels of buckets of W = 2k
// slots, each level about three quarters the size of the one before, and a
// special array of about n / 2^(k+1) slots split into a uniform half and a
// two-choice half (k is the reserve exponent; 2^-k of the slots stay free):
//
//     slot 0                                                          slot n
//     | level 0 ....... | level 1 ... | ... | uniform (U) | 2-choice (T) |
//
// Everything lives in one 64-byte-aligned block, drawn beside the geometry
// (geometry.hpp, funnel_block_layout): the control bytes (the last 15
// always 0), the entries, the filter words.
//
// Slot states (control byte, common/control.hpp):
//
//     empty 0x00 --store--> occupied (tag) --remove--> deleted 0x80
//     deleted --store--> occupied;  rebuild / clear --> everything empty
//
// A removal leaves 0x80, never 0, so "the first empty slot of a key's
// sequence" is a hard stop: no key is ever stored beyond it.
//
// Probe order (probe.hpp): one bucket per level, level 0 first; then L
// single uniform probes; then the two two-choice buckets, interleaved. An
// insertion takes the first free slot of that sequence (reusing the first
// deleted slot it passes); a lookup examines the same slots and stops at
// the first empty one. Bucket control bytes are read 16 at a time and only
// slots whose byte equals the key's tag reach key comparison.
//
// Presence filter: two bits per key in one of ceil(n / 10) words. Lookups
// and insertions of a key whose bits are not both set skip the walk
// entirely. Removals cannot clear bits, so the filter is rebuilt after more
// removals than the insertion limit.
//
// Fallback: a key whose whole sequence is full goes to the first free slot
// from slot 0 and the table is marked `displaced`; such entries are also
// listed by hash, and a lookup that misses along its sequence looks at the
// listed entries of its own hash (the answer a scan of every slot would
// give). A rebuild clears the mark and the list (and usually finds every key
// a place in its own sequence).
//
// When it grows or rebuilds:
//   - inserting a new key into a table at its insertion limit grows it to
//     the smallest admissible slot count whose limit is at least twice the
//     old one (and at least what is needed);
//   - reserve_for grows once, ahead of a bulk load;
//   - after a removal, more deleted slots than deleted_slot_limit(n)
//     (map/sizing.hpp) rebuild the table at the same size; otherwise more
//     removals than the limit rebuild the filter.
// A rebuild re-places every live entry, in old slot order, into new storage
// by the same free-slot search an insertion uses. It computes no Python
// hash and compares no keys. The old block is kept until the new one is
// filled, so a failed rebuild leaves the table as it was.
//
// The store (store.hpp) holds the block and every counter and does lookup
// and placement, growth on insertion included; the table (common/table.hpp)
// owns the entries, reserves and runs the clean-ups after removals.

#include "common/table.hpp"
#include "funnel/store.hpp"
#include "key/policy.hpp"

namespace korvane {

template <KeyPolicy P, SlotKind K>
using FunnelTable = Table<funnel::FunnelStore<P, K>>;

}  // namespace korvane
