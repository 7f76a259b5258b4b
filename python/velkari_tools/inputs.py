"""What an input is, for every command that reads one (training and corpus encoding): its kind
from its name, how it is opened (the one place a gzip file is opened), how its head is checked,
and the errors that a damaged compressed file raises.

The rule, the same for `velkari train` and `velkari encode`: a name ending in `.jsonl` (or
`.jsonl.gz`) holds one JSON document per line; every other name holds text (`.gz`: compressed).
Training has always taken any name as text, so a name is never refused for what it ends in;
what the file holds is checked instead, before any of it is used: compressed data or an archive
in a file not named .gz is refused by every command. Training also refuses a head (the first
megabyte, decompressed) that is binary or mostly not UTF-8, since it would learn tokens of
U+FFFD from it; corpus encoding reads such a file document by document, naming (or, asked to,
skipping) each bad one by its line.
"""

from __future__ import annotations

import codecs
import gzip
import os
import stat
import zlib
from collections.abc import Sequence
from dataclasses import dataclass
from typing import BinaryIO, Literal

from .errors import CorpusError

__all__ = ["DECOMPRESSION_ERRORS", "Input", "InputKind", "JSON_LINES", "SPLITS", "TEXT",
           "check_input", "input_kind", "list_inputs", "open_input", "stat_input",
           "what_it_looks_like"]

InputKind = Literal["text", "jsonl"]
TEXT: InputKind = "text"
JSON_LINES: InputKind = "jsonl"
# How a text input is cut into documents (a JSON-lines input always has one per line).
SPLITS = ("none", "paragraphs", "lines")

# What a damaged compressed file raises while it is read (BadGzipFile is an OSError too).
DECOMPRESSION_ERRORS = (zlib.error, EOFError, gzip.BadGzipFile)

_SAMPLE_BYTES = 1 << 20
# Text in a legacy 8-bit encoding has a few invalid bytes per word at most; compressed or random
# bytes decode as UTF-8 only here and there.
_INVALID_SHARE = 0.3
_MAGIC = [
    (b"\x1f\x8b", "gzip-compressed data (name it .gz to use what it holds)"),
    (b"BZh", "bzip2-compressed data"),
    (b"\xfd7zXZ\x00", "xz-compressed data"),
    (b"\x28\xb5\x2f\xfd", "zstd-compressed data"),
    (b"\x04\x22\x4d\x18", "lz4-compressed data"),
    (b"PK\x03\x04", "a zip archive"),
    (b"%PDF-", "a PDF document"),
]


@dataclass(frozen=True)
class Input:
    """One input file: its path as given, the absolute path that workers open, its kind, and
    what identifies its content for a rerun (size, modification time, inode)."""

    name: str
    path: str
    size: int
    offset: int  # where it starts in the stream of all inputs
    kind: InputKind
    split: str  # where documents start: "lines" for JSON lines; for text one of SPLITS
    compressed: bool
    mtime_ns: int
    inode: int
    index: int  # its place among the inputs, for the counts per input

    @property
    def one_document(self) -> bool:
        """Whether the whole file is one document (documents do not start at line starts)."""
        return self.split == "none"

    @property
    def splittable(self) -> bool:
        """Whether its documents can be found from any place in it, so shards cut through it."""
        return not self.one_document and not self.compressed

    @property
    def identity(self) -> tuple[int, int, int]:
        return self.size, self.mtime_ns, self.inode


def input_kind(name: str) -> tuple[InputKind, bool]:
    """(its kind, whether it is gzip-compressed), from the name alone."""
    lower = name.lower()
    compressed = lower.endswith(".gz")
    if compressed:
        lower = lower[:-3]
    return (JSON_LINES if lower.endswith(".jsonl") else TEXT), compressed


def stat_input(name: str) -> os.stat_result:
    """The status of an input that is a regular file; CorpusError naming it otherwise. A FIFO
    or a device is refused here, before anything would block on it or read it without end."""
    try:
        status = os.stat(name)
    except OSError as error:
        raise CorpusError(name, 0, f"cannot read it: {error.strerror}") from None
    if not stat.S_ISREG(status.st_mode):
        raise CorpusError(name, 0, "not a regular file")
    return status


def list_inputs(names: Sequence[str | os.PathLike[str]], split: str = "none") -> list[Input]:
    """The inputs, each a regular file, laid end to end (each one's offset in the stream of
    all), a text input cut by `split`."""
    inputs = []
    offset = 0
    for index, raw in enumerate(names):
        name = os.fspath(raw)
        kind, compressed = input_kind(name)
        status = stat_input(name)
        inputs.append(Input(name=name, path=os.path.abspath(name), size=status.st_size,
                            offset=offset, kind=kind,
                            split="lines" if kind == JSON_LINES else split,
                            compressed=compressed, mtime_ns=status.st_mtime_ns,
                            inode=status.st_ino, index=index))
        offset += status.st_size
    return inputs


def open_input(item: Input) -> BinaryIO:
    """The input's bytes, decompressed for a compressed one. Reads of a damaged compressed file
    raise one of DECOMPRESSION_ERRORS."""
    if item.compressed:
        return gzip.open(item.path, "rb")  # type: ignore[return-value]
    return open(item.path, "rb")


def what_it_looks_like(sample: bytes) -> str | None:
    """None for text; else what the bytes look like: compressed data, binary data, or bytes
    that are mostly not UTF-8."""
    for magic, name in _MAGIC:
        if sample.startswith(magic):
            return name
    if b"\x00" in sample:
        return f"binary data (a NUL byte at byte {sample.index(b'\x00')})"
    if not sample:
        return None
    decoder = codecs.getincrementaldecoder("utf-8")("replace")
    # A sequence cut by the end of the sample is left in the decoder, not counted as invalid.
    text = decoder.decode(sample, final=False)
    replaced = text.count("\ufffd") - sample.count("\ufffd".encode())
    if replaced > _INVALID_SHARE * max(1, len(text)):
        share = 100 * replaced / max(1, len(text))
        return f"mostly not UTF-8 text ({share:.0f} % of the first {len(sample)} bytes invalid)"
    return None


def check_input(item: Input, *, whole_head: bool = True) -> None:
    """CorpusError naming the input if it cannot be read, cannot be decompressed, or its head
    is not text (JSON lines are text too). Without `whole_head` (corpus encoding, which finds
    and names each bad document by its line and can skip it), only a plain input's first bytes
    are read, and only compressed data or an archive there is refused."""
    if not whole_head:
        if item.compressed:
            return
        try:
            with open_input(item) as file:
                head = file.read(8)
        except OSError as error:
            raise CorpusError(item.name, 0, f"cannot read it: {error.strerror or error}") from None
        for magic, name in _MAGIC:
            if head.startswith(magic):
                raise CorpusError(item.name, 0, f"not a text file: it looks like {name}")
        return
    try:
        with open_input(item) as file:
            sample = file.read(_SAMPLE_BYTES)
    except DECOMPRESSION_ERRORS as error:
        raise CorpusError(item.name, 0, f"cannot decompress it: {error}") from None
    except OSError as error:
        raise CorpusError(item.name, 0, f"cannot read it: {error.strerror or error}") from None
    looks = what_it_looks_like(sample)
    if looks is not None:
        what = "once decompressed, " if item.compressed else ""
        raise CorpusError(item.name, 0, f"not a text file: {what}it looks like {looks}")
