#!/usr/bin/env python3
"""Throughput of the Unicode layer (src/text): grapheme segmentation against ICU's character
break iterator, UTF-8 validation and decoding with replacement against a memory copy.

Usage: python bench/bench_text.py [--no-icu] [CORPUS ...]

Builds the corpora with bench/corpora.py when they are missing (default: bench/corpora/english.txt
and mixed.txt), compiles bench/native/bench_text.cpp with the sources of src/text at the package's
optimisation level (-O3, no -march), linked against ICU (Debian: apt-get install libicu-dev;
ICU is a dependency of this benchmark only), and runs it once per corpus. --no-icu leaves ICU
out. Figures are MB/s (10^6 bytes of UTF-8 input per second of the thread's CPU time).
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent
sys.path.insert(0, str(BENCH))

import corpora  # noqa: E402


def compile_bench(output: Path, with_icu: bool) -> None:
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        sys.exit("no C++ compiler found (g++ or c++)")
    sources = [str(BENCH / "native" / "bench_text.cpp")] + sorted(str(p) for p in (REPO / "src" / "text").glob("*.cpp"))
    command = [compiler, "-std=c++20", "-O3", "-DNDEBUG", "-Wall", "-Wextra", f"-I{REPO / 'src'}",
               *sources, "-o", str(output)]
    if with_icu:
        command.append("-licuuc")
    else:
        command.insert(1, "-DVELKARI_BENCH_NO_ICU")
    print("$", " ".join(command), flush=True)
    subprocess.run(command, check=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--no-icu", action="store_true", help="do not compare with ICU")
    parser.add_argument("corpora", nargs="*", type=Path, help="UTF-8 text files to measure")
    args = parser.parse_args()
    paths = args.corpora or list(corpora.build(quiet=True).values())
    with tempfile.TemporaryDirectory() as scratch:
        program = Path(scratch) / "bench_text"
        compile_bench(program, with_icu=not args.no_icu)
        for path in paths:
            subprocess.run([str(program), str(path)], check=True)


if __name__ == "__main__":
    main()
