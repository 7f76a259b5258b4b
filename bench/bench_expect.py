#!/usr/bin/env python3
"""The figures behind the README's "What to expect": compression, coverage, the id ceiling and
memory, measured on the benchmark corpora (bench/corpora.py builds them).

Usage: python bench/bench_expect.py [--ceiling]

A model is trained from an empty one on the first three chunks of english.txt (9.2 MB); the rest
of the file is held out. Bytes per token are given for paragraphs (one encode call each), pages
(about 4 KB, one call each) and a whole chunk (one call), in-sample and held-out. Coverage is the
share of characters that survive encode then decode. The same figures are given for the
rank-order encoding (velkari_tools.Model.encode_ranked), with the same model and with a model
trained the same way from the byte-fallback starting model. --ceiling also trains on the English and
mixed corpora repeated in turn for 200 chunks (or until all 65,536 ids are used) and reports how
many ids the model holds as the text grows.
"""

from __future__ import annotations

import argparse
import resource
import subprocess
import sys
import tempfile
from pathlib import Path

import velkari
from velkari_tools import Model
from velkari_tools.vocab import empty_model_bytes

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpora  # noqa: E402
from bench_encode import train  # noqa: E402

from velkari_tools.constants import CHUNK_BYTES  # noqa: E402
TRAIN_CHUNKS = 3
PAGE_BYTES = 4096
ID_CEILING = 65_536


def paragraphs(text: str) -> list[str]:
    """Blocks between blank lines of 100 to 2,000 bytes: what one would pass as one document
    (lines of that size for a text without blank lines, such as the mixed corpus)."""
    blocks = [block.strip() for block in text.split("\n\n" if "\n\n" in text else "\n")]
    return [block for block in blocks if 100 <= len(block.encode()) <= 2000]


def pages(blocks: list[str]) -> list[str]:
    out, current = [], []
    for block in blocks:
        current.append(block)
        if sum(len(b.encode()) + 2 for b in current) >= PAGE_BYTES:
            out.append("\n\n".join(current))
            current = []
    return out


def bytes_per_token(model: velkari.Data, documents: list[str]) -> float:
    total_bytes = sum(len(d.encode()) for d in documents)
    total_tokens = sum(len(model.encode(d)) for d in documents)
    return total_bytes / total_tokens


def surviving(model: velkari.Data, text: str) -> float:
    return len(model.decode(model.encode(text))) / len(text)


def ranked_figures(label: str, model: Model, in_sample: str, held_out: str, mixed: str,
                   whole_in_sample: str) -> None:
    def per_token(documents: list[str]) -> float:
        return (sum(len(d.encode()) for d in documents)
                / sum(len(ids) for ids in model.encode_batch(documents, ranked=True)))

    print(f"rank-order encoding, {label} ({model.vocab_size} tokens):")
    for name, text in (("in-sample", in_sample), ("held-out", held_out)):
        blocks = paragraphs(text)
        whole = whole_in_sample if name == "in-sample" else text
        print(f"  {name:9}  paragraph {per_token(blocks):.2f}  page {per_token(pages(blocks)):.2f}"
              f"  one call of {len(whole.encode()) / 1e6:.1f} MB {per_token([whole]):.2f}")
    for name, text in (("English held-out", held_out), ("mixed scripts", mixed)):
        blocks = paragraphs(text)
        back = [model.decode(ids) for ids in model.encode_batch(blocks, ranked=True)]
        exact = sum(a == b for a, b in zip(blocks, back)) / len(blocks)
        kept = sum(len(b) for b in back) / sum(len(a) for a in blocks)
        print(f"  {name}: {kept:.2%} of the characters and {exact:.2%} of the paragraphs "
              "survive a round trip")


def peak_memory_per_mb(model_path: Path, text_path: Path) -> float:
    """Peak resident memory added by one encode call of the whole file, per byte of text, in a
    fresh process: the peak is reset (clear_refs) once the text is in memory."""
    script = (
        "import sys, velkari\n"
        "def status(key):\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith(key): return int(line.split()[1])\n"
        "m = velkari.load_from_file(sys.argv[1]); t = open(sys.argv[2], encoding='utf-8').read()\n"
        "open('/proc/self/clear_refs', 'w').write('5')\n"
        "before = status('VmRSS:')\n"
        "ids = m.encode(t)\n"
        "print(status('VmHWM:') - before, len(t.encode()))\n"
    )
    out = subprocess.run([sys.executable, "-c", script, str(model_path), str(text_path)],
                         check=True, capture_output=True, text=True).stdout.split()
    added_kib, size = int(out[0]), int(out[1])
    return added_kib * 1024 / size


def ceiling(directory: Path, english: bytes, mixed: bytes, chunks: int) -> list[tuple[int, int]]:
    """Trains one call on the English and mixed corpora repeated in turn, reading the checkpoint
    after every chunk; returns (chunk, ids held) after each chunk, up to `chunks` chunks or until
    every id is used."""
    cycle = english + mixed
    with open(directory / "big.txt", "wb") as big:
        for _ in range(chunks * CHUNK_BYTES // len(cycle) + 1):
            big.write(cycle)
    (directory / "empty.model").write_bytes(bytes(24))
    script = ("import velkari; velkari.load_from_file('empty.model')"
              ".train('big.txt', False, 'train.log')")
    child = subprocess.Popen([sys.executable, "-c", script], cwd=directory,
                             stdout=subprocess.PIPE, text=True)
    held = []
    try:
        for line in child.stdout:
            if line.strip() != "Saved Successfully":
                continue
            held.append((len(held) + 1, len(velkari.load_from_file(str(directory / "tokenizer")).vocab())))
            if held[-1][1] >= ID_CEILING or len(held) == chunks:
                break
    finally:
        child.kill()
        child.wait()
        (directory / "big.txt").unlink()
    return held


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ceiling", action="store_true", help="also measure the id ceiling")
    args = parser.parse_args()
    paths = corpora.build(quiet=True)
    english = paths["english"].read_bytes()
    mixed = paths["mixed"].read_bytes()
    trained_bytes = english[:TRAIN_CHUNKS * CHUNK_BYTES]
    held_bytes = english[TRAIN_CHUNKS * CHUNK_BYTES:]
    in_sample = trained_bytes.decode("utf-8", "replace")
    held_out = held_bytes.decode("utf-8", "replace")

    with tempfile.TemporaryDirectory() as scratch:
        directory = Path(scratch)
        _, model = train(directory, trained_bytes)  # its console lines discarded
        print(f"model: {len(model.vocab())} tokens, trained on {len(trained_bytes):,} bytes "
              f"({TRAIN_CHUNKS} chunks); held out: {len(held_bytes):,} bytes")
        print("bytes per token (total bytes / total tokens):")
        for name, text in (("in-sample", in_sample), ("held-out", held_out)):
            blocks = paragraphs(text)
            whole = trained_bytes[:CHUNK_BYTES].decode("utf-8", "replace") if name == "in-sample" else text
            print(f"  {name:9}  paragraph {bytes_per_token(model, blocks):.2f}"
                  f" ({len(blocks)} calls)  page {bytes_per_token(model, pages(blocks)):.2f}"
                  f"  one call of {len(whole.encode()) / 1e6:.1f} MB {bytes_per_token(model, [whole]):.2f}")
        print("characters that survive encode + decode:")
        print(f"  English held-out {surviving(model, held_out):.2%}, "
              f"mixed scripts {surviving(model, mixed.decode('utf-8', 'replace')):.2%}")
        (directory / "held.txt").write_text(held_out, encoding="utf-8")
        model_path = directory / "tokenizer"
        print(f"peak memory added by one encode call: "
              f"{peak_memory_per_mb(model_path, directory / 'held.txt'):.1f} bytes per byte of text")
        mixed_text = mixed.decode("utf-8", "replace")
        whole_in_sample = trained_bytes[:CHUNK_BYTES].decode("utf-8", "replace")
        ranked_figures("the same model", Model(model_path), in_sample, held_out, mixed_text,
                       whole_in_sample)
        fallback = directory / "fallback"
        fallback.mkdir()
        train(fallback, trained_bytes, start=empty_model_bytes(byte_fallback=True))
        ranked_figures("the model trained from the byte-fallback model",
                       Model(fallback / "tokenizer"), in_sample, held_out, mixed_text,
                       whole_in_sample)
        if args.ceiling:
            held = ceiling(directory, english, mixed, chunks=200)
            print("ids held after n chunks of English and mixed text in turn, repeated:")
            for chunk, ids in held:
                if chunk in (1, 3, 10, 33, 100) or chunk == len(held):
                    print(f"  {chunk:3} chunks ({chunk * CHUNK_BYTES / 1e6:4.0f} MB): {ids:6} ids")
    print(f"(max resident set of this process: "
          f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB)")


if __name__ == "__main__":
    main()
