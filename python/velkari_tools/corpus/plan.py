"""The plan of a run: the inputs laid end to end into one stream, cut into shards."""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass

# The Unicode version of the module's grapheme-cluster tables: the same text and model give the
# same ids only under the same version, so the manifest records it.
UNICODE_VERSION = "17.0.0"
# A shard is one task and costs three fsyncs; 4 MiB of input is a fraction of a second of work,
# large enough that neither the syncs nor a cluster's scheduling weigh, small enough to resume.
DEFAULT_SHARD_BYTES = 4 << 20
MANIFEST = "manifest.json"
TEMPORARY_SUFFIX = ".tmp"


class CorpusError(Exception):
    """A document that cannot be encoded, named by its file and line (line 0: the whole file)."""

    def __init__(self, path: str, line: int, reason: str) -> None:
        super().__init__(path, line, reason)
        self.path = path
        self.line = line
        self.reason = reason

    def __str__(self) -> str:
        where = f"{self.path}:{self.line}" if self.line else self.path
        return f"{where}: {self.reason}"


@dataclass(frozen=True)
class Input:
    """One input file: its path as given, the absolute path that workers open, its kind."""

    name: str
    path: str
    size: int
    offset: int  # where it starts in the stream of all inputs
    lines: bool  # .jsonl: one document per line; .txt: the whole file is one document
    compressed: bool

    @property
    def splittable(self) -> bool:
        return self.lines and not self.compressed


@dataclass(frozen=True)
class ShardTask:
    index: int
    start: int  # the stream bytes [start, end) where the shard's documents start
    end: int
    span: int  # stream bytes up to the next shard: what the progress bar advances by
    inputs: tuple[Input, ...]
    out: str
    field: str
    skip_bad: bool
    run: str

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


def list_inputs(names: Sequence[str | os.PathLike[str]]) -> list[Input]:
    inputs = []
    offset = 0
    for raw in names:
        name = os.fspath(raw)
        lines, compressed = input_kind(name)
        try:
            size = os.stat(name).st_size
        except OSError as error:
            raise CorpusError(name, 0, f"cannot read it: {error.strerror}") from None
        if not os.path.isfile(name):
            raise CorpusError(name, 0, "not a regular file")
        inputs.append(Input(name, os.path.abspath(name), size, offset, lines, compressed))
        offset += size
    return inputs


def plan_shards(inputs: list[Input], shard_bytes: int, out: str, field: str, skip_bad: bool,
          run: str) -> list[ShardTask]:
    """The shards: the parts of the stream in which some document can start."""
    parts = set()
    for item in inputs:
        parts.add(item.offset // shard_bytes)
        if item.splittable and item.size:
            parts.update(range(item.offset // shard_bytes,
                               (item.offset + item.size - 1) // shard_bytes + 1))
    starts = [part * shard_bytes for part in sorted(parts)]
    total = sum(item.size for item in inputs)
    tasks = []
    for index, start in enumerate(starts):
        end = start + shard_bytes
        following = starts[index + 1] if index + 1 < len(starts) else total
        inside = tuple(item for item in inputs
                       if start <= item.offset < end
                       or (item.splittable and item.offset < end and start < item.offset + item.size))
        tasks.append(ShardTask(index, start, end, max(0, following - start), inside, out, field,
                               skip_bad, run))
    return tasks
