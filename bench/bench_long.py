#!/usr/bin/env python3
"""How the cost of one call grows with the text: `encode` and the rank-order encoding
(velkari_tools.Model.encode_ranked) on one string of 1, 8 and 32 MB, in a fresh process per call
so that each one's peak memory is its own.

Usage: python bench/bench_long.py MODEL [--repeats N] [--sizes 1,8,32]

The string is the held-out English text (after the fourth chunk of bench/corpora.py's English
corpus), repeated to 1 MB at a line boundary, then that megabyte repeated. For each encoding and
size: the best CPU time of `--repeats` calls, ns per byte, the time over the time of 1 MB beside
the size over 1 MB (the goal: 8x the text at most 9x the time), and the process's peak resident
memory beyond what it held before the first call (text and model loaded), beside the result's
size as a Python list and as 16-bit ids. Nothing is asserted.
"""

from __future__ import annotations

import argparse
import json
import resource
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpora  # noqa: E402

CHUNK = 3_067_833
ONE_MB = 1_000_000


def one_mb() -> str:
    english = corpora.build(quiet=True)["english"].read_bytes()
    english4 = english[:4 * CHUNK].rsplit(b"\n", 1)[0] + b"\n"
    held_out = english[len(english4):]
    base = (held_out * (ONE_MB // len(held_out) + 1))[:ONE_MB].rsplit(b"\n", 1)[0] + b"\n"
    return base.decode()


def child(model_path: str, encoding: str, megabytes: int, repeats: int) -> None:
    import velkari
    from velkari_tools import Model

    text = one_mb() * megabytes
    call = (Model(model_path).encode_ranked if encoding == "ranked"
            else velkari.load_from_file(model_path).encode)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    best, ids = float("inf"), 0
    for _ in range(repeats):
        start = time.process_time()
        result = call(text)
        best = min(best, time.process_time() - start)
        ids = len(result)
        del result
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": best, "bytes": len(text.encode()), "ids": ids,
                      "peak_extra_kib": peak - before}))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--sizes", default="1,8,32")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.model, args.child[0], int(args.child[1]), args.repeats)
        return
    sizes = [int(size) for size in args.sizes.split(",")]
    for encoding in ("ranked", "encode"):
        first = None
        for megabytes in sizes:
            out = subprocess.run([sys.executable, __file__, args.model, "--repeats", str(args.repeats),
                                  "--child", encoding, str(megabytes)], check=True, capture_output=True, text=True)
            row = json.loads(out.stdout)
            first = first or row
            print(f"{encoding:6} {megabytes:3} MB: {row['seconds'] * 1e3:8.1f} ms, "
                  f"{row['seconds'] * 1e9 / row['bytes']:5.1f} ns/byte, "
                  f"{row['seconds'] / first['seconds']:5.2f}x the time for {row['bytes'] / first['bytes']:5.2f}x the text; "
                  f"peak +{row['peak_extra_kib'] / 1024:6.1f} MiB (result: {row['ids']:,} ids, "
                  f"{row['ids'] * 8 / 2**20:.1f} MiB as a list, {row['ids'] * 2 / 2**20:.1f} MiB as ids)", flush=True)


if __name__ == "__main__":
    main()
