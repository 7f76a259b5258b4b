"""Writes bench/results/REPORT.md from the figures that bench/run.py gathered (results.json).

`comparisons()` is the one list of "velkari against its reference" figures; the report's summary
table and the chart of ratios both read it.
"""

from __future__ import annotations

import math
from pathlib import Path
from typing import Any

MB = 1e6
MIB = 2**20


# ---------------------------------------------------------------------------------------------
# Number formatting

def sig(value: float, digits: int = 3) -> str:
    """`value` to `digits` significant digits, with thousands separators."""
    if value == 0 or not math.isfinite(value):
        return str(value)
    magnitude = math.floor(math.log10(abs(value)))
    rounded = round(value, digits - 1 - magnitude)
    if rounded:  # 99.96 rounds to 100.0: one digit fewer after the point
        magnitude = math.floor(math.log10(abs(rounded)))
    decimals = max(0, digits - 1 - magnitude)
    return f"{rounded:,.{decimals}f}"


def seconds(value: float) -> str:
    if value < 1e-3:
        return f"{sig(value * 1e6)} µs"
    if value < 1:
        return f"{sig(value * 1e3)} ms"
    return f"{sig(value)} s"


def ratio(value: float) -> str:
    """A speed ratio: how many times faster (or, below 1, slower) velkari is."""
    if value >= 1.05:
        return f"**{value:,.0f}× faster**" if value >= 10 else f"**{value:.1f}× faster**"
    if value > 0.95:
        return f"{value:.2f}× (even)"
    return f"{1 / value:,.0f}× slower" if 1 / value >= 10 else f"{1 / value:.1f}× slower"


def plain_ratio(value: float) -> str:
    return f"{sig(value, 2 if value < 10 else 3)}×"


def size(value: float) -> str:
    if value >= 999_500:
        return f"{sig(value / MB)} MB"
    if value >= 999.5:
        return f"{sig(value / 1e3)} kB"
    return f"{value:.0f} B"


def mb_s(byte_count: float, elapsed: float) -> float:
    return byte_count / elapsed / MB


# ---------------------------------------------------------------------------------------------
# The comparisons

def comparisons(results: dict[str, Any]) -> list[dict[str, Any]]:
    """Every figure set beside its reference: group, what, velkari's figure, the reference's
    figure (as text) and the ratio (> 1: velkari is faster)."""
    rows: list[dict[str, Any]] = []

    def add(group: str, what: str, ours: str, reference: str, speed_ratio: float) -> None:
        rows.append({"group": group, "what": what, "ours": ours, "reference": reference, "ratio": speed_ratio})

    training = results["training"]["corpora"]
    for name, corpus in training.items():
        ours, plain = first_chunk_cpu(corpus)
        add("Training", f"one chunk, read to checkpoint, {name}", seconds(ours),
            f"plain trainer: {seconds(plain)}", plain / ours)

    encoding = results["encoding"]
    for row in encoding["long"]:
        prefix = row["core_prefix"]
        note = "" if prefix["bytes"] >= row["bytes"] else f" (first {size(prefix['bytes'])})"
        add("Encoding", f"{row['label']}{note}",
            f"{sig(mb_s(prefix['bytes'], prefix['velkari_cpu_s']))} MB/s",
            f"plain encoder: {sig(mb_s(prefix['bytes'], prefix['plain_cpu_s']))} MB/s",
            prefix["plain_cpu_s"] / prefix["velkari_cpu_s"])
    for kind, short in encoding["short"].items():
        calls_per_s = short["calls"] / short["python"]["cpu_s"]
        plain_per_s = short["calls"] / short["core"]["plain_cpu_s"]
        add("Encoding", f"short calls through Python, {kind}", f"{sig(calls_per_s)} calls/s",
            f"plain encoder in C++: {sig(plain_per_s)} calls/s", calls_per_s / plain_per_s)
    english = encoding["long"][0]
    add("Decoding", f"decode, {english['label']}", f"{sig(mb_s(english['decoded_bytes'], english['decode']['cpu_s']))} MB/s",
        f"plain Python join: {sig(mb_s(english['decoded_bytes'], english['plain_decode']['cpu_s']))} MB/s",
        english["plain_decode"]["cpu_s"] / english["decode"]["cpu_s"])

    text = results["text"]
    for name, corpus in text["corpora"].items():
        rows_ = corpus["rows"]
        ours = rows_.get("segmentation, for_each_cluster")
        icu = next((row for label, row in rows_.items() if label.startswith("ICU") and "UTF-8" in label), None)
        if ours and icu:
            add("Unicode layer", f"grapheme segmentation, {name}", f"{sig(ours['median_mb_s'])} MB/s",
                f"ICU {text.get('icu_version', '')} break iterator: {sig(icu['median_mb_s'])} MB/s",
                ours["median_mb_s"] / icu["median_mb_s"])
    for name, corpus in text["corpora"].items():
        rows_ = corpus["rows"]
        decode = rows_.get("append_with_replacement, reused string")
        copy = rows_.get("memcpy into a buffer")
        if decode and copy:
            add("Unicode layer", f"UTF-8 decoding with replacement, {name}", f"{sig(decode['best_mb_s'] / 1e3)} GB/s",
                f"memcpy: {sig(copy['best_mb_s'] / 1e3)} GB/s", decode["best_mb_s"] / copy["best_mb_s"])
    return rows


def first_chunk_cpu(corpus: dict[str, Any]) -> tuple[float, float]:
    """CPU seconds of the first chunk, read to checkpoint, for velkari and for the plain trainer
    (the same steps with the plain learner in place of velkari's)."""
    first = corpus["plain"]["first_chunk"]
    return first["chunk_cpu_s"], first["chunk_cpu_s"] - first["learn_cpu_s"] + first["naive_cpu_s"]


def slope(points: list[tuple[float, float]]) -> float | None:
    """The exponent k of time ∝ length^k, fitted over the points in log-log space."""
    points = [(x, y) for x, y in points if x > 0 and y > 0]
    if len(points) < 2:
        return None
    xs = [math.log(x) for x, _ in points]
    ys = [math.log(y) for _, y in points]
    mean_x, mean_y = sum(xs) / len(xs), sum(ys) / len(ys)
    spread = sum((x - mean_x) ** 2 for x in xs)
    return sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys)) / spread if spread else None


# ---------------------------------------------------------------------------------------------
# The report

def table(header: list[str], rows: list[list[str]], align: str | None = None) -> list[str]:
    align = align or "l" + "r" * (len(header) - 1)
    marks = {"l": "---", "r": "---:", "c": ":---:"}
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(marks[a] for a in align) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines + [""]


def write(results: dict[str, Any], charts: dict[str, str], path: Path) -> None:
    """The report, one section after another; each section function returns its lines."""
    out: list[str] = []
    for section in SECTIONS:
        out += section(results, charts)
    path.write_text("\n".join(out))


def chart(charts: dict[str, str], name: str, alt: str) -> list[str]:
    """The image line of a chart that was drawn, or nothing."""
    return [f"![{alt}]({charts[name]})", ""] if name in charts else []


def title_section(results: dict[str, Any], charts: dict[str, str]) -> list[str]:
    m = results["machine"]
    out = ["# velkari benchmark report", ""]
    out += [f"Generated {m['date']} by `bench/run.py` in {results['elapsed_s'] / 60:.1f} minutes, "
            f"from commit `{m['commit'][:12]}`{' (with uncommitted changes)' if m['dirty'] else ''}."
            + (" **Quick mode: one run each and short references; not for quoting.**" if results["quick"] else ""),
            ""]
    out += ["velkari is set against its own straightforward implementations of the same algorithms "
            "(the trainer and the encoder that recount every pair after every merge, and a plain "
            "decoder), its grapheme segmenter against ICU's character break iterator, and its UTF-8 "
            "decoding against a memory copy. Ratios are the reference's time divided by velkari's "
            "on the same input: above 1, velkari is faster.", ""]
    return out


def glance_section(results: dict[str, Any], charts: dict[str, str]) -> list[str]:
    training = results["training"]
    encoding = results["encoding"]
    chunk = results["chunk_bytes"]
    out = ["## At a glance", ""]
    out += chart(charts, "speedups", "velkari against each reference, as a ratio")
    rows = [[c["group"], c["what"], c["ours"], c["reference"], ratio(c["ratio"])] for c in comparisons(results)]
    out += table(["Area", "Figure", "velkari", "Reference", "Ratio"], rows, "llrrr")

    en = training["corpora"]["english"]
    held = encoding["long"][0]
    out += ["Headline figures:", ""]
    out += [f"- Training: {seconds(en['per_chunk_cpu_s'])} of CPU per full chunk of English "
            f"({size(chunk)}), a whole `Data.train` call included; peak memory grows by "
            f"{sig(en['call']['growth_mib'])} MiB.",
            f"- Encoding 3 MB of held-out English through Python: "
            f"{sig(mb_s(held['bytes'], held['encode']['cpu_s']))} MB/s; decoding: "
            f"{sig(mb_s(held['decoded_bytes'], held['decode']['cpu_s']))} MB/s.",
            f"- Short calls (sentences of 20 to 200 bytes) through Python: "
            f"{sig(encoding['short']['sentences']['calls'] / encoding['short']['sentences']['python']['cpu_s'])} calls/s.",
            ""]
    return out


def machine_section(results: dict[str, Any], charts: dict[str, str]) -> list[str]:
    m = results["machine"]
    text = results["text"]
    runs = results["runs"]
    out = ["## Machine and versions", ""]
    load = ", ".join(f"{x:.2f}" for x in m["load_before"])
    load_after = ", ".join(f"{x:.2f}" for x in m.get("load_after", m["load_before"]))
    rows = [
        ["CPU", f"{m['cpu']} ({m['simd']})"],
        ["Cores", f"{m['logical_cpus']} logical, {m['usable_cpus']} usable by this process"],
        ["Memory", f"{m['memory_gib']:.1f} GiB" if m["memory_gib"] else "unknown"],
        ["OS", m["os"]],
        ["Python", m["python"]],
        ["Compiler", m["compiler"]],
        ["velkari", f"commit `{m['commit']}`{' plus uncommitted changes' if m['dirty'] else ''}; module `{m['module']}`"],
        ["ICU (reference only)", f"{text.get('icu_version', 'not installed')} (Unicode {text.get('icu_unicode', '?')}); "
                                 "velkari carries Unicode 17.0.0"],
        ["matplotlib (charts)", m["matplotlib"]],
    ]
    rows += [[f"{name} (peer)", version] for name, version in results.get("peers", {}).get("versions", {}).items()]
    rows += [["Load average (1, 5, 15 min)", f"{load} at the start, {load_after} at the end"]]
    out += table(["", ""], rows, "ll")
    out += ["The machine may be shared: figures are the **median of "
            f"{plural(runs, 'run')}** (one run for the plain trainer, which takes tens of seconds, and for "
            "the 100 MB file) and, where the code is timed from Python or by "
            "`bench/native/encode_compare.cpp`, the **CPU time of the process** "
            "(`time.process_time`, `CLOCK_PROCESS_CPUTIME_ID`: everything measured is one thread), "
            "so that time spent waiting for a core does not count; wall-clock figures stand beside "
            "them. The per-phase training figures of `bench/native/train_phases.cpp` (and so the plain "
            "trainer's) are **wall-clock** time. `bench/bench_text.py`'s program times its own "
            "thread's CPU time.", ""]
    return out


CORPUS_ROWS = [
    ["english", "English prose: the Python 3.11 documentation sources (Debian package "
                "python3.11-doc), the Debian Administrator's Handbook (en-US) and the Debian "
                "Reference; built by `bench/corpora.py`"],
    ["mixed", "Translated documentation in 14 languages and 11 scripts (Devanagari, Tamil, "
              "Gujarati, Arabic, Persian, Hebrew, Japanese, Chinese, Korean, Thai, Cyrillic, "
              "Greek), at most 400 kB a language; built by `bench/corpora.py`"],
    ["worst", "Synthetic worst case, one chunk: runs of one character (1 to 5,000 long) and "
              "stretches of two alternating characters in equal shares, over 8 ASCII letters, "
              "seeded; every run of n characters holds n - 1 overlapping pairs"],
    ["english_train", "The first chunk of english (what the English model learns from)"],
    ["english_held_out", "The 3 MB of english after the first chunk (never trained on)"],
    ["english_rest", "All of english after the first chunk (the scaling curve's input)"],
    ["mixed_train / mixed_held_out", "mixed split by lines: every fourth line held out, so "
                                      "that both halves hold every language"],
    ["scaling", "The 100 MB training file: english then mixed as they are, then passes of "
                "the lines of both in a shuffled order (seed = pass number), cut at a line end"],
    ["a_run, ab_alternating", '"a" repeated, "ab" repeated'],
]


def corpora_section(results: dict[str, Any], charts: dict[str, str]) -> list[str]:
    files = results["files"]
    chunk = results["chunk_bytes"]
    out = ["## Corpora", ""]
    sizes = {name: info["bytes"] for name, info in files.items()}
    described = []
    for name, description in CORPUS_ROWS:
        keys = [key.strip() for key in name.replace(",", "/").split("/")]
        shown = ", ".join(f"{size(sizes[key])}" for key in keys if key in sizes)
        described.append([f"`{name}`", shown, description])
    out += table(["File", "Size", "Source"], described, "lrl")
    out += ["The English and mixed files come from the documentation packages that Debian "
            "distributes (`apt-get download`; written by their authors, not generated). "
            f"Chunks are {chunk:,} bytes, the size the trainer reads at a time. The files are "
            "written under `bench/corpora/` (git-ignored) and reused by later runs.", ""]
    models = results["encoding"]["models"]
    out += ["Models for the encoding figures, each trained from empty by `Data.train`: " +
            "; ".join(f"**{name}** on `{info['trained_on']}` ({info['tokens']:,} tokens)"
                      for name, info in models.items()) + ".", ""]
    return out


def training_section(results: dict[str, Any], charts: dict[str, str]) -> list[str]:
    training = results["training"]
    chunk = results["chunk_bytes"]
    runs = results["runs"]
    out = ["## Training", ""]
    out += chart(charts, "training", "training: seconds per chunk")
    rows = []
    for name, corpus in training["corpora"].items():
        call = corpus["call"]
        rows.append([name, size(corpus["bytes"]), f"{corpus['chunks']:.2f}",
                     seconds(corpus["per_chunk_cpu_s"]), seconds(corpus["per_chunk_wall_s"]),
                     f"{sig(call['growth_mib'])} MiB", f"{plain_ratio(call['growth_mib'] * MIB / min(chunk, corpus['bytes']))}",
                     f"{int(call['tokens']):,}"])
    out += [f"Whole `Data.train` calls on an empty model, each in a fresh process, standard output "
            f"to /dev/null; median of {runs}. Time per full chunk is the call's time divided by "
            f"size / {chunk:,}. Memory growth is the process's peak resident set after the call "
            "less before it (largest of the runs), also given as a multiple of the chunk's size.", ""]
    out += table(["Corpus", "Size", "Chunks", "CPU s / chunk", "Wall s / chunk", "Peak memory growth",
                  "× chunk size", "Tokens learned"], rows)

    rows = []
    for name, corpus in training["corpora"].items():
        p = corpus["phases_per_chunk"]
        total = sum(p.values())
        rows.append([name] + [seconds(p[k]) for k in ("read_s", "text_s", "ids_s", "learn_s", "checkpoint_s")]
                    + [seconds(total), seconds(corpus["harness_cpu_per_chunk_s"])])
    out += ["Where a chunk's time goes (`bench/native/train_phases.cpp`, the trainer's own functions "
            f"called in turn; wall clock; median of {plural(runs, 'run')} of the sum over the "
            "file's chunks, per full chunk; the last column is the CPU time of the same steps):", ""]
    out += table(["Corpus", "Read", "Decode + markers", "Clusters to ids", "Learn merges", "Checkpoint",
                  "Total (wall)", "Total (CPU)"], rows)

    rows = []
    for name, corpus in training["corpora"].items():
        first = corpus["plain"]["first_chunk"]
        ours, plain = first_chunk_cpu(corpus)
        rows.append([name, seconds(first["learn_cpu_s"]), seconds(corpus["first_chunk_learn_cpu_median_s"]),
                     seconds(first["naive_cpu_s"]), ratio(first["naive_cpu_s"] / first["learn_cpu_s"]),
                     seconds(ours), seconds(plain), ratio(plain / ours),
                     "yes" if corpus["plain"]["same_merges"] else "**no**"])
    out += ["Against the plain trainer, which recounts every pair of the chunk at every one of "
            "its iterations (`bench/native/train_phases.cpp --naive`): both learn from the same ids of "
            "the first chunk in one process, and the program stops with an error unless both "
            "models serialize to the same bytes. CPU time of the thread; one run of the plain "
            "learner, velkari's learning from that same process and, beside it, the median of "
            f"its {plural(runs, 'phase run')}. The whole chunk is read, decoding, clusters to "
            "ids, learning and checkpoint, with the plain learner in place of velkari's for the "
            "plain trainer.", ""]
    out += table(["Corpus", "velkari learning", f"median of {runs}", "Plain learning", "Learning ratio",
                  "velkari chunk", "Plain chunk", "Chunk ratio", "Same merges"], rows)
    return out + training_scaling_section(results, charts)


def training_scaling_section(results: dict[str, Any], charts: dict[str, str]) -> list[str]:
    chunk = results["chunk_bytes"]
    scaling = results["training"]["scaling"]
    srows = scaling["rows"]
    learn = [row["learn_cpu_s"] for row in srows]
    totals = [row["chunk_cpu_s"] for row in srows]
    full = [t for t, row in zip(totals, srows) if row["bytes"] >= chunk - 4]
    third = max(1, len(full) // 3)
    growth = mean(full[-third:]) / mean(full[:third])
    out = [f"### Across a {size(scaling['bytes'])} file", ""]
    out += chart(charts, "training_scaling", f"training time per chunk across the {size(scaling['bytes'])} file")
    out += [f"{len(srows)} chunks of the file `scaling` (described above), one run of "
            "`bench/native/train_phases.cpp`, CPU time of each chunk from read to checkpoint: first "
            f"{seconds(totals[0])}, median {seconds(median(totals))}, slowest {seconds(max(totals))}; "
            f"learning alone min {seconds(min(learn))}, median {seconds(median(learn))}, max "
            f"{seconds(max(learn))}. Full chunks in the last third of the file take "
            f"{plain_ratio(growth)} the time of those in the first third on average, while the "
            f"model grows from {size(srows[0]['model_bytes'])} (file size) after the first chunk "
            f"to {size(srows[-1]['model_bytes'])} after the last. One whole `Data.train` call on "
            f"the file: {seconds(scaling['call']['cpu_s'])} CPU ({seconds(scaling['call']['wall_s'])} "
            f"wall), {int(scaling['call']['tokens']):,} tokens, peak memory growth "
            f"{sig(scaling['call']['growth_mib'])} MiB.", ""]
    return out


def encoding_section(results: dict[str, Any], charts: dict[str, str]) -> list[str]:
    encoding = results["encoding"]
    runs = results["runs"]
    out = ["## Encoding", ""]
    out += chart(charts, "encode_throughput", "encoding throughput")
    rows = []
    for row in encoding["long"]:
        prefix = row["core_prefix"]
        whole = row["core_whole"]
        rows.append([row["label"], row["model"], size(row["bytes"]), f"{row['clusters']:,} → {row['ids']:,}",
                     sig(mb_s(row["bytes"], row["encode"]["cpu_s"])), sig(mb_s(row["bytes"], row["encode"]["wall_s"])),
                     sig(mb_s(row["bytes"], whole["velkari_cpu_s"])),
                     size(prefix["bytes"]), sig(mb_s(prefix["bytes"], prefix["velkari_cpu_s"])),
                     sig(mb_s(prefix["bytes"], prefix["plain_cpu_s"])),
                     ratio(prefix["plain_cpu_s"] / prefix["velkari_cpu_s"])])
    out += [f"Long texts. `Data.encode` through Python, median of {plural(runs, 'call')} (MB/s = 10^6 bytes "
            "of UTF-8 input per second), then in `bench/native/encode_compare.cpp` the core's encoder "
            "and the plain encoder (segment, map, then recount all pairs after every merge, same "
            "tie-break) in one process, on the whole text and on its first "
            f"{size(results.get('plain_prefix', 1_000_000))} (the plain encoder's input, since "
            "its time grows with length times merges applied); every run checks that both give "
            "the same ids.", ""]
    out += table(["Text", "Model", "Size", "Clusters → ids", "Python MB/s (CPU)", "Python MB/s (wall)",
                  "Core MB/s", "Compared on", "velkari MB/s", "Plain MB/s", "Ratio"], rows, "llrrrrrrrrr")

    rows = []
    for kind, short in encoding["short"].items():
        core = short["core"]
        python_s = short["python"]["cpu_s"]
        rows.append([kind, f"{short['calls']:,}", sig(short["bytes"] / short["calls"]),
                     sig(short["calls"] / python_s), sig(mb_s(short["bytes"], python_s)),
                     sig(short["calls"] / core["velkari_cpu_s"]), sig(short["calls"] / core["plain_cpu_s"]),
                     ratio(core["plain_cpu_s"] / python_s), ratio(core["plain_cpu_s"] / core["velkari_cpu_s"])])
    out += ["Short calls, one `encode` each, from the held-out English text (sentences of 20 to "
            "200 bytes, paragraphs of 100 to 1,000 bytes) with the English model; median of "
            f"{runs} passes over all of them, CPU time. The core figures leave Python out.", ""]
    out += table(["Pieces", "Calls", "Mean bytes", "Python calls/s", "Python MB/s", "Core calls/s",
                  "Plain calls/s", "Python vs plain", "Core vs plain"], rows)

    mem = encoding["memory"]
    python_growth = mem["python"]["after_mib"] - mem["python"]["before_mib"]
    core_growth = (mem["core"]["after_kib"] - mem["core"]["before_kib"]) / 1024
    plain_growth = (mem["plain"]["after_kib"] - mem["plain"]["before_kib"]) / 1024
    out += [f"Peak memory of one encode of the held-out English text ({size(mem['bytes'])}), each "
            "in a fresh process (growth of the peak resident set over the call):", ""]
    out += table(["Encoder", "Peak growth", "× text size", "vs plain"], [
        ["`Data.encode` through Python (result list included)", f"{sig(python_growth)} MiB",
         plain_ratio(python_growth * MIB / mem["bytes"]), ""],
        ["core encoder", f"{sig(core_growth)} MiB", plain_ratio(core_growth * MIB / mem["bytes"]),
         f"{plain_ratio(core_growth / plain_growth)} the plain encoder's" if plain_growth > 0 else ""],
        ["plain encoder", f"{sig(plain_growth)} MiB", plain_ratio(plain_growth * MIB / mem["bytes"]), "reference"],
    ], "lrrr")
    return out + encode_scaling_section(results, charts)


def encode_scaling_section(results: dict[str, Any], charts: dict[str, str]) -> list[str]:
    out = ["### Time against text length", ""]
    out += chart(charts, "encode_scaling", "encoding time against text length, log-log")
    rows = []
    for series in results["encoding"]["scaling"]:
        fast = [(r["bytes"], r["velkari_cpu_s"]) for r in series["rows"] if r["bytes"] >= 10_000]
        plain_points = [(r["bytes"], r["plain_cpu_s"]) for r in series["rows"]
                        if r["bytes"] >= 10_000 and r["plain_runs"] > 0]
        longest = series["rows"][-1]
        longest_plain = [r for r in series["rows"] if r["plain_runs"] > 0][-1]
        k_fast, k_plain = slope(fast), slope(plain_points)
        rows.append([series["label"], series["model"],
                     f"{size(series['rows'][0]['bytes'])} to {size(longest['bytes'])}",
                     f"{k_fast:.2f}" if k_fast is not None else "",
                     f"{seconds(longest['velkari_cpu_s'])} at {size(longest['bytes'])}",
                     f"up to {size(longest_plain['bytes'])}",
                     f"{k_plain:.2f}" if k_plain is not None else "",
                     f"{seconds(longest_plain['plain_cpu_s'])} at {size(longest_plain['bytes'])}",
                     ratio(longest_plain["plain_cpu_s"] / longest_plain["velkari_cpu_s"])])
    out += ["Prefixes of each text (cut at a character boundary), CPU time, median of up to 7 "
            "runs (3 for the plain encoder; one once a run takes over 2 s, resp. 0.5 s). The "
            "exponent k fits time ∝ length^k over the points from 10 kB up (1 = linear). The "
            "plain encoder's time grows as length × merges applied, and a model of one chunk has "
            "at most about 700 merges to apply, so on these inputs it stays near linear, with a "
            "large constant.", ""]
    out += table(["Text", "Model", "Lengths", "velkari k", "velkari longest", "Plain run",
                  "Plain k", "Plain longest", "Ratio at that length"], rows, "llrrrrrrr")
    return out


def decoding_section(results: dict[str, Any], charts: dict[str, str]) -> list[str]:
    encoding = results["encoding"]
    runs = results["runs"]
    out = ["## Decoding", ""]
    rows = []
    for row in encoding["long"]:
        rows.append([row["label"], f"{row['ids']:,}", size(row["decoded_bytes"]),
                     sig(mb_s(row["decoded_bytes"], row["decode"]["cpu_s"])),
                     sig(mb_s(row["decoded_bytes"], row["decode"]["wall_s"])),
                     sig(mb_s(row["decoded_bytes"], row["plain_decode"]["cpu_s"])),
                     ratio(row["plain_decode"]["cpu_s"] / row["decode"]["cpu_s"]),
                     "yes" if row["round_trip"] else
                     f"no: {row['oov_ids']:,} clusters unknown to the model became oov (id 0)"
                     if row.get("oov_ids") else "**no**"])
    out += [f"`Data.decode` of the ids encoded above, through Python, median of {runs}; MB/s of "
            "output text. The reference is the plain decoder in Python: "
            "`b\"\".join([table[i] for i in ids]).decode(\"utf-8\", \"replace\")` over the model's "
            "token bytes" + (" (it returned the same text every time)." if all(row["decoders_agree"] for row in encoding["long"])
                            else "; **the two decoders disagreed on some text**."), ""]
    out += table(["Ids of", "Ids", "Text", "MB/s (CPU)", "MB/s (wall)", "Plain MB/s", "Ratio",
                  "decode(encode(t)) == t"], rows, "lrrrrrrl")
    return out


def unicode_section(results: dict[str, Any], charts: dict[str, str]) -> list[str]:
    text = results["text"]
    out = ["## Unicode layer", ""]
    out += chart(charts, "text_layer", "segmentation and UTF-8 decoding throughput")
    rows = []
    for name, corpus in text["corpora"].items():
        r = corpus["rows"]
        icu8 = next((v for k, v in r.items() if k.startswith("ICU") and "UTF-8" in k), None)
        icu16 = next((v for k, v in r.items() if k.startswith("ICU") and "UTF-16" in k), None)
        ours = r["segmentation, for_each_cluster"]["median_mb_s"]
        rows.append([name, size(corpus["bytes"]), sig(ours),
                     sig(icu8["median_mb_s"]) if icu8 else "", ratio(ours / icu8["median_mb_s"]) if icu8 else "",
                     sig(icu16["median_mb_s"]) if icu16 else "", ratio(ours / icu16["median_mb_s"]) if icu16 else ""])
    agree = [name for name, corpus in text["corpora"].items() if cluster_counts_agree(corpus["rows"])]
    out += ["Grapheme cluster segmentation (`bench/bench_text.py`'s program, median of 15 runs, "
            "CPU time of the thread, MB/s of UTF-8 input). ICU walks the same text through its "
            "UTF-8 text interface and, separately, over a UTF-16 copy made before timing. ICU "
            f"implements Unicode {text.get('icu_unicode', '?')}, velkari 17.0.0; the two found "
            f"the same number of clusters on {', '.join(agree) if agree else 'none of the files'}"
            f"{'' if len(agree) == len(text['corpora']) else ' (and not on the others)'}.", ""]
    out += table(["Corpus", "Size", "velkari MB/s", "ICU UTF-8 MB/s", "Ratio", "ICU UTF-16 MB/s", "Ratio"], rows)
    rows = []
    for name, corpus in text["corpora"].items():
        r = corpus["rows"]
        copy = r["memcpy into a buffer"]["best_mb_s"]
        new_copy = r["copy into a new std::string"]["best_mb_s"]
        validate = r["validate_utf8"]["best_mb_s"]
        append = r["append_with_replacement, reused string"]["best_mb_s"]
        decode = r["decode_with_replacement, new string"]["best_mb_s"]
        rows.append([name, sig(copy / 1e3), sig(validate / 1e3), plain_ratio(validate / copy),
                     sig(append / 1e3), plain_ratio(append / copy), sig(decode / 1e3),
                     plain_ratio(decode / new_copy)])
    out += ["UTF-8 validation and decoding with replacement against copying the same bytes "
            "(GB/s; the ratio is velkari's speed over the copy's, 1× = as fast as memcpy). These "
            "run at memory speed, which other processes' memory traffic lowers on a shared "
            "machine even when CPU time is counted, so here every figure is the **best** of the "
            "15 runs rather than the median:", ""]
    out += table(["Corpus", "memcpy", "validate", "vs memcpy", "decode, reused buffer", "vs memcpy",
                  "decode, new string", "vs copy to new string"], rows)
    return out


def ranked_section(results: dict[str, Any], charts: dict[str, str]) -> list[str]:
    """The rank-order encoding (velkari_tools.Model.encode_ranked) beside the peers, as
    bench/bench_ranked.py prints it, with its goals."""
    ranked = results.get("ranked")
    if not ranked:
        return []
    return ["## The rank-order encoding", "",
            "`velkari_tools.Model.encode_ranked` and `encode_batch`, with models trained here from "
            "empty and, for the round trips, from the byte-fallback model; the peers learn as many "
            "merges from the same text. Throughput is per paragraph of held-out text (one call "
            "each) and for one string of about 1 MB, one thread; each line names its goal. "
            f"From `{ranked['command']}`:", "",
            "```text", ranked["output"].rstrip(), "```", ""]


def commands_section(results: dict[str, Any], charts: dict[str, str]) -> list[str]:
    return ["## Commands", "",
            "Everything above came from one command, run from the repository's root:", "",
            "```sh", results["command"], "```", "",
            "It builds the corpora (`bench/corpora.py`, which downloads the documentation packages "
            "with `apt-get download` once), compiles the C++ harnesses against `src/` with "
            "`g++ -std=c++20 -O3 -DNDEBUG` (the release build's optimisation), runs every "
            "measurement and writes this report, `results.json` and the charts to "
            "`bench/results/`. `.venv/bin/python bench/run.py --report-only` rewrites the report "
            "and charts from `results.json`. The scripts `bench/bench_train.py`, `bench/bench_text.py` "
            "and `bench/bench_encode.py` print more detail on one area each.", ""]


def plural(count: int, noun: str) -> str:
    return f"{count} {noun}{'' if count == 1 else 's'}"


def cluster_counts_agree(rows: dict[str, Any]) -> bool:
    """Whether velkari and ICU reported the same number of clusters (from the lines' notes)."""
    counts = [note_count(row["note"]) for label, row in rows.items()
              if label == "segmentation, for_each_cluster" or (label.startswith("ICU") and "UTF-8" in label)]
    return len(counts) == 2 and counts[0] is not None and counts[0] == counts[1]


def note_count(note: str) -> int | None:
    words = note.split()
    return int(words[0]) if words and words[0].isdigit() else None


def median(values: list[float]) -> float:
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def mean(values: list[float]) -> float:
    return sum(values) / len(values)


# ---------------------------------------------------------------------------------------------
# Other tokenizer libraries (bench/peers.py)

PEER_LABELS = {
    "velkari": "velkari",
    "hf_byte": "HF tokenizers BPE, byte-level",
    "hf_whitespace": "HF tokenizers BPE, whitespace",
    "sentencepiece": "sentencepiece BPE",
    "tiktoken": "tiktoken (byte-level model)",
}
TRAINING_LABELS = {"english": "1 chunk English", "english_4_chunks": "4 chunks English", "mixed": "multilingual"}
ENCODING_LABELS = {"english": "English", "mixed": "multilingual"}


def lead(value: float) -> str:
    """velkari's standing against the best peer: above 1, velkari is ahead (faster, or less
    memory)."""
    if value >= 1.05:
        return f"**{value:.2f}× ahead**"
    if value > 0.95:
        return f"{value:.2f}× (level)"
    return f"{value:.2f}× (behind)"


def micro(value: float) -> str:
    return f"{sig(value * 1e6)} µs"


def peer_comparisons(results: dict[str, Any]) -> list[dict[str, Any]]:
    """Every velkari figure beside the best peer's: group, what, unit, velkari's value, every
    peer's value (higher is better unless `lower`), the best peer and the ratio (> 1: velkari
    is ahead)."""
    peers = results.get("peers")
    if not peers:
        return []
    rows: list[dict[str, Any]] = []

    def add(group: str, what: str, unit: str, values: dict[str, float], lower: bool, note: str = "") -> None:
        ours = values.pop("velkari")
        best = (min if lower else max)(values, key=values.__getitem__)
        rows.append({"group": group, "what": what, "unit": unit, "velkari": ours, "peers": values,
                     "best": best, "lower": lower, "note": note,
                     "ratio": values[best] / ours if lower else ours / values[best]})

    for label, corpus in peers["training"].items():
        name = TRAINING_LABELS.get(label, label)
        trainers = {k: v for k, v in corpus.items() if isinstance(v, dict)}
        add("Training", f"{name}, {corpus['target_merges']:,} merges", "s CPU",
            {k: v["cpu_s"] for k, v in trainers.items()}, True)
    for label, corpus in peers["encoding"].items():
        name = ENCODING_LABELS.get(label, label)
        t = corpus["tokenizers"]
        add("Encoding", f"{name}, one call per paragraph", "MB/s",
            {k: mb_s(corpus["paragraph_bytes"], v["encode_paragraphs_s"]) for k, v in t.items()}, False)
        batch = {k: mb_s(corpus["paragraph_bytes"], v["encode_batch_s"]) for k, v in t.items() if "encode_batch_s" in v}
        batch["velkari"] = mb_s(corpus["paragraph_bytes"], t["velkari"]["encode_paragraphs_s"])
        add("Encoding", f"{name}, paragraphs in one batch call (velkari: a call each)", "MB/s", batch, False,
            "velkari has no batch call: its figure is one call per paragraph")
        add("Encoding", f"{name}, one {size(corpus['string_bytes'])} string", "MB/s",
            {k: mb_s(corpus["string_bytes"], v["encode_string_s"]) for k, v in t.items()}, False)
        add("Decoding", f"{name}, one call per paragraph", "MB/s",
            {k: mb_s(corpus["paragraph_bytes"], v["decode_paragraphs_s"]) for k, v in t.items()}, False)
        add("Decoding", f"{name}, one call per sentence", "µs/call",
            {k: v["decode_sentences_s"] / corpus["sentences"] for k, v in t.items()}, True)
    english = peers["encoding"].get("english")
    if english:
        t = english["tokenizers"]
        short = f"a {english['short_bytes']}-byte string"
        add("Per call", f"encode {short}", "µs/call", {k: v["encode_short_s"] for k, v in t.items()}, True)
        add("Per call", f"decode {short}", "µs/call", {k: v["decode_short_s"] for k, v in t.items()}, True)
    for label, corpus in peers["training"].items():
        trainers = {k: v for k, v in corpus.items() if isinstance(v, dict)}
        add("Memory", f"training, {TRAINING_LABELS.get(label, label)}", "MiB",
            {k: max(v["growth_mib"], 0.01) for k, v in trainers.items()}, True)
    for label, corpus in peers["encoding"].items():
        add("Memory", f"encoding the {size(corpus['string_bytes'])} {ENCODING_LABELS.get(label, label)} string",
            "MiB", {k: max(v["encode_peak"]["growth_mib"], 0.01) for k, v in corpus["tokenizers"].items()}, True)
    return rows


def peer_value(value: float, unit: str) -> str:
    if unit == "µs/call":
        return micro(value)
    if unit == "s CPU":
        return seconds(value)
    return f"{sig(value)} {unit}"


def peers_section(results: dict[str, Any], charts: dict[str, str]) -> list[str]:
    peers = results.get("peers")
    if not peers:
        return []
    rows = peer_comparisons(results)
    versions = ", ".join(f"`{name}` {version}" for name, version in peers["versions"].items())
    out = ["## Against other tokenizer libraries", ""]
    out += [f"General-purpose tokenizer libraries of other designs, installed from PyPI by the "
            f"`bench` extra ({versions}): the Hugging Face `tokenizers` BPE trainer and encoder "
            "with the byte-level pre-tokenizer (GPT-2's split pattern, over bytes) and with the "
            "whitespace pre-tokenizer (`\\w+|[^\\w\\s]+`, over characters), `sentencepiece` BPE "
            "(identity normalization, every character covered), and `tiktoken` with an encoding "
            "built in the benchmark from the byte-level model trained on the same text (its ranks "
            "are that model's merges in the order learned; nothing is downloaded). Every library "
            "runs on **one thread**, batch calls included. Each peer is given the vocabulary size "
            "that makes it learn **as many merges as velkari learned** from the same file (found "
            "by a first, untimed training). Ratios are velkari's figure against the **best peer** "
            "on that row: above 1, velkari is ahead (faster, or less memory). A copy of this "
            "report is committed as `bench/snapshot/REPORT.md`; `bench/run.py --snapshot` "
            "writes it again.", ""]
    out += chart(charts, "peers", "velkari against the best peer, as a ratio")
    table_rows = [[r["group"], r["what"], peer_value(r["velkari"], r["unit"]),
                   f"{PEER_LABELS[r['best']]}: {peer_value(r['peers'][r['best']], r['unit'])}",
                   lead(r["ratio"])] for r in rows]
    out += table(["Area", "Figure", "velkari", "Best peer", "Ratio"], table_rows, "llrrr")
    out += peer_wins(results, rows)
    out += peer_training_table(results)
    out += peer_encoding_tables(results, charts)
    return out


def corpus_section(results: dict[str, Any], charts: dict[str, str]) -> list[str]:
    corpus = results.get("corpus")
    if not corpus:
        return []
    out = ["## Encoding a corpus on every core", ""]
    out += [f"`velkari encode` (`velkari_tools.encode_corpus`) on each corpus cut into documents of "
            f"about 4 KB in one `.jsonl` file, repeated to at least {corpus['min_mb']:g} MB, shards of "
            f"{size(corpus['shard_bytes'])}; best of {corpus['runs']} runs taken in turn. Wall-clock "
            "time of the whole call, start-up of the workers included; CPU time summed over every "
            "process of the call. The Dask cluster (2 worker processes, one thread each) is started "
            f"once beforehand ({corpus['dask_cluster_start_seconds']:.1f} s); \"new cluster\" is one "
            "call that starts and stops its own, as `velkari encode --dask local` does. Goals: 2 "
            "processes at least 1.8 times one process; the shared cluster within 15 % of the "
            "process pool.", ""]
    rows = []
    for name, figures in corpus["corpora"].items():
        engines = figures["engines"]
        base = engines["1 process"]["seconds"]
        pool = engines["2 processes"]["seconds"]
        for label, figure in engines.items():
            rows.append([name if label == "1 process" else "", label, f"{figure['seconds']:.2f} s",
                         f"{figure['mb_per_s']:.1f}", f"{base / figure['seconds']:.2f}x",
                         f"{figure['seconds'] / pool:.2f}x", f"{figure['cpu_seconds']:.2f} s"])
        rows.append(["", f"outputs identical: {figures['identical']}; {size(figures['bytes'])}, "
                     f"{figures['documents']:,} documents; load before {figures['load_average']:.1f}",
                     "", "", "", "", ""])
    out += table(["Corpus", "Engine", "Time", "MB/s", "vs 1 process", "time vs pool", "CPU"], rows,
                 "llrrrrr")
    return out


def peer_wins(results: dict[str, Any], rows: list[dict[str, Any]]) -> list[str]:
    behind = [r for r in rows if r["ratio"] < 0.95]
    out = ["### Where a peer wins, and why", ""]
    if behind:
        out += [f"- {r['group']}, {r['what']}: {PEER_LABELS[r['best']]} "
                f"{peer_value(r['peers'][r['best']], r['unit'])} against velkari's "
                f"{peer_value(r['velkari'], r['unit'])} ({r['ratio']:.2f}×)."
                + (f" ({r['note']}.)" if r["note"] else "") for r in behind]
        out += [""]
    else:
        out += ["No peer is ahead of velkari on any row of this run.", ""]
    encoding = results["peers"]["encoding"]
    english = encoding.get("english") or next(iter(encoding.values()))
    t = english["tokenizers"]
    ours = english["paragraph_bytes"] / t["velkari"]["paragraph_tokens"]
    theirs = ", ".join(f"{PEER_LABELS[k]} {english['paragraph_bytes'] / v['paragraph_tokens']:.2f}"
                       for k, v in t.items() if k != "velkari")
    out += ["The work per byte is not the same. The peers first **split the text into words** "
            "(a regular expression, or whitespace) and merge only inside a word: each merge loop "
            "runs over a few bytes, and a word that is a token (or was met before, in the "
            "libraries that cache words) costs one lookup. velkari has no word boundaries: it "
            "**merges across them**, over the whole call's sequence of grapheme clusters, always "
            "taking the most frequent adjacent pair of that sequence, and stops at the first most "
            "frequent pair that is not a learned merge. It keeps exact pair counts over the whole "
            "call, which costs more per byte than a short word, and it compresses differently: "
            "with the same number of merges, held-out English paragraphs encode to "
            f"**{ours:.2f} bytes per token** with velkari against {theirs} for the peers, so "
            "velkari also produces (and decodes) more ids per byte; the tables below give bytes "
            "per token for every tokenizer on the same text. Training differs too: velkari reads "
            f"its file in chunks of {results['chunk_bytes']:,} bytes and learns at most 700 "
            "merges per chunk from pairs seen at least 10 times, while the peers count over the "
            "whole file at once.", ""]
    out += ["Memory follows the same difference. A word-based trainer keeps each distinct word "
            "once with its count, so its memory grows with the vocabulary of words; velkari keeps "
            "the chunk's whole sequence of cluster ids with the count and positions of every "
            "adjacent pair, so its memory grows with the length of the chunk. Encoding one long "
            "string, velkari builds its pair structures over the whole string, while tiktoken "
            "holds one word at a time besides the result (the HF encoders also keep every "
            "token's string and offsets, hence their larger figure).", ""]
    return out


def peer_training_table(results: dict[str, Any]) -> list[str]:
    training = results["peers"]["training"]
    files = results.get("files", {})
    names = {"english": "english_train", "english_4_chunks": "english_4_chunks", "mixed": "mixed_train"}
    out = ["### Training with matched merges", ""]
    out += ["Each training is a whole call in a fresh process that reads the file itself; median "
            f"of {plural(peer_runs(training), 'run')}"
            ", taken in rounds that go through the trainers in turn; CPU time of the process "
            "(one thread), wall time beside it; memory is the growth of the peak resident set "
            "over the call (largest of the runs). Files: `english_train` (the first chunk of "
            "english), `english_4_chunks` (its first four chunks, "
            f"{size(files.get('english_4_chunks', {}).get('bytes', 0))}) and `mixed_train`.", ""]
    rows = []
    for label, corpus in training.items():
        for kind, row in corpus.items():
            if not isinstance(row, dict):
                continue
            rows.append([f"{TRAINING_LABELS.get(label, label)} (`{names.get(label, label)}`, "
                         f"{size(corpus['bytes'])})", PEER_LABELS[kind],
                         f"{row['vocab_size']:,}" if kind != "velkari" else "",
                         f"{row['vocab']:,}", f"{row['merges']:,}"
                         + ("" if row["merges"] == corpus["target_merges"] else " (**not matched**)"),
                         seconds(row["cpu_s"]), seconds(row["wall_s"]), f"{sig(row['growth_mib'])} MiB"])
    out += table(["Training text", "Trainer", "Vocabulary size asked", "Tokens", "Merges", "CPU",
                  "Wall", "Peak memory growth"], rows, "llrrrrrr")
    return out


def peer_runs(training: dict[str, Any]) -> int:
    for corpus in training.values():
        for row in corpus.values():
            if isinstance(row, dict):
                return row["runs"]
    return 0


def peer_encoding_tables(results: dict[str, Any], charts: dict[str, str]) -> list[str]:
    encoding = results["peers"]["encoding"]
    out = ["### Encoding and decoding held-out text", ""]
    out += chart(charts, "peers_throughput", "encoding and decoding throughput of every tokenizer")
    first = next(iter(encoding.values()))
    runs = first["tokenizers"]["velkari"]["runs"]
    out += ["Models trained on `english_train` and `mixed_train` (the trainings above); the text "
            "encoded is held out: paragraphs of `english_held_out` (blocks between blank lines) "
            "and of `mixed_held_out` (lines), one `encode` call each, then the same list in the "
            "library's batch call, then one string of the held-out text's first bytes. Decoding "
            "takes the ids of each paragraph, and of each sentence (20 to 200 bytes) of those "
            "paragraphs, one call each. MB/s counts the UTF-8 bytes of the original text. CPU "
            f"time, median of {plural(runs, 'round')}; every round takes the tokenizers in turn. "
            "Per-call figures loop one call for about 50 ms. Encoding memory is the growth of "
            "the peak resident set over one encode of the string, in a fresh process that has "
            "loaded all the models.", ""]
    for label, corpus in encoding.items():
        name = ENCODING_LABELS.get(label, label)
        t = corpus["tokenizers"]
        out += [f"**{name}**: {corpus['paragraphs']:,} paragraphs ({size(corpus['paragraph_bytes'])}, "
                f"mean {corpus['paragraph_bytes'] / corpus['paragraphs']:.0f} bytes"
                + (f"; {corpus['paragraphs_left_out']:,} left out that a tokenizer rejects"
                   if corpus["paragraphs_left_out"] else "")
                + f"), {corpus['sentences']:,} sentences, a string of {size(corpus['string_bytes'])}.", ""]
        rows = []
        for kind, v in t.items():
            rows.append([PEER_LABELS[kind],
                         sig(mb_s(corpus["paragraph_bytes"], v["encode_paragraphs_s"])),
                         sig(mb_s(corpus["paragraph_bytes"], v["encode_batch_s"])) if "encode_batch_s" in v else "none",
                         sig(mb_s(corpus["string_bytes"], v["encode_string_s"])),
                         f"{corpus['paragraph_bytes'] / v['paragraph_tokens']:.2f}",
                         f"{corpus['string_bytes'] / v['string_tokens']:.2f}",
                         sig(mb_s(corpus["paragraph_bytes"], v["decode_paragraphs_s"])),
                         micro(v["decode_sentences_s"] / corpus["sentences"]),
                         f"{v['round_trips'] / corpus['paragraphs']:.1%}",
                         f"{sig(v['encode_peak']['growth_mib'])} MiB"])
        out += table(["Tokenizer", "Encode per paragraph MB/s", "Batch call MB/s", "One string MB/s",
                      "Bytes/token, paragraphs", "Bytes/token, string", "Decode per paragraph MB/s",
                      "Decode per sentence", "Paragraphs that round-trip", "Encode memory"], rows, "lrrrrrrrrr")
    english = encoding.get("english")
    if english:
        t = english["tokenizers"]
        out += [f"One short string, `{SHORT_TEXT_SHOWN}` ({english['short_bytes']} bytes), per call: " +
                "; ".join(f"{PEER_LABELS[k]} encode {micro(v['encode_short_s'])}, decode {micro(v['decode_short_s'])}"
                          for k, v in t.items()) + ".", ""]
    checks = "; ".join(f"{ENCODING_LABELS.get(label, label)} {c['tiktoken_check']['identical']:,} of "
                       f"{c['tiktoken_check']['texts']:,}" for label, c in encoding.items())
    out += ["Round trips: velkari loses clusters its model never saw (they become id 0); "
            "sentencepiece maps unseen characters to `<unk>` and folds runs of spaces; the "
            "whitespace pre-tokenizer drops the spaces, so its decoded text never equals the "
            "input. The tiktoken encoding is checked against the byte-level model it was built "
            f"from: identical tokens on {checks} paragraphs, and a round trip on all of them.", ""]
    return out


SHORT_TEXT_SHOWN = "Tokenize this."



# The report's sections in order.
SECTIONS = [title_section, glance_section, peers_section, machine_section, corpora_section,
            training_section, encoding_section, decoding_section, ranked_section, corpus_section,
            unicode_section, commands_section]
