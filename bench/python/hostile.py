"""The hostile-inputs part of the Python benchmark: inputs a caller can choose
to make linear work quadratic, timed against dict and set.

    python hostile.py [--quick] [--parts colliding,list_operand,mixed]

prints the figures as JSON (run.py calls run() in its own process instead).

colliding     N int keys that all hash to 0 (i * (2**61 - 1): Python's int
              hash is the value modulo 2**61 - 1, and it is not randomised,
              so any service storing client-chosen integers can be sent
              these). One sample inserts them all, finds each, misses N
              other keys of the same hash, and deletes them all; the phases
              are timed apart. dict and set are quadratic here too (every
              probe compares), so the ratio shows whether a class grows
              faster than they do.
list_operand  set algebra with a list as the other operand: half of its
              items are elements of the collection, half are not. Where the
              built-in refuses the form (set ^ list), its nearest equivalent
              stands in (set.symmetric_difference(list)).
mixed         a collection of 10^6 random int keys, and the same collection
              after 1,000 keys of hash 0 were added to it: what a miss of a
              random key costs in the second, as a ratio to the first (each
              class against itself; the goal is at most 1.5). The time of
              adding the 1,000 keys is reported too.

Each sample is the thread's CPU time of one run; the contenders take turns,
the order rotating from repeat to repeat, and the ratio korvane / builtin is
taken within each repeat (median and minimum over the repeats).
"""

import argparse
import json
import os
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)

import korvane  # noqa: E402
from keys import make_keys  # noqa: E402

MAPS = {"builtin": dict, "Elastic": korvane.ElasticHashMap, "Funnel": korvane.FunnelHashMap}
SETS = {"builtin": set, "Elastic": korvane.ElasticHashSet, "Funnel": korvane.FunnelHashSet}
KORVANE = ("Elastic", "Funnel")

# Every multiple of the modulus of Python's int hash hashes to 0.
HASH_MODULUS = 2**61 - 1

COLLIDING_PHASES = ("insert", "hit", "miss", "delete")

FULL = {
    "colliding_sizes": (1_000, 2_000, 4_000, 8_000, 16_000),
    "colliding_repeats": {1_000: 7, 2_000: 5, 4_000: 3, 8_000: 3, 16_000: 3},
    "list_sizes": (10_000, 40_000),
    "list_repeats": {10_000: 7, 40_000: 3},
    "mixed_size": 1_000_000,
    "mixed_repeats": 5,
}
QUICK = {
    "colliding_sizes": (1_000, 4_000),
    "colliding_repeats": {1_000: 3, 4_000: 1},
    "list_sizes": (10_000,),
    "list_repeats": {10_000: 3},
    "mixed_size": 100_000,
    "mixed_repeats": 3,
}

MIXED_COLLIDING = 1_000


def colliding_keys(n):
    """n stored keys and n absent ones, all with hash 0."""
    stored = [i * HASH_MODULUS for i in range(1, n + 1)]
    absent = [i * HASH_MODULUS for i in range(n + 1, 2 * n + 1)]
    return stored, absent


def colliding_map_sample(cls, stored, absent):
    times = {}
    start = time.thread_time_ns()
    m = cls()
    for k in stored:
        m[k] = k
    times["insert"] = time.thread_time_ns() - start
    start = time.thread_time_ns()
    for k in stored:
        m[k]
    times["hit"] = time.thread_time_ns() - start
    start = time.thread_time_ns()
    for k in absent:
        k in m
    times["miss"] = time.thread_time_ns() - start
    start = time.thread_time_ns()
    for k in stored:
        del m[k]
    times["delete"] = time.thread_time_ns() - start
    return times


def colliding_set_sample(cls, stored, absent):
    times = {}
    start = time.thread_time_ns()
    s = cls()
    for k in stored:
        s.add(k)
    times["insert"] = time.thread_time_ns() - start
    start = time.thread_time_ns()
    for k in stored:
        k in s
    times["hit"] = time.thread_time_ns() - start
    start = time.thread_time_ns()
    for k in absent:
        k in s
    times["miss"] = time.thread_time_ns() - start
    start = time.thread_time_ns()
    for k in stored:
        s.remove(k)
    times["delete"] = time.thread_time_ns() - start
    return times


def ratios_of(samples):
    """Median and minimum of korvane / builtin over repeats, from a list of
    {label: seconds} per repeat."""
    out = {"seconds": {label: statistics.median(s[label] for s in samples) for label in samples[0]}}
    for label in KORVANE:
        ratios = [s[label] / max(s["builtin"], 1e-12) for s in samples]
        out[label] = {"median": statistics.median(ratios), "min": min(ratios)}
    return out


def run_colliding(config, log):
    rows = []
    for side, contenders, sample in (("map", MAPS, colliding_map_sample), ("set", SETS, colliding_set_sample)):
        labels = list(contenders)
        for n in config["colliding_sizes"]:
            stored, absent = colliding_keys(n)
            per_phase = {phase: [] for phase in COLLIDING_PHASES + ("total",)}
            for repeat in range(config["colliding_repeats"][n]):
                shift = repeat % len(labels)
                times = {}
                for label in labels[shift:] + labels[:shift]:
                    times[label] = sample(contenders[label], stored, absent)
                for phase in COLLIDING_PHASES:
                    per_phase[phase].append({label: times[label][phase] / 1e9 for label in labels})
                per_phase["total"].append({label: sum(times[label].values()) / 1e9 for label in labels})
            row = {"side": side, "n": n, "phases": {phase: ratios_of(s) for phase, s in per_phase.items()}}
            rows.append(row)
            total = row["phases"]["total"]
            log(f"  colliding {side} N={n}: builtin {total['seconds']['builtin']:.3f} s, Elastic "
                f"{total['Elastic']['median']:.2f}x, Funnel {total['Funnel']['median']:.2f}x")
    return rows


# The list-operand forms: (name, side, korvane form, builtin stand-in or
# None). Items views get a list of (key, value) pairs. A form takes the collection and the list and returns what it built;
# "inplace" is `s ^= list` on a copy made outside the timed region.
LIST_OPERATIONS = (
    ("m.keys() - list", "map", lambda m, o: m.keys() - o, None),
    ("m.keys() & list", "map", lambda m, o: m.keys() & o, None),
    ("m.keys() ^ list", "map", lambda m, o: m.keys() ^ o, None),
    ("m.items() - list", "items", lambda m, o: m.items() - o, None),
    ("m.items() & list", "items", lambda m, o: m.items() & o, None),
    ("s - list", "set", lambda s, o: s - o, lambda s, o: s.difference(o)),
    ("s & list", "set", lambda s, o: s & o, lambda s, o: s.intersection(o)),
    ("s ^ list", "set", lambda s, o: s ^ o, lambda s, o: s.symmetric_difference(o)),
    ("list ^ s", "set", lambda s, o: o ^ s, lambda s, o: s.symmetric_difference(o)),
    ("s.symmetric_difference(list)", "set", lambda s, o: s.symmetric_difference(o), None),
    ("s ^= list", "set", "inplace", lambda s, o: s.symmetric_difference(o)),
)


def list_operand_sample(form, collection, other):
    if form == "inplace":
        collection = collection.copy()
        start = time.thread_time_ns()
        collection ^= other
        elapsed = time.thread_time_ns() - start
        return elapsed, collection
    start = time.thread_time_ns()
    result = form(collection, other)
    return time.thread_time_ns() - start, result


def run_list_operand(config, log):
    rows = []
    for n in config["list_sizes"]:
        keys, misses = make_keys("int64", n)
        other = keys[n // 2:] + misses[: n // 2]
        other_pairs = [(k, k) for k in other]
        built = {cls: cls((k, k) for k in keys) for cls in MAPS.values()}
        built.update({cls: cls(keys) for cls in SETS.values()})
        for name, side, form, builtin_form in LIST_OPERATIONS:
            contenders = SETS if side == "set" else MAPS
            operand = other_pairs if side == "items" else other
            labels = list(contenders)
            samples = []
            for repeat in range(config["list_repeats"][n]):
                shift = repeat % len(labels)
                times = {}
                for label in labels[shift:] + labels[:shift]:
                    use = builtin_form if label == "builtin" and builtin_form else form
                    elapsed, result = list_operand_sample(use, built[contenders[label]], operand)
                    del result
                    times[label] = elapsed / 1e9
                samples.append(times)
            row = {"operation": name, "side": "set" if side == "set" else "map", "n": n, **ratios_of(samples)}
            rows.append(row)
            log(f"  {name} n={n}: builtin {row['seconds']['builtin'] * 1e3:.2f} ms, Elastic "
                f"{row['seconds']['Elastic'] * 1e3:.1f} ms, Funnel {row['seconds']['Funnel'] * 1e3:.1f} ms")
    return rows


def miss_time(collection, misses):
    start = time.thread_time_ns()
    for k in misses:
        k in collection
    return (time.thread_time_ns() - start) / len(misses)


def run_mixed(config, log):
    """Per class: random misses in the mixed collection over those in the
    plain one, timed in turns within each repeat."""
    n = config["mixed_size"]
    keys, misses = make_keys("int64", n)
    colliding = [i * HASH_MODULUS for i in range(1, MIXED_COLLIDING + 1)]
    rows = []
    for side, contenders in (("map", MAPS), ("set", SETS)):
        for label, cls in contenders.items():
            def build():
                return cls((k, k) for k in keys) if side == "map" else cls(keys)
            plain, mixed = build(), build()
            start = time.thread_time_ns()
            for k in colliding:
                if side == "map":
                    mixed[k] = k
                else:
                    mixed.add(k)
            added = (time.thread_time_ns() - start) / 1e9
            pairs = []
            for repeat in range(config["mixed_repeats"]):
                if repeat % 2:
                    after = miss_time(mixed, misses)
                    pairs.append((miss_time(plain, misses), after))
                else:
                    before = miss_time(plain, misses)
                    pairs.append((before, miss_time(mixed, misses)))
            ratios = [b / a for a, b in pairs]
            row = {"side": side, "class": cls.__name__, "n": n, "add_seconds": added,
                   "plain_ns": statistics.median(a for a, _ in pairs),
                   "mixed_ns": statistics.median(b for _, b in pairs),
                   "median": statistics.median(ratios), "min": min(ratios)}
            rows.append(row)
            del plain, mixed
            log(f"  mixed {cls.__name__} n={n}: adding {MIXED_COLLIDING} colliding keys {added:.2f} s, miss "
                f"{row['plain_ns']:.0f} -> {row['mixed_ns']:.0f} ns, {row['median']:.2f}x")
    return rows


def run(quick, log, parts=("colliding", "list_operand", "mixed"), most_repeats=None):
    config = dict(QUICK if quick else FULL)
    if most_repeats:
        for key in ("colliding_repeats", "list_repeats"):
            config[key] = {n: min(r, most_repeats) for n, r in config[key].items()}
        config["mixed_repeats"] = min(config["mixed_repeats"], most_repeats)
    figures = {}
    if "list_operand" in parts:
        figures["list_operand"] = run_list_operand(config, log)
    if "colliding" in parts:
        figures["colliding"] = run_colliding(config, log)
    if "mixed" in parts:
        figures["mixed"] = run_mixed(config, log)
    return figures


def fmt_seconds(seconds):
    if seconds >= 1:
        return f"{seconds:.2f} s"
    return f"{seconds * 1e3:.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.0f} µs"


def markdown(figures, table):
    out = []
    colliding = figures.get("colliding")
    if colliding:
        out.append("## Hostile inputs: keys that share one hash\n")
        out.append("N int keys `i * (2**61 - 1)`, all hashing to 0: insert them all, find each, miss N "
                   "others of the same hash, delete them all. Ratio korvane / builtin of the CPU time, "
                   "median (min) over the repeats, Elastic then Funnel; the builtin's own time in the "
                   "last column. The builtins are quadratic here as well; a constant ratio means growth "
                   "no faster than theirs.\n")
        header = ["side", "N"] + [f"{phase} E / F" for phase in COLLIDING_PHASES + ("total",)] + ["builtin total"]
        rows = []
        for r in colliding:
            cells = []
            for phase in COLLIDING_PHASES + ("total",):
                p = r["phases"][phase]
                cells.append(f"{p['Elastic']['median']:.2f} ({p['Elastic']['min']:.2f}) / "
                             f"{p['Funnel']['median']:.2f} ({p['Funnel']['min']:.2f})")
            rows.append([r["side"], f"{r['n']:,}"] + cells + [fmt_seconds(r["phases"]["total"]["seconds"]["builtin"])])
        out.append(table(header, rows))
    mixed = figures.get("mixed")
    if mixed:
        out.append("\n## Hostile inputs: a few colliding keys among many\n")
        out.append(f"{mixed[0]['n']:,} random int keys, then {MIXED_COLLIDING:,} keys of hash 0 added: the CPU "
                   "time of a miss of a random key with the colliding keys present, as a ratio to the same "
                   "collection without them, median (min) over the repeats; and the time of adding them.\n")
        header = ["class", "adding the colliding keys", "miss without", "miss with", "ratio"]
        rows = [[r["class"], fmt_seconds(r["add_seconds"]), f"{r['plain_ns']:.0f} ns", f"{r['mixed_ns']:.0f} ns",
                 f"{r['median']:.2f} ({r['min']:.2f})"] for r in mixed]
        out.append(table(header, rows))
    listed = figures.get("list_operand")
    if listed:
        out.append("\n## Hostile inputs: set algebra with a list operand\n")
        out.append("Random 64-bit int keys; the list holds half of the collection's elements and as many "
                   "others. Time of one operation, builtin / Elastic / Funnel, then the ratios "
                   "korvane / builtin, median (min). Where the builtin refuses the form (`set ^ list`, "
                   "`list ^ set`, `set ^= list`) `set.symmetric_difference(list)` stands in.\n")
        sizes = sorted({r["n"] for r in listed})
        header = ["operation"] + [f"{label} n={n:,}" for n in sizes for label in ("time", "ratio E / F")]
        index = {(r["operation"], r["n"]): r for r in listed}
        rows = []
        for name, *_ in LIST_OPERATIONS:
            cells = []
            for n in sizes:
                r = index.get((name, n))
                if r is None:
                    cells += ["-", "-"]
                    continue
                s = r["seconds"]
                cells.append(" / ".join(fmt_seconds(s[label]) for label in ("builtin",) + KORVANE))
                cells.append(f"{r['Elastic']['median']:.2f} ({r['Elastic']['min']:.2f}) / "
                             f"{r['Funnel']['median']:.2f} ({r['Funnel']['min']:.2f})")
            rows.append([name.replace("|", "\\|")] + cells)
        out.append(table(header, rows))
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--parts", default="colliding,list_operand,mixed")
    parser.add_argument("--most-repeats", type=int, help="at most this many repeats of any figure")
    args = parser.parse_args()

    def log(message):
        print(message, file=sys.stderr, flush=True)

    json.dump(run(args.quick, log, args.parts.split(","), args.most_repeats), sys.stdout, indent=1)


if __name__ == "__main__":
    main()
