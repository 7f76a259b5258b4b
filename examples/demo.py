"""Train tokenizers both ways on text that ships with Python itself, then encode and decode.

The corpus is gathered at run time from the standard library of the running interpreter: the
triple-quoted strings (docstrings, mostly) and comments of its modules, in sorted file order,
and the reference topics that `help()` shows. No download, and the same interpreter always
gives the same corpus, so the same tokenizer.

Usage: python examples/demo.py [--dir DIRECTORY]

Training runs in a directory of its own (a new temporary one unless --dir names one): the
corpus, and a directory per training with its model "tokenizer" (and the chunked training's log
and console lines, the whole-corpus training's settings) stay there for a look afterwards.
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
import velkari_tools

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


def show(name, model, seconds, corpus):
    """One training's line: its tokens and time, the default encoding of the sample and of the
    start of the corpus, and whether both round trips give the text back."""
    ids = model.encode(SAMPLE)
    seen = corpus[:20_000].decode("utf-8", "ignore")
    seen_ids = model.encode(seen)
    ok = model.decode(ids) == SAMPLE and model.decode(seen_ids) == seen
    sample_bytes = len(SAMPLE.encode())
    print(f"{name:<34} {model.vocab_size:>6,} {seconds:>6.1f} s  {len(ids):>4} "
          f"{sample_bytes / len(ids):>6.2f}  {len(seen.encode()) / len(seen_ids):>6.2f}  "
          f"{'OK' if ok else 'FAILED'}")
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", help="where to train (default: a new temporary directory)")
    args = parser.parse_args()
    workdir = Path(args.dir) if args.dir else Path(tempfile.mkdtemp(prefix="velkari-demo-"))
    workdir.mkdir(parents=True, exist_ok=True)
    os.chdir(workdir)

    started = time.perf_counter()
    corpus = gather_corpus()
    Path("corpus.txt").write_bytes(corpus)
    gathered = time.perf_counter()
    print(f"corpus: {len(corpus):,} bytes of standard-library documentation "
          f"({gathered - started:.1f} s to gather)")

    # The module's training (--chunked on the command line): chunks of about 3 MB, each learning
    # from itself alone, from the byte-fallback model so that no text is lost.
    try:
        chunked = velkari_tools.train("corpus.txt", "chunked", chunked=True, byte_fallback=True,
                                      progress=False)
    except velkari_tools.TrainError as error:
        print(f"training failed: {error}", file=sys.stderr)
        return 1
    chunked_seconds = time.perf_counter() - gathered
    # The whole-corpus training (the default): merges learned from the counts of the whole
    # corpus, within words; once at the chunked model's size, once at the default size.
    trained = []
    for name, size in (("whole", chunked.vocab_size), ("whole-default", None)):
        before = time.perf_counter()
        model = velkari_tools.train("corpus.txt", name, vocab_size=size, progress=False)
        trained.append((name, model, time.perf_counter() - before))

    print(f"sample: {len(SAMPLE.encode()):,} bytes; bytes per token of the default encoding on "
          "it and on the corpus's first 20,000 bytes:")
    print(f"{'training':<34} {'tokens':>6} {'time':>8}  {'ids':>4} {'sample':>6}  {'corpus':>6}  "
          "round trip")
    ok = show("chunked (velkari train --chunked)", chunked, chunked_seconds, corpus)
    for name, model, seconds in trained:
        label = ("whole corpus, same size" if name == "whole"
                 else "whole corpus (velkari train)")
        ok = show(label, model, seconds, corpus) and ok

    model = trained[-1][1]
    ids = model.encode(SAMPLE)
    print("first tokens (whole corpus):", " | ".join(repr(model.decode([i])) for i in ids[:10]))
    print(f"count: {model.count(SAMPLE)} tokens; the first 5 cover {model.truncate(SAMPLE, 5)!r}")

    # The module's own encoding of the chunked model, one word away: it merges only while the
    # most frequent pair of the text is a learned merge, so on a short text it stops early.
    module = velkari.load_from_file(str(chunked.path))
    module_ids = module.encode(SAMPLE)  # = chunked.encode(SAMPLE, encoding="module")
    print(f"the module's encoding of the sample (chunked model): {len(module_ids)} tokens "
          f"({len(SAMPLE.encode()) / len(module_ids):.2f} bytes per token)")
    print(f"files in {workdir}: corpus.txt; chunked/ (tokenizer, train.log, console.txt); "
          f"whole/ and whole-default/ (tokenizer, tokenizer.json: its settings)")
    print(f"total time: {time.perf_counter() - started:.1f} s")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
