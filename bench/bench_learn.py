#!/usr/bin/env python3
"""Times the whole-corpus learner (velkari_tools.learn) and measures what its models give.

Usage:
    python bench/bench_learn.py [--vocab 32768] [--repeats 3] [--train-mb 31] [--no-module] [--peer]
                                [--timing-only]

- Training: wall time and peak memory (the child's maximum resident set) of learn() on the
  training text at --vocab tokens, on 1 and on 2 threads, --repeats runs each, medians.
- Held-out bytes per token (paragraphs of 100 to 1,000 bytes, as bench_ranked.py cuts them): the
  learner's model encoded within its pieces, for each piece rule and with superwords (transition at
  half the vocabulary, learned from the training text's paragraphs, or lines where it has no blank
  line, as separate texts); and, with the module's training (byte fallback, rank order) on the same
  text, the learner at the module's vocabulary beside it.
- Speed of encoding within pieces per paragraph (one call each) beside the rank-order encoding.
- With --timing-only: the training times alone, and the superwords training's (time, peak).

The training text is the English benchmark corpus (bench/corpora.py): its first --train-mb MB (the
whole corpus less the held-out last eighth when it is smaller); or, with --corpus mixed, the
multilingual corpus less every fourth line, which is held out.
"""

from __future__ import annotations

import argparse
import json
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import corpora  # noqa: E402
from bench_documents import paragraphs_of  # noqa: E402

from velkari_tools import _native  # noqa: E402

CHILD = r"""
import json, resource, sys, time
from velkari_tools.learn import learn
args = json.loads(sys.argv[1])
start = time.perf_counter()
inputs, texts = [args["train"]], None
if args.get("paragraphs"):  # one text per paragraph: what learning across pieces holds in memory
    inputs = None
    whole = open(args["train"], encoding="utf-8").read()
    blocks = whole.split("\n\n") if "\n\n" in whole else whole.splitlines(keepends=True)
    texts = (block for block in blocks if block.strip())
model = learn(inputs, args["out"], texts=texts, vocab_size=args["vocab"], threads=args["threads"],
              transition=args.get("transition"), pieces=args.get("pieces", "words1"), progress=False,
              on_message=lambda line: print(line, file=sys.stderr))
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                  "tokens": model.vocab_size}))
"""


PEER_CHILD = r"""
import json, resource, sys, time
from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers
args = json.loads(sys.argv[1])
tokenizer = Tokenizer(models.BPE())
tokenizer.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
tokenizer.decoder = decoders.ByteLevel()
trainer = trainers.BpeTrainer(vocab_size=args["vocab"], min_frequency=0, show_progress=False, special_tokens=[],
                              initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
start = time.perf_counter()
tokenizer.train([args["train"]], trainer)
seconds = time.perf_counter() - start
tokenizer.save(args["out"])
print(json.dumps({"seconds": seconds, "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                  "tokens": tokenizer.get_vocab_size()}))
"""


def peer_in_child(train: Path, out: Path, vocab: int) -> dict:
    import os
    done = subprocess.run([sys.executable, "-c", PEER_CHILD, json.dumps({"train": str(train), "out": str(out), "vocab": vocab})],
                          capture_output=True, text=True, check=True, env={**os.environ, "RAYON_NUM_THREADS": "1"})
    return json.loads(done.stdout.strip().splitlines()[-1])


def peer_row(label: str, train: Path, out: Path, vocab: int, paragraphs: list[str]) -> None:
    from tokenizers import Tokenizer
    timing = peer_in_child(train, out, vocab)
    tokenizer = Tokenizer.from_file(str(out))
    encode = lambda text: tokenizer.encode(text).ids  # noqa: E731
    print(f"  {label:<44} {bytes_per_token(encode, paragraphs):5.2f} B/tok  encode {speed(encode, paragraphs):6.1f} MB/s  "
          f"(training {timing['seconds']:.2f} s on 1 thread, peak {timing['peak_kib'] / 1024:.0f} MB, {timing['tokens']} tokens)")


def learn_in_child(train: Path, out: Path, vocab: int, threads: int, **extra: object) -> dict:
    arguments = {"train": str(train), "out": str(out), "vocab": vocab, "threads": threads, **extra}
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(arguments)], capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def bytes_per_token(encode, paragraphs: list[str]) -> float:
    return sum(len(p.encode()) for p in paragraphs) / sum(len(encode(p)) for p in paragraphs)


def speed(encode, paragraphs: list[str], repeats: int = 5) -> float:
    size = sum(len(p.encode()) for p in paragraphs)
    best = float("inf")
    for _ in range(repeats):
        start = time.process_time()
        for p in paragraphs:
            encode(p)
        best = min(best, time.process_time() - start)
    return size / best / 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--vocab", type=int, default=32768)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--train-mb", type=float, default=31)
    parser.add_argument("--no-module", action="store_true", help="skip the module's training")
    parser.add_argument("--peer", action="store_true", help="HF byte-level BPE beside it (tokenizers<1)")
    parser.add_argument("--timing-only", action="store_true",
                        help="only the training times (1 and 2 threads, and superwords), no held-out measures")
    parser.add_argument("--corpus", choices=["english", "mixed"], default="english",
                        help="mixed: the multilingual corpus, every fourth line held out")
    options = parser.parse_args()

    built = corpora.build(quiet=True)
    if options.corpus == "english":
        english = built["english"].read_bytes()
        held_start = len(english) * 7 // 8
        train_bytes = english[:min(held_start, int(options.train_mb * 1e6))].rsplit(b"\n", 1)[0] + b"\n"
        paragraphs = paragraphs_of(english[held_start:])
    else:
        lines = built["mixed"].read_bytes().splitlines(keepends=True)
        train_bytes = b"".join(line for i, line in enumerate(lines) if i % 4)
        paragraphs = paragraphs_of(b"".join(line for i, line in enumerate(lines) if i % 4 == 0))
    work = Path(tempfile.mkdtemp(prefix="bench-learn-"))
    train = work / "train.txt"
    train.write_bytes(train_bytes)
    print(f"training text {len(train_bytes) / 1e6:.1f} MB, {len(paragraphs):,} held-out paragraphs")

    # 1. Training time and memory.
    runs: dict[int, list[dict]] = {1: [], 2: []}
    for repeat in range(options.repeats):
        for threads in (1, 2):
            runs[threads].append(learn_in_child(train, work / f"m{threads}-{repeat}", options.vocab, threads))
    for threads, rows in runs.items():
        print(f"learn, {threads} thread(s), {options.vocab} tokens: median {statistics.median(r['seconds'] for r in rows):.2f} s "
              f"(runs {', '.join(f'{r['seconds']:.2f}' for r in rows)}), peak {max(r['peak_kib'] for r in rows) / 1024:.0f} MB, "
              f"{rows[0]['tokens']} tokens")
    same = len({(work / f"m{t}-{r}").read_bytes() for t in (1, 2) for r in range(options.repeats)}) == 1
    print(f"same model bytes on every run and thread count: {same}")

    if options.timing_only:
        rows = [learn_in_child(train, work / f"super-{repeat}", options.vocab, 2, transition=options.vocab // 2,
                               paragraphs=True) for repeat in range(options.repeats)]
        print(f"learn, superwords from {options.vocab // 2} over the paragraphs, 2 threads: median "
              f"{statistics.median(r['seconds'] for r in rows):.2f} s (runs {', '.join(f'{r['seconds']:.2f}' for r in rows)}), "
              f"peak {max(r['peak_kib'] for r in rows) / 1024:.0f} MB")
        return

    # 2. Held-out bytes per token, and the speed of encoding within pieces.
    def row(label: str, model_file: Path) -> None:
        encoder = _native.Encoder(model_file.read_bytes())
        # encode_ranked encodes within the pieces the model names.
        print(f"  {label:<44} {bytes_per_token(encoder.encode_ranked, paragraphs):5.2f} B/tok  "
              f"encode_ranked {speed(encoder.encode_ranked, paragraphs):6.1f} MB/s")

    print(f"held-out paragraphs at {options.vocab} tokens:")
    row("words1", work / "m1-0")
    learn_in_child(train, work / "lead", options.vocab, 2, pieces="words1_lead")
    row("words1_lead", work / "lead")
    learn_in_child(train, work / "super", options.vocab, 2, transition=options.vocab // 2, paragraphs=True)
    row(f"words1, superwords from {options.vocab // 2}", work / "super")
    if options.peer:
        peer_row("HF byte-level BPE", train, work / "peer.json", options.vocab, paragraphs)

    if not options.no_module:
        from velkari_tools import train as module_train
        start = time.perf_counter()
        module_model = module_train(str(train), work / "module-train", byte_fallback=True, progress=False)
        vocab = module_model.vocab_size
        print(f"module's training (byte fallback): {vocab} tokens in {time.perf_counter() - start:.1f} s")
        encoder = _native.Encoder(module_model.file_bytes)
        print(f"  {'module training, rank order':<44} {bytes_per_token(encoder.encode_ranked, paragraphs):5.2f} B/tok  "
              f"encode_ranked {speed(encoder.encode_ranked, paragraphs):6.1f} MB/s")
        for pieces in ("words1", "words1_lead"):
            learn_in_child(train, work / f"at-module-{pieces}", vocab, 2, pieces=pieces)
            row(f"learner at {vocab}, {pieces}", work / f"at-module-{pieces}")
        learn_in_child(train, work / "at-module-super", vocab, 2, transition=vocab // 2, paragraphs=True)
        row(f"learner at {vocab}, superwords from {vocab // 2}", work / "at-module-super")
        if options.peer:
            peer_row("HF byte-level BPE", train, work / "peer-at-module.json", vocab, paragraphs)


if __name__ == "__main__":
    main()
