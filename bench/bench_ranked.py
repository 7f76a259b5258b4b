#!/usr/bin/env python3
"""The rank-order encoding (velkari_tools.Model.encode_ranked, encode_batch) beside `encode` and
the peers: bytes per token, speed, scaling, the batch on two threads, and round trips with byte
tokens.

Usage: python bench/bench_ranked.py [--repeats N] [--no-peers] [--only english1,english4,mixed]

Models, trained here on the corpora of bench/corpora.py (as bench/bench_documents.py cuts them):
- english1: the first chunk (3,067,833 bytes) of the English corpus;
- english4: its first four chunks; both are measured on the English text after the fourth chunk;
- mixed: three lines in four of the multilingual corpus, measured on the fourth.
Each peer learns as many merges as velkari did (bench/peers.py trains them in fresh processes):
HF `tokenizers` BPE byte-level, `sentencepiece` BPE, and `tiktoken` built from the byte-level
model. For each model, one thread, CPU time, best of `--repeats` rounds:
- one call per held-out paragraph (100 to 1,000 bytes), and one 1 MB held-out string: MB/s and
  UTF-8 bytes per token;
- encode_ranked on the first 125 kB and on the whole 1 MB string (8x the text): the time ratio,
  beside the ratio of their grapheme clusters;
- encode_batch of all paragraphs on 1 and on 2 threads, wall-clock time.
Then a model trained the same way from a start of byte tokens (ids 1 to 256 are the bytes): the
share of held-out paragraphs, English and multilingual, that decode(encode_ranked(p)) gives back.
Nothing is asserted; the goals are printed beside the figures.
"""

from __future__ import annotations

import argparse
import os
import struct
import sys
import tempfile
from pathlib import Path

import velkari

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpora  # noqa: E402  (bench/ is not a package)
import peers  # noqa: E402
from bench_documents import cut, paragraphs_of  # noqa: E402
from bench_encode import best_cpu_of, best_of, train  # noqa: E402

from velkari_tools import Model  # noqa: E402
from velkari_tools._native import cluster_lengths  # noqa: E402

CHUNK = 3_067_833
ONE_MB = 1_000_000
EIGHTH = ONE_MB // 8


def texts() -> dict[str, dict[str, bytes]]:
    built = corpora.build(quiet=True)
    english = built["english"].read_bytes()
    english1 = english[:CHUNK].rsplit(b"\n", 1)[0] + b"\n"
    english4 = english[:4 * CHUNK].rsplit(b"\n", 1)[0] + b"\n"
    held_out = english[len(english4):]
    lines = built["mixed"].read_bytes().splitlines(keepends=True)
    return {
        "english1": {"train": english1, "held_out": held_out},
        "english4": {"train": english4, "held_out": held_out},
        "mixed": {"train": b"".join(line for i, line in enumerate(lines) if i % 4),
                  "held_out": b"".join(line for i, line in enumerate(lines) if i % 4 == 0)},
    }


def best_cpu(call, repeats: int) -> float:
    return best_cpu_of(repeats, call)


def best_wall(call, repeats: int) -> float:
    return best_of(repeats, call)[0]


def byte_start_model(path: Path) -> None:
    """Id 0 (empty) for "oov", ids 1 to 256 the single bytes, nothing else."""
    out = struct.pack("<Q", 257) + struct.pack("<HQ", 0, 0)
    for byte in range(256):
        out += struct.pack("<HQ", byte + 1, 1) + bytes([byte])
    out += struct.pack("<Q", 0) + struct.pack("<Q", 1) + struct.pack("<Q", 3) + b"oov" + struct.pack("<H", 0)
    path.write_bytes(out)


def train_model(directory: Path, text: bytes, start: Path | None = None) -> Path:
    """Trains velkari on `text` (from `start`, or the empty model) in `directory`; the model file."""
    directory.mkdir(parents=True, exist_ok=True)
    if start is None:
        train(directory, text)
    else:
        (directory / "train.txt").write_bytes(text)
        model = velkari.load_from_file(str(start))
        previous = os.getcwd()
        os.chdir(directory)
        try:
            saved = os.dup(1)
            with open(os.devnull, "wb") as devnull:
                os.dup2(devnull.fileno(), 1)
            try:
                model.train("train.txt", False, "train.log")
            finally:
                os.dup2(saved, 1)
                os.close(saved)
        finally:
            os.chdir(previous)
    return directory / "tokenizer"


def peer_encoders(directory: Path, train_path: Path, merges: int, text: str) -> dict[str, object]:
    """The peers trained on the same file with `merges` merges each: name -> encode(text)."""
    found: dict[str, object] = {}
    try:
        import sentencepiece
        from tokenizers import Tokenizer
    except ImportError:
        return found
    hf_path = directory / "hf_byte.json"
    peers.train_call(peers.HF_BYTE, str(train_path), 256 + merges, hf_path)
    hf = Tokenizer.from_file(str(hf_path))
    found["HF byte-level BPE"] = lambda t: hf.encode(t, add_special_tokens=False).ids
    vocab = peers.first_vocab_guess(peers.SENTENCEPIECE, text, merges)
    sp_path = directory / "sp.model"
    for _ in range(4):
        trial = peers.train_call(peers.SENTENCEPIECE, str(train_path), vocab, sp_path)
        if trial["merges"] == merges:
            break
        vocab += merges - trial["merges"]
    sp = sentencepiece.SentencePieceProcessor(model_file=str(sp_path))
    found["sentencepiece BPE"] = sp.encode
    try:
        encoding = peers.tiktoken_from(hf, directory.name)
        found["tiktoken"] = encoding.encode_ordinary
    except ImportError:
        pass
    return found


def measure(label: str, encode, paragraphs: list[str], string: str, repeats: int) -> dict[str, float]:
    paragraph_bytes = sum(len(p.encode()) for p in paragraphs)
    string_bytes = len(string.encode())
    ids = [encode(p) for p in paragraphs]
    string_ids = encode(string)
    row = {
        "paragraph_mbs": paragraph_bytes / best_cpu(lambda: [encode(p) for p in paragraphs], repeats) / 1e6,
        "paragraph_bpt": paragraph_bytes / sum(len(i) for i in ids),
        "string_mbs": string_bytes / best_cpu(lambda: encode(string), repeats) / 1e6,
        "string_bpt": string_bytes / len(string_ids),
    }
    print(f"  {label:<28} {row['paragraph_mbs']:8.1f} MB/s {row['paragraph_bpt']:6.2f} B/tok   "
          f"{row['string_mbs']:8.1f} MB/s {row['string_bpt']:6.2f} B/tok", flush=True)
    return row


def bench_model(name: str, parts: dict[str, bytes], scratch: Path, repeats: int, with_peers: bool) -> None:
    directory = scratch / name
    model_path = train_model(directory, parts["train"])
    merges = peers.velkari_merges(model_path)
    model = Model(model_path)
    data = velkari.load_from_file(str(model_path))
    paragraphs = paragraphs_of(parts["held_out"])
    string = cut(parts["held_out"], ONE_MB).decode()
    print(f"\n{name}: {len(parts['train']) / 1e6:.1f} MB of training text, {merges:,} merges; "
          f"{len(paragraphs):,} held-out paragraphs ({sum(len(p.encode()) for p in paragraphs) / len(paragraphs):.0f} "
          f"bytes each), a string of {len(string.encode()) / 1e6:.2f} MB")
    print(f"  {'':<28} {'per paragraph':>25}   {'one string':>24}")
    rows = {"velkari encode": measure("velkari encode", data.encode, paragraphs, string, repeats),
            "velkari encode_ranked": measure("velkari encode_ranked", model.encode_ranked, paragraphs, string, repeats)}
    # The batch, before the peers are loaded (their thread pools must not share the cores).
    model.encode_batch(paragraphs[:10])
    one = best_wall(lambda: model.encode_batch(paragraphs, threads=1), 3 * repeats)
    two = best_wall(lambda: model.encode_batch(paragraphs, threads=2), 3 * repeats)
    size = sum(len(p.encode()) for p in paragraphs)
    print(f"  encode_batch of the paragraphs: 1 thread {size / one / 1e6:.1f} MB/s, 2 threads {size / two / 1e6:.1f} MB/s"
          f" ({one / two:.2f}x; goal >= 1.8x -> {'met' if one / two >= 1.8 else 'NOT met'}; "
          f"{os.cpu_count()} CPUs, other work on the machine counts)")
    assert model.encode_batch(paragraphs, threads=2) == [model.encode_ranked(p) for p in paragraphs]
    if with_peers:
        (directory / "train.txt").write_bytes(parts["train"])
        for label, encode in peer_encoders(directory, directory / "train.txt", merges,
                                           parts["train"].decode("utf-8", "replace")).items():
            rows[label] = measure(label, encode, paragraphs, string, repeats)
    ranked = rows["velkari encode_ranked"]
    peer_rows = {k: v for k, v in rows.items() if not k.startswith("velkari")}
    if peer_rows:
        def best(field: str) -> tuple[str, float]:
            return max(((k, v[field]) for k, v in peer_rows.items()), key=lambda item: item[1])
        for field, goal, text in [("paragraph_bpt", 1.0, "bytes/token, paragraphs"), ("string_bpt", 1.0, "bytes/token, string"),
                                  ("paragraph_mbs", 2.0, "speed per paragraph"), ("string_mbs", 3.0, "speed, 1 MB string")]:
            peer, value = best(field)
            ratio = ranked[field] / value
            print(f"  goal {text}: {ratio:.2f}x the best peer ({peer}, {value:.2f}); wanted >= {goal:g}x"
                  f" -> {'met' if ratio >= goal else 'NOT met'}")

    # 8x the text. The clusters are counted beside it: the work grows with them, and a text
    # whose first eighth is in other scripts than the rest need not have 8x the clusters.
    eighth = string.encode()[:EIGHTH].decode("utf-8", "ignore")
    small = best_cpu(lambda: model.encode_ranked(eighth), repeats * 3)
    whole = best_cpu(lambda: model.encode_ranked(string), repeats)
    ratio = whole / small * len(eighth.encode()) * 8 / len(string.encode())
    clusters = len(cluster_lengths(eighth)), len(cluster_lengths(string))
    print(f"  encode_ranked, 8x the text ({len(eighth.encode()) / 1e3:.0f} kB -> {len(string.encode()) / 1e6:.2f} MB;"
          f" {clusters[0]:,} -> {clusters[1]:,} clusters, {clusters[1] / clusters[0]:.1f}x):"
          f" {ratio:.1f}x the time (goal <= 10x) -> {'met' if ratio <= 10 else 'NOT met'}")



def bench_round_trips(all_texts: dict[str, dict[str, bytes]], scratch: Path) -> None:
    start = scratch / "byte-start"
    byte_start_model(start)
    print("\nByte tokens: models trained from byte tokens alone; held-out paragraphs that decode(encode_ranked(p)) gives back")
    for name in ("english1", "mixed"):
        model_path = train_model(scratch / f"{name}-bytes", all_texts[name]["train"], start)
        model = Model(model_path)
        for text_name in ("english1", "mixed"):
            paragraphs = paragraphs_of(all_texts[text_name]["held_out"])
            back = sum(model.decode(ids) == p for p, ids in zip(paragraphs, model.encode_batch(paragraphs)))
            plain = sum(model.decode(model.encode(p)) == p for p in paragraphs)
            size = sum(len(p.encode()) for p in paragraphs)
            tokens = sum(len(ids) for ids in model.encode_batch(paragraphs))
            print(f"  model {name}, text {text_name.replace('english1', 'english')}: {back}/{len(paragraphs)} round trips"
                  f" ({back / len(paragraphs):.1%}; encode: {plain / len(paragraphs):.1%}), {size / tokens:.2f} bytes/token")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--only", default="english1,english4,mixed")
    args = parser.parse_args()
    all_texts = texts()
    print(f"velkari_tools.Model.encode_ranked; peers: {peers.versions() or 'none installed'}")
    with tempfile.TemporaryDirectory() as scratch:
        for name in args.only.split(","):
            bench_model(name, all_texts[name], Path(scratch), args.repeats, not args.no_peers)
        bench_round_trips(all_texts, Path(scratch))


if __name__ == "__main__":
    main()
