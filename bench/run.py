#!/usr/bin/env python3
"""Every benchmark in one command: corpora, training, encoding, decoding, the Unicode layer,
other tokenizer libraries, and encoding a corpus on every core (bench/bench_corpus.py).

Usage, from a fresh clone (the benchmark's own dependencies come from the `bench` extra):
    python -m venv .venv && .venv/bin/python -m pip install -q ".[bench]" && .venv/bin/python bench/run.py

Options:
    --quick        one run of everything and shorter plain references: checks the script, not
                   the figures
    --report-only  rewrites REPORT.md and the charts from bench/results/results.json
    --peers-only   measures only the other tokenizer libraries again (bench/peers.py), keeps the
                   rest of results.json, and rewrites the report
    --snapshot     then copies REPORT.md and its charts into bench/snapshot/ (committed, so that
                   readers see the figures without running anything)

Writes bench/results/ (git-ignored): REPORT.md, results.json, the charts (*.png) and the models
trained for the encoding figures. Other tokenizer libraries (Hugging Face `tokenizers`,
`sentencepiece`, `tiktoken`, from the `bench` extra) are trained and timed beside velkari by
bench/peers.py; without them that section is left out. Every figure is set beside a reference that does the same job
the straightforward way: the plain trainer and the plain encoder (recounting every pair after
every merge, bench/native/train_phases.cpp and bench/native/encode_compare.cpp), a plain decoder in Python,
ICU's character break iterator for segmentation, and a memory copy for UTF-8 decoding.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import struct
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent
sys.path.insert(0, str(BENCH))

import bench_corpus  # noqa: E402
import bench_text  # noqa: E402
import bench_train  # noqa: E402
import corpora  # noqa: E402
import peers  # noqa: E402

CORPORA = BENCH / "corpora"
RESULTS = BENCH / "results"
SNAPSHOT = BENCH / "snapshot"
BUILD = REPO / "build" / "bench"

from velkari_tools.constants import CHUNK_BYTES as CHUNK  # noqa: E402  (bytes the trainer reads at a time)
HELD_OUT = 3_000_000
SCALING_FILE_BYTES = 100_000_000
PLAIN_PREFIX = 1_000_000  # the plain encoder's input in the long-text table, at most
COMMAND = ('python -m venv .venv && .venv/bin/python -m pip install -q ".[bench]" && '
           '.venv/bin/python bench/run.py')

START = time.perf_counter()


def say(message: str) -> None:
    print(f"[{time.perf_counter() - START:6.1f} s] {message}", flush=True)


# ---------------------------------------------------------------------------------------------
# Machine, versions

def first_line(command: list[str]) -> str:
    try:
        return subprocess.run(command, capture_output=True, text=True, check=True).stdout.splitlines()[0]
    except (OSError, subprocess.CalledProcessError, IndexError):
        return "unknown"


def machine() -> dict[str, Any]:
    cpuinfo = Path("/proc/cpuinfo").read_text() if Path("/proc/cpuinfo").exists() else ""
    model = re.search(r"^model name\s*:\s*(.+)$", cpuinfo, re.M)
    flags = re.search(r"^flags\s*:\s*(.+)$", cpuinfo, re.M)
    flag_set = set(flags.group(1).split()) if flags else set()
    memory = re.search(r"^MemTotal:\s*(\d+)", Path("/proc/meminfo").read_text(), re.M) \
        if Path("/proc/meminfo").exists() else None
    os_name = platform.system()
    release = Path("/etc/os-release")
    if release.exists():
        pretty = re.search(r'^PRETTY_NAME="?([^"\n]+)"?', release.read_text(), re.M)
        if pretty:
            os_name = pretty.group(1)
    commit = first_line(["git", "-C", str(REPO), "rev-parse", "HEAD"])
    dirty = subprocess.run(["git", "-C", str(REPO), "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    import velkari
    try:
        import matplotlib
        matplotlib_version = matplotlib.__version__
    except ImportError:
        matplotlib_version = "not installed"
    return {
        "cpu": model.group(1).strip() if model else platform.processor() or "unknown",
        "logical_cpus": os.cpu_count(),
        "usable_cpus": len(os.sched_getaffinity(0)),
        "simd": ", ".join(flag for flag in ("sse4_2", "avx2", "avx512f") if flag in flag_set) or "none",
        "memory_gib": int(memory.group(1)) / 2**20 if memory else None,
        "os": f"{os_name}, kernel {platform.release()}, {platform.machine()}",
        "python": sys.version.split()[0],
        "compiler": first_line(["g++", "--version"]),
        "commit": commit,
        "dirty": bool(dirty),
        "module": Path(velkari.__file__).name,
        "matplotlib": matplotlib_version,
        "load_before": os.getloadavg(),
        "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
    }


# ---------------------------------------------------------------------------------------------
# Corpora

def cut_at_character(data: bytes, size: int) -> bytes:
    data = data[:size]
    while data and (data[-1] & 0xC0) == 0x80:
        data = data[:-1]
    if data and data[-1] >= 0xC0:  # a lead byte whose continuation was cut
        data = data[:-1]
    return data


def worst_case(size: int, seed: int = 1) -> bytes:
    """Runs of one character (1 to 5,000 long) and stretches of two alternating characters, in
    equal shares, over eight ASCII letters: every run of n makes n - 1 overlapping pairs."""
    rng = random.Random(seed)
    letters = "abcdefgh"
    parts, total = [], 0
    while total < size:
        length = rng.randint(1, 5000)
        if rng.random() < 0.5:
            piece = rng.choice(letters) * length
        else:
            first, second = rng.sample(letters, 2)
            piece = ((first + second) * (length // 2 + 1))[:length]
        parts.append(piece)
        total += length
    return "".join(parts)[:size].encode()


def scaling_text(english: bytes, mixed: bytes, size: int) -> bytes:
    """Pass 1 is english.txt then mixed.txt as they are; every later pass is the lines of both in
    a shuffled order (seed: the pass number). Passes are joined and cut at a line end."""
    lines = (english + mixed).splitlines(keepends=True)
    parts, total, seed = [english, mixed], len(english) + len(mixed), 1
    while total < size:
        seed += 1
        shuffled = lines[:]
        random.Random(seed).shuffle(shuffled)
        parts.append(b"".join(shuffled))
        total += len(parts[-1])
    data = b"".join(parts)[:size]
    return data[:data.rfind(b"\n") + 1]


def write_if_changed(path: Path, data: bytes) -> Path:
    if not path.exists() or path.stat().st_size != len(data) or path.read_bytes() != data:
        path.write_bytes(data)
    return path


def build_corpora(quick: bool) -> dict[str, Any]:
    built = corpora.build(quiet=True)
    english = built["english"].read_bytes()
    mixed = built["mixed"].read_bytes()
    mixed_lines = mixed.splitlines(keepends=True)
    files = {
        "english": built["english"],
        "mixed": built["mixed"],
        "worst": write_if_changed(CORPORA / "worst.txt", worst_case(CHUNK)),
        "english_train": write_if_changed(CORPORA / "english-train.txt", cut_at_character(english, CHUNK)),
    }
    files["english_4_chunks"] = write_if_changed(CORPORA / "english-4-chunks.txt", cut_at_character(english, 4 * CHUNK))
    rest = english[len(files["english_train"].read_bytes()):]
    files["english_rest"] = write_if_changed(CORPORA / "english-rest.txt", rest)
    files["english_held_out"] = write_if_changed(CORPORA / "english-held-out.txt", cut_at_character(rest, HELD_OUT))
    files["mixed_train"] = write_if_changed(
        CORPORA / "mixed-train.txt", b"".join(line for i, line in enumerate(mixed_lines) if i % 4))
    files["mixed_held_out"] = write_if_changed(
        CORPORA / "mixed-held-out.txt", b"".join(line for i, line in enumerate(mixed_lines) if i % 4 == 0))
    for name, source in (("english", "english"), ("mixed", "mixed"), ("worst", "worst")):
        files[f"{name}_first_chunk"] = write_if_changed(
            CORPORA / f"{name}-first-chunk.txt", cut_at_character(files[source].read_bytes(), CHUNK))
    files["a_run"] = write_if_changed(CORPORA / "a-run.txt", b"a" * 10_000_000)
    files["a_run_3mb"] = write_if_changed(CORPORA / "a-run-3MB.txt", b"a" * HELD_OUT)
    files["ab_alternating"] = write_if_changed(CORPORA / "ab-alternating.txt", b"ab" * (HELD_OUT // 2))
    scaling_size = 20_000_000 if quick else SCALING_FILE_BYTES
    scaling = CORPORA / f"scaling-{scaling_size // 1_000_000}MB.txt"
    if not scaling.exists() or not scaling_size - 100_000 < scaling.stat().st_size <= scaling_size:
        scaling.write_bytes(scaling_text(english, mixed, scaling_size))
    files["scaling"] = scaling
    return {name: str(path) for name, path in files.items()}


# ---------------------------------------------------------------------------------------------
# Timing helpers

def timed(call: Callable[[], Any], runs: int) -> tuple[dict[str, float], Any]:
    """Median CPU time of the process and median wall time over `runs` calls; the last result."""
    cpu, wall, result = [], [], None
    for _ in range(runs):
        cpu_start, wall_start = time.process_time(), time.perf_counter()
        result = call()
        wall.append(time.perf_counter() - wall_start)
        cpu.append(time.process_time() - cpu_start)
    return {"cpu_s": statistics.median(cpu), "wall_s": statistics.median(wall), "runs": runs}, result


def tsv(text: str) -> list[dict[str, float]]:
    lines = text.strip().splitlines()
    header = lines[0].split("\t")
    return [dict(zip(header, map(float, line.split("\t")))) for line in lines[1:]]


def median_of_dicts(rows: list[dict[str, float]]) -> dict[str, float]:
    return {key: statistics.median(row[key] for row in rows) for key in rows[0]}


# ---------------------------------------------------------------------------------------------
# Training

def training(files: dict[str, str], runs: int, quick: bool) -> dict[str, Any]:
    harness = bench_train.build_harness()
    out: dict[str, Any] = {"corpora": {}}
    for name in ("english", "mixed", "worst"):
        path = files[name]
        size = Path(path).stat().st_size
        say(f"training: whole calls on {name} ({size:,} bytes), {runs} runs")
        calls = [bench_train.train_call(path) for _ in range(runs)]
        call = median_of_dicts(calls)
        call["growth_mib"] = max(c["growth_mib"] for c in calls)
        say(f"training: phases on {name}, {runs} runs")
        phase_runs = [bench_train.phases(harness, Path(path)) for _ in range(runs)]
        phase_names = ["read_s", "text_s", "ids_s", "learn_s", "checkpoint_s"]
        per_chunk = {phase: statistics.median(sum(row[phase] for row in rows) / (size / CHUNK)
                                              for rows in phase_runs) for phase in phase_names}
        chunk_cpu = statistics.median(sum(row["chunk_cpu_s"] for row in rows) / (size / CHUNK)
                                      for rows in phase_runs)
        first_learn = statistics.median(rows[0]["learn_cpu_s"] for rows in phase_runs)
        say(f"training: plain trainer on the first chunk of {name} (one run)")
        started = time.perf_counter()
        plain = bench_train.phases(harness, Path(files[f"{name}_first_chunk"]), naive=True)[0]
        plain_wall = time.perf_counter() - started
        out["corpora"][name] = {
            "bytes": size,
            "chunks": size / CHUNK,
            "call": call,
            "per_chunk_cpu_s": call["cpu_s"] / (size / CHUNK),
            "per_chunk_wall_s": call["wall_s"] / (size / CHUNK),
            "phases_per_chunk": per_chunk,
            "harness_cpu_per_chunk_s": chunk_cpu,
            "first_chunk_learn_cpu_median_s": first_learn,
            "plain": {"first_chunk": plain, "process_wall_s": plain_wall,
                      "same_merges": True},  # the harness exits with an error when they differ
        }

    scaling = files["scaling"]
    size = Path(scaling).stat().st_size
    say(f"training: per-chunk phases across {size / 1e6:.0f} MB (one run)")
    rows = bench_train.phases(harness, Path(scaling))
    say(f"training: one whole call on {size / 1e6:.0f} MB")
    call = bench_train.train_call(scaling)
    out["scaling"] = {"bytes": size, "rows": rows, "call": call}
    return out


# ---------------------------------------------------------------------------------------------
# Encoding and decoding

def build_encode_harness() -> Path:
    output = BUILD / "encode_compare"
    output.parent.mkdir(parents=True, exist_ok=True)
    sources = [str(p) for folder in ("os", "text", "model", "tokenize")
               for p in sorted((REPO / "src" / folder).glob("*.cpp"))]
    subprocess.run(["g++", "-std=c++20", "-O3", "-DNDEBUG", "-Wall", "-Wextra", "-I", str(REPO / "src"),
                    str(BENCH / "native" / "encode_compare.cpp"), str(BENCH / "native" / "plain_pairs.cpp"),
                    *sources, "-o", str(output)], check=True)
    return output


def harness(program: Path, *arguments: Any) -> list[dict[str, float]]:
    result = subprocess.run([str(program), *map(str, arguments)], capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{program.name} {' '.join(map(str, arguments))} failed "
                         f"(ids differ from the plain encoder?):\n{result.stdout}{result.stderr}")
    return tsv(result.stdout)


def token_bytes(model_path: Path) -> list[bytes]:
    """The bytes of every id of a model file (`lookup`), empty for ids it lacks."""
    data = model_path.read_bytes()
    table = [b""] * 65536
    (count,) = struct.unpack_from("<Q", data, 0)
    offset = 8
    for _ in range(count):
        token, length = struct.unpack_from("<HQ", data, offset)
        offset += 10
        table[token] = data[offset:offset + length]
        offset += length
    return table


def plain_decode(table: list[bytes], ids: list[int]) -> str:
    return b"".join([table[i] for i in ids]).decode("utf-8", "replace")


PEAK_ONE = r"""
import json, sys, velkari
def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM"))
model = velkari.load_from_file(sys.argv[1])
text = open(sys.argv[2], encoding="utf-8").read()
before = peak()
ids = model.encode(text)
after = peak()
print(json.dumps({"before_mib": before / 1024, "after_mib": after / 1024, "ids": len(ids)}))
"""


def sentences_and_paragraphs(text: str) -> dict[str, list[str]]:
    paragraphs = [p.strip() for p in text.split("\n\n")]
    sentences = [s for p in paragraphs for s in re.split(r"(?<=[.!?])\s+", p.replace("\n", " "))]
    return {
        "sentences": [s for s in sentences if 20 <= len(s.encode()) <= 200][:20_000],
        "paragraphs": [p for p in paragraphs if 100 <= len(p.encode()) <= 1000][:5_000],
    }


def encoding(files: dict[str, str], runs: int, quick: bool) -> dict[str, Any]:
    import velkari

    program = build_encode_harness()
    models_dir = RESULTS / "models"
    models_dir.mkdir(parents=True, exist_ok=True)
    models: dict[str, Path] = {}
    out: dict[str, Any] = {"models": {}}
    for name, source in (("english", "english_train"), ("mixed", "mixed_train"), ("worst", "worst")):
        say(f"encoding: training the {name} model on {Path(files[source]).name}")
        models[name] = models_dir / f"{name}.model"
        info = bench_train.train_call(files[source], keep_model=models[name])
        out["models"][name] = {"trained_on": Path(files[source]).name, "tokens": info["tokens"]}

    texts = [
        ("English, held out", "english", files["english_held_out"]),
        ("English, its training text", "english", files["english_train"]),
        ("mixed scripts, held out", "mixed", files["mixed_held_out"]),
        ("mixed scripts, its training text", "mixed", files["mixed_train"]),
        ("worst case, its training text", "worst", files["worst"]),
        ('"a" * 3,000,000', "worst", files["a_run_3mb"]),
        ('"ab" * 1,500,000', "worst", files["ab_alternating"]),
    ]
    long_rows = []
    loaded = {name: velkari.load_from_file(str(models[name])) for name in ("english", "mixed", "worst")}
    tables = {name: token_bytes(models[name]) for name in ("english", "mixed", "worst")}
    with tempfile.TemporaryDirectory() as scratch:
        for label, model_name, path in texts:
            say(f"encoding: {label}")
            text = Path(path).read_text(encoding="utf-8")
            size = len(text.encode())
            model = loaded[model_name]
            encode_time, ids = timed(lambda: model.encode(text), runs)
            decode_time, decoded = timed(lambda: model.decode(ids), runs)
            plain_decode_time, plain_decoded = timed(lambda: plain_decode(tables[model_name], ids), runs)
            prefix = PLAIN_PREFIX // (10 if quick else 1)
            if size <= prefix:
                core = harness(program, models[model_name], path, "scale", prefix, 0) * 2
            else:
                core = harness(program, models[model_name], path, "scale", prefix, prefix, 0)
            long_rows.append({
                "label": label, "model": model_name, "bytes": size, "ids": len(ids),
                "clusters": int(core[-1]["clusters"]),
                "encode": encode_time, "decode": decode_time, "plain_decode": plain_decode_time,
                "decoded_bytes": len(decoded.encode()), "round_trip": decoded == text,
                "oov_ids": ids.count(0),
                "decoders_agree": decoded == plain_decoded,
                "core_whole": core[-1], "core_prefix": core[0],
            })
        out["long"] = long_rows

        say("encoding: short calls")
        held_out = Path(files["english_held_out"]).read_text(encoding="utf-8")
        model = loaded["english"]
        short = {}
        for kind, pieces in sentences_and_paragraphs(held_out).items():
            usable = []
            for piece in pieces:  # a piece merged down to one id fails; leave such pieces out
                try:
                    model.encode(piece)
                    usable.append(piece)
                except BaseException as error:  # FatalError derives from BaseException
                    if type(error).__name__ != "FatalError":
                        raise
            encode = model.encode
            python_time, _ = timed(lambda: [encode(p) for p in usable], runs)
            pieces_file = Path(scratch) / f"{kind}.bin"
            pieces_file.write_bytes(b"\0".join(p.encode() for p in usable))
            calls = harness(program, models["english"], pieces_file, "calls")[0]
            short[kind] = {"calls": len(usable), "bytes": sum(len(p.encode()) for p in usable),
                           "left_out": len(pieces) - len(usable), "python": python_time, "core": calls}
        out["short"] = short

    say("encoding: scaling with text length")
    lengths = [1_000, 3_000, 10_000, 30_000, 100_000, 300_000, 1_000_000, 3_000_000, 10_000_000]
    series = [
        ("English, held out", "english", files["english_rest"], lengths, 300_000 if quick else 10_000_000),
        ("English, its training text", "english", files["english_train"], lengths[:7] + [0],
         100_000 if quick else 1_000_000),
        ('"a" * N', "worst", files["a_run"], lengths, 10_000_000),
    ]
    out["scaling"] = []
    for label, model_name, path, series_lengths, plain_max in series:
        say(f"encoding: scaling, {label}")
        rows = harness(program, models[model_name], path, "scale", plain_max, *series_lengths)
        out["scaling"].append({"label": label, "model": model_name, "plain_max": plain_max, "rows": rows})

    say("encoding: peak memory")
    held_out_path = files["english_held_out"]
    python_peak = subprocess.run([sys.executable, "-c", PEAK_ONE, str(models["english"]), held_out_path],
                                 capture_output=True, text=True, check=True).stdout
    out["memory"] = {
        "python": json.loads(python_peak),
        "core": harness(program, models["english"], held_out_path, "peak", "velkari")[0],
        "plain": harness(program, models["english"], held_out_path, "peak", "plain")[0],
        "bytes": Path(held_out_path).stat().st_size,
    }
    return out


# ---------------------------------------------------------------------------------------------
# The Unicode layer (bench/bench_text.py's program)

TEXT_LINE = re.compile(r"^\s+(.+?)\s+([\d.]+) MB/s \(median\s+([\d.]+) MB/s\)(.*)$")


def text_layer(files: dict[str, str]) -> dict[str, Any]:
    program = BUILD / "bench_text"
    program.parent.mkdir(parents=True, exist_ok=True)
    out: dict[str, Any] = {"icu": True, "corpora": {}}
    try:
        bench_text.compile_bench(program, with_icu=True)
    except subprocess.CalledProcessError:
        say("text layer: ICU is not installed (Debian: libicu-dev); measuring without it")
        bench_text.compile_bench(program, with_icu=False)
        out["icu"] = False
    for name in ("english", "mixed", "worst"):
        say(f"text layer: {name}")
        result = subprocess.run([str(program), files[name]], capture_output=True, text=True, check=True)
        rows: dict[str, dict[str, Any]] = {}
        for line in result.stdout.splitlines():
            match = TEXT_LINE.match(line)
            if match:
                rows[match.group(1)] = {"best_mb_s": float(match.group(2)),
                                        "median_mb_s": float(match.group(3)), "note": match.group(4).strip()}
        out["corpora"][name] = {"bytes": Path(files[name]).stat().st_size, "rows": rows}
        icu = next((label for label in rows if label.startswith("ICU ")), None)
        if icu:
            out["icu_version"] = icu.split()[1]
            unicode_version = re.search(r"Unicode ([\d.]+)", rows[icu]["note"])
            out["icu_unicode"] = unicode_version.group(1) if unicode_version else "?"
    return out


# ---------------------------------------------------------------------------------------------

def ranked(quick: bool) -> dict[str, Any]:
    """What bench/bench_ranked.py prints: the rank-order encoding and its batch call beside
    `encode` and the peers, against its goals."""
    command = [sys.executable, str(Path(__file__).resolve().parent / "bench_ranked.py"),
               "--repeats", "1" if quick else "5"]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return {"command": " ".join(["python", "bench/bench_ranked.py", *command[2:]]),
            "output": done.stdout}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one run each, short references")
    parser.add_argument("--report-only", action="store_true", help="rewrite the report from results.json")
    parser.add_argument("--peers-only", action="store_true",
                        help="measure only the other tokenizer libraries again, keep the rest of results.json")
    parser.add_argument("--snapshot", action="store_true",
                        help="copy REPORT.md and its charts into bench/snapshot/ (committed)")
    args = parser.parse_args()

    import plots
    import report

    RESULTS.mkdir(parents=True, exist_ok=True)
    results_file = RESULTS / "results.json"
    runs = 1 if args.quick else 5
    peer_training_runs = 1 if args.quick else 3
    if args.peers_only:
        results = json.loads(results_file.read_text())
        files = build_corpora(results["quick"])
        results["peers"] = peers.run(files, runs, peer_training_runs, args.quick, RESULTS / "models" / "peers", say)
        results_file.write_text(json.dumps(results, indent=1))
    elif not args.report_only:
        results = {"command": COMMAND + (" --quick" if args.quick else ""),
                   "quick": args.quick, "runs": runs, "chunk_bytes": CHUNK,
                   "plain_prefix": PLAIN_PREFIX // (10 if args.quick else 1)}
        say("machine and versions")
        results["machine"] = machine()
        say("corpora (bench/corpora.py, then the derived files)")
        files = build_corpora(args.quick)
        results["files"] = {name: {"path": str(Path(path).relative_to(REPO)), "bytes": Path(path).stat().st_size}
                            for name, path in files.items()}
        results["text"] = text_layer(files)
        results["training"] = training(files, runs, args.quick)
        results["encoding"] = encoding(files, runs, args.quick)
        results["peers"] = peers.run(files, runs, peer_training_runs, args.quick, RESULTS / "models" / "peers", say)
        say("corpus encoding: velkari encode with 1 and 2 processes and a Dask LocalCluster")
        results["corpus"] = bench_corpus.measure(runs=1 if args.quick else 3, min_mb=0 if args.quick else 60)
        say("the rank-order encoding beside the peers (bench/bench_ranked.py)")
        results["ranked"] = ranked(args.quick)
        results["machine"]["load_after"] = os.getloadavg()
        results["elapsed_s"] = time.perf_counter() - START
        results_file.write_text(json.dumps(results, indent=1))
    results = json.loads(results_file.read_text())
    charts = plots.write_all(results, RESULTS)
    report.write(results, charts, RESULTS / "REPORT.md")
    say(f"wrote {RESULTS / 'REPORT.md'} and {len(charts)} charts")
    if args.snapshot:
        snapshot(charts)


def snapshot(charts: dict[str, str]) -> None:
    """Replaces bench/snapshot/ with this run's report and charts. The charts are stored with a
    palette of 64 colours, a third of their size, so that the committed copy stays small."""
    SNAPSHOT.mkdir(exist_ok=True)
    for old in SNAPSHOT.glob("*.png"):
        old.unlink()
    shutil.copyfile(RESULTS / "REPORT.md", SNAPSHOT / "REPORT.md")
    for name in charts.values():
        try:
            from PIL import Image  # comes with matplotlib
            with Image.open(RESULTS / name) as image:
                image.convert("RGB").quantize(colors=64, method=Image.Quantize.MEDIANCUT).save(
                    SNAPSHOT / name, optimize=True)
        except ImportError:
            shutil.copyfile(RESULTS / name, SNAPSHOT / name)
    total = sum(path.stat().st_size for path in SNAPSHOT.iterdir())
    say(f"copied the report and {len(charts)} charts to {SNAPSHOT} ({total / 1e3:.0f} kB)")


if __name__ == "__main__":
    main()
