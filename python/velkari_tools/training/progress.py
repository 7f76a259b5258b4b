"""Reading the training's console lines: finished chunks, merges and tokens, for the progress bar
and for the result; and which checkpoint file is in place."""

from __future__ import annotations

import math
import sys
import time
from pathlib import Path

from ..constants import CHECKPOINT, CHUNK_BYTES, CONVERTED_LINE, MERGE_PREFIX, SAVED_LINE
from ..errors import VelkariError
from ..model import Model

__all__ = ["SAVED", "Progress", "checkpoint_ids", "checkpoint_tokens", "signature"]

SAVED = SAVED_LINE.encode()
_CONVERTED = CONVERTED_LINE.encode()
_MERGE = MERGE_PREFIX.encode()


def checkpoint_ids(path: str | Path) -> list[int] | None:
    """The ids of a model file, read as every command reads a model; None if it cannot be."""
    try:
        return Model(path).vocab()
    except (OSError, VelkariError):
        return None


def checkpoint_tokens(path: str | Path) -> int | None:
    """The number of tokens of a model file; None if it cannot be read."""
    ids = checkpoint_ids(path)
    return None if ids is None else len(ids)


def signature(path: Path) -> tuple[int, int, int, int] | None:
    """Which file is at `path`: a checkpoint is renamed into place, so a new one is a new inode."""
    try:
        info = path.stat()
    except OSError:
        return None
    return info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns


class Progress:
    """What the console lines tell: finished chunks, merges, the chunk in progress."""

    def __init__(self, directory: Path, corpus_bytes: int, start_tokens: int,
                 quiet: bool) -> None:
        self.directory = directory
        self.corpus_bytes = corpus_bytes
        self.total = max(1, math.ceil(corpus_bytes / CHUNK_BYTES))
        self.chunks = 0
        self.merges = 0
        # Tokens: exact at every checkpoint (read from it), plus one per new merge since.
        self.tokens_at_checkpoint = start_tokens
        self.ids_at_checkpoint: list[int] | None = None
        self.merges_at_checkpoint = 0
        self.highest_new_id = -1
        self.checkpoint = signature(directory / CHECKPOINT)
        self.last_refresh = 0.0
        self.bar = None
        if not quiet:
            from tqdm import tqdm

            self.bar = tqdm(total=corpus_bytes, unit="B", unit_scale=True, dynamic_ncols=True,
                            desc=self._description(), smoothing=0.3, file=sys.stderr)
            self._postfix()

    @property
    def tokens(self) -> int:
        counted = self.tokens_at_checkpoint + self.merges - self.merges_at_checkpoint
        return max(counted, self.highest_new_id + 1)

    def _description(self) -> str:
        return f"chunk {min(self.chunks + 1, self.total)} of {self.total}"

    def _postfix(self) -> None:
        if self.bar is None:
            return
        self.bar.set_postfix_str(f"tokens {self.tokens}, merges {self.merges}", refresh=False)

    def line(self, line: bytes) -> None:
        if line.startswith(_MERGE) and b" | Merge (" in line:
            self.merges += 1
            new_id = line[len(_MERGE):line.index(b" ", len(_MERGE))]
            if new_id.isdigit():
                self.highest_new_id = max(self.highest_new_id, int(new_id))
        elif line == SAVED:
            self.chunks += 1
            if self.chunks > self.total:  # a character carried over a boundary made one more
                self.total = self.chunks
            checkpoint = self.directory / CHECKPOINT
            self.ids_at_checkpoint = checkpoint_ids(checkpoint)
            self.tokens_at_checkpoint = len(self.ids_at_checkpoint or ())
            self.checkpoint = signature(checkpoint)
            self.merges_at_checkpoint = self.merges
            if self.bar is not None:
                self.bar.set_description_str(self._description(), refresh=False)
                self._postfix()
                self.bar.update(min(self.chunks * CHUNK_BYTES, self.corpus_bytes) - self.bar.n)
            return
        elif line != _CONVERTED:
            return
        now = time.monotonic()
        if self.bar is not None and now - self.last_refresh > 0.1:
            self.last_refresh = now
            self._postfix()
            self.bar.refresh()

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
