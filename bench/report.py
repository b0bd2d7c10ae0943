"""Turns the engine benchmarks' measurements into bench/results/.

    report.py TIMES CALLGRIND_DIR RESULTS_DIR
    report.py probe-summary LATEST_JSON

The second form prints, for korvane_bench's Google Benchmark JSON output, a
summary of the slots examined per engine, operation and reserve exponent
(tools/bench.sh appends it to latest.txt). The first:

TIMES is the tab-separated output of `korvane_contenders run`; CALLGRIND_DIR
holds callgrind.<table>.<operation>.<log2 n>.out files. Writes
contenders.md (one table per size: median and minimum ns per operation, each
with its ratio to the best table of the row; bytes per entry; then the
instruction counts) and one <operation>.png per operation.
"""

import collections
import json
import math
import pathlib
import re
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

TABLES = {
    "elastic_k3": "elastic k=3",
    "elastic_k6": "elastic k=6",
    "funnel_k3": "funnel k=3",
    "elastic_k3_intkey": "elastic k=3 IntKey",
    "funnel_k3_intkey": "funnel k=3 IntKey",
    "boost_flat": "boost flat",
    "absl_flat": "absl flat",
    "std_unordered": "std::unordered_map",
    "elastic_k3_floor": "elastic k=3 floor",
    "funnel_k3_floor": "funnel k=3 floor",
    "elastic_k3_floor_stop": "elastic k=3 floor, stopping",
    "funnel_k3_floor_stop": "funnel k=3 floor, stopping",
}
# The anchor of the goals: every ratio table divides by its times.
ANCHOR = "boost_flat"
OPERATIONS = {
    "insert": "insert with growth",
    "insert_reserved": "insert after reserve",
    "lookup_hit": "lookup hit (random order)",
    "lookup_miss": "lookup miss",
    "erase": "erase all",
    "churn": "churn (erase half, reinsert)",
}


def read_times(path):
    times = collections.defaultdict(list)  # (n, operation, table) -> [ns]
    footprint = {}  # (n, table) -> bytes per entry
    plans = {}  # (n, floor) -> slots or windows a hit examines
    for line in pathlib.Path(path).read_text().splitlines():
        fields = line.split("\t")
        if fields[0] == "time":
            times[(int(fields[1]), fields[2], fields[3])].append(float(fields[5]))
        elif fields[0] == "bytes":
            footprint[(int(fields[1]), fields[2])] = float(fields[3])
        elif fields[0] == "plan":
            plans[(int(fields[1]), fields[2])] = float(fields[3])
    return times, footprint, plans


def size_name(n):
    return f"2^{n.bit_length() - 1}"


def number(value):
    return f"{value:.3g}" if value < 100 else f"{value:.0f}"


def ratio_row(label, values):
    """values: None where a table does not have the operation (a floor)."""
    best = min(v for v in values if v is not None)
    cells = [
        "-" if v is None else f"{number(v)} ({v / best:.1f})" if v != best else f"**{number(v)}** (1.0)"
        for v in values
    ]
    return f"| {label} | " + " | ".join(cells) + " |"


def measured(times, key, statistic):
    return statistic(times[key]) if times.get(key) else None


def size_tables(n, times, footprint, tables, statistic):
    header = "| operation | " + " | ".join(TABLES[t] for t in tables) + " |"
    lines = [header, "|---" * (len(tables) + 1) + "|"]
    for operation, label in OPERATIONS.items():
        values = [measured(times, (n, operation, t), statistic) for t in tables]
        lines.append(ratio_row(label, values))
    return lines


def anchor_table(n, times, tables):
    """Each table's median over the anchor's median, and minimum over minimum."""
    others = [t for t in tables if t != ANCHOR]
    lines = ["| operation | " + " | ".join(TABLES[t] for t in others) + " |", "|---" * (len(others) + 1) + "|"]
    for operation, label in OPERATIONS.items():
        anchor = times.get((n, operation, ANCHOR))
        cells = []
        for t in others:
            own = times.get((n, operation, t))
            cells.append(
                f"{statistics.median(own) / statistics.median(anchor):.2f} ({min(own) / min(anchor):.2f})"
                if own and anchor
                else "-"
            )
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return lines


def footprint_row(n, footprint, tables):
    cells = [f"{footprint[(n, t)]:.1f}" if (n, t) in footprint else "-" for t in tables]
    return "| bytes per entry | " + " | ".join(cells) + " |"


def read_callgrind(directory):
    """{(table, operation, n): {event: count per operation}}"""
    counts = {}
    for path in sorted(pathlib.Path(directory).glob("callgrind.*.out")):
        _, table, operation, exponent, _ = path.name.split(".")
        n = 1 << int(exponent)
        events = totals = None
        for line in path.read_text().splitlines():
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("totals:"):
                totals = [int(v) for v in line.split()[1:]]
        totals += [0] * (len(events) - len(totals))
        event = dict(zip(events, totals))
        counts[(table, operation, n)] = {
            "Ir": event["Ir"] / n,
            "LL misses": (event["ILmr"] + event["DLmr"] + event["DLmw"]) / n,
            "D1 misses": (event["D1mr"] + event["D1mw"]) / n,
            "mispredicted": (event["Bcm"] + event["Bim"]) / n,
        }
    return counts


def callgrind_lines(counts, tables):
    if not counts:
        return []
    lines = [
        "## Instructions per operation (callgrind)",
        "",
        "Counted by callgrind's simulator around the operation's loop only (one run,",
        "no noise): instructions (Ir), first-level data misses, last-level misses",
        "(a 4 MiB, 16-way last level is simulated, the size of this machine's L2:",
        "its 480 MiB shared L3 would hold every table) and mispredicted branches.",
        "",
    ]
    for operation, n in sorted({(o, n) for (_, o, n) in counts}, key=lambda k: (k[1], list(OPERATIONS).index(k[0]))):
        present = [t for t in tables if (t, operation, n) in counts]
        lines.append(f"### {OPERATIONS[operation]}, n = {size_name(n)}")
        lines.append("")
        lines.append("| per operation | " + " | ".join(TABLES[t] for t in present) + " |")
        lines.append("|---" * (len(present) + 1) + "|")
        for event in ("Ir", "D1 misses", "LL misses", "mispredicted"):
            values = [counts[(t, operation, n)][event] for t in present]
            lines.append(f"| {event} | " + " | ".join(f"{v:.2f}" if v < 10 else f"{v:.0f}" for v in values) + " |")
        lines.append("")
    return lines


def plot(operation, times, tables, sizes, out):
    figure, axes = plt.subplots(figsize=(8, 5))
    for table in tables:
        if not all(times.get((n, operation, table)) for n in sizes):
            continue
        medians = [statistics.median(times[(n, operation, table)]) for n in sizes]
        style = "-" if table.split("_")[0] in ("elastic", "funnel") else "--"
        axes.plot(sizes, medians, style, marker="o", label=TABLES[table])
    axes.set_xscale("log", base=2)
    axes.set_yscale("log")
    axes.set_xlabel("n (keys)")
    axes.set_ylabel("ns per operation (median, thread CPU time)")
    axes.set_title(OPERATIONS[operation])
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(out, dpi=100)
    plt.close(figure)

# korvane_bench names its engine bodies "<engine>/<operation>/n:<n>/k:<k>";
# its other benchmarks (helpers of one engine) have no probe counts.
ENGINE_BODY = re.compile(r"^([^/]+)/([^/]+)/n:(\d+)/k:(\d+)$")


def probe_summary(latest_json):
    with open(latest_json) as f:
        report = json.load(f)
    rows = collections.defaultdict(dict)
    for run in report["benchmarks"]:
        match = ENGINE_BODY.match(run["name"])
        if match and "probe_mean" in run:
            engine, operation, n, k = match.groups()
            rows[(engine, operation, int(k))][int(n)] = run

    print()
    print("Summary: slots examined per operation (mean at each n, max over all n)")
    print("and time per key at the largest n.")
    sizes = sorted({n for runs in rows.values() for n in runs})
    columns = ["engine", "operation", "k"] + [f"n=2^{n.bit_length() - 1}" for n in sizes] + ["max", "ns/key"]
    lines = []
    for (engine, operation, k), runs in sorted(rows.items()):
        means = [f"{runs[n]['probe_mean']:.2f}" if n in runs else "-" for n in sizes]
        worst = max(run["probe_max"] for run in runs.values())
        largest = runs[max(runs)]
        lines.append([engine, operation, str(k)] + means + [f"{worst:.0f}", f"{largest['per_key'] * 1e9:.1f}"])
    widths = [max(len(row[i]) for row in [columns] + lines) for i in range(len(columns))]
    for row in [columns] + lines:
        print("  ".join(cell.ljust(w) if i < 2 else cell.rjust(w) for i, (cell, w) in enumerate(zip(row, widths))))
    context = report["context"]
    print()
    print(f"{context['host_name']}: {context['num_cpus']} CPUs at {context['mhz_per_cpu']} MHz, {context['date']}")


def main():
    if sys.argv[1:2] == ["probe-summary"]:
        probe_summary(sys.argv[2])
        return
    times_path, callgrind_dir, results = sys.argv[1:]
    results = pathlib.Path(results)
    times, footprint, plans = read_times(times_path)
    sizes = sorted({n for (n, _, _) in times})
    tables = [t for t in TABLES if any(key[2] == t for key in times)]
    repetitions = {n: len(times[(n, "insert", tables[0])]) for n in sizes}

    lines = [
        "# Engines against other hash tables",
        "",
        "Written by `make bench` (tools/bench.sh, bench/contenders). 64-bit keys and",
        "values (16-byte entries; the IntKey rows store the engines' 24-byte test",
        "entries), every table hashing with mix64; ns per operation of the calling",
        "thread's CPU time, tables interleaved within each repetition. Freed",
        "memory stays in the program's heap, so no timed loop faults in pages",
        "because of what the tables before it freed, and every block of 8 MiB and",
        "more asks for transparent huge pages, as the engines' own blocks do, so",
        "that no table gets them only by reusing another's. In parentheses: the ratio",
        "to the best table of the row (in bold).",
        "Repetitions: " + ", ".join(f"{size_name(n)}: {repetitions[n]}" for n in sizes) + ".",
        "Bytes per entry: what the table grown by inserting n keys holds, counted",
        "by the program's operator new (malloc's usable size of each block).",
        "The floor columns are stripped loops (bench/contenders/floor.hpp) that make",
        "only the memory accesses of an engine's hits, on a table built like the",
        "engine's: what a hit costs when nothing but its loads and hashing remains.",
        "The stopping floors end each walk on finding the key, as the engines do",
        "(a branch on what was loaded), and so show what that branch costs.",
        "The elastic floors also erase (the hit's walk, then the deleted marker and",
        "the counts a removal keeps, and the rebuild the deleted-slot limit asks",
        "for, made as the growth floor's below), insert after a reserve (the filter",
        "bucket, the presence walk of",
        "the keys the filter lets through, the batch rule's probes up to the first",
        "free slot, then the control byte, entry, filter and counts) and churn (the",
        "two in turn; a reinsertion's presence walk covers every listed coordinate",
        "of the levels its bucket names, since removed keys keep their filter bits),",
        "look up absent keys (the filter bucket; for the keys it lets through, the",
        "primary probe and every listed coordinate of the levels the bucket names)",
        "and insert with growth (at each growth a new block, allocated as the",
        "engine's is, into which every entry of the block before is re-placed by",
        "the batch rule, the old control bytes walked 16 at a time, then the",
        "insertions up to the next growth; the presence walk of the key that asks",
        "for the growth is left out).",
        "The funnel floors also insert after a reserve (the filter word, the probe",
        "windows up to the key's slot, the keys of its tag compared where the filter",
        "let it through, then the entry, control byte, filter bits and length) and",
        "look up absent keys (the filter word; for the keys it lets through, the",
        "windows up to the first empty slot, with the keys of their tag compared in",
        "the stopping form), and insert with growth: the same insertions into a",
        "table that grows as the engine's does, each growth step a fresh block, the",
        "old entries placed there again in slot order (hashed again, as a rebuild",
        "does), the old block freed.",
        "",
    ]
    for n in sizes:
        lines += [f"## n = {size_name(n)}: median", ""]
        lines += size_tables(n, times, footprint, tables, statistics.median)
        lines += [footprint_row(n, footprint, tables), ""]
        if ANCHOR in tables:
            lines += [f"### n = {size_name(n)}: ratio to {TABLES[ANCHOR]}, median (minimum)", ""]
            lines += anchor_table(n, times, tables)
            lines += [""]
        floors = [(t, plans[(n, t)]) for t in tables if (n, t) in plans]
        if floors:
            lines += [
                "Examined per hit, as the floors planned it: "
                + ", ".join(f"{TABLES[t]} {v:.2f} {'windows' if 'funnel' in t else 'slots'}" for t, v in floors)
                + ".",
                "",
            ]
        lines += [f"### n = {size_name(n)}: minimum", ""]
        lines += size_tables(n, times, footprint, tables, min)
        lines += [""]
    lines += callgrind_lines(read_callgrind(callgrind_dir), tables)
    lines += ["## Plots", ""] + [f"- [{label}]({operation}.png)" for operation, label in OPERATIONS.items()]
    (results / "contenders.md").write_text("\n".join(lines) + "\n")
    for operation in OPERATIONS:
        plot(operation, times, tables, sizes, results / f"{operation}.png")


if __name__ == "__main__":
    main()
