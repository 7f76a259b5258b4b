"""The plan of a run: the inputs laid end to end into one stream, cut into shards."""

from __future__ import annotations

import bisect
import re
from dataclasses import dataclass
from typing import BinaryIO

from ..errors import CorpusError
from ..inputs import SPLITS, Input, list_inputs

__all__ = ["BLANK", "DEFAULT_SHARD_BYTES", "ENCODINGS", "MANIFEST", "MAX_DOCUMENT_BYTES",
           "NOT_BLANK", "RECORDED", "SPLITS", "TEMPORARY_SUFFIX", "UNICODE_VERSION", "CorpusError", "EncodeSettings",
           "Input", "ShardTask", "is_blank", "list_inputs", "plan_shards"]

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
# The two encodings a run can write, as the manifest and the shards name them: the module's
# `encode` (asked for as "module"; its recorded name is the one runs have always written, so
# that their directories go on being resumed), or the rank-order encoding, the default.
ENCODINGS = ("encode", "ranked")
# What a caller asks for (`--encoding`, encoding=) -> the recorded name.
RECORDED = {"module": "encode", "ranked": "ranked"}
# What a blank line may hold: a line of nothing but these bytes separates paragraphs and is no
# document. ASCII only, so that the plan and the workers tell blank lines from the bytes alone,
# whatever a block boundary cuts.
BLANK = b" \t\r\n\f\v"
TEMPORARY_SUFFIX = ".tmp"


@dataclass(frozen=True)
class EncodeSettings:
    """What every shard of one encode run shares: sent once to each worker, not copied into
    every task."""

    out: str  # the output directory, absolute
    field: str  # the JSON field holding a document's text
    skip_bad: bool  # count bad documents instead of stopping
    shard_bytes: int
    max_document_bytes: int
    encoding: str  # one of ENCODINGS
    split: str  # how a text input is cut into documents, one of SPLITS
    run_digest: str = ""  # the sha256 of what makes the run (see run_digest_of); in every record
    bos: int | None = None  # the id put before every document, if any
    eos: int | None = None  # the id put after every document, if any

    @property
    def ranked(self) -> bool:
        return self.encoding == "ranked"


@dataclass(frozen=True)
class ShardTask:
    """One shard: what differs between the tasks of a run."""

    index: int
    start: int  # the stream bytes [start, end) where the shard's documents start
    end: int
    span: int  # stream bytes up to the next shard: what the progress bar advances by
    inputs: tuple[Input, ...]
    # Where, in inputs[0], the first line of the shard starts when that file began in an earlier
    # shard (found by the plan, so that no worker reads the line before it).
    resume: int

    @property
    def name(self) -> str:
        return f"shard-{self.index:05d}"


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


def plan_shards(inputs: list[Input], shard_bytes: int) -> list[ShardTask]:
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
        tasks.append(ShardTask(index=index, start=start, end=end,
                               span=max(0, following - start), inputs=tuple(inside),
                               resume=resume))
    return tasks
