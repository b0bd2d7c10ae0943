"""Parallel reads: how throughput of `k in c` grows with threads.

Every thread runs the loop in C, `deque(map(c.__contains__, keys), maxlen=0)`,
over its own list of the same 64K interned (immortal) str keys, so the only
memory the threads share is the collection itself. The threads start on a
barrier and the wall time runs from its release until the last one ends. A
second configuration gives each thread its own collection as a control.
"""

import collections
import os
import random
import sys
import threading
import time

ENTRIES = 1 << 16
THREAD_COUNTS = (1, 2, 4, 8)


def _reader(contains, keys, passes, barrier, cpu, slot):
    barrier.wait()
    start = time.thread_time()
    drain = collections.deque
    for _ in range(passes):
        drain(map(contains, keys), maxlen=0)
    cpu[slot] = time.thread_time() - start


def timed_readers(collections_per_thread, key_lists, passes):
    """(wall seconds from the barrier's release until every reader has
    finished, CPU seconds of all readers together)."""
    count = len(collections_per_thread)
    barrier = threading.Barrier(count + 1)
    cpu = [0.0] * count
    threads = [
        threading.Thread(target=_reader, args=(c.__contains__, keys, passes, barrier, cpu, i))
        for i, (c, keys) in enumerate(zip(collections_per_thread, key_lists))
    ]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - start, sum(cpu)


def run(contenders, repeats, passes, log=print):
    """contenders: {label: class}. Returns rows of results, one per contender."""
    keys = [sys.intern(f"key{i:05x}") for i in range(ENTRIES)]
    rng = random.Random(7)
    key_lists = []
    for _ in range(max(THREAD_COUNTS)):
        own = keys[:]
        rng.shuffle(own)
        key_lists.append(own)
    pairs = [(k, None) for k in keys]

    def build(cls):
        return cls(pairs) if cls is dict or hasattr(cls, "popitem") else cls(keys)

    shared = {label: build(cls) for label, cls in contenders.items()}
    owned = {label: [build(cls) for _ in range(max(THREAD_COUNTS))] for label, cls in contenders.items()}
    configs = [("shared", t) for t in THREAD_COUNTS] + [("own", t) for t in THREAD_COUNTS if t > 1]
    samples = {(label, config): [] for label in contenders for config in configs}
    cpu_samples = {(label, config): [] for label in contenders for config in configs}
    for label in contenders:
        timed_readers([shared[label]], key_lists[:1], passes)  # warm-up, not counted
    for repeat in range(repeats):
        labels = list(contenders)
        shift = repeat % len(labels)
        for label in labels[shift:] + labels[:shift]:
            for mode, threads in configs:
                targets = [shared[label]] * threads if mode == "shared" else owned[label][:threads]
                seconds, cpu = timed_readers(targets, key_lists[:threads], passes)
                samples[(label, (mode, threads))].append(threads * passes * ENTRIES / seconds)
                cpu_samples[(label, (mode, threads))].append(cpu / (threads * passes * ENTRIES))
        log(f"  threads: repeat {repeat + 1}/{repeats} done")
    immortal = sys.getrefcount(keys[0]) > 1 << 30
    rows = []
    for label in contenders:
        one = sorted(samples[(label, ("shared", 1))])[repeats // 2]
        cpu_one = sorted(cpu_samples[(label, ("shared", 1))])[repeats // 2]
        row = {"contender": label, "lookups_per_second_1": one, "cpu_ns_per_lookup_1": cpu_one * 1e9}
        for mode, threads in configs:
            median = sorted(samples[(label, (mode, threads))])[repeats // 2]
            row[f"{mode}_{threads}"] = median / one
            # What the threads would reach if they ran side by side all the
            # time: on a loaded machine the wall clock hides contention behind
            # waiting for a core, while the CPU cost of a lookup still shows it.
            cpu = sorted(cpu_samples[(label, (mode, threads))])[repeats // 2]
            row[f"cpu_{mode}_{threads}"] = threads * cpu_one / cpu
        rows.append(row)
    return {"entries": ENTRIES, "passes": passes, "repeats": repeats,
            "cores": len(os.sched_getaffinity(0)), "machine_cores": os.cpu_count(),
            "keys_immortal": immortal, "configs": [f"{m}_{t}" for m, t in configs], "rows": rows}
