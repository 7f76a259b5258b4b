"""Train a tokenizer on text that ships with Python itself, then encode and decode with it.

The corpus is gathered at run time from the standard library of the running interpreter: the
triple-quoted strings (docstrings, mostly) and comments of its modules, in sorted file order,
and the reference topics that `help()` shows. No download, and the same interpreter always
gives the same corpus, so the same tokenizer.

Usage: python examples/demo.py [--dir DIRECTORY]

Training runs in a directory of its own (a new temporary one unless --dir names one): the
corpus, the empty starting model, the checkpoint "tokenizer", the training log and the
training's console lines all stay there for a look afterwards.
"""

import argparse
import os
import re
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

import velkari
from velkari_tools import Model

CORPUS_LIMIT = 12_000_000  # bytes; the gathered text is some 6 to 7 MB

SAMPLE = (
    "Return a new list containing all items from the iterable in ascending order. "
    "A custom key function can be supplied to customize the sort order, and the reverse "
    "flag can be set to request the result in descending order.\n"
    "Tokens are made of whole grapheme clusters: caf\u00e9, na\u00efve, \u00bd, \u2192.\n"
)

TRIPLE_QUOTED = re.compile(r'("""|\'\'\')(.*?)\1', re.S)
COMMENT = re.compile(r"^[ \t]*#[ \t]?(.*)$", re.M)


def gather_corpus():
    """Documentation text of the standard library, in a fixed order."""
    root = Path(sysconfig.get_paths()["stdlib"])
    pieces = []
    for path in sorted(root.rglob("*.py")):
        if path.relative_to(root).parts[0] == "site-packages":
            continue
        try:
            source = path.read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError):
            continue
        pieces.extend(match.group(2).strip() + "\n" for match in TRIPLE_QUOTED.finditer(source))
        comments = [match.group(1) for match in COMMENT.finditer(source)]
        if comments:
            pieces.append("\n".join(comments) + "\n")
    try:
        from pydoc_data.topics import topics
    except ImportError:
        topics = {}
    pieces.extend(topics[name] for name in sorted(topics))
    return "".join(pieces).encode("utf-8", "replace")[:CORPUS_LIMIT]


def train_quietly(model, corpus_path, console_path):
    """Trains with the training's own console lines (written to file descriptor 1) sent to a
    file, so that this script's summary stays readable."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(console_path, "wb") as console:
            os.dup2(console.fileno(), 1)
            model.train(str(corpus_path), False, "train.log")
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", help="where to train (default: a new temporary directory)")
    args = parser.parse_args()
    workdir = Path(args.dir) if args.dir else Path(tempfile.mkdtemp(prefix="velkari-demo-"))
    workdir.mkdir(parents=True, exist_ok=True)
    os.chdir(workdir)  # training writes "tokenizer" into the current directory

    started = time.perf_counter()
    corpus = gather_corpus()
    Path("corpus.txt").write_bytes(corpus)
    gathered = time.perf_counter()
    print(f"corpus: {len(corpus):,} bytes of standard-library documentation "
          f"({gathered - started:.1f} s to gather)")

    Path("empty.model").write_bytes(bytes(24))
    model = velkari.load_from_file("empty.model")
    try:
        train_quietly(model, "corpus.txt", "console.txt")
    except BaseException as error:  # the module's FatalError derives from BaseException
        print(f"training failed: {type(error).__name__}: {error}", file=sys.stderr)
        return 1
    trained = time.perf_counter()

    tokenizer = velkari.load_from_file("tokenizer")
    console = Path("console.txt").read_text(encoding="utf-8", errors="replace")
    chunks = console.count("Saved Successfully")
    merges = console.count("| Merge (")
    print(f"trained: {chunks} chunks, {merges} merges learned, {len(tokenizer.vocab()):,} tokens "
          f"in {trained - gathered:.1f} s")

    # The default encoding of velkari_tools.Model: the learned merges applied in the order they
    # were learned (the rank-order encoding).
    model = Model("tokenizer")
    ids = model.encode(SAMPLE)
    unknown = ids.count(0)
    if unknown:
        print(f"note: {unknown} clusters of the sample never occurred in the corpus (id 0)")
    decoded = model.decode(ids)
    print(f"sample: {len(SAMPLE.encode()):,} bytes -> {len(ids)} tokens "
          f"({len(SAMPLE.encode()) / len(ids):.2f} bytes per token); "
          f"round trip {'OK' if decoded == SAMPLE else 'FAILED'}")
    print("first tokens:", " | ".join(repr(model.decode([i])) for i in ids[:12]))
    print(f"count: {model.count(SAMPLE)} tokens; the first 5 cover {model.truncate(SAMPLE, 5)!r}")

    seen = corpus[:20_000].decode("utf-8", "ignore")
    seen_ids = model.encode(seen)
    print(f"start of the corpus: {len(seen.encode()):,} bytes -> {len(seen_ids):,} tokens "
          f"({len(seen.encode()) / len(seen_ids):.2f} bytes per token); round trip "
          f"{'OK' if model.decode(seen_ids) == seen else 'FAILED'}")

    # The module's own encoding of the same model, one word away: it merges only while the most
    # frequent pair of the text is a learned merge, so on a short text it stops early.
    module_ids = tokenizer.encode(SAMPLE)  # = model.encode(SAMPLE, encoding="module")
    print(f"the module's encoding of the sample: {len(module_ids)} tokens "
          f"({len(SAMPLE.encode()) / len(module_ids):.2f} bytes per token); round trip "
          f"{'OK' if tokenizer.decode(module_ids) == SAMPLE else 'FAILED'}; first tokens: "
          + " | ".join(repr(tokenizer.decode([i])) for i in module_ids[:6]))
    print(f"files in {workdir}: corpus.txt, tokenizer (the model), train.log, "
          f"console.txt (training's own lines)")
    print(f"total time: {time.perf_counter() - started:.1f} s")
    return 0 if decoded == SAMPLE else 1


if __name__ == "__main__":
    sys.exit(main())
