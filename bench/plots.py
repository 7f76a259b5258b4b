"""Draws the charts of bench/results/ (PNG, matplotlib) from the figures of bench/run.py.

`write_all(results, folder)` returns {chart name: file name}; a chart whose data is missing is
left out, and without matplotlib there are no charts (the report says nothing of them).
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

import report

VELKARI = "#1f6fb4"
PLAIN = "#d9822b"
OTHER = "#7f7f7f"
PHASE_COLOURS = {"read_s": "#9ecae1", "text_s": "#6baed6", "ids_s": "#3182bd",
                 "learn_s": "#08519c", "checkpoint_s": "#fdae6b"}
PHASE_NAMES = {"read_s": "read", "text_s": "decode + markers", "ids_s": "clusters to ids",
               "learn_s": "learn merges", "checkpoint_s": "checkpoint"}


def write_all(results: dict[str, Any], folder: Path) -> dict[str, str]:
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed (pip install '.[bench]'): no charts")
        return {}
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    plt.rcParams.update({"font.size": 10, "axes.spines.top": False, "axes.spines.right": False,
                         "axes.grid": True, "grid.alpha": 0.3, "savefig.dpi": 110})
    charts = {}
    for name, draw in (("speedups", speedups), ("peers", peers), ("peers_throughput", peers_throughput),
                       ("training", training), ("training_scaling", training_scaling),
                       ("encode_throughput", encode_throughput), ("encode_scaling", encode_scaling),
                       ("text_layer", text_layer)):
        figure = draw(plt, results)
        if figure is None:
            continue
        file_name = f"{name}.png"
        figure.savefig(folder / file_name, bbox_inches="tight")
        plt.close(figure)
        charts[name] = file_name
    return charts


def ratio_bars(plt, rows, xlabel, title):
    """Horizontal bars of each row's ratio on a log scale, 1 marked: the figure, its axes, the bar
    positions and the ratios."""
    labels = [f"{row['group']}: {row['what']}" for row in rows]
    values = [row["ratio"] for row in rows]
    figure, axes = plt.subplots(figsize=(10, 0.32 * len(rows) + 1.4))
    positions = range(len(rows))[::-1]
    colours = [VELKARI if value >= 1.05 else OTHER if value > 0.95 else PLAIN for value in values]
    axes.barh(list(positions), values, color=colours, height=0.7)
    axes.set_xscale("log")
    axes.axvline(1, color="black", linewidth=1)
    axes.set_yticks(list(positions), labels)
    axes.set_xlabel(xlabel)
    axes.set_title(title)
    axes.grid(axis="y", visible=False)
    return figure, axes, positions, values


def speedups(plt, results):
    figure, axes, positions, values = ratio_bars(
        plt, report.comparisons(results),
        "reference's time / velkari's time (log scale; right of 1: velkari is faster; grey: within 5%)",
        "velkari against its references")
    for y, value in zip(positions, values):
        text = f"{value:,.0f}×" if value >= 10 else f"{value:.2f}×"
        axes.annotate(text, (value, y), xytext=(4 if value >= 1 else -4, 0), textcoords="offset points",
                      va="center", ha="left" if value >= 1 else "right", fontsize=8)
    low, high = min(values + [1]), max(values + [1])
    axes.set_xlim(low / 2.5, high * 4)
    return figure


def training(plt, results):
    corpora = results["training"]["corpora"]
    names = list(corpora)
    figure, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    # Left: one chunk, whole, against the plain trainer (same process, CPU time).
    ours, plain = zip(*(report.first_chunk_cpu(corpora[name]) for name in names))
    x = range(len(names))
    left.bar([i - 0.2 for i in x], ours, width=0.4, color=VELKARI, label="velkari")
    left.bar([i + 0.2 for i in x], plain, width=0.4, color=PLAIN, label="plain trainer")
    for i, (a, b) in enumerate(zip(ours, plain)):
        left.annotate(f"{a:.2f} s", (i - 0.2, a), xytext=(0, 2), textcoords="offset points", ha="center", fontsize=8)
        left.annotate(f"{b:.1f} s\n({b / a:,.0f}×)" if b / a >= 10 else f"{b:.2f} s\n({b / a:.1f}×)",
                      (i + 0.2, b), xytext=(0, 2), textcoords="offset points", ha="center", fontsize=8)
    left.set_yscale("log")
    left.set_xticks(list(x), names)
    left.set_ylabel("seconds (CPU, log scale)")
    left.set_title("First chunk, read to checkpoint")
    left.legend(loc="upper right", frameon=False)
    left.set_ylim(top=max(plain) * 12)
    # Right: velkari's phases per full chunk (median of the runs).
    bottom = [0.0] * len(names)
    for phase, colour in PHASE_COLOURS.items():
        heights = [corpora[name]["phases_per_chunk"][phase] for name in names]
        right.bar(list(x), heights, bottom=bottom, color=colour, label=PHASE_NAMES[phase], width=0.6)
        bottom = [b + h for b, h in zip(bottom, heights)]
    for i, total in enumerate(bottom):
        right.annotate(f"{total:.3f} s", (i, total), xytext=(0, 2), textcoords="offset points", ha="center", fontsize=8)
    right.set_xticks(list(x), names)
    right.set_ylabel("seconds per full chunk (wall)")
    right.set_title("velkari: where a chunk's time goes")
    right.legend(loc="upper right", frameon=False, fontsize=8)
    right.set_ylim(top=max(bottom) * 1.45)
    figure.suptitle(f"Training, chunks of {results['chunk_bytes']:,} bytes")
    figure.tight_layout()
    return figure


def training_scaling(plt, results):
    scaling = results["training"]["scaling"]
    rows = scaling["rows"]
    figure, axes = plt.subplots(figsize=(11, 4.2))
    x = [int(row["chunk"]) + 1 for row in rows]
    learn = [row["learn_cpu_s"] for row in rows]
    rest = [row["chunk_cpu_s"] - row["learn_cpu_s"] for row in rows]
    axes.bar(x, learn, color=PHASE_COLOURS["learn_s"], label="learn merges", width=0.8)
    axes.bar(x, rest, bottom=learn, color=PHASE_COLOURS["checkpoint_s"],
             label="read, decode, clusters to ids, checkpoint", width=0.8)
    axes.set_xlabel("chunk")
    axes.set_ylabel("seconds (CPU)")
    axes.set_xlim(0.3, len(rows) + 0.7)
    axes.set_ylim(top=max(row["chunk_cpu_s"] for row in rows) * 1.3)
    model = axes.twinx()
    model.plot(x, [row["model_bytes"] / 1e6 for row in rows], color="black", linewidth=1.2, label="model file (MB)")
    model.set_ylabel("model file after the chunk (MB)")
    model.set_ylim(bottom=0)
    model.grid(False)
    model.spines["right"].set_visible(True)
    handles, labels = axes.get_legend_handles_labels()
    more_handles, more_labels = model.get_legend_handles_labels()
    axes.legend(handles + more_handles, labels + more_labels, loc="upper left", ncol=3, frameon=False, fontsize=8)
    axes.set_title(f"Training across a {scaling['bytes'] / 1e6:.0f} MB file: time per chunk")
    return figure


def encode_throughput(plt, results):
    rows = results["encoding"]["long"]
    figure, axes = plt.subplots(figsize=(10, 0.75 * len(rows) + 1.2))
    labels = [row["label"] for row in rows]
    python = [report.mb_s(row["bytes"], row["encode"]["cpu_s"]) for row in rows]
    core = [report.mb_s(row["core_prefix"]["bytes"], row["core_prefix"]["velkari_cpu_s"]) for row in rows]
    plain = [report.mb_s(row["core_prefix"]["bytes"], row["core_prefix"]["plain_cpu_s"]) for row in rows]
    height = 0.26
    positions = list(range(len(rows)))[::-1]
    for offset, values, colour, label in ((height, python, "#6baed6", "velkari through Python, whole text"),
                                          (0, core, VELKARI, "velkari core, same input as plain"),
                                          (-height, plain, PLAIN, "plain encoder")):
        axes.barh([p + offset for p in positions], values, height=height, color=colour, label=label)
        for p, value in zip(positions, values):
            axes.annotate(f"{value:,.1f}", (value, p + offset), xytext=(3, 0), textcoords="offset points",
                          va="center", fontsize=7)
    axes.set_xscale("log")
    axes.set_yticks(positions, labels)
    axes.set_xlabel("MB/s of input text (CPU time, log scale)")
    axes.grid(axis="y", visible=False)
    axes.set_xlim(right=max(python + core + plain) * 2)
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.1), ncol=3, frameon=False, fontsize=8)
    axes.set_title("Encoding long texts: velkari against the plain recounting encoder")
    return figure


def encode_scaling(plt, results):
    series = results["encoding"]["scaling"]
    figure, axes = plt.subplots(figsize=(8.5, 5.5))
    colours = ["#1f77b4", "#2ca02c", "#9467bd", "#8c564b"]
    for colour, item in zip(colours, series):
        rows = item["rows"]
        axes.plot([r["bytes"] for r in rows], [r["velkari_cpu_s"] for r in rows], "o-", color=colour,
                  label=f"velkari, {item['label']}")
        plain = [r for r in rows if r["plain_runs"] > 0]
        if plain:
            axes.plot([r["bytes"] for r in plain], [r["plain_cpu_s"] for r in plain], "s--", color=colour,
                      alpha=0.75, label=f"plain, {item['label']}")
    first = series[0]["rows"]
    x0, y0 = first[0]["bytes"], first[0]["velkari_cpu_s"]
    x1 = max(r["bytes"] for item in series for r in item["rows"])
    axes.plot([x0, x1], [y0, y0 * x1 / x0], ":", color=OTHER, label="linear (time ∝ length)")
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xlabel("input length (bytes, log scale)")
    axes.set_ylabel("seconds of CPU per encode (log scale)")
    axes.set_title("Encoding time against text length")
    axes.legend(frameon=False, fontsize=8)
    return figure


def text_layer(plt, results):
    corpora = results["text"]["corpora"]
    names = list(corpora)
    figure, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    x = list(range(len(names)))

    def pick(name, test, figure="median_mb_s"):
        return next((row[figure] for label, row in corpora[name]["rows"].items() if test(label)), 0.0)

    bars = [("velkari", VELKARI, lambda label: label == "segmentation, for_each_cluster"),
            ("ICU, UTF-8 text", PLAIN, lambda label: label.startswith("ICU") and "UTF-8" in label),
            ("ICU, UTF-16 text", "#f2b880", lambda label: label.startswith("ICU") and "UTF-16" in label)]
    width = 0.27
    for index, (label, colour, test) in enumerate(bars):
        values = [pick(name, test) for name in names]
        if not any(values):
            continue
        offsets = [i + (index - 1) * width for i in x]
        left.bar(offsets, values, width=width, color=colour, label=label)
        for position, value in zip(offsets, values):
            left.annotate(f"{value:,.0f}", (position, value), xytext=(0, 2), textcoords="offset points",
                          ha="center", fontsize=7)
    left.set_yscale("log")
    left.set_xticks(x, names)
    left.set_ylabel("MB/s (CPU time, log scale)")
    left.set_title("Grapheme cluster segmentation")
    left.legend(frameon=False, fontsize=8, loc="upper right")
    left.set_ylim(top=max(pick(n, bars[0][2]) for n in names) * 6)

    bars = [("memcpy", OTHER, lambda label: label == "memcpy into a buffer"),
            ("validate", "#6baed6", lambda label: label == "validate_utf8"),
            ("decode with replacement", VELKARI, lambda label: label == "append_with_replacement, reused string")]
    for index, (label, colour, test) in enumerate(bars):
        values = [pick(name, test, "best_mb_s") / 1e3 for name in names]
        offsets = [i + (index - 1) * width for i in x]
        right.bar(offsets, values, width=width, color=colour, label=label)
        for position, value in zip(offsets, values):
            right.annotate(f"{value:,.1f}", (position, value), xytext=(0, 2), textcoords="offset points",
                           ha="center", fontsize=7)
    right.set_xticks(x, names)
    right.set_ylabel("GB/s (CPU time, best of 15)")
    right.set_title("UTF-8: validation and decoding against memcpy")
    right.legend(frameon=False, fontsize=8, loc="upper right")
    top = max(pick(n, test, "best_mb_s") for n in names for _, _, test in bars) / 1e3
    right.set_ylim(top=top * 1.35)
    figure.tight_layout()
    return figure


PEER_COLOURS = {"velkari": VELKARI, "hf_byte": "#e6550d", "hf_whitespace": "#fdae6b",
                "sentencepiece": "#31a354", "tiktoken": "#756bb1"}


def peers(plt, results):
    """velkari against the best peer on every row of the peer comparison."""
    rows = report.peer_comparisons(results)
    if not rows:
        return None
    figure, axes, positions, values = ratio_bars(
        plt, rows,
        "velkari against the best peer of the row (log scale; right of 1: velkari is ahead; grey: within 5%)",
        "velkari against other tokenizer libraries (one thread each, matched merges)")
    for y, row, value in zip(positions, rows, values):
        best = report.PEER_LABELS[row["best"]].split(" (")[0]
        axes.annotate(f"{value:.2f}× ({best})", (max(value, 1), y), xytext=(4, 0),
                      textcoords="offset points", va="center", ha="left", fontsize=7)
    low, high = min(values + [1]), max(values + [1])
    axes.set_xlim(low / 1.5, high * 6)
    return figure


def peers_throughput(plt, results):
    """MB/s of every tokenizer on the held-out text: encode per paragraph, batch, one string,
    decode per paragraph; one panel per corpus."""
    encoding = (results.get("peers") or {}).get("encoding")
    if not encoding:
        return None
    figure, panels = plt.subplots(1, len(encoding), figsize=(6 * len(encoding), 4.6), squeeze=False)
    work = [("encode_paragraphs_s", "paragraph_bytes", "encode,\nper paragraph"),
            ("encode_batch_s", "paragraph_bytes", "encode,\nbatch call"),
            ("encode_string_s", "string_bytes", "encode,\none string"),
            ("decode_paragraphs_s", "paragraph_bytes", "decode,\nper paragraph")]
    for axes, (label, corpus) in zip(panels[0], encoding.items()):
        kinds = list(corpus["tokenizers"])
        width = 0.8 / len(kinds)
        for index, kind in enumerate(kinds):
            values = []
            for key, size_key, _ in work:
                row = corpus["tokenizers"][kind]
                values.append(report.mb_s(corpus[size_key], row[key]) if key in row else 0.0)
            offsets = [i + (index - (len(kinds) - 1) / 2) * width for i in range(len(work))]
            axes.bar(offsets, values, width=width, color=PEER_COLOURS.get(kind, OTHER),
                     label=report.PEER_LABELS[kind])
        axes.set_yscale("log")
        axes.set_xticks(range(len(work)), [name for _, _, name in work])
        axes.set_ylabel("MB/s of text (CPU time, log scale)")
        axes.set_title(f"{report.ENCODING_LABELS.get(label, label)}, held out")
        axes.grid(axis="x", visible=False)
    panels[0][0].legend(frameon=False, fontsize=7, loc="upper left")
    figure.suptitle("Every tokenizer on the same held-out text (one thread; velkari has no batch call)")
    figure.tight_layout()
    return figure
