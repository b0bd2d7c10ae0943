"""Small collections: what one collection of n entries costs, in bytes and in
construction time, for the four korvane classes against dict and set.

    python small.py memory CLASS N    (one cell, in a fresh interpreter)

prints one JSON object: the growth of the resident set while COPIES
collections of n entries are built, per collection, and their mean
`sys.getsizeof`. run() measures every cell that way, and times construction
in a fresh interpreter per n (python small.py construction N REPEATS, a JSON
list): COUNT collections built in one list comprehension, the thread's CPU
time per collection, contenders interleaved and the order rotated between
repeats, best and median of the repeats.

The construction runs keep freed memory in the C heap, as the engine
benchmarks do (bench/contenders, keep_freed_memory): glibc gives the top of
its heap back to the system once 128 KiB of it is free, so a class's run
would otherwise take the page faults of memory that the runs before it
freed, and whether it did depended on the rotation and on how the tables'
blocks happened to lie in the heap (FunnelHashMap from one pair once
measured 702 ns best and 1,473 median, 0.29 page faults per map in each of
the median's repeats). The first repeat still grows the heap and pays for
fresh pages; the median leaves it out.

Keys are random 64-bit ints made beforehand and shared by every collection,
so neither figure counts the keys themselves.
"""

import gc
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from keys import make_keys  # noqa: E402

SIZES = (0, 1, 5, 10, 100)
README_SIZES = (0, 1, 10, 100, 10**3, 10**6)
CLASSES = ("dict", "ElasticHashMap", "FunnelHashMap", "set", "ElasticHashSet", "FunnelHashSet")
# Enough collections that page granularity does not show; fewer as they
# grow, so that a row stays within a few hundred MB.
ENTRIES_PER_CELL = 2_000_000
MAX_COPIES = 50_000


def is_set(name):
    return name == "set" or name.endswith("Set")


def load_class(name):
    if name in ("dict", "set"):
        return {"dict": dict, "set": set}[name]
    import korvane

    return getattr(korvane, name)


def source(name, n):
    keys, _ = make_keys("int64", n) if n else ([], [])
    return keys if is_set(name) else [(k, k) for k in keys]


def copies_for(n):
    return max(1, min(MAX_COPIES, ENTRIES_PER_CELL // max(n, 1)))


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_cell(name, n):
    cls = load_class(name)
    items = source(name, n)
    copies = copies_for(n)
    gc.disable()
    cls(items[:10])  # warms the allocators
    held = [None] * copies
    before = resident_bytes()
    for i in range(copies):
        held[i] = cls(items)
    after = resident_bytes()
    return {"class": name, "n": n, "copies": copies,
            "bytes": (after - before - copies * 8) / copies,  # less the list's own slot
            "sizeof": sum(sys.getsizeof(c) for c in held) / copies}


def memory(sizes, log=print):
    rows = []
    for n in sizes:
        for name in CLASSES:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "memory", name, str(n)],
                                 check=True, capture_output=True, text=True).stdout
            rows.append(json.loads(out))
        log(f"  small memory n={n} done")
    return rows


def construction(sizes, repeats, log=print):
    """{(class, n): (best ns, median ns)} per collection built."""
    rows = []
    for n in sizes:
        count = max(100, min(100_000, 1_000_000 // max(n, 1)))
        built = {name: (load_class(name), source(name, n)) for name in CLASSES}
        times = {name: [] for name in CLASSES}
        for repeat in range(repeats):
            shift = repeat % len(CLASSES)
            for name in CLASSES[shift:] + CLASSES[:shift]:
                cls, items = built[name]
                if n == 0:
                    start = time.thread_time_ns()
                    result = [cls() for _ in range(count)]
                else:
                    start = time.thread_time_ns()
                    result = [cls(items) for _ in range(count)]
                times[name].append((time.thread_time_ns() - start) / count)
                del result
        for name in CLASSES:
            ordered = sorted(times[name])
            rows.append({"class": name, "n": n, "best_ns": ordered[0], "median_ns": ordered[len(ordered) // 2]})
        log(f"  small construction n={n} done")
    return rows


# Freed memory stays in the heap of the construction runs: no trimming of
# its top, no block mapped on its own (mallopt(3)'s environment variables).
KEPT_HEAP = {"MALLOC_TRIM_THRESHOLD_": str(2**62), "MALLOC_MMAP_MAX_": "0"}


def construction_in_fresh_interpreters(sizes, repeats, log=print):
    rows = []
    for n in sizes:
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "construction", str(n), str(repeats)],
                             check=True, capture_output=True, text=True, env={**os.environ, **KEPT_HEAP}).stdout
        rows.extend(json.loads(out))
        log(f"  small construction n={n} done")
    return rows


def run(repeats, log=print):
    gc.disable()
    return {"memory": memory(SIZES, log), "construction": construction_in_fresh_interpreters(SIZES, repeats, log)}


def markdown(figures, table):
    out = ["\n## Small collections\n",
           "Bytes per collection: resident-set growth while 50,000 collections of n entries (fewer "
           "above 40 entries) are built from a list of n random int64 keys or pairs made beforehand, "
           "in a fresh interpreter per cell, per collection; `sys.getsizeof` of the same "
           "collections in parentheses. Construction: the thread's CPU time of "
           "`[cls(items) for _ in range(count)]` (`cls()` for n = 0) per collection, best of the "
           "repeats and median in parentheses, contenders interleaved, in a process whose C heap "
           "keeps freed memory (no repeat pays page faults for what the class before it freed).\n"]
    mem = {(r["class"], r["n"]): r for r in figures["memory"]}
    sizes = sorted({r["n"] for r in figures["memory"]})
    rows = []
    for name in CLASSES:
        rows.append([name] + [f"{mem[(name, n)]['bytes']:,.0f} ({mem[(name, n)]['sizeof']:,.0f})" for n in sizes])
    out.append(table(["bytes"] + [f"n = {n}" for n in sizes], rows))
    con = {(r["class"], r["n"]): r for r in figures["construction"]}
    sizes = sorted({r["n"] for r in figures["construction"]})
    rows = []
    for name in CLASSES:
        rows.append([name] + [f"{con[(name, n)]['best_ns']:,.0f} ({con[(name, n)]['median_ns']:,.0f})"
                              for n in sizes])
    out.append("\n")
    out.append(table(["ns to construct"] + [f"n = {n}" for n in sizes], rows))
    return "".join(out)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "memory":
        print(json.dumps(memory_cell(sys.argv[2], int(sys.argv[3]))))
    elif len(sys.argv) == 4 and sys.argv[1] == "construction":
        gc.disable()
        print(json.dumps(construction([int(sys.argv[2])], int(sys.argv[3]), log=lambda _: None)))
    else:
        sys.exit(__doc__)
