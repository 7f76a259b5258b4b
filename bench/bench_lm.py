#!/usr/bin/env python3
"""How well a small language model learns from each tokenizer's ids: held-out bits per byte.

Usage:
    python bench/bench_lm.py [--corpus english|mixed|FILE] [--vocab-size N] [--seeds 1,2]
                             [--tokenizers velkari-chunked:ranked,...] [--velkari-model PATH:ENCODING]
                             [--layers 4 --dim 256 --heads 4 --context 256 --batch 32 --epochs 1]
                             [--lm-train-bytes B] [--threads 4] [--name NAME]

Each tokenizer learns from the same training text, at the same total vocabulary (ids, all
included: the velkari model's id 0 and byte tokens, sentencepiece's control and byte pieces);
then the same small causal transformer (bench/lm/train_lm.py) is trained, once per seed, on
each tokenizer's ids of the same training text, and scored on the ids of the same held-out
text: its total cross-entropy in bits over the held-out text's UTF-8 bytes. Lower is better,
and unlike a loss per token it does not depend on how many bytes a token holds.

Tokenizers (bench/lm/encoders.py; the default list is the module's chunked training from byte
tokens, encoded in rank order and in rank order within word pieces, and the two peers):
    velkari-chunked:ENCODING   `velkari train --chunked --byte-fallback --vocab-size N`, then ENCODING
    velkari-learn:ENCODING     the whole-corpus learner (velkari_tools.learn.learn) to the same
                               vocabulary, within its pieces, then ENCODING (ranked: the
                               model's default, within those pieces)
    velkari-learn-superwords:ENCODING   the same with transition at half the vocabulary
    velkari:PATH:ENCODING      any velkari model file (also --velkari-model PATH:ENCODING)
    hf-byte                    HF tokenizers byte-level BPE
    sentencepiece              sentencepiece BPE, byte fallback, whitespace and newlines kept
ENCODING: ranked, ranked-pieces, encode, or another method of velkari_tools.Model. The
vocabulary is the smallest of --vocab-size and what the chunked training reaches (its chunks
learn at most 700 merges each); every tokenizer is trained to that size, and the table says
what each holds.

Text: the corpus (bench/corpora.py; nothing is downloaded) cut into pages of at most 4,096
characters at line ends; every 25th page is held out, the rest, in order, is the training
text. Every tokenizer encodes the same pages one call each and the page ids are joined; the
held-out pages must decode to themselves. --lm-train-bytes trains the language model on the
first training pages up to that many bytes (the tokenizers still learn from all of them).

Two environments: this script runs in the project's (Python 3.12, velkari_tools, the peers of
the `bench` extra with `tokenizers` below 1.0, and `regex` from the `test` extra) and writes
every tokenizer's ids as plain little-endian uint16 files; the language model runs in
.venv-lm (Python 3.11, PyTorch 2.13.0 for the CPU), which the script makes on first use
(--lm-python names another interpreter). Everything goes into bench/results/lm/NAME/; a
finished run of one tokenizer and seed is kept there and not run again with the same ids and
options. The table is printed and written to bench/results/lm-NAME.md. Uses --threads threads
(default 4) throughout.

Time on 4 threads of a shared 15-core machine: the defaults on English (12.6 MB of training
text, 3,232 ids, 450 to 520 steps of 8,192 tokens per run) take 3 to 4 minutes a run, about
30 minutes for 4 tokenizers and 2 seeds; the multilingual text at the chunked training's 6,917
ids about 10 minutes.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
RESULTS = BENCH / "results"
LM_VENV = ROOT / ".venv-lm"
TORCH = "torch==2.13.0"
HELD_OUT_EVERY = 25  # one page in this many is held out
DEFAULT_TOKENIZERS = "velkari-chunked:ranked,velkari-chunked:ranked-pieces,hf-byte,sentencepiece"

sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(BENCH / "lm"))
import corpora  # noqa: E402  (bench/ is not a package)
import encoders  # noqa: E402
import peers  # noqa: E402


def say(message: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {message}", flush=True)


# --- The text -------------------------------------------------------------------------------------

def corpus_file(name: str) -> Path:
    if name in ("english", "mixed"):
        return corpora.build(quiet=True)[name]
    path = Path(name)
    if not path.is_file():
        raise SystemExit(f"{name}: no such corpus file (or english, mixed)")
    return path


def split_pages(text: str) -> tuple[list[str], list[str]]:
    """(training pages, held-out pages): every HELD_OUT_EVERY-th page, from the middle of the
    first group on, is held out, so the held-out text comes from every part of the corpus."""
    pages = peers.pages(text)
    held = [p for i, p in enumerate(pages) if i % HELD_OUT_EVERY == HELD_OUT_EVERY // 2]
    train = [p for i, p in enumerate(pages) if i % HELD_OUT_EVERY != HELD_OUT_EVERY // 2]
    return train, held


def utf8_bytes(pages: list[str]) -> int:
    return sum(len(p.encode()) for p in pages)


# --- The language model's environment ---------------------------------------------------------

def python_311() -> str:
    for candidate in (str(Path.home() / ".pyenv/versions/3.11.7/bin/python"), shutil.which("python3.11")):
        if candidate and Path(candidate).exists():
            return candidate
    raise SystemExit("no Python 3.11 found for the language model's environment: pass --lm-python")


def has_torch(python: Path) -> bool:
    if not python.exists():
        return False
    found = subprocess.run([str(python), "-c", "import numpy, torch; print(torch.__version__)"],
                           capture_output=True, text=True)
    return found.returncode == 0 and found.stdout.startswith(TORCH.split("==")[1])


def lm_python(given: str | None) -> str:
    """The interpreter that runs bench/lm/train_lm.py: --lm-python, or .venv-lm, made here with
    PyTorch for the CPU when it has none."""
    if given:
        return given
    python = LM_VENV / "bin" / "python"
    if not has_torch(python):
        say(f"making {LM_VENV} (Python 3.11, {TORCH} for the CPU)")
        if not python.exists():
            subprocess.run([python_311(), "-m", "venv", str(LM_VENV)], check=True)
        subprocess.run([str(python), "-m", "pip", "install", "-q", TORCH, "numpy"], check=True)
        if not has_torch(python):
            raise SystemExit(f"{LM_VENV} has no {TORCH} after the install")
    return str(python)


# --- Tokenizers -----------------------------------------------------------------------------------

def parse_specs(listed: str, models: list[str]) -> list[str]:
    specs = [s.strip() for s in listed.split(",") if s.strip()]
    specs += [f"velkari:{m}" for m in models]
    for spec in specs:
        kind = spec.split(":", 1)[0]
        if kind not in ("velkari-chunked", "velkari", *encoders.LEARNED) and spec not in encoders.PEERS:
            raise SystemExit(f"unknown tokenizer {spec!r}")
        if kind == "velkari" and spec.count(":") < 2:
            raise SystemExit(f"{spec!r}: give the model as PATH:ENCODING")
    if len(set(specs)) != len(specs):
        raise SystemExit("a tokenizer is named twice")
    return specs


def build_tokenizers(specs: list[str], train_file: Path, train_text: str, vocab_size: int,
                     args: argparse.Namespace, workdir: Path) -> tuple[list[encoders.Tokenizer], int]:
    """The tokenizers, in the order named; the chunked training first, since its reach may
    lower the vocabulary that the others get."""
    vocab = vocab_size
    chunked = None
    if any(s.startswith("velkari-chunked:") for s in specs):
        say("training velkari (chunked, from byte tokens)" +
            (f" to at most {vocab_size:,} ids" if vocab_size else ", all its chunks learn"))
        chunked = encoders.train_velkari_chunked(train_file, vocab_size, workdir)
        from velkari_tools import Model
        reached = Model(chunked).vocab_size
        if not vocab or reached < vocab:
            say(f"the chunked training holds {reached:,} ids: every tokenizer gets {reached:,}")
            vocab = reached
    if not vocab:  # no chunked training: the first model file's size
        from velkari_tools import Model
        given = [s.split(":", 1)[1].rpartition(":")[0] for s in specs if s.startswith("velkari:")]
        if not given:
            raise SystemExit("--vocab-size 0 needs a velkari tokenizer to take the size from")
        vocab = Model(given[0]).vocab_size
    made = []
    for spec in specs:
        kind, _, rest = spec.partition(":")
        if kind == "velkari-chunked":
            assert chunked is not None
            made.append(encoders.velkari_model(spec, chunked, rest, "velkari chunked training", args.threads))
        elif kind in encoders.LEARNED:
            superwords = kind == "velkari-learn-superwords"
            say(f"learning velkari over the whole corpus to {vocab:,} ids"
                + (f", superwords from {vocab // 2:,}" if superwords else ", within pieces"))
            model_file = encoders.train_velkari_learn(train_file, vocab, workdir, superwords=superwords,
                                                      threads=args.threads)
            label = "velkari whole-corpus learner" + (", superwords from half" if superwords else "")
            tokenizer = encoders.velkari_model(spec, model_file, rest, label, args.threads)
            if tokenizer.vocab != vocab:
                say(f"note: the learner reached {tokenizer.vocab:,} ids, not {vocab:,}")
            made.append(tokenizer)
        elif kind == "velkari":
            path, _, encoding = rest.rpartition(":")
            tokenizer = encoders.velkari_model(spec, Path(path), encoding, f"velkari {Path(path).name}",
                                               args.threads)
            if tokenizer.vocab != vocab:
                say(f"note: {path} holds {tokenizer.vocab:,} ids, not {vocab:,}")
            made.append(tokenizer)
        elif spec == "hf-byte":
            say(f"training HF byte-level BPE to {vocab:,}")
            made.append(encoders.train_hf_byte(train_file, vocab, args.threads))
        elif spec == "sentencepiece":
            say(f"training sentencepiece BPE to {vocab:,}")
            made.append(encoders.train_sentencepiece(train_text, vocab, args.threads, args.sp_coverage))
    return made, vocab


def write_ids(path: Path, pages_ids: list[list[int]]) -> int:
    import numpy as np
    flat = np.fromiter((i for ids in pages_ids for i in ids), dtype=np.int64)
    if flat.size and (flat.min() < 0 or flat.max() > 0xFFFF):
        raise SystemExit(f"{path.name}: an id outside 16 bits")
    flat.astype("<u2").tofile(path)
    return int(flat.size)


def encode_all(tokenizer: encoders.Tokenizer, train_pages: list[str], held_pages: list[str],
               workdir: Path, slug: str) -> dict[str, Any]:
    began = time.perf_counter()
    held_ids = tokenizer.encode_pages(held_pages)
    back = sum(tokenizer.decode(ids) == page for ids, page in zip(held_ids, held_pages))
    if back != len(held_pages):
        say(f"warning: {tokenizer.label}: {len(held_pages) - back} of {len(held_pages)} held-out pages "
            "do not decode to themselves")
    train_ids = tokenizer.encode_pages(train_pages)
    files = {"train": workdir / f"{slug}.train.u16", "held_out": workdir / f"{slug}.held.u16"}
    counts = {"train_ids": write_ids(files["train"], train_ids), "held_out_ids": write_ids(files["held_out"], held_ids)}
    top = max(max((max(ids) for ids in train_ids if ids), default=0), max((max(ids) for ids in held_ids if ids), default=0))
    digest = hashlib.sha256()
    for name in ("train", "held_out"):
        digest.update(files[name].read_bytes())
    return {**counts, "files": {k: str(v) for k, v in files.items()}, "round_trips": back,
            "max_id": top, "sha256": digest.hexdigest(), "encode_seconds": time.perf_counter() - began}


# --- Language model runs --------------------------------------------------------------------------

LM_OPTIONS = ("layers", "dim", "heads", "context", "batch", "epochs", "lr")


def run_lm(python: str, encoded: dict[str, Any], lm_vocab: int, held_bytes: int, seed: int,
           args: argparse.Namespace, workdir: Path, slug: str) -> dict[str, Any]:
    options = {name: getattr(args, name) for name in LM_OPTIONS}
    options["bf16"] = not args.fp32
    options["threads"] = args.threads  # sums of floats are split by thread: part of the result
    key = hashlib.sha256(json.dumps([encoded["sha256"], lm_vocab, held_bytes, seed, options],
                                    sort_keys=True).encode()).hexdigest()[:16]
    out = workdir / f"{slug}.seed{seed}.{key}.json"
    # The same ids and options under another position in the list are the same run.
    out = next(iter(sorted(workdir.glob(f"*.seed{seed}.{key}.json"))), out)
    if out.exists():
        say(f"{slug}, seed {seed}: kept from an earlier run ({out.name})")
        return json.loads(out.read_text())
    command = [python, str(BENCH / "lm" / "train_lm.py"), "--train", encoded["files"]["train"],
               "--held-out", encoded["files"]["held_out"], "--vocab", str(lm_vocab),
               "--held-out-bytes", str(held_bytes), "--seed", str(seed), "--out", str(out) + ".partial",
               "--threads", str(args.threads)]
    for name in LM_OPTIONS:
        command += [f"--{name}", str(getattr(args, name))]
    if options["bf16"]:
        command.append("--bf16")
    say(f"{slug}, seed {seed}: training the language model")
    log = workdir / f"{slug}.seed{seed}.log"
    with log.open("w") as sink:
        status = subprocess.run(command, stdout=sink, stderr=subprocess.STDOUT).returncode
    if status != 0:
        raise SystemExit(f"the language model run failed (status {status}); see {log}")
    Path(str(out) + ".partial").replace(out)
    result = json.loads(out.read_text())
    say(f"{slug}, seed {seed}: {result['bits_per_byte']:.4f} bits per byte "
        f"({result['steps']} steps, {result['train_seconds']:.0f} s)")
    return result


# --- Report ---------------------------------------------------------------------------------------

def table(rows: list[list[str]], header: list[str]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" if i == 0 else "---:" for i in range(len(header))) + "|"]
    return lines + ["| " + " | ".join(row) + " |" for row in rows]


def report(run: dict[str, Any]) -> str:
    seeds = run["seeds"]
    rows = []
    for entry in run["tokenizers"]:
        figures = [entry["lm"].get(str(s), {}).get("bits_per_byte") for s in seeds]
        done = [f for f in figures if f is not None]
        rows.append([entry["label"], f"{entry['vocab']:,}",
                     f"{run['held_out_bytes'] / entry['held_out_ids']:.3f}",
                     *[f"{f:.4f}" if f is not None else "–" for f in figures],
                     f"**{statistics.mean(done):.4f}**" if done else "–",
                     f"{max(done) - min(done):.4f}" if len(done) > 1 else "–",
                     f"{entry['round_trips']:,}/{run['held_out_pages']:,}"])
    header = ["Tokenizer", "Vocab", "Bytes/token, held out", *[f"Bits/byte, seed {s}" for s in seeds],
              "Mean", "Spread", "Pages that round-trip"]
    first = next((e["lm"][k] for e in run["tokenizers"] for k in e["lm"]), None)
    lm = run["lm_options"]
    lines = [f"# Language-model benchmark: {run['corpus']}, {run['vocab']:,} ids", "",
             f"Command: `{run['command']}`", "",
             f"Training text {run['train_bytes']:,} bytes ({run['train_pages']:,} pages; the language "
             f"model trains on {run['lm_train_bytes']:,} of them), held-out text {run['held_out_bytes']:,} "
             f"bytes ({run['held_out_pages']:,} pages, one in {HELD_OUT_EVERY}). Model: {lm['layers']} layers, "
             f"d={lm['dim']}, {lm['heads']} heads, context {lm['context']}, batch {lm['batch']} windows, "
             f"{lm['epochs']} epoch(s), AdamW peak lr {lm['lr']}, "
             f"{'bfloat16 autocast' if lm['bf16'] else 'float32'}, {run['threads']} threads"
             + (f", {first['parameters']:,} parameters at this vocabulary" if first else "") + ".", "",
             "Bits per byte: total cross-entropy in bits of the held-out ids over the held-out text's "
             "UTF-8 bytes (lower is better). Spread: the difference between the seeds.", ""]
    lines += table(rows, header)
    means = {}
    for entry in run["tokenizers"]:
        done = [r["bits_per_byte"] for r in entry["lm"].values()]
        if done:
            means[entry["spec"]] = (entry["label"], statistics.mean(done), max(done) - min(done))
    peers_done = [means[s] for s in encoders.PEERS if s in means]
    if peers_done:
        best = min(peers_done, key=lambda m: m[1])
        lines += ["", f"Against the best peer ({best[0]}, {best[1]:.4f}; seeds {best[2]:.4f} apart):", ""]
        for spec, (label, mean, spread) in means.items():
            if spec not in encoders.PEERS:
                lines.append(f"- {label}: {mean:.4f}, {mean - best[1]:+.4f} bits per byte "
                             f"({(mean / best[1] - 1) * 100:+.1f} %; seeds {spread:.4f} apart)")
    lines += ["", "Language-model steps and time per run:", ""]
    step_rows = []
    for entry in run["tokenizers"]:
        for s in seeds:
            r = entry["lm"].get(str(s))
            if r:
                step_rows.append([entry["label"], str(s), f"{r['steps']:,}", f"{r['train_tokens']:,}",
                                  f"{r['final_train_loss']:.3f}", f"{r['train_seconds']:.0f} s"])
    lines += table(step_rows, ["Tokenizer", "Seed", "Steps", "Tokens seen", "Train loss, last 50 steps", "Time"])
    lines += ["", f"Versions: {run['versions']}; velkari_tools from {run['velkari_tools']}.", ""]
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    parser.add_argument("--corpus", default="english", help="english, mixed, or a UTF-8 text file")
    parser.add_argument("--vocab-size", type=int, default=4096,
                        help="total ids of every tokenizer (0: as many as the chunked training reaches, "
                             "or without it as the first --velkari-model holds)")
    parser.add_argument("--tokenizers", default=DEFAULT_TOKENIZERS)
    parser.add_argument("--velkari-model", action="append", default=[], metavar="PATH:ENCODING")
    parser.add_argument("--seeds", default="1,2")
    parser.add_argument("--layers", type=int, default=4)
    parser.add_argument("--dim", type=int, default=256)
    parser.add_argument("--heads", type=int, default=4)
    parser.add_argument("--context", type=int, default=256)
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--epochs", type=float, default=1.0)
    parser.add_argument("--lr", type=float, default=1e-3,
                        help="peak learning rate (2e-3 trains unevenly: seeds up to 0.17 bits per byte apart)")
    parser.add_argument("--fp32", action="store_true", help="no bfloat16 autocast (about 2x slower)")
    parser.add_argument("--lm-train-bytes", type=int, default=0, help="0: all the training text")
    parser.add_argument("--corpus-bytes", type=int, default=0, help="use only the corpus's first bytes (0: all)")
    parser.add_argument("--sp-coverage", type=float, default=0.9995, help="sentencepiece character coverage")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--lm-python", help="the Python that runs the language model (default: .venv-lm)")
    parser.add_argument("--name", help="results under bench/results/lm/NAME (default: from the options)")
    parser.add_argument("--tokenize-only", action="store_true", help="stop once the ids are written")
    args = parser.parse_args()

    import tokenizers
    if int(tokenizers.__version__.split(".")[0]) >= 1:
        raise SystemExit(f"tokenizers {tokenizers.__version__} has no training: pip install 'tokenizers<1'")
    torch_threads = str(args.threads)
    os.environ["RAYON_NUM_THREADS"] = torch_threads
    specs = parse_specs(args.tokenizers, args.velkari_model)
    seeds = [int(s) for s in args.seeds.split(",") if s.strip()]
    source = corpus_file(args.corpus)
    text = source.read_bytes()
    if args.corpus_bytes:
        text = text[:args.corpus_bytes]
        text = text[:text.rfind(b"\n") + 1]
    train_pages, held_pages = split_pages(text.decode("utf-8"))
    label = args.corpus if args.corpus in ("english", "mixed") else source.stem
    name = args.name or (f"{label}-{args.vocab_size}-l{args.layers}d{args.dim}c{args.context}"
                         + (f"-{args.corpus_bytes}" if args.corpus_bytes else "")
                         + (f"-lm{args.lm_train_bytes}" if args.lm_train_bytes else ""))
    workdir = RESULTS / "lm" / name
    workdir.mkdir(parents=True, exist_ok=True)
    train_file = workdir / "train.txt"
    train_text = "".join(train_pages)
    if not train_file.exists() or train_file.read_text(encoding="utf-8") != train_text:
        train_file.write_text(train_text, encoding="utf-8", newline="")
    lm_pages = train_pages
    if args.lm_train_bytes:
        total, count = 0, 0
        for count, page in enumerate(train_pages, 1):
            total += len(page.encode())
            if total >= args.lm_train_bytes:
                break
        lm_pages = train_pages[:count]
    held_bytes = utf8_bytes(held_pages)
    say(f"{source.name}: training text {utf8_bytes(train_pages):,} bytes, held out {held_bytes:,} bytes, "
        f"language model on {utf8_bytes(lm_pages):,} bytes")

    made, vocab = build_tokenizers(specs, train_file, train_text, args.vocab_size, args, workdir)
    import velkari_tools
    run: dict[str, Any] = {
        "command": "python bench/bench_lm.py " + " ".join(sys.argv[1:]), "corpus": source.name,
        "vocab": vocab, "seeds": seeds, "threads": args.threads,
        "train_bytes": utf8_bytes(train_pages), "train_pages": len(train_pages),
        "lm_train_bytes": utf8_bytes(lm_pages), "held_out_bytes": held_bytes, "held_out_pages": len(held_pages),
        "lm_options": {**{n: getattr(args, n) for n in LM_OPTIONS}, "bf16": not args.fp32},
        "versions": encoders.versions(), "velkari_tools": str(Path(velkari_tools.__file__).parent),
        "tokenizers": [],
    }
    for index, tokenizer in enumerate(made):
        kind, _, encoding = tokenizer.spec.rpartition(":")
        short = f"{kind.split(':')[0]}-{encoding}" if kind else encoding
        slug = f"{index}-" + "".join(c if c.isalnum() else "-" for c in short)[:40]
        say(f"encoding with {tokenizer.label}")
        encoded = encode_all(tokenizer, lm_pages, held_pages, workdir, slug)
        say(f"  {encoded['train_ids']:,} training ids, {held_bytes / encoded['held_out_ids']:.3f} held-out "
            f"bytes per token, {encoded['encode_seconds']:.1f} s")
        run["tokenizers"].append({"spec": tokenizer.spec, "label": tokenizer.label, "vocab": tokenizer.vocab,
                                  "notes": tokenizer.notes, "slug": slug, "lm": {}, **encoded})
    (workdir / "run.json").write_text(json.dumps(run, indent=1) + "\n")
    if args.tokenize_only:
        print(report(run))
        return

    python = lm_python(args.lm_python)
    markdown = RESULTS / f"lm-{name}.md"
    for seed in seeds:  # every tokenizer on one seed first: a stopped run still compares them
        for entry in run["tokenizers"]:
            lm_vocab = max(entry["vocab"], entry["max_id"] + 1)
            entry["lm"][str(seed)] = run_lm(python, entry, lm_vocab, held_bytes, seed, args, workdir, entry["slug"])
            (workdir / "run.json").write_text(json.dumps(run, indent=1) + "\n")
            markdown.write_text(report(run))
    print(report(run))
    say(f"written {markdown}")


if __name__ == "__main__":
    main()
