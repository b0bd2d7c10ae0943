"""Turns the probe-complexity experiment's lines into bench/results/.

    report.py MEASUREMENTS RESULTS_DIR

MEASUREMENTS is the tab-separated output of korvane_probe_complexity.
Writes probe_complexity.md (the measurements per table size, then each
published bound fitted to the largest size with one constant) and one
probe_<statistic>.png per statistic: probes against the reserve exponent k,
log scale, the fitted bounds dotted.
"""

import collections
import math
import pathlib
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ENGINES = {"elastic": "elastic hashing", "funnel": "funnel hashing", "uniform": "uniform probing"}
COLOURS = {"elastic": "tab:blue", "funnel": "tab:orange", "uniform": "tab:gray"}
STATISTICS = {
    "amortized": "amortized: mean probes per insertion over the fill",
    "worst": "worst-case expected: largest mean over 1/4096 of the fill",
    "maximum": "maximum probes of one insertion",
    "hit": "successful lookup at full load: mean (amortized search cost)",
    "hit_worst": "successful lookup at full load: largest mean over 1/4096 of the keys",
    "miss": "unsuccessful lookup at full load: mean",
    "miss_walked": "unsuccessful lookup at full load, past the presence filter: mean",
}
# The published bounds as functions of k = log2(1/delta) (the base of the
# logarithm goes into the constant): the statistic, the engine, the kind of
# bound and its shape.
LOG = ("log 1/δ", lambda k: k)
LOG_SQUARED = ("log² 1/δ", lambda k: k * k)
INVERSE = ("1/δ", lambda k: 2.0**k)
CONSTANT = ("1", lambda k: 1.0)
BOUNDS = [
    ("amortized", "uniform", "Θ", LOG),
    ("worst", "uniform", "Θ", INVERSE),
    ("worst", "elastic", "O", LOG),
    ("worst", "funnel", "O", LOG_SQUARED),
    ("hit", "elastic", "O", CONSTANT),
    ("hit_worst", "uniform", "Θ", INVERSE),
    ("hit_worst", "elastic", "O", LOG),
    ("hit_worst", "funnel", "O", LOG_SQUARED),
]
# Bounds are asymptotic in 1/delta: the fits leave out k = 1 and 2, which
# the funnel engine does not have either.
FIT_FROM = 3
QUOTED = [3, 5, 8, 10]


def read(path):
    rows = {}  # (engine, log2 n, k) -> {column: value}
    lines = pathlib.Path(path).read_text().splitlines()
    header = lines[0].split("\t")
    for line in lines[1:]:
        row = dict(zip(header, line.split("\t")))
        rows[(row["engine"], int(row["log2_n"]), int(row["k"]))] = {
            key: float(value) for key, value in row.items() if key != "engine"
        }
    return rows


def number(value):
    return f"{value:.3g}" if value < 1000 else f"{value:.0f}"


def fit(rows, statistic, engine, log2_n, shape):
    """The constant c of c * shape(k) closest to the measurements in log
    space (the geometric mean of measured / shape), over k >= FIT_FROM."""
    points = [(k, row[statistic]) for (e, n, k), row in rows.items() if e == engine and n == log2_n and k >= FIT_FROM]
    if not points:
        return None
    return math.exp(sum(math.log(value / shape(k)) for k, value in points) / len(points))


def measurement_table(rows, log2_n):
    lines = [
        f"### n = 2^{log2_n} slots",
        "",
        "| table | k | slots | trials | amortized | worst-case expected | maximum | hit | hit, worst slice | hit max "
        "| miss | miss past filter | rebuilds | fallbacks |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for engine in ENGINES:
        for (e, n, k), row in sorted(rows.items()):
            if e != engine or n != log2_n:
                continue
            cells = [ENGINES[engine], str(k), f"{row['slots']:.0f}", f"{row['trials']:.0f}"]
            cells += [number(row[s]) for s in ("amortized", "worst", "maximum", "hit", "hit_worst", "hit_max")]
            cells += [number(row["miss"]), number(row["miss_walked"])]
            cells += [f"{row['rebuilds']:.0f}", f"{row['fallbacks']:.0f}"]
            lines.append("| " + " | ".join(cells) + " |")
    return lines + [""]


def fit_table(rows, log2_n):
    lines = [
        f"### The bounds fitted at n = 2^{log2_n}",
        "",
        f"One constant c per bound, fitted over k = {FIT_FROM}..10 in log space. Each cell is the measurement, "
        "then in parentheses measured / (c · bound): a bound whose shape matches keeps these near 1 "
        "for every k, one that the measurements outgrow shows them rising with k.",
        "",
        "| statistic | table | bound | c | " + " | ".join(f"k = {k}" for k in QUOTED) + " |",
        "|---|---|---|---|" + "---|" * len(QUOTED),
    ]
    for statistic, engine, kind, (name, shape) in BOUNDS:
        c = fit(rows, statistic, engine, log2_n, shape)
        if c is None:
            continue
        cells = []
        for k in QUOTED:
            row = rows.get((engine, log2_n, k))
            cells.append("-" if row is None else f"{number(row[statistic])} ({row[statistic] / (c * shape(k)):.2f})")
        lines.append(f"| {statistic} | {ENGINES[engine]} | {kind}({name}) | {c:.3g} | " + " | ".join(cells) + " |")
    return lines + [""]


def plot(rows, statistic, sizes, out):
    figure, axes = plt.subplots(figsize=(8, 5))
    largest = max(sizes)
    for engine in ENGINES:
        for log2_n in sizes:
            points = sorted((k, row[statistic]) for (e, n, k), row in rows.items() if e == engine and n == log2_n)
            if not points:
                continue
            ks, values = zip(*points)
            faint = log2_n != largest
            axes.plot(ks, values, marker="o", color=COLOURS[engine], alpha=0.4 if faint else 1.0,
                      linestyle="--" if faint else "-", label=f"{ENGINES[engine]}, n = 2^{log2_n}")
        for bound_statistic, bound_engine, kind, (name, shape) in BOUNDS:
            if bound_statistic != statistic or bound_engine != engine:
                continue
            c = fit(rows, statistic, engine, largest, shape)
            ks = [k / 4 for k in range(4, 41)]
            axes.plot(ks, [c * shape(k) for k in ks], linestyle=":", color=COLOURS[engine],
                      label=f"{kind}({name}) fitted: {c:.3g} · {name}" if name != "1" else f"{kind}(1) fitted: {c:.3g}")
    axes.set_yscale("log")
    axes.set_xlabel("reserve exponent k (δ = 2^-k free)")
    axes.set_ylabel("slots examined")
    axes.set_title(STATISTICS[statistic])
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(out, dpi=100)
    plt.close(figure)


def main():
    rows = read(sys.argv[1])
    results = pathlib.Path(sys.argv[2])
    sizes = sorted({n for _, n, _ in rows})
    lines = [
        "# Probe complexity",
        "",
        "Written by `make bench` (bench/probe_complexity). Each trial creates a table for its final size, "
        "fills it to its insertion limit (all but δ = 2^-k of the slots) with distinct 64-bit keys and records "
        "the slots each insertion examined; then it looks up every stored key and 2^16 absent ones. "
        "Uniform probing is the baseline written in the experiment: independent uniform probes, first free slot.",
        "",
        "- amortized: mean probes per insertion over the whole fill",
        "- worst-case expected: the fill cut into 4096 slices by insertion order, the largest slice mean, "
        "averaged over trials",
        "- maximum: the most probes one insertion took, over every trial",
        "- hit: probes of a successful lookup at full load, mean over the stored keys; its worst slice "
        "(keys in insertion order, as above) and maximum",
        "- miss: probes of an unsuccessful lookup at full load, mean over absent keys, and over those the "
        "engines' presence filter let through (uniform probing has none)",
        "- rebuilds, fallbacks: during the fills of every trial, rebuilds of any kind and placements outside the "
        "key's own sequence (whose scans count as that insertion's probes)",
        "",
    ]
    for log2_n in sizes:
        lines += measurement_table(rows, log2_n)
    lines += fit_table(rows, max(sizes))
    lines.append("Plots: " + ", ".join(f"[{s}](probe_{s}.png)" for s in STATISTICS) + ".")
    (results / "probe_complexity.md").write_text("\n".join(lines) + "\n")
    for statistic in STATISTICS:
        plot(rows, statistic, sizes, results / f"probe_{statistic}.png")


if __name__ == "__main__":
    main()
