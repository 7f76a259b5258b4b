#!/usr/bin/env python3
"""Speed of encoding, decoding and merge learning, against a plain recounting encoder.

Usage: python bench/bench_encode.py [--quick]

Trains a model on one full chunk (3,067,833 bytes) of English prose, then times:
- `encode` of a 3 MB held-out text and of the training text itself;
- `encode` of 8 times the held-out text (it should scale about linearly);
- `encode` of 3 MB inputs built to be hard: runs of one character, two alternating characters,
  random clusters of the model, random code points, repeated words;
- many short calls, one paragraph of 100 to 1,000 bytes each;
- `decode` of the encoded texts (MB/s of output text);
- a whole training call per chunk (one and two chunks), everything included;
- the peak memory of one `encode` of the held-out text, in a process of its own;
- a plain encoder written here (count every pair, take the most frequent, merge, count again,
  with the same tie-break) on a slice of the held-out text, next to `encode` on the same slice.

Figures are wall-clock seconds, best of a few runs (the 8 x row also gives CPU time, which other
work on the machine disturbs less). Nothing is asserted.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import velkari

from velkari_tools.constants import CHUNK_BYTES  # noqa: E402
from velkari_tools.modelfile import read_model_file  # noqa: E402
HELD_OUT_BYTES = 3_000_000


def english_bytes() -> bytes:
    """The benchmark's English corpus, or, without it, English documentation found locally."""
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    try:
        import corpora  # type: ignore[import-not-found]
    except ImportError:
        corpora = None
    if corpora is not None:
        return corpora.build(quiet=True)["english"].read_bytes()
    sources = sorted(Path("/usr/share/vim").glob("vim*/doc/*.txt"))
    data = b"".join(path.read_bytes() for path in sources)
    if len(data) < CHUNK_BYTES + HELD_OUT_BYTES:
        sys.exit("no corpus: bench/corpora.py is missing and there is too little local documentation")
    return data


@contextlib.contextmanager
def quiet_stdout():
    """Training prints to file descriptor 1 directly; silence it for the timed call."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "wb") as devnull:
        os.dup2(devnull.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def best_of(runs: int, call) -> tuple[float, object]:
    best, result = float("inf"), None
    for _ in range(runs):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return best, result


def best_cpu_of(runs: int, call) -> float:
    """CPU seconds of the process (user and system): less sensitive than wall-clock time to
    other work on the machine."""
    best = float("inf")
    for _ in range(runs):
        start = time.process_time()
        call()
        best = min(best, time.process_time() - start)
    return best


def train(directory: Path, text: bytes, clock=time.perf_counter,
          start: bytes = bytes(24)) -> tuple[float, velkari.Data]:
    """A model trained on `text` in `directory` from the model file `start` (default: the empty
    model), its console lines discarded; returns the time of the training call by `clock`."""
    (directory / "empty").write_bytes(start)
    (directory / "train.txt").write_bytes(text)
    model = velkari.load_from_file(str(directory / "empty"))
    previous = os.getcwd()
    os.chdir(directory)
    try:
        with quiet_stdout():
            start = clock()
            model.train("train.txt", False, "train.log")
            elapsed = clock() - start
    finally:
        os.chdir(previous)
    return elapsed, model


def plain_encode(text: str, unicode_lookup, merges) -> list[int]:
    """Segment, map, then the tests' plain merge loop (recount after every merge, same ties)."""
    import regex

    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
    import train_reference

    oov = unicode_lookup.get("oov")
    ids = [unicode_lookup.get(cluster, oov) for cluster in regex.findall(r"\X", text)]
    return train_reference.plain_encode(ids, merges)


# The high-water mark of the process's own memory (Linux); ru_maxrss would carry over the
# parent's peak across exec.
PEAK_SCRIPT = """
import sys, velkari
def peak():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
model = velkari.load_from_file(sys.argv[1])
text = open(sys.argv[2], encoding="utf-8").read()
before = peak()
ids = model.encode(text)
print(before, peak(), len(ids))
"""


def encode_peak_kib(model_path: Path, text_path: Path) -> tuple[int, int]:
    """Peak resident size (KiB) of a fresh process before and after one `encode`."""
    out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(model_path), str(text_path)],
                         check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]), int(out[1])


def hard_inputs(unicode_lookup: dict[str, int], size: int) -> dict[str, str]:
    rng = random.Random(7)
    clusters = sorted(key for key in unicode_lookup if key != "oov")
    words = ["the", "tokenizer", "merges", "pairs", " ", "\n", "of", "a"]
    return {
        '"a" * N': "a" * size,
        '" " * N': " " * size,
        '"-" * N': "-" * size,
        '"ab" * N': "ab" * (size // 2),
        '"the " * N': "the " * (size // 4),
        "random known clusters": "".join(rng.choice(clusters) for _ in range(size // 2)),
        "random letters": "".join(rng.choice("etaoinsh ") for _ in range(size)),
        "random words": "".join(rng.choice(words) for _ in range(size // 4)),
        "random code points": "".join(chr(rng.randrange(0x4E00, 0x9FFF)) for _ in range(size // 3)),
    }


def paragraphs(text: str) -> list[str]:
    return [p for p in text.split("\n\n") if 100 <= len(p.encode()) <= 1000]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one run each, smaller plain slice")
    args = parser.parse_args()
    runs = 1 if args.quick else 3

    data = english_bytes()
    train_bytes = data[:CHUNK_BYTES]
    held_out = data[CHUNK_BYTES:CHUNK_BYTES + HELD_OUT_BYTES].decode("utf-8", errors="ignore")
    training_text = train_bytes.decode("utf-8", errors="replace")
    print(f"corpus: {len(data):,} bytes; training chunk {len(train_bytes):,} bytes; "
          f"held-out {len(held_out.encode()):,} bytes")

    with tempfile.TemporaryDirectory() as scratch:
        directory = Path(scratch)
        one_chunk = min(train(directory, train_bytes)[0] for _ in range(runs))
        two_chunks = min(train(directory, data[:2 * CHUNK_BYTES])[0] for _ in range(runs))
        _, model = train(directory, train_bytes)
        maps = read_model_file(directory / "tokenizer")
        unicode_lookup, merges = maps.unicode_lookup, maps.merges
        (directory / "held-out.txt").write_text(held_out, encoding="utf-8")
        peak_before, peak_after = encode_peak_kib(directory / "tokenizer", directory / "held-out.txt")
    print(f"model: {len(model.vocab()):,} tokens, {len(merges):,} merges")
    print()
    print("training call (read, segment, learn, checkpoint)  target <= 0.4 s per chunk")
    print(f"  one chunk                      {one_chunk:8.3f} s")
    print(f"  two chunks                     {two_chunks:8.3f} s  ({two_chunks / 2:.3f} s per chunk)")

    print()
    print("encode                                      seconds   MB/s      ids")
    rows = [("held-out text (target <= 0.15 s)", held_out), ("training text (target <= 0.5 s)", training_text)]
    for name, text in rows:
        elapsed, ids = best_of(runs, lambda: model.encode(text))
        print(f"  {name:40s} {elapsed:7.3f} {len(text.encode()) / elapsed / 1e6:7.1f} {len(ids):9,}")
    single, _ = best_of(runs, lambda: model.encode(held_out))
    eight = held_out * 8
    elapsed, _ = best_of(runs, lambda: model.encode(eight))
    single_cpu = best_cpu_of(runs, lambda: model.encode(held_out))
    eight_cpu = best_cpu_of(runs, lambda: model.encode(eight))
    print(f"  8 x held-out (target <= 10 x)            {elapsed:7.3f} {len(eight.encode()) / elapsed / 1e6:7.1f}"
          f"   ratio {elapsed / single:.1f} x; in CPU time {eight_cpu:.3f} s / {single_cpu:.3f} s = "
          f"{eight_cpu / single_cpu:.1f} x")
    del eight

    print()
    print("encode, hard 3 MB inputs (target <= 2 s each)")
    for name, text in hard_inputs(unicode_lookup, HELD_OUT_BYTES).items():
        elapsed, ids = best_of(runs, lambda: model.encode(text))
        print(f"  {name:40s} {elapsed:7.3f} {len(text.encode()) / elapsed / 1e6:7.1f} {len(ids):9,}")

    print()
    calls = paragraphs(held_out)
    size = sum(len(p.encode()) for p in calls)
    elapsed, _ = best_of(runs, lambda: [model.encode(p) for p in calls])
    print(f"short calls: {len(calls):,} paragraphs of 100 to 1,000 bytes, {size:,} bytes: "
          f"{elapsed:.3f} s, {size / elapsed / 1e6:.1f} MB/s (target >= 5 MB/s)")

    print()
    print("decode (target >= 200 MB/s of output)")
    for name, text in rows:
        ids = model.encode(text)
        elapsed, decoded = best_of(max(runs, 5), lambda: model.decode(ids))
        print(f"  {name.split(' (')[0]:40s} {elapsed:7.4f} s {len(decoded.encode()) / elapsed / 1e6:7.0f} MB/s")

    print()
    print(f"peak memory of one encode of the held-out text: {(peak_after - peak_before) / 1024:.0f} MiB above "
          f"the {peak_before / 1024:.0f} MiB of a process holding the model and the text")

    print()
    slice_bytes = 30_000 if args.quick else 100_000
    piece = held_out.encode()[:slice_bytes].decode("utf-8", errors="ignore")
    plain_time, plain_ids = best_of(1, lambda: plain_encode(piece, unicode_lookup, merges))
    fast_time, fast_ids = best_of(runs, lambda: model.encode(piece))
    print(f"plain recounting encoder on {len(piece.encode()):,} bytes of the held-out text: "
          f"{plain_time:.2f} s; encode {fast_time:.4f} s ({plain_time / fast_time:,.0f} x); "
          f"same ids: {plain_ids == fast_ids}")


if __name__ == "__main__":
    main()
