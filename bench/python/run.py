"""Python-level benchmark of the four korvane classes against dict and set.

    python run.py [--quick] [--out DIR] [--parts operations,memory,small,threads,hostile]

KORVANE_BENCH_QUICK=1 is the same as --quick (smaller sizes, fewer repeats).
Writes python.json (every figure) and python.md (the tables) to DIR
(default bench/results); plot.py draws the figures from python.json.
--parts runs only the named parts and keeps the others' figures from the
python.json already in DIR (for example, the thread benchmark again on a
quieter machine).

Method: for each key kind and size, every operation runs as one Python
function shared by all contenders; within each repeat the contenders take
turns (the order rotates from repeat to repeat) and each sample is the
thread's CPU time of one run. A ratio korvane / builtin is taken per repeat,
between samples of the same repeat; the tables show its median and minimum.
"""

import argparse
import datetime
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from types import SimpleNamespace

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)

import hostile  # noqa: E402
import korvane  # noqa: E402
import small  # noqa: E402
import threads  # noqa: E402
from keys import KIND_LABELS, KINDS, make_keys  # noqa: E402
from operations import BULK_GOALS, GROUPS, OPERATIONS  # noqa: E402

MAPS = {"builtin": dict, "Elastic": korvane.ElasticHashMap, "Funnel": korvane.FunnelHashMap}
SETS = {"builtin": set, "Elastic": korvane.ElasticHashSet, "Funnel": korvane.FunnelHashSet}
KORVANE = ("Elastic", "Funnel")

FULL = {
    "sizes": {"range": (10**3, 10**4, 10**5, 10**6), "int64": (10**3, 10**4, 10**5, 10**6),
              "str": (10**3, 10**4, 10**5, 10**6), "pyclass": (10**3, 10**4, 10**5)},
    "repeats": {10**3: 31, 10**4: 11, 10**5: 5, 10**6: 3},
    "memory_sizes": (10**3, 10**4, 10**5, 10**6),
    "thread_repeats": 5,
    "thread_passes": 40,
    "small_repeats": 7,
}
QUICK = {
    "sizes": {"range": (10**3, 10**5), "int64": (10**3, 10**4, 10**5), "str": (10**3, 10**4, 10**5),
              "pyclass": (10**3, 10**4)},
    "repeats": {10**3: 15, 10**4: 7, 10**5: 5},
    "memory_sizes": (10**3, 10**5),
    "thread_repeats": 3,
    "thread_passes": 15,
    "small_repeats": 3,
}

PARTS = ("operations", "memory", "small", "threads", "hostile")

# A calibrated sample (one loop of next(iter(m))) lasts about this long.
CALIBRATED_SAMPLE_NS = 1_000_000


def log(message):
    print(message, file=sys.stderr, flush=True)


def prepare_data(kind, n):
    keys, misses = make_keys(kind, n)
    data = SimpleNamespace(keys=keys, misses=misses, pairs=[(k, k) for k in keys])
    data.source_dict = dict(data.pairs)
    # The right operand of the set algebra shares half its keys with the left.
    other_keys = keys[n // 2:] + misses[: n // 2]
    data.built = {}
    data.other = {}
    for cls in MAPS.values():
        data.built[cls] = cls(data.pairs)
    for cls in SETS.values():
        data.built[cls] = cls(keys)
        data.other[cls] = cls(other_keys)
    return data


def sample(operation, cls, data, count):
    target = operation.prepare(cls, data) if operation.prepare else data.built[cls]
    start = time.thread_time_ns()
    result = operation.run(cls, target, data, count)
    elapsed = time.thread_time_ns() - start
    del result, target
    return elapsed


def calibrate(operation, cls, data):
    elapsed = max(sample(operation, cls, data, 1), 1)
    return max(1, min(100_000, CALIBRATED_SAMPLE_NS // elapsed))


def measure(operation, data, n, repeats):
    contenders = MAPS if operation.side == "map" else SETS
    labels = list(contenders)
    if operation.calibrated:
        counts = {label: calibrate(operation, contenders[label], data) for label in labels}
    else:
        counts = {label: operation.per(n) for label in labels}
    times = {label: [] for label in labels}
    for repeat in range(repeats):
        shift = repeat % len(labels)
        for label in labels[shift:] + labels[:shift]:
            elapsed = sample(operation, contenders[label], data, counts[label])
            times[label].append(elapsed / counts[label])
    result = {"ns": {label: statistics.median(times[label]) for label in labels}}
    for label in KORVANE:
        ratios = [k / max(b, 1e-9) for k, b in zip(times[label], times["builtin"])]
        result[label] = {"median": statistics.median(ratios), "min": min(ratios)}
    return result


def run_operations(config):
    results = []
    for kind in KINDS:
        for n in config["sizes"][kind]:
            started = time.perf_counter()
            data = prepare_data(kind, n)
            for operation in OPERATIONS:
                figures = measure(operation, data, n, config["repeats"][n])
                results.append({"kind": kind, "n": n, "operation": operation.name,
                                "group": operation.group, "side": operation.side, **figures})
            del data
            log(f"  {kind} n={n}: {time.perf_counter() - started:.1f} s")
    return results


def run_memory(config):
    script = os.path.join(here, "memory.py")
    names = ["dict", "ElasticHashMap", "FunnelHashMap", "set", "ElasticHashSet", "FunnelHashSet"]
    rows = []
    for n in config["memory_sizes"]:
        for name in names:
            out = subprocess.run([sys.executable, script, name, "int64", str(n)],
                                 check=True, capture_output=True, text=True).stdout
            rows.append(json.loads(out))
        log(f"  memory n={n} done")
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        default=os.environ.get("KORVANE_BENCH_QUICK", "") not in ("", "0"))
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.dirname(here)), "bench", "results"))
    parser.add_argument("--parts", default=",".join(PARTS),
                        help="comma-separated subset of " + ", ".join(PARTS))
    args = parser.parse_args()
    parts = set(args.parts.split(","))
    unknown = parts - set(PARTS)
    if unknown:
        parser.error(f"unknown parts: {', '.join(sorted(unknown))}")
    path = os.path.join(args.out, "python.json")
    previous = {}
    if parts != set(PARTS) and os.path.exists(path):
        with open(path) as f:
            previous = json.load(f)
    config = QUICK if args.quick else FULL
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    if gil:
        log("warning: the GIL is enabled; the figures do not show free-threaded behaviour")
    # Nothing here makes reference cycles; a collection during a sample would
    # charge one contender for the objects of all.
    gc.disable()
    started = time.perf_counter()
    load_before = os.getloadavg()
    operations = previous.get("operations", [])
    memory = previous.get("memory", [])
    thread_figures = previous.get("threads")
    small_figures = previous.get("small")
    hostile_figures = previous.get("hostile", {})
    if "operations" in parts:
        log("operations:")
        operations = run_operations(config)
    if "memory" in parts:
        log("memory:")
        memory = run_memory(config)
    if "small" in parts:
        log("small collections:")
        small_figures = small.run(config["small_repeats"], log)
    if "threads" in parts:
        log("threads:")
        thread_figures = threads.run({"dict": dict, "set": set, **{
            name: getattr(korvane, name)
            for name in ("ElasticHashMap", "FunnelHashMap", "ElasticHashSet", "FunnelHashSet")}},
            config["thread_repeats"], config["thread_passes"], log)
    if "hostile" in parts:
        log("hostile inputs:")
        hostile_figures = hostile.run(args.quick, log)
    report = {
        "meta": {
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "python": sys.version.replace("\n", " "),
            "gil_enabled": gil,
            "machine": f"{platform.machine()}, {os.cpu_count()} CPUs",
            "mode": ("quick" if args.quick else "full") + ("" if parts == set(PARTS) else
                                                           f" ({', '.join(sorted(parts))} only; the rest from "
                                                           f"{previous.get('meta', {}).get('date', 'nowhere')})"),
            "load_average": [round(x, 2) for x in load_before + os.getloadavg()],
            "seconds": round(time.perf_counter() - started, 1),
        },
        "operations": operations,
        "memory": memory,
        "threads": thread_figures,
        "small": small_figures,
        "hostile": hostile_figures,
    }
    os.makedirs(args.out, exist_ok=True)
    with open(path + ".tmp", "w") as f:
        json.dump(report, f, indent=1)
    os.replace(path + ".tmp", path)
    with open(os.path.join(args.out, "python.md"), "w") as f:
        f.write(markdown(report))
    log(f"korvane: Python benchmark in {args.out}/python.md ({report['meta']['seconds']} s)")


def fmt_n(n):
    return f"10^{len(str(n)) - 1}"


def fmt_ns(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e4:
        return f"{ns / 1e3:.1f} µs"
    return f"{ns:.0f} ns"


def escape(name):
    return name.replace("|", "\\|")


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines) + "\n"


BULK_SIZES = (10**3, 10**5, 10**6)


def bulk_table(index):
    """Operations that know all their keys up front, in the layout of their goals."""
    out = ["## Bulk operations\n",
           "Median ratio to `dict` / `set` at 10^3 / 10^5 / 10^6 entries (a size not run shows -); "
           "E = Elastic, F = Funnel. `m.update(...)` fills an empty map; `a op b` takes two sets "
           "sharing half their keys; `del m[k] all` empties a map key by key.\n"]
    header = ["operation", "goal"] + [f"{label[0]} {KIND_LABELS[kind]}"
                                      for kind in ("int64", "str") for label in KORVANE]
    rows = []
    for name, goal in BULK_GOALS.items():
        cells = [escape(name), " / ".join("-" if g is None else f"{g:g}" for g in goal)]
        for kind in ("int64", "str"):
            for label in KORVANE:
                figures = []
                for n in BULK_SIZES:
                    r = index.get((kind, n, name))
                    figures.append(f"{r[label]['median']:.2f}" if r else "-")
                cells.append(" / ".join(figures))
        rows.append(cells)
    return "\n".join(out) + "\n" + table(header, rows)


def markdown(report):
    meta = report["meta"]
    ops = report["operations"]
    index = {(r["kind"], r["n"], r["operation"]): r for r in ops}
    names = [op.name for op in OPERATIONS]
    out = ["# Python-level benchmark: korvane against dict and set\n",
           f"{meta['date']}; {meta['python']}; GIL enabled: {meta['gil_enabled']}; "
           f"{meta['machine']}; {meta['mode']} run in {meta['seconds']} s; load average "
           f"(1/5/15 min) before {meta['load_average'][:3]}, after {meta['load_average'][3:]}.\n",
           "Ratios are korvane time / builtin (`dict` or `set`) time, CPU time of the same Python "
           "loop, taken per repeat with the contenders alternating; a cell shows the median over "
           "the repeats and, in parentheses, the minimum. Below 1 korvane is faster. "
           f"`popitem()`/`pop()` drains time the first min(n, 10^5) calls; `next(iter(m))` is the "
           "time of one iterator creation plus one step.\n"]

    summary_columns = [(kind, n) for n in (10**3, 10**5, 10**6) for kind in ("int64", "str")
                       if (kind, n, names[0]) in index]
    if summary_columns:
        out.append("## Summary (median ratio Elastic / Funnel)\n")
        header = ["operation"] + [f"{fmt_n(n)} {KIND_LABELS[kind]}" for kind, n in summary_columns]
        rows = []
        for name in names:
            cells = []
            for kind, n in summary_columns:
                r = index.get((kind, n, name))
                cells.append(f"{r['Elastic']['median']:.2f} / {r['Funnel']['median']:.2f}" if r else "-")
            rows.append([escape(name)] + cells)
        out.append(table(header, rows))

    out.append(bulk_table(index))

    for kind in KINDS:
        sizes = sorted({r["n"] for r in ops if r["kind"] == kind})
        if not sizes:
            continue
        out.append(f"## Keys: {KIND_LABELS[kind]}\n")
        out.append("Ratio korvane / builtin, median (min), Elastic then Funnel.\n")
        header = ["operation"] + [f"{label} {fmt_n(n)}" for n in sizes for label in KORVANE]
        rows = []
        for name in names:
            cells = []
            for n in sizes:
                r = index[(kind, n, name)]
                for label in KORVANE:
                    cells.append(f"{r[label]['median']:.2f} ({r[label]['min']:.2f})")
            rows.append([escape(name)] + cells)
        out.append(table(header, rows))
        out.append("\nTime per element (per call for drains and `next(iter(m))`), builtin / Elastic / Funnel.\n")
        header = ["operation"] + [fmt_n(n) for n in sizes]
        rows = []
        for name in names:
            cells = []
            for n in sizes:
                ns = index[(kind, n, name)]["ns"]
                cells.append(" / ".join(fmt_ns(ns[label]) for label in ("builtin",) + KORVANE))
            rows.append([escape(name)] + cells)
        out.append(table(header, rows))

    memory = report["memory"]
    if memory:
        out.append("## Bytes per entry\n")
        out.append("Resident-set growth while building the collections by `m[k] = k` / `s.add(k)` with "
                   "random 64-bit int keys made beforehand, in a fresh interpreter per cell, divided by "
                   "the entries; below 10^6 entries, 10^6 / n collections are built. Ratio to `dict` / "
                   "`set` in parentheses.\n")
        sizes = sorted({r["n"] for r in memory})
        by = {(r["class"], r["n"]): r["bytes_per_entry"] for r in memory}
        reported = {(r["class"], r["n"]): r["sizeof_per_entry"] for r in memory}
        rows = []
        for name in ["dict", "ElasticHashMap", "FunnelHashMap", "set", "ElasticHashSet", "FunnelHashSet"]:
            base = "set" if name.endswith("set") or name.endswith("Set") else "dict"
            cells = []
            for n in sizes:
                value = by[(name, n)]
                cells.append(f"{value:.1f}" if name == base else f"{value:.1f} ({value / by[(base, n)]:.2f})")
            rows.append([name] + cells)
        out.append(table(["class"] + [fmt_n(n) for n in sizes], rows))
        out.append("\nThe same collections' `sys.getsizeof` per entry (what the object reports of itself; "
                   "the resident set above also holds what the allocator keeps of tables freed while "
                   "growing).\n")
        rows = []
        for name in ["dict", "ElasticHashMap", "FunnelHashMap", "set", "ElasticHashSet", "FunnelHashSet"]:
            cells = [f"{reported[(name, n)]:.1f}" for n in sizes]
            rows.append([name] + cells)
        out.append(table(["class"] + [fmt_n(n) for n in sizes], rows))

    if report.get("small"):
        out.append(small.markdown(report["small"], table))
    if report.get("hostile"):
        out.append(hostile.markdown(report["hostile"], table))

    th = report["threads"]
    if not th:
        return "\n".join(out)
    cores = (f"the process could run on {th['cores']} of the machine's {th['machine_cores']} cores, which "
             "other work shares; " if "cores" in th else "")
    out.append("\n## Parallel reads\n")
    out.append(f"{cores}`deque(map(c.__contains__, keys), maxlen=0)` over {th['entries']} str keys "
               f"(immortal: {th['keys_immortal']}), {th['passes']} passes per thread, each thread its "
               "own key list, threads started on a barrier; wall-clock throughput relative to one "
               f"thread on the same collection, median of {th['repeats']} repeats. 'shared': all "
               "threads read one collection; 'own': each thread reads its own copy.\n")
    header = ["contender", "1 thread (M lookups/s)"] + [c.replace("_", " ") + " threads" for c in th["configs"][1:]]
    rows = []
    for row in th["rows"]:
        rows.append([row["contender"], f"{row['lookups_per_second_1'] / 1e6:.1f}"]
                    + [f"{row[c]:.2f}" for c in th["configs"][1:]])
    out.append(table(header, rows))
    out.append("\nThe same runs scaled by CPU time: threads × (CPU time per lookup with one thread) / (CPU "
               "time per lookup with these threads), the scaling the threads would show if each had a "
               "core to itself throughout. On a loaded machine the wall clock mixes waiting for a core "
               "into the figures above; contention for a shared cache line still raises the CPU cost "
               "of a lookup, but only while the threads do run side by side.\n")
    header = ["contender", "1 thread (CPU ns/lookup)"] + [c.replace("_", " ") + " threads" for c in th["configs"][1:]]
    rows = []
    for row in th["rows"]:
        rows.append([row["contender"], f"{row['cpu_ns_per_lookup_1']:.1f}"]
                    + [f"{row['cpu_' + c]:.2f}" for c in th["configs"][1:]])
    out.append(table(header, rows))
    return "\n".join(out)


if __name__ == "__main__":
    main()
