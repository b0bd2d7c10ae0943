#pragma once
// Elastic hashing: an open-addressing table whose entries never move once
// placed, until the whole table is rebuilt.
//
// Storage
// -------
// A table of N slots (0, or a power of two from 16) splits them into levels
// of halving size, N/2, N/4, ..., 4, 2, 2, and keeps everything in one
// 64-byte-aligned block, drawn beside the geometry (geometry.hpp,
// BlockLayout): the control bytes, the entries, the filter buckets, levels
// laid out one after another so that a slot has one global index and slot
// order is level order.
//
// The block also holds a descriptor per level (where its bytes and entries
// start, its size, live and deleted counts) and the probe list's run ends,
// so that a table pays for the levels it has; the batch a size falls in
// follows from the slot count and the reserve exponent (geometry.hpp).
// Beside the block the store keeps the slot count, the probe list's bound
// and displaced flag, the current batch, the size, the seed and the
// exponent.
// Offsets inside the block must fit 32 bits, which stops tables at 2^27
// slots; a larger table is refused as CapacityOverflow.
//
// Slot states (control.hpp): empty 0x00 -> occupied (tag) on insertion ->
// deleted 0x80 on removal -> occupied again when an insertion reuses it.
// Clearing and rebuilding make every slot empty again.
//
// Where a key may be
// ------------------
// A key's probe hash a names, for every query coordinate (level l, probe
// j >= 1), one slot of level l (probe.hpp). Coordinate (0, 1) is the key's
// primary probe. The table admits coordinates in the order of their query
// position: every key sits at its primary probe or at a coordinate whose
// position is at most the probe bound. Within a level positions grow with
// j, so a level's admitted coordinates are one run of j, and the probe list
// (probe_list.hpp) keeps each run's end. Two kinds of entry are listed
// beside it instead, by probe hash: one placed by fallback (below), and one
// placed past the bound while a key of its very probe hash is stored (a
// twin: keys of one hash share every coordinate, and raising the one bound
// for them would lengthen every other key's walk).
//
// Lookup: the primary probe; then the filter bucket of a, whose filter
// rejects most absent keys and whose level mask says which levels can hold
// the key; then the runs of the levels the mask names, merged by query
// position, so that keys are compared in position order; then the listed
// entries of its own probe hash. A lookup never stops at an empty
// slot: a key's earlier coordinates may well be empty, because its batch
// sent it past a level it never probed, or because the entries it found
// there were removed since.
//
// Insertion fills the table in batches: batch 0 fills level 0 to three
// quarters, batch g spreads entries over levels g - 1 and g with a small
// probe budget in the fuller level (store.hpp, search_slot). The first free
// slot found is used; its coordinate raises the probe bound if needed
// (or, for a twin, is listed).
//
// Growth and rebuilds
// -------------------
//   - inserting a new key when the size has reached the insertion limit
//     N - N/2^k: rebuild at 2N (16 from nothing);
//   - no admissible free slot for a new key: rebuild at N and search again;
//     if that fails too, take the first free slot of the table (fallback)
//     and set the displaced flag;
//   - a removal that leaves a level with more deleted slots than it
//     tolerates (deleted_slot_limit, map/sizing.hpp): rebuild at N;
//   - reserve_for(n) ahead of a bulk load: rebuild at the smallest doubling
//     whose limit holds n.
// A rebuild builds a complete new store and places every entry again in
// slot order; only then does it replace the old one. Until that moment the
// old store is untouched, so a rebuild that fails (no memory, or a size the
// geometry refuses) leaves the table exactly as it was. Entries move by copy
// of their bits: no reference count changes.
//
// Removals since the filter was last rebuilt are counted; once they exceed
// the insertion limit the filter is rebuilt from the live entries.

#include "common/table.hpp"
#include "elastic/store.hpp"
#include "key/policy.hpp"

namespace korvane {

template <KeyPolicy P, SlotKind K>
using ElasticTable = Table<elastic::ElasticStore<P, K>>;

}  // namespace korvane
