#!/usr/bin/env python3
"""Throughput of corpus encoding (velkari_tools.encode_corpus) with 1 and 2 processes and on a
Dask LocalCluster of 2 workers, on the English and the multilingual benchmark corpora.

Usage: python bench/bench_corpus.py [--runs N] [--min-mb MB] [--shard-bytes SIZE] [--ranked]
                                    [--json PATH]

Each corpus (bench/corpora.py builds them) is cut into documents of about 4 KB at line ends and
written as one .jsonl file, repeated until it holds --min-mb MB (default: once); a model is
trained on the corpus itself (`velkari train`, at most its first two chunks). Then every engine encodes the .jsonl file into a fresh directory, the
best of --runs runs is kept, and the outputs of all engines are checked to be the same bytes.

Figures: wall-clock seconds of the whole call, start-up included (the process pool spawns its
workers inside the call), and MB/s of input bytes; "start-up" is the time of the same call on two
shards of a few bytes (starting workers, loading the model, handing out the work), and "MB/s
after" the throughput once that is paid. The shared Dask cluster is started once, outside the
timed calls, and its start-up time is given on its own; "dask (new cluster)" is one call that
starts and stops its own cluster, as `velkari encode --dask local` does. The machine's load
average is printed beside the figures: other work on it lowers the speed-ups. "CPU s" is the
CPU time that the call cost in all processes (this one, the pool's workers, the cluster's
workers): what a second process adds beyond the work itself, whatever the load. Nothing is
asserted.
Results also go to bench/results/corpus.json (or --json PATH).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import platform
import resource
import shutil
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
from velkari_tools.constants import CHUNK_BYTES  # noqa: E402
DOCUMENT_BYTES = 4_000


def jsonl_documents(text_path: Path, out: Path, repeat: int) -> int:
    """Writes the corpus, `repeat` times over, as documents of about DOCUMENT_BYTES each, cut at
    line ends."""
    lines = []
    piece: list[str] = []
    size = 0
    with open(text_path, encoding="utf-8", errors="replace") as source:
        for line in source:
            piece.append(line)
            size += len(line)
            if size >= DOCUMENT_BYTES:
                lines.append(json.dumps({"text": "".join(piece)}, ensure_ascii=False) + "\n")
                piece, size = [], 0
    if piece:
        lines.append(json.dumps({"text": "".join(piece)}, ensure_ascii=False) + "\n")
    out.write_text("".join(lines) * repeat, encoding="utf-8")
    return len(lines) * repeat


def train_model(text_path: Path, workdir: Path) -> Path:
    from velkari_tools import TrainError, train

    sample = workdir / f"{text_path.stem}-sample.txt"
    sample.write_bytes(text_path.read_bytes()[:2 * CHUNK_BYTES])
    try:
        model = train(sample, workdir / f"{text_path.stem}-model", progress=False)
    except TrainError as error:
        sys.exit(f"training on {sample} failed: {error}")
    return Path(model.path)


def worker_cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def cpu_seconds(client) -> float:
    """CPU time used so far by this process, its finished children (a process pool's workers,
    a cluster of its own) and the shared cluster's workers."""
    total = worker_cpu_seconds()
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    total += children.ru_utime + children.ru_stime
    return total + sum(client.run(worker_cpu_seconds).values())


def files_of(directory: Path) -> dict[str, bytes]:
    return {path.name: path.read_bytes() for path in sorted(directory.iterdir())}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3, help="runs per figure (best is kept)")
    parser.add_argument("--min-mb", type=float, default=0,
                        help="repeat each corpus (in one file) until it has at least this many MB, "
                             "so that the start-up of the workers weighs less")
    parser.add_argument("--shard-bytes", type=int, default=None,
                        help="input bytes per shard (default: encode_corpus's default)")
    parser.add_argument("--ranked", action="store_true",
                        help="the rank-order encoding (velkari encode --ranked)")
    parser.add_argument("--json", type=Path, default=HERE / "results" / "corpus.json")
    args = parser.parse_args()
    results = measure(args.runs, args.min_mb, args.shard_bytes, args.ranked)
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(results, indent=1) + "\n")
    print(f"\nresults: {args.json}")
    return 0


def measure(runs: int, min_mb: float, shard_bytes: int | None = None, ranked: bool = False) -> dict:
    """Every engine on both corpora; the figures as a dict (bench/run.py puts it in its report)."""
    sys.path.insert(0, str(HERE))
    import corpora  # type: ignore[import-not-found]
    import distributed
    import logging

    from velkari_tools import encode_corpus
    from velkari_tools.corpus import DEFAULT_SHARD_BYTES

    shard_bytes = shard_bytes or DEFAULT_SHARD_BYTES
    paths = corpora.build(quiet=True)
    scratch = Path(tempfile.mkdtemp(prefix="velkari-bench-corpus-"))
    results: dict = {
        "machine": {"cpus": os.cpu_count(), "python": platform.python_version(),
                    "platform": platform.platform()},
        "shard_bytes": shard_bytes, "runs": runs, "min_mb": min_mb, "ranked": ranked,
        "corpora": {},
    }
    try:
        started = time.perf_counter()
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                           silence_logs=logging.ERROR)
        client = distributed.Client(cluster)
        results["dask_cluster_start_seconds"] = time.perf_counter() - started
        print(f"Dask LocalCluster of 2 workers: started in "
              f"{results['dask_cluster_start_seconds']:.2f} s")
        for name in ("english", "mixed"):
            text_path = paths[name]
            documents_path = scratch / f"{name}.jsonl"
            repeat = max(1, math.ceil(min_mb * 1e6 / text_path.stat().st_size))
            documents = jsonl_documents(text_path, documents_path, repeat)
            model = train_model(text_path, scratch)
            size = documents_path.stat().st_size
            tiny = [scratch / "tiny-1.txt", scratch / "tiny-2.txt"]
            for path in tiny:
                path.write_text("a few words")
            load = os.getloadavg()[0]
            print(f"\n{name}: {size / 1e6:.1f} MB ({repeat} x the corpus) in {documents} documents "
                  f"({-(-size // shard_bytes)} shards of {shard_bytes} bytes), "
                  f"{'rank-order encoding' if ranked else 'encode'}")
            engines: dict[str, dict] = {
                "1 process": dict(processes=1),
                "2 processes": dict(processes=2),
                "dask local, 2 workers": dict(processes=2, dask=client),
                "dask (new cluster)": dict(processes=2, dask="local"),
            }
            best: dict[str, dict] = {label: {"seconds": float("inf"), "startup": float("inf"),
                                             "cpu": float("inf")} for label in engines}
            outputs = {}
            # Runs go round the engines in turn, so that changes in the machine's other load
            # spread over all of them; the best run of each is kept.
            for run in range(runs):
                for label, options in engines.items():
                    if label == "dask (new cluster)" and run:
                        continue
                    out = scratch / f"{name}-{label.replace(' ', '-').replace(',', '')}"
                    tiny_out = scratch / "tiny"
                    for directory in (out, tiny_out):
                        shutil.rmtree(directory, ignore_errors=True)
                    # The fixed cost of a call: two shards of a few bytes each.
                    started = time.perf_counter()
                    encode_corpus(model, tiny, tiny_out, shard_bytes=1, ranked=ranked, **options)
                    startup = time.perf_counter() - started
                    cpu = cpu_seconds(client)
                    started = time.perf_counter()
                    manifest = encode_corpus(model, [documents_path], out, ranked=ranked,
                                             shard_bytes=shard_bytes, **options)
                    seconds = time.perf_counter() - started
                    cpu = cpu_seconds(client) - cpu
                    record = best[label]
                    record["cpu"] = min(record["cpu"], cpu)
                    record["seconds"] = min(record["seconds"], seconds)
                    record["startup"] = min(record["startup"], startup)
                    record["tokens"] = manifest["tokens"]
                    outputs[label] = files_of(out)
            figures = {label: {
                "seconds": record["seconds"], "mb_per_s": size / 1e6 / record["seconds"],
                "startup_seconds": record["startup"],
                "mb_per_s_after_startup": (size / 1e6 / (record["seconds"] - record["startup"])
                                           if record["seconds"] > record["startup"] else None),
                "cpu_seconds": record["cpu"],
                "tokens": record["tokens"]} for label, record in best.items()}
            base = figures["1 process"]
            pool = figures["2 processes"]
            print(f"  {'engine':<23}{'seconds':>8}{'MB/s':>7}{'start-up':>9}{'MB/s after':>11}"
                  f"{'vs 1 process':>13}{'vs 2 processes':>15}{'CPU s':>7}")
            for label, figure in figures.items():
                after = (f"{figure['mb_per_s_after_startup']:>11.2f}"
                         if figure["seconds"] > figure["startup_seconds"] else f"{'n/a':>11}")
                print(f"  {label:<23}{figure['seconds']:>8.2f}{figure['mb_per_s']:>7.2f}"
                      f"{figure['startup_seconds']:>9.2f}{after}"
                      f"{base['seconds'] / figure['seconds']:>12.2f}x"
                      f"{figure['seconds'] / pool['seconds']:>14.2f}x"
                      f"{figure['cpu_seconds']:>7.2f}")
            same = all(files == outputs["1 process"] for files in outputs.values())
            print(f"  outputs byte-identical across engines: {same}; "
                  f"{base['tokens']} tokens; load average before: {load:.2f}")
            results["corpora"][name] = {"bytes": size, "documents": documents, "repeat": repeat,
                                        "identical": same, "load_average": load,
                                        "engines": figures}
        client.close()
        cluster.close()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return results


if __name__ == "__main__":
    sys.exit(main())
