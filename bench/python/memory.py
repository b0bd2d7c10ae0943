"""Bytes per entry of one collection class, run in a fresh interpreter.

    python memory.py CLASS KIND N

Prints one JSON object. The figure is the growth of the resident set while
the collections are built, divided by the number of entries: tracemalloc sees
only Python's allocator, not the C++ tables. Small sizes build many
collections (about 10^6 entries in all) so that the page granularity of the
resident set does not swamp them and every collection's fixed cost counts.
"""

import gc
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from keys import make_keys  # noqa: E402

TOTAL_ENTRIES = 1_000_000


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def build_map(cls, keys):
    m = cls()
    for k in keys:
        m[k] = k
    return m


def build_set(cls, keys):
    s = cls()
    for k in keys:
        s.add(k)
    return s


def main():
    class_name, kind, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if class_name in ("dict", "set"):
        cls = {"dict": dict, "set": set}[class_name]
    else:
        import korvane

        cls = getattr(korvane, class_name)
    build = build_set if class_name == "set" or class_name.endswith("Set") else build_map
    gc.disable()
    keys, _ = make_keys(kind, n)
    copies = max(1, TOTAL_ENTRIES // n)
    # One throwaway build warms the allocators and the interpreter's caches.
    build(cls, keys[: min(n, 1000)])
    held = [None] * copies
    before = resident_bytes()
    for i in range(copies):
        held[i] = build(cls, keys)
    after = resident_bytes()
    entries = copies * n
    # The resident set also holds what the allocator keeps of tables freed
    # while the collections grew; the size the objects report leaves that out.
    reported = sum(sys.getsizeof(c) for c in held)
    print(json.dumps({"class": class_name, "kind": kind, "n": n, "copies": copies,
                      "bytes_per_entry": (after - before) / entries,
                      "sizeof_per_entry": reported / entries}))


if __name__ == "__main__":
    main()
