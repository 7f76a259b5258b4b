"""The plan of a run: the inputs laid end to end into one stream, cut into shards."""

from __future__ import annotations

import bisect
import os
import re
import stat
from collections.abc import Sequence
from dataclasses import dataclass
from typing import BinaryIO

from ..errors import CorpusError

# The Unicode version of the module's grapheme-cluster tables: the same text and model give the
# same ids only under the same version, so the manifest records it.
UNICODE_VERSION = "17.0.0"
# A shard is one task and costs three fsyncs; 4 MiB of input is a fraction of a second of work,
# large enough that neither the syncs nor a cluster's scheduling weigh, small enough to resume.
DEFAULT_SHARD_BYTES = 4 << 20
# The largest document, in bytes once decompressed: a .txt file, a .txt.gz file, a paragraph or a
# line of one, or a line of a .jsonl file. Encoding a text needs several times its size in
# memory, and the module refuses more than 2^28 grapheme clusters in one text anyway. A larger
# document is a bad document, found without reading more of it than the bound.
MAX_DOCUMENT_BYTES = 256 << 20
MANIFEST = "manifest.json"
# How a .txt input is cut into documents (a .jsonl input always has one per line).
SPLITS = ("none", "paragraphs", "lines")
# The two encodings a run can write: the module's `encode`, or the rank-order encoding.
ENCODINGS = ("encode", "ranked")
# What a blank line may hold: a line of nothing but these bytes separates paragraphs and is no
# document. ASCII only, so that the plan and the workers tell blank lines from the bytes alone,
# whatever a block boundary cuts.
BLANK = b" \t\r\n\f\v"
TEMPORARY_SUFFIX = ".tmp"


@dataclass(frozen=True)
class Input:
    """One input file: its path as given, the absolute path that workers open, its kind, and
    what identifies its content for a rerun (size, modification time, inode)."""

    name: str
    path: str
    size: int
    offset: int  # where it starts in the stream of all inputs
    json: bool  # .jsonl: one JSON document per line; .txt: text
    split: str  # where documents start: "lines" for .jsonl; for .txt one of SPLITS
    compressed: bool
    mtime_ns: int
    inode: int
    index: int  # its place among the inputs, for the counts per input

    @property
    def lines(self) -> bool:
        """Whether documents start at line starts, rather than the file being one document."""
        return self.split != "none"

    @property
    def splittable(self) -> bool:
        """Whether its documents can be found from any place in it, so shards cut through it."""
        return self.lines and not self.compressed

    @property
    def identity(self) -> tuple[int, int, int]:
        return self.size, self.mtime_ns, self.inode


@dataclass(frozen=True)
class ShardTask:
    index: int
    start: int  # the stream bytes [start, end) where the shard's documents start
    end: int
    span: int  # stream bytes up to the next shard: what the progress bar advances by
    inputs: tuple[Input, ...]
    # Where, in inputs[0], the first line of the shard starts when that file began in an earlier
    # shard (found by the plan, so that no worker reads the line before it).
    resume: int
    out: str
    field: str
    skip_bad: bool
    run: str
    max_document_bytes: int
    ranked: bool

    @property
    def name(self) -> str:
        return f"shard-{self.index:05d}"


def input_kind(name: str) -> tuple[bool, bool]:
    lower = name.lower()
    compressed = lower.endswith(".gz")
    if compressed:
        lower = lower[:-3]
    if lower.endswith(".jsonl"):
        return True, compressed
    if lower.endswith(".txt"):
        return False, compressed
    raise CorpusError(name, 0, "unknown kind of input: the name must end in .txt, .jsonl, "
                               ".txt.gz or .jsonl.gz")


def stat_input(name: str) -> os.stat_result:
    try:
        status = os.stat(name)
    except OSError as error:
        raise CorpusError(name, 0, f"cannot read it: {error.strerror}") from None
    if not stat.S_ISREG(status.st_mode):
        raise CorpusError(name, 0, "not a regular file")
    return status


def list_inputs(names: Sequence[str | os.PathLike[str]], split: str = "none") -> list[Input]:
    inputs = []
    offset = 0
    for index, raw in enumerate(names):
        name = os.fspath(raw)
        json, compressed = input_kind(name)
        status = stat_input(name)
        inputs.append(Input(name, os.path.abspath(name), status.st_size, offset, json,
                            "lines" if json else split, compressed, status.st_mtime_ns,
                            status.st_ino, index))
        offset += status.st_size
    return inputs


def _next_line_start(file: BinaryIO, position: int, size: int) -> int:
    """The first line start at or after `position` (> 0) of a file, or `size` if there is none:
    the byte after the first newline at or after `position - 1`."""
    file.seek(position - 1)
    block_size = 16 << 10  # most lines end in the first block; a long one is read in big ones
    while position - 1 < size:
        block = file.read(block_size)
        if not block:
            break
        found = block.find(b"\n")
        if found >= 0:
            return min(position + found, size)
        position += len(block)
        block_size = 1 << 20
    return size


NOT_BLANK = re.compile(b"[^" + re.escape(BLANK) + b"]")


def is_blank(data: bytes, start: int = 0, end: int | None = None) -> bool:
    """Whether data[start:end] holds nothing but the bytes of a blank line."""
    return NOT_BLANK.search(data, start, len(data) if end is None else end) is None


def _previous_line_blank(file: BinaryIO, line: int) -> bool:
    """Whether the line before the line start `line` (> 0) is blank, read backwards from its end
    only as far as its last byte that is not a space: one block for almost every line."""
    position = line - 1  # the newline that ends it
    block_size = 256
    while position > 0:
        begin = max(0, position - block_size)
        file.seek(begin)
        block = file.read(position - begin)
        kept = block.rstrip(BLANK.replace(b"\n", b""))
        if kept:
            return kept.endswith(b"\n")
        position = begin
        block_size = 1 << 20
    return True  # nothing but spaces from the file's start


def _next_paragraph_start(file: BinaryIO, position: int, size: int) -> int:
    """The first paragraph start at or after `position` (> 0), or `size` if there is none: a line
    start whose line is not blank and whose previous line is."""
    line = _next_line_start(file, position, size)
    if line >= size:
        return size
    previous_blank = _previous_line_blank(file, line)
    file.seek(line)
    position = line  # where the next block starts
    blank = True  # so far, of the line that starts at `line`
    block_size = 16 << 10
    while position < size:
        block = file.read(min(block_size, size - position))
        if not block:
            break
        at = 0
        while True:
            newline = block.find(b"\n", at)
            blank = blank and is_blank(block, at, len(block) if newline < 0 else newline)
            if previous_blank and not blank:
                return line
            if newline < 0:
                break
            at = newline + 1
            line = position + at
            previous_blank, blank = blank, True
        position += len(block)
        block_size = 1 << 20
    return size


def _shard_starts(inputs: list[Input], shard_bytes: int) -> list[tuple[int, int]]:
    """(part, resume) of every part of the stream in which a document starts, in order: a file's
    first byte, and a line start (a .jsonl file, a .txt file split into lines) or paragraph start
    of a plain file. `resume` is the document start in the file that began before the part, if
    any. For every part after the first one of a file, only the bytes from the part's start to
    the first document start after it are read: each line at most once (bar the few bytes read
    back to see whether a paragraph ends before the part), and a part in the middle of a long
    line or paragraph costs nothing more."""
    starts: list[tuple[int, int]] = []
    for item in inputs:
        part = item.offset // shard_bytes
        if not starts or starts[-1][0] != part:
            starts.append((part, 0))
        if not item.splittable or not item.size:
            continue
        next_start = _next_paragraph_start if item.split == "paragraphs" else _next_line_start
        try:
            with open(item.path, "rb") as file:
                line = 0
                while True:
                    boundary = ((item.offset + line) // shard_bytes + 1) * shard_bytes - item.offset
                    if boundary >= item.size:
                        break
                    line = next_start(file, boundary, item.size)
                    if line >= item.size:
                        break
                    starts.append(((item.offset + line) // shard_bytes, line))
        except OSError as error:
            raise CorpusError(item.name, 0, f"cannot read it: {error.strerror}") from None
    return starts


def plan_shards(inputs: list[Input], shard_bytes: int, out: str, field: str, skip_bad: bool,
                run: str, max_document_bytes: int, ranked: bool) -> list[ShardTask]:
    """The shards: the parts of the stream in which some document starts."""
    starts = _shard_starts(inputs, shard_bytes)
    offsets = [item.offset for item in inputs]
    total = sum(item.size for item in inputs)
    tasks = []
    for index, (part, resume) in enumerate(starts):
        start, end = part * shard_bytes, (part + 1) * shard_bytes
        following = starts[index + 1][0] * shard_bytes if index + 1 < len(starts) else total
        inside = inputs[bisect.bisect_left(offsets, start):bisect.bisect_left(offsets, end)]
        if resume:  # a line of the file that reaches into the part starts in it
            inside = [inputs[bisect.bisect_left(offsets, start) - 1], *inside]
        tasks.append(ShardTask(index, start, end, max(0, following - start), tuple(inside),
                               resume, out, field, skip_bad, run, max_document_bytes,
                               ranked))
    return tasks
