"""Time training: the whole call per chunk, its phases, a plain recount on one chunk, memory.

Usage: python bench/bench_train.py [--english FILE] [--mixed FILE] [--skip-naive]

Corpora (written under bench/corpora/, which git ignores):
- English prose: the standard library's documentation text, gathered as examples/demo.py does,
  repeated to the sizes needed (3 full chunks; 50 MB for the long run).
- Mixed-script prose: the translated messages of the system's gettext catalogues
  (/usr/share/locale/*/LC_MESSAGES/*.mo) in some twenty languages and a dozen scripts, when the
  machine has them; or any file given with --mixed.

Figures:
1. `Data.train` through the module, in a fresh process each, standard output to /dev/null:
   seconds per chunk and peak memory growth (maximum resident set size after the call less
   before it).
2. The phases of each chunk (read, text, ids, learn, checkpoint) from bench/native/train_phases.cpp,
   compiled here against src/ with the release build's flags.
3. Stage 2 on the first English chunk done the plain way (recount every iteration), against the
   incremental learner, which must learn the same merges.
"""

import argparse
import gettext
import json
import importlib.util
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CORPORA = ROOT / "bench" / "corpora"
from velkari_tools.constants import CHUNK_BYTES as CHUNK  # noqa: E402
MIXED_LANGUAGES = ["ru", "uk", "el", "ja", "zh_CN", "zh_TW", "ko", "ar", "he", "hi", "th", "ka",
                   "bg", "sr", "fa", "vi", "de", "fr", "tr", "pl", "bn", "ta", "am", "km"]

def english_text():
    spec = importlib.util.spec_from_file_location("demo", ROOT / "examples" / "demo.py")
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    return demo.gather_corpus()


def mixed_text():
    pieces = []
    for language in MIXED_LANGUAGES:
        for catalogue in sorted(Path("/usr/share/locale", language, "LC_MESSAGES").glob("*.mo")):
            try:
                with open(catalogue, "rb") as fp:
                    translations = gettext.GNUTranslations(fp)
            except (OSError, UnicodeDecodeError, LookupError):
                continue  # damaged, or in a charset this Python cannot decode
            for key in sorted(translations._catalog, key=str):
                value = translations._catalog[key]
                if isinstance(value, str) and value and any(ord(c) > 0x7F for c in value):
                    pieces.append(value + "\n")
    return "".join(pieces).encode()


def repeat_to(data, size):
    """`data` repeated to at most `size` bytes, cut at a character boundary."""
    return (data * (size // len(data) + 1))[:size].decode("utf-8", "ignore").encode()


def corpus(name, make, size):
    path = CORPORA / name
    if not path.exists() or not size - 4 < path.stat().st_size <= size:
        CORPORA.mkdir(parents=True, exist_ok=True)
        path.write_bytes(repeat_to(make(), size))
    return path


# A training call in a process of its own, standard output (the progress lines) to /dev/null.
# Peak memory is the kernel's high-water mark of the process's resident set (VmHWM); ru_maxrss
# would not do, since Linux carries it over from the parent across exec.
TRAIN_ONE = r"""
import json, shutil, sys, time, velkari
def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM"))
with open("empty.model", "wb") as f:
    f.write(bytes(24))
model = velkari.load_from_file("empty.model")
before = peak()
cpu, wall = time.process_time(), time.perf_counter()
model.train(sys.argv[1], False, "train.log")
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
after = peak()
if len(sys.argv) > 2:
    shutil.copyfile("tokenizer", sys.argv[2])
sys.stderr.write(json.dumps({"wall_s": wall, "cpu_s": cpu, "growth_mib": (after - before) / 1024,
                             "peak_mib": after / 1024, "tokens": len(model.vocab())}) + "\n")
"""


def train_call(path, keep_model=None):
    """One training call in a fresh process: wall_s, cpu_s, growth_mib, peak_mib, tokens."""
    with tempfile.TemporaryDirectory() as directory:
        arguments = [sys.executable, "-c", TRAIN_ONE, str(path)] + ([str(keep_model)] if keep_model else [])
        result = subprocess.run(arguments, cwd=directory, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise SystemExit(f"training on {path} failed:\n{result.stderr}")
    return json.loads(result.stderr.strip().splitlines()[-1])


def build_harness():
    out = ROOT / "build" / "bench" / "train_phases"
    out.parent.mkdir(parents=True, exist_ok=True)
    sources = [str(p) for folder in ("os", "text", "model", "tokenize", "train")
               for p in sorted((ROOT / "src" / folder).glob("*.cpp"))]
    subprocess.run(["g++", "-std=c++20", "-O3", "-DNDEBUG", "-Wall", "-Wextra", "-I", str(ROOT / "src"),
                    str(ROOT / "bench" / "native" / "train_phases.cpp"),
                    str(ROOT / "bench" / "native" / "plain_pairs.cpp"), *sources, "-o", str(out)], check=True)
    return out


def phases(harness, path, naive=False):
    with tempfile.TemporaryDirectory() as directory, open(os.devnull, "wb") as null:
        result = subprocess.run([str(harness), str(path)] + (["--naive"] if naive else []),
                                cwd=directory, stdout=null, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise SystemExit(result.stderr)
    lines = result.stderr.strip().splitlines()
    header = lines[0].split("\t")
    return [dict(zip(header, map(float, line.split("\t")))) for line in lines[1:]]


def show_phases(label, rows):
    print(f"  {label}: per chunk (s)  read  text   ids  learn  checkpoint   clusters  model")
    for row in rows:
        print(f"    chunk {int(row['chunk']):2d}  {int(row['bytes']):>9,} B  {row['read_s']:.3f} "
              f"{row['text_s']:.3f} {row['ids_s']:.3f} {row['learn_s']:.3f}  {row['checkpoint_s']:.4f}"
              f"   {int(row['clusters']):>9,}  {int(row['model_bytes']):>7,} B")
    mine = [row["read_s"] + row["text_s"] + row["ids_s"] + row["checkpoint_s"] for row in rows]
    print(f"    trainer's own share (read + text + ids + checkpoint): median "
          f"{statistics.median(mine):.3f} s per chunk; learning median "
          f"{statistics.median(row['learn_s'] for row in rows):.3f} s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--english", type=Path, help="English prose (default: stdlib docs)")
    parser.add_argument("--mixed", type=Path, help="mixed-script prose (default: gettext catalogues)")
    parser.add_argument("--skip-naive", action="store_true", help="skip the ~20 s plain recount")
    args = parser.parse_args()

    english = args.english or corpus("english-3-chunks.txt", english_text, 3 * CHUNK)
    english_50 = corpus("english-50MB.txt", english_text, 50_000_000)
    mixed = args.mixed
    if mixed is None and Path("/usr/share/locale").is_dir():
        data = mixed_text()
        if len(data) > CHUNK:
            mixed = corpus("mixed-3-chunks.txt", lambda: data, 3 * CHUNK)

    print(f"python {sys.version.split()[0]}, one thread, standard output to /dev/null")
    print("1. Data.train, whole call")
    for label, path in [("English", english), ("mixed-script", mixed), ("English 50 MB", english_50)]:
        if path is None:
            print(f"  {label}: no corpus")
            continue
        size = path.stat().st_size
        chunks = -(-size // CHUNK)
        runs = [train_call(path) for _ in range(5 if size < 20_000_000 else 2)]
        seconds = min(run["wall_s"] for run in runs)
        growth = max(run["growth_mib"] for run in runs)
        print(f"  {label}: {size:,} bytes, {chunks} chunks: {seconds:.2f} s, "
              f"{seconds / (size / CHUNK):.3f} s per full chunk (best of {len(runs)}); "
              f"peak memory growth {growth:.0f} MiB")

    print("2. Phases (bench/native/train_phases.cpp)")
    harness = build_harness()
    show_phases("English", phases(harness, english))
    if mixed is not None:
        show_phases("mixed-script", phases(harness, mixed))
    rows = phases(harness, english_50)
    learn = [row["learn_s"] for row in rows]
    print(f"  English 50 MB: learning per chunk min {min(learn):.3f} s, median "
          f"{statistics.median(learn):.3f} s, max {max(learn):.3f} s over {len(rows)} chunks")
    show_phases("English 50 MB", rows)

    if not args.skip_naive:
        print("3. Stage 2 of the first English chunk, recounting every iteration")
        first = CORPORA / "english-1-chunk.txt"
        first.write_bytes(english.read_bytes()[:CHUNK])
        row = phases(harness, first, naive=True)[0]
        print(f"  plain: {row['naive_s']:.1f} s; incremental learner: {row['learn_s']:.3f} s "
              f"(same merges); x{row['naive_s'] / row['learn_s']:.0f}")


if __name__ == "__main__":
    main()
