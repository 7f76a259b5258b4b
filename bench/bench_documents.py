#!/usr/bin/env python3
"""Speed of the calls users make: one `encode` per document, one per 1 MB string, `decode`.

Usage: python bench/bench_documents.py [--repeats N] [--peer] [--only encode|decode]

Trains velkari on four chunks of the English corpus of bench/corpora.py (about 12 MB) and on
three quarters of the lines of its multilingual corpus, then times, one thread, best of
`--repeats` rounds (median also shown):
- `encode`, one call per paragraph (a block between blank lines, or a line where the text has
  none, of 100 to 1,000 bytes) of the held-out text;
- `encode` of one 1 MB held-out string (all there is, 0.8 MB, for English), of the first 1 MB of
  the training text and of the first 3 MB training chunk as one string (every learned merge
  applies there);
- `decode` of every paragraph's ids, one call each, and of one short sentence;
- a 14-byte string, encode and decode per call, in microseconds;
- training, seconds per chunk.
With `--peer` and `tiktoken` and `tokenizers` importable, the same rows run for tiktoken with an
encoding built offline from a byte-level BPE trained on the same text, with as many merges as
velkari learned. Nothing is asserted; MB/s counts the UTF-8 bytes of the text.
"""

from __future__ import annotations

import argparse
import statistics
import struct
import sys
import tempfile
import time
from pathlib import Path

import velkari

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpora  # noqa: E402  (bench/ is not a package)
import peers  # noqa: E402
from bench_encode import train  # noqa: E402

from velkari_tools.constants import CHUNK_BYTES as CHUNK  # noqa: E402
ENGLISH_TRAIN_CHUNKS = 4
ONE_MB = 1_000_000
SHORT = "Hello, world!!"  # 14 bytes


def cut(data: bytes, size: int) -> bytes:
    """At most `size` bytes of `data`, ending at a line end."""
    return data if len(data) <= size else data[:size].rsplit(b"\n", 1)[0] + b"\n"


def timed(call, repeats: int) -> tuple[float, float]:
    """Best and median CPU seconds of `call` over `repeats` runs."""
    times = []
    for _ in range(repeats):
        start = time.process_time()
        call()
        times.append(time.process_time() - start)
    return min(times), statistics.median(times)


def row(label: str, seconds: tuple[float, float], size: int, per_call: int = 0) -> None:
    best, median = seconds
    if per_call:
        print(f"  {label:<44} {best / per_call * 1e6:8.3f} us/call  (median {median / per_call * 1e6:.3f})")
    else:
        print(f"  {label:<44} {size / best / 1e6:8.1f} MB/s     (median {size / median / 1e6:.1f})")


def corpus_texts() -> dict[str, dict[str, bytes]]:
    built = corpora.build(quiet=True)
    english = built["english"].read_bytes()
    english_train = english[:ENGLISH_TRAIN_CHUNKS * CHUNK].rsplit(b"\n", 1)[0] + b"\n"
    mixed_lines = built["mixed"].read_bytes().splitlines(keepends=True)
    return {
        "English": {"train": english_train, "held_out": english[len(english_train):]},
        "multilingual": {"train": b"".join(line for i, line in enumerate(mixed_lines) if i % 4),
                         "held_out": b"".join(line for i, line in enumerate(mixed_lines) if i % 4 == 0)},
    }


def paragraphs_of(held_out: bytes) -> list[str]:
    """Blocks between blank lines (the English corpus wraps its lines), or lines where the text
    has no blank line (the multilingual corpus puts one paragraph on a line); 100 to 1,000 bytes."""
    blocks = held_out.split(b"\n\n") if b"\n\n" in held_out else held_out.splitlines()
    return [block.strip().decode() for block in blocks if 100 <= len(block.strip()) <= 1000]


class Velkari:
    name = "velkari"

    def __init__(self, model: velkari.Data) -> None:
        self.model = model

    def encoder(self):
        return self.model.encode

    def decoder(self):
        return self.model.decode


class Tiktoken:
    name = "tiktoken"

    def __init__(self, text: bytes, merges: int, directory: Path, name: str) -> None:
        from tokenizers import Tokenizer, models, pre_tokenizers, decoders, trainers

        tokenizer = Tokenizer(models.BPE())
        tokenizer.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
        tokenizer.decoder = decoders.ByteLevel()
        trainer = trainers.BpeTrainer(vocab_size=256 + merges, show_progress=False,
                                      initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
        path = directory / f"{name}-peer.txt"
        path.write_bytes(text)
        tokenizer.train([str(path)], trainer)
        self.encoding = peers.tiktoken_from(tokenizer, name)

    def encoder(self):
        return self.encoding.encode_ordinary

    def decoder(self):
        return self.encoding.decode


def bench_one(label: str, tokenizer, texts: dict[str, bytes], repeats: int, only: str | None) -> None:
    encode = tokenizer.encoder()
    decode = tokenizer.decoder()
    paragraphs = paragraphs_of(texts["held_out"])
    paragraph_bytes = sum(len(p.encode()) for p in paragraphs)
    print(f"{tokenizer.name}, {label}: {len(paragraphs)} paragraphs, {paragraph_bytes / len(paragraphs):.0f} bytes each")
    if only in (None, "encode"):
        row("encode, one call per paragraph", timed(lambda: [encode(p) for p in paragraphs], repeats), paragraph_bytes)
        one_mb = cut(texts["held_out"], ONE_MB).decode()
        row(f"encode, held-out string of {len(one_mb.encode()) / 1e6:.2f} MB", timed(lambda: encode(one_mb), repeats), len(one_mb.encode()))
        chunk_start = cut(texts["train"], ONE_MB).decode()
        row("encode, first 1 MB of the training text", timed(lambda: encode(chunk_start), repeats),
            len(chunk_start.encode()))
        chunk = texts["train"][:CHUNK].rsplit(b"\n", 1)[0].decode()
        row("encode, 3 MB training chunk", timed(lambda: encode(chunk), max(1, repeats // 2)), len(chunk.encode()))
        row("encode, 14-byte string", timed(lambda: [encode(SHORT) for _ in range(100_000)], repeats), 14, 100_000)
    if only in (None, "decode"):
        ids = [encode(p) for p in paragraphs]
        row("decode, one call per paragraph", timed(lambda: [decode(i) for i in ids], repeats), paragraph_bytes)
        sentence = paragraphs[0].split(". ")[0] + "."
        sentence_ids = encode(sentence)
        size = len(sentence.encode())
        row(f"decode, one sentence ({size} bytes)", timed(lambda: [decode(sentence_ids) for _ in range(100_000)], repeats),
            size, 100_000)
        short_ids = encode(SHORT)
        row("decode, 14-byte string", timed(lambda: [decode(short_ids) for _ in range(100_000)], repeats), 14, 100_000)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--peer", action="store_true", help="also time tiktoken (needs tiktoken and tokenizers)")
    parser.add_argument("--only", choices=["encode", "decode"])
    args = parser.parse_args()
    texts = corpus_texts()
    with tempfile.TemporaryDirectory() as scratch:
        directory = Path(scratch)
        for label, parts in texts.items():
            train_seconds, model = train(directory, parts["train"], clock=time.process_time)
            chunks = len(parts["train"]) / CHUNK
            print(f"training {label}: {len(parts['train']) / 1e6:.1f} MB, {train_seconds / chunks:.3f} s CPU per chunk, "
                  f"{len(model.vocab())} tokens")
            bench_one(label, Velkari(model), parts, args.repeats, args.only)
            if args.peer:
                try:
                    peer = Tiktoken(parts["train"], merges_of(directory), directory, label)
                except ImportError:
                    print("  (tiktoken or tokenizers not importable: no peer rows)")
                    continue
                bench_one(label, peer, parts, args.repeats, args.only)


def merges_of(directory: Path) -> int:
    """The number of merges in the checkpoint that training left in `directory`."""
    data = (directory / "tokenizer").read_bytes()
    (lookup_count,) = struct.unpack_from("<Q", data, 0)
    offset = 8
    for _ in range(lookup_count):
        _, size = struct.unpack_from("<HQ", data, offset)
        offset += 10 + size
    (count,) = struct.unpack_from("<Q", data, offset)
    return count


if __name__ == "__main__":
    main()
