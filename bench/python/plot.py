"""Draws the figures of the Python benchmark from python.json.

    python plot.py [DIR]

Writes python-<group>.png (ratio against n per operation), python-bulk-operations.png
(the operations of the bulk table), python-memory.png, python-small.png
and python-threads.png to DIR (default bench/results). Runs in its own
process: importing matplotlib's extensions may turn the GIL back on, which
must not happen in the process that measures.
"""

import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FormatStrFormatter  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)

from keys import KIND_LABELS, KINDS  # noqa: E402
from operations import BULK_GOALS, GROUPS, OPERATIONS  # noqa: E402

COLOURS = {"range": "tab:gray", "int64": "tab:blue", "str": "tab:orange", "pyclass": "tab:green"}
STYLES = {"Elastic": "-", "Funnel": "--"}


def plot_group(report, group, title, path):
    plot_operations(report, [op.name for op in OPERATIONS if op.group == group], title, path)


def plot_operations(report, names, title, path):
    columns = min(3, len(names))
    rows = (len(names) + columns - 1) // columns
    fig, axes = plt.subplots(rows, columns, figsize=(4.6 * columns, 3.6 * rows), squeeze=False)
    for ax, name in zip(axes.flat, names):
        for kind in KINDS:
            points = sorted((r["n"], r) for r in report["operations"]
                            if r["operation"] == name and r["kind"] == kind)
            if not points:
                continue
            for label, style in STYLES.items():
                ax.plot([n for n, _ in points], [r[label]["median"] for _, r in points],
                        style, marker="o", markersize=3, color=COLOURS[kind],
                        label=f"{label}, {KIND_LABELS[kind]}")
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.yaxis.set_major_formatter(FormatStrFormatter("%g"))
        ax.yaxis.set_minor_formatter(FormatStrFormatter("%g"))
        ax.tick_params(axis="y", which="minor", labelsize=7)
        ax.set_title(name, fontsize=10)
        ax.set_xlabel("n")
        ax.set_ylabel("korvane / builtin (median)")
        ax.grid(True, which="both", alpha=0.3)
    for ax in axes.flat[len(names):]:
        ax.axis("off")
    handles, labels = axes.flat[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=4, fontsize=8)
    fig.suptitle(f"{title}: korvane time / builtin time (below 1: korvane faster)")
    fig.tight_layout(rect=(0, 0.2 / rows + 0.02, 1, 0.96))
    fig.savefig(path, dpi=90)
    plt.close(fig)


def plot_memory(report, path):
    fig, ax = plt.subplots(figsize=(7, 4.5))
    names = sorted({r["class"] for r in report["memory"]}, key=lambda s: (s.lower().endswith("set"), s))
    for name in names:
        points = sorted((r["n"], r["bytes_per_entry"]) for r in report["memory"] if r["class"] == name)
        ax.plot([n for n, _ in points], [b for _, b in points], marker="o",
                linestyle="--" if name.lower().endswith("set") else "-", label=name)
    ax.set_xscale("log")
    ax.set_xlabel("n (entries per collection)")
    ax.set_ylabel("bytes per entry (resident set)")
    ax.set_title("Memory per entry, random 64-bit int keys")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def plot_threads(report, path):
    th = report["threads"]
    configs = th["configs"]
    fig, ax = plt.subplots(figsize=(9, 4.5))
    width = 0.8 / len(configs)
    for i, config in enumerate(configs):
        xs = [j + i * width for j in range(len(th["rows"]))]
        ax.bar(xs, [row[config] for row in th["rows"]], width, label=config.replace("_", " ") + " threads")
    ax.set_xticks([j + 0.4 - width / 2 for j in range(len(th["rows"]))])
    ax.set_xticklabels([row["contender"] for row in th["rows"]], fontsize=8)
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_ylabel("throughput / one thread")
    ax.set_title("Parallel reads of 64K str keys")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def plot_small(report, path):
    small = report["small"]
    names = ["dict", "ElasticHashMap", "FunnelHashMap", "set", "ElasticHashSet", "FunnelHashSet"]
    styles = {"dict": ("black", ":"), "ElasticHashMap": ("tab:blue", "-"), "FunnelHashMap": ("tab:blue", "--"),
              "set": ("gray", ":"), "ElasticHashSet": ("tab:orange", "-"), "FunnelHashSet": ("tab:orange", "--")}
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.5))
    for ax, part, key, label in ((axes[0], "memory", "bytes", "bytes per collection"),
                                 (axes[1], "construction", "best_ns", "ns to construct one")):
        rows = small[part]
        sizes = sorted({r["n"] for r in rows})
        by = {(r["class"], r["n"]): r[key] for r in rows}
        for name in names:
            colour, style = styles[name]
            ax.plot(range(len(sizes)), [by[(name, n)] for n in sizes], style, color=colour, marker="o", label=name)
        ax.set_xticks(range(len(sizes)))
        ax.set_xticklabels([str(n) for n in sizes])
        ax.set_xlabel("entries")
        ax.set_yscale("log")
        ax.set_ylabel(label)
        ax.legend(fontsize=7)
    fig.suptitle("Small collections")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.dirname(here)), "bench", "results")
    with open(os.path.join(out, "python.json")) as f:
        report = json.load(f)
    for group, title in GROUPS.items():
        plot_group(report, group, title, os.path.join(out, f"python-{group}.png"))
    plot_operations(report, list(BULK_GOALS), "Bulk operations", os.path.join(out, "python-bulk-operations.png"))
    if report["memory"]:
        plot_memory(report, os.path.join(out, "python-memory.png"))
    if report.get("threads"):
        plot_threads(report, os.path.join(out, "python-threads.png"))
    if report.get("small"):
        plot_small(report, os.path.join(out, "python-small.png"))


if __name__ == "__main__":
    main()
