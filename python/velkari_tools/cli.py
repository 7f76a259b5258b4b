"""The `velkari` command: train, encode, inspect, show.

`main` is the one way out: a command raises VelkariError (or one of its areas) for what it
reports, and `main` prints it as one line `velkari COMMAND: MESSAGE` with status 1; Ctrl-C (and,
for encode and train, SIGTERM) ends any command with status 130 and one line; anything else
escaping a command is a bug of ours, and shows as one (a traceback).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import signal
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any, NoReturn

from .errors import ModelError, VelkariError

INTERRUPTED_STATUS = 130
# What an interruption leaves, by command.
_INTERRUPTED = {"encode": "interrupted: finished shards are kept; run the same command again to "
                          "go on"}


def _size(text: str) -> int:
    """A byte count, optionally with K, M or G (powers of 1024)."""
    match = re.fullmatch(r"\s*(\d+)\s*([KMG]?)i?B?\s*", text, re.IGNORECASE)
    if not match:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (e.g. 1048576, 512K, 16M)")
    value = int(match.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[match.group(2).upper()]
    if value < 1:
        raise argparse.ArgumentTypeError("the size must be at least 1 byte")
    return value


def _whole_number(minimum: int) -> Callable[[str], int]:
    """An argument type: a whole number of at least `minimum`."""
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError("must not be negative" if minimum == 0 else f"must be at least {minimum}")
        return value
    return parse


def _fail(command: str, message: str, status: int = 1) -> int:
    print(f"velkari {command}: {message}", file=sys.stderr)
    return status


def _special_summary(special_tokens: dict[str, int]) -> str:
    if not special_tokens:
        return ""
    return "; special tokens: " + ", ".join(f"{text} = {token_id}"
                                            for text, token_id in special_tokens.items())


def _learn_train(options: Any) -> int:
    """The whole-corpus training: one summary line, or one line for what stopped it."""
    from .training.options import DEFAULT_VOCAB_SIZE
    from .training.whole import run_learning

    result = run_learning(options)
    if result.interrupted:
        return _fail("train", f"interrupted: nothing learned, no model written in "
                              f"{result.directory}", INTERRUPTED_STATUS)
    if result.empty:
        print(f"the corpus is empty: nothing learned, no model written in {result.directory}")
        return 0
    fewer = ""
    if result.message:
        fewer = (f" of the {options.vocab_size or DEFAULT_VOCAB_SIZE} asked for (the text gives "
                 f"no more: no adjacent pair is left to merge)")
    print(f"learned {result.tokens} tokens{fewer}: {result.clusters} clusters, {result.merges} "
          f"merges, from {result.counted_bytes} bytes of text in "
          f"{result.seconds:.1f} s; model: {result.checkpoint}; settings: {result.settings}"
          f"{_special_summary(result.special_tokens)}")
    return 0


def cmd_train(args: argparse.Namespace) -> int:
    from .constants import CHUNK_BYTES
    from .training import TrainOptions, continuing_commands, run_training

    options = TrainOptions(inputs=tuple(args.inputs), directory=args.dir, model=args.model,
                           field=args.field, skip_bad=args.skip_bad,
                           byte_fallback=args.byte_fallback, vocab_size=args.vocab_size,
                           overwrite=args.overwrite, quiet=args.quiet,
                           console_limit=args.console_size, chunked=args.chunked,
                           transition=args.transition, min_cluster_count=args.min_cluster_count,
                           special=tuple(args.special or ()))
    if not args.chunked:
        return _learn_train(options)
    result = run_training(options)
    if result.interrupted:
        if result.interrupted_while_writing:
            _fail("train", f"interrupted while writing {result.training_text}: nothing trained; "
                           f"{result.checkpoint_state()}")
        elif result.chunks:
            _fail("train", f"interrupted: {result.checkpoint_state()}")
        else:
            _fail("train", "interrupted before the first chunk was finished: "
                           f"{result.checkpoint_state()}")
        for what, command in continuing_commands(options, result):
            _fail("train", f"{what}:")
            print(f"  {command}", file=sys.stderr)
        return INTERRUPTED_STATUS
    if result.error is not None:
        _fail("train", result.error)
        return _fail("train", f"stopped: {result.checkpoint_state()}")
    written = result.written
    text = ""
    if written is not None:
        skipped = f", {written.bad_documents} bad documents skipped" if written.bad_documents else ""
        documents = "1 document" if written.documents == 1 else f"{written.documents} documents"
        text = (f"; training text: {result.training_text} ({documents}, {written.bytes} "
                f"bytes{skipped})")
    if result.chunks == 0:
        print(f"the corpus is empty: nothing trained, no checkpoint written in "
              f"{result.directory}{text}")
        return 0
    rate = min(result.chunks * CHUNK_BYTES, result.text_bytes) / 1e6 / max(result.seconds, 1e-9)
    tokens = f"{result.tokens} tokens"
    if result.trained_tokens is not None and result.trained_tokens != result.tokens:
        tokens = (f"{result.trained_tokens} tokens cut to {result.tokens} (the ids below "
                  f"{args.vocab_size})")
    full = ""
    if result.vocabulary_full:
        full = (f" (vocabulary full after chunk {result.chunks} of {result.total_chunks}: the "
                f"later chunks could only add ids at or above {args.vocab_size})")
    print(f"trained {result.chunks} of {result.total_chunks} chunks{full} in "
          f"{result.seconds:.1f} s ({rate:.1f} MB/s): {tokens}, {result.merges} new merges; "
          f"model: {result.checkpoint}; console lines: {result.directory / 'console.txt'}{text}"
          f"{_special_summary(result.special_tokens)}")
    return 0


def _quantity(value: int, unit: str) -> str:
    """A count for people, in powers of 1000: "812 bytes", "61.2 MB", "20.1 M ids"."""
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= scale:
            return f"{value / scale:.1f} {prefix}" + ("B" if unit == "bytes" else f" {unit}")
    return f"{value} {unit}"


# Above this share of out-of-vocabulary ids the summary warns: the text loses characters.
_OOV_WARNING_SHARE = 0.01


def encode_summary(manifest: dict, out: str) -> tuple[str, str | None]:
    """The summary line of a finished encode run, and the warning about out-of-vocabulary ids
    if more than 1 % of the ids are the oov id."""
    tokens, oov = manifest["tokens"], manifest["oov_tokens"]
    text = _quantity(manifest["text_bytes"], "bytes")
    documents = manifest["documents"]
    line = (f"{documents} document{'s' if documents != 1 else ''}: {text} of text -> "
            f"{_quantity(tokens, 'ids')}")
    share = oov / tokens if tokens else 0.0
    if tokens:
        shown = "< 0.1" if 0 < share < 0.0005 else f"{100 * share:.1f}"
        line += (f" ({manifest['text_bytes'] / tokens:.2f} bytes per id), {shown} % out of "
                 "vocabulary")
    shards = len(manifest["shards"])
    line += f"; {shards} shard{'s' if shards != 1 else ''}"
    if manifest["bad_documents"]:
        line += f", {manifest['bad_documents']} bad documents skipped"
    if manifest["invalid_utf8_bytes"]:
        line += f", {manifest['invalid_utf8_bytes']} bytes that were not UTF-8 replaced"
    line += f"; manifest: {Path(out) / 'manifest.json'}"
    if share <= _OOV_WARNING_SHARE:
        return line, None
    worst = max(manifest["inputs"], key=lambda entry: entry.get("oov_tokens", 0))
    warning = (f"warning: {100 * share:.1f} % of the ids are the out-of-vocabulary id (text "
               f"that the model does not know, which decodes to nothing), most of them from "
               f"{worst['path']} ({worst['oov_tokens']} ids); the rank-order encoding with a "
               "byte-fallback model loses nothing: train with `velkari train --byte-fallback`"
               + (" and encode without --encoding module" if manifest.get("encoding") == "encode"
                  else ""))
    return line, warning


def cmd_encode(args: argparse.Namespace) -> int:
    from .corpus import encode_corpus

    # On Ctrl-C or SIGTERM the shards in progress finish and no more start (see main).
    manifest = encode_corpus(args.model, args.inputs, args.out, processes=args.processes,
                             dask=args.dask, field=args.field, skip_bad=args.skip_bad,
                             shard_bytes=args.shard_bytes, progress=not args.quiet,
                             encoding=args.encoding, split=args.split, eos=args.eos,
                             bos=args.bos)
    line, warning = encode_summary(manifest, args.out)
    print(line)
    if warning is not None:
        _fail("encode", warning)
    return 0


def cmd_inspect(args: argparse.Namespace) -> int:
    from .inspect_model import describe, render_text
    from .modelfile import read_model

    model, data, error = read_model(args.model)
    if model is None:
        assert error is not None
        raise error  # the reader's one message, naming the file
    report = describe(model, data, args.model, top=args.top)
    if args.json:
        json.dump(report, sys.stdout, ensure_ascii=False, indent=1)
        sys.stdout.write("\n")
    else:
        sys.stdout.write(render_text(report, every_token=args.all))
    sys.stdout.flush()
    return 0


def _printable(text: str) -> str:
    """A message for the terminal: characters that would act on it (escape sequences, controls)
    or be invisible there are written as escapes, as repr writes them."""
    return "".join(char if char.isprintable() or char == "\n" else repr(char)[1:-1]
                   for char in text)


class _Parser(argparse.ArgumentParser):
    """argparse, whose messages quote the arguments they are about: never raw to the
    terminal."""

    def error(self, message: str) -> NoReturn:
        super().error(_printable(message))


class _ShowParser(_Parser):
    """`velkari show MODEL --ids TEXT`: argparse takes positionals only where they stand
    together, and leaves a TEXT that follows an option over; it is the TEXT (after `--` too,
    whatever it starts with)."""

    def parse_known_args(self, args=None, namespace=None):  # type: ignore[no-untyped-def]
        namespace, extras = super().parse_known_args(args, namespace)
        if namespace.text is None:
            if len(extras) == 2 and extras[0] == "--":
                namespace.text, extras = extras[1], []
            elif len(extras) == 1 and (extras[0] == "-" or not extras[0].startswith("-")):
                namespace.text, extras = extras[0], []
        return namespace, extras


def cmd_show(args: argparse.Namespace) -> int:
    from .show import show

    show(args.model, args.text, ranked=args.encoding != "module", ids_only=args.ids,
         html_path=args.html, force=args.force, special=args.special)
    return 0


def _encoding_options(command: argparse.ArgumentParser) -> None:
    """--encoding ranked|module, and --ranked, the older word for the default."""
    which = command.add_mutually_exclusive_group()
    which.add_argument("--encoding", choices=("ranked", "module"), default="ranked",
                       help="ranked (the default): the rank-order encoding, merges in the order "
                            "they were learned within the model's pieces, which loses no text "
                            "with a byte-fallback model and gives far fewer ids; module: the "
                            "velkari module's own encode (most frequent pair first), there for "
                            "ids that must match ones made with it (the shards of earlier runs, "
                            "callers of the velkari module)")
    which.add_argument("--ranked", action="store_const", dest="encoding", const="ranked",
                       help="the same as --encoding ranked (the default), for older scripts")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="velkari", description="Train, inspect and use velkari tokenizer models.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    train = commands.add_parser(
        "train", help="train a model on text files or JSON lines, with a progress bar",
        description="Learns a model of --vocab-size tokens (default 32768) from the whole "
                    "corpus (a .jsonl file has one document per line, any other a text file, "
                    "is one; .gz versions of both): the 256 byte tokens, the grapheme clusters "
                    "seen at least --min-cluster-count times, then merges, most frequent pair "
                    "first, within words (across them from --transition tokens on). The model "
                    "'tokenizer' and its settings 'tokenizer.json' are written into DIR once "
                    "whole; Ctrl-C leaves no model. --chunked runs the module's training "
                    "instead: it trains START (default: the empty model) in chunks inside DIR, "
                    "where the checkpoint 'tokenizer', train.log and console.txt (the "
                    "training's last console lines, within --console-size) are written; one "
                    "plain text file is trained on as it is, otherwise the documents' texts, in "
                    "input order, each followed by a blank line, are written into "
                    "DIR/training-text.txt and trained on; Ctrl-C stops at once, the checkpoint "
                    "holds the last finished chunk, and the message gives the commands that go "
                    "on. Text that is compressed or binary, a corpus that is one of the files "
                    "training writes, and a DIR that holds a model already are refused.")
    train.add_argument("inputs", metavar="INPUT", nargs="+",
                       help="JSON lines (.jsonl), text files (any other name), or .gz versions "
                            "of both")
    train.add_argument("--chunked", action="store_true",
                       help="the module's training in chunks of about 3 MB, each learning "
                            "from itself alone (with --model, --byte-fallback, --console-size)")
    train.add_argument("--field", default="text", help="the JSON field holding the text of a "
                                                       ".jsonl document (default: text)")
    train.add_argument("--skip-bad", action="store_true",
                       help="leave out JSON lines that cannot be read instead of stopping")
    train.add_argument("--vocab-size", metavar="N", type=_whole_number(0), default=None,
                       help="the number of tokens to learn (default: 32768; fewer, with a "
                            "message, when the text cannot give that many); with --chunked: "
                            "cut the trained model to its ids below N (default: no cut), "
                            "training stops once the later chunks could not change that")
    train.add_argument("--transition", metavar="T", type=_whole_number(0), default=None,
                       help="let merges cross word starts once the vocabulary holds T tokens "
                            "(default: never; tokens that span words compress more but cost "
                            "language models)")
    train.add_argument("--min-cluster-count", metavar="K", type=_whole_number(1), default=None,
                       help="a grapheme cluster gets a token of its own from K occurrences "
                            "(default: 50); rarer ones are their bytes")
    train.add_argument("--special", metavar="TEXT", nargs="+", action="extend",
                       help="special tokens (such as '<|endoftext|>') added to the trained "
                            "model with the lowest free ids")
    start = train.add_mutually_exclusive_group()
    start.add_argument("--model", metavar="START", help="with --chunked: the model to start "
                                                        "from (default: the empty model)")
    start.add_argument("--byte-fallback", action="store_true",
                       help="ids 1 to 256 are the bytes 0x00 to 0xFF, so the rank-order "
                            "encoding loses no text: always so without --chunked; with it, "
                            "start from the byte-fallback model")
    train.add_argument("--dir", metavar="DIR", help="where to train (default: a new directory "
                                                    "NAME-train named after the first input)")
    train.add_argument("--overwrite", action="store_true",
                       help="replace the model DIR holds (without it, a DIR with a model is "
                            "refused unless --chunked --model comes from DIR)")
    train.add_argument("--console-size", metavar="SIZE", type=_size, default=None,
                       help="with --chunked: console.txt keeps the last console lines within "
                            "SIZE bytes, older ones dropped (default: 32M; a chunk prints some "
                            "250K); K, M, G are powers of 1024")
    train.add_argument("--quiet", action="store_true", help="print only the summary")
    train.set_defaults(run=cmd_train)

    encode = commands.add_parser(
        "encode", help="encode a corpus into shards of uint16 ids",
        description="Encodes every document of the inputs (a .jsonl file has one document per "
                    "line; a file of any other name is text, one document unless --split says "
                    "otherwise; .gz versions of both) into shards shard-NNNNN.bin/.idx/.json "
                    "and manifest.json in DIR, which must be new, empty, or that of an earlier "
                    "run. A rerun into the same DIR keeps finished shards.")
    encode.add_argument("model", metavar="MODEL", help="the model file")
    encode.add_argument("inputs", metavar="INPUT", nargs="+",
                        help="JSON lines (.jsonl), text files (any other name), or .gz versions "
                             "of both")
    encode.add_argument("--out", metavar="DIR", required=True,
                        help="output directory: new, empty, or that of an earlier run")
    encode.add_argument("--field", default="text", help="the JSON field holding the text of a "
                                                        ".jsonl document (default: text)")
    encode.add_argument("--processes", metavar="N", type=_whole_number(1), default=None,
                        help="worker processes (default: the number of cores; 1 encodes in this "
                             "process); with --dask local, the number of workers")
    encode.add_argument("--dask", metavar="ADDRESS",
                        help="run on the Dask cluster whose scheduler is at ADDRESS "
                             "(tcp://host:port), or 'local' for a LocalCluster on this machine")
    encode.add_argument("--skip-bad", action="store_true",
                        help="count documents that cannot be read or encoded instead of stopping")
    encode.add_argument("--shard-bytes", metavar="SIZE", type=_size, default=None,
                        help="input bytes per shard (default: 4M); K, M, G are powers of 1024")
    _encoding_options(encode)
    encode.add_argument("--eos", metavar="TOKEN",
                        help="put the id of the model's special token TOKEN after every "
                             "document (e.g. --eos '<|endoftext|>')")
    encode.add_argument("--bos", metavar="TOKEN",
                        help="put the id of the model's special token TOKEN before every "
                             "document")
    encode.add_argument("--split", choices=("none", "paragraphs", "lines"), default="none",
                        help="how a .txt input is cut into documents: none (the whole file, the "
                             "default), paragraphs (separated by blank lines) or lines (every "
                             "line that is not blank)")
    encode.add_argument("--quiet", action="store_true", help="no progress bar")
    encode.set_defaults(run=cmd_encode)

    inspect = commands.add_parser(
        "inspect", help="show what a model file holds",
        description="Counts, the out-of-vocabulary id, id gaps, byte fallback, tokens that "
                    "share their bytes, the N longest tokens and the N learned last; --all "
                    "also lists every token with its text and, for merged tokens, the pair it "
                    "came from.")
    inspect.add_argument("model", metavar="MODEL", help="the model file")
    inspect.add_argument("--all", action="store_true", help="also list every token")
    inspect.add_argument("--json", action="store_true", help="everything as JSON")
    inspect.add_argument("--top", metavar="N", type=_whole_number(0), default=10,
                         help="how many of the longest and of the latest learned tokens to "
                              "list (default: 10)")
    inspect.set_defaults(run=cmd_inspect)

    show = commands.add_parser(
        "show", help="show how a text tokenizes",
        description="Shows TEXT (or standard input, up to 16 MiB) token by token: on a terminal "
                    "each token on its own background colour and unseen clusters white on red; "
                    "otherwise as plain text with '|' between tokens and unseen clusters in "
                    "\u27e6 \u27e7. Newlines and tabs show as \u23ce and \u21e5, bytes of a "
                    "character a token holds only in part as <0xNN>. Below: the ids, the number "
                    "of tokens and the bytes per token.")
    show.__class__ = _ShowParser
    show.add_argument("model", metavar="MODEL", help="the model file")
    show.add_argument("text", metavar="TEXT", nargs="?",
                      help="the text (default, or '-': read standard input)")
    _encoding_options(show)
    show.add_argument("--special", action="store_true",
                      help="recognise the model's special tokens in the text, shown in \u27ea "
                           "\u27eb (or white on purple); otherwise their texts are ordinary "
                           "text, as encode takes them")
    output = show.add_mutually_exclusive_group()
    output.add_argument("--ids", action="store_true", help="print only the ids")
    output.add_argument("--html", metavar="FILE", help="write the view as one HTML page (the id "
                                                       "of a token shows on hover)")
    show.add_argument("--force", action="store_true", help="replace an existing --html FILE")
    show.set_defaults(run=cmd_show)
    return parser


_STOPPING = (signal.SIGINT, signal.SIGTERM)


def _interrupt(number: int, frame: Any) -> None:
    """Ctrl-C or SIGTERM, once: the ones that follow (a burst from an impatient user or a
    supervisor) are ignored, so that none breaks off the clean-up or the message."""
    for stopping in _STOPPING:
        signal.signal(stopping, signal.SIG_IGN)
    raise KeyboardInterrupt


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    if args.command == "encode" and args.shard_bytes is None:
        from .corpus import DEFAULT_SHARD_BYTES

        args.shard_bytes = DEFAULT_SHARD_BYTES
    # A `kill` stops an encode run as a Ctrl-C does (encode_corpus holds both signals while its
    # shards run, and raises the first again once they are done).
    previous = ({number: signal.signal(number, _interrupt) for number in _STOPPING}
                if args.command == "encode" else {})
    try:
        return int(args.run(args))
    except VelkariError as error:
        return _fail(args.command, _printable(str(error)))
    except KeyboardInterrupt:
        return _fail(args.command, _INTERRUPTED.get(args.command, "interrupted"),
                     INTERRUPTED_STATUS)
    except BrokenPipeError:  # `velkari inspect MODEL | head`: the reader has what it wanted
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


if __name__ == "__main__":
    sys.exit(main())
