"""DIR/console.txt: the training's console lines kept as a ring within a size bound."""

from __future__ import annotations

from pathlib import Path

__all__ = ["Console"]


class Console:
    """DIR/console.txt: the console lines as they come, flushed so that the file can be followed.
    Past `limit` bytes the older half of the file is dropped, in place, from a line's start, and
    a first line tells how many lines were dropped: the file keeps the last lines."""

    def __init__(self, path: Path, limit: int) -> None:
        self.path = path
        self.limit = limit
        self.file = open(path, "w+b")
        self.size = 0
        self.lines = 0  # console lines in the file
        self.dropped = 0

    def write(self, line: bytes) -> None:
        if self.size + len(line) > self.limit and self.lines:
            self._drop_older_half()
        self.file.write(line)
        self.file.flush()
        self.size += len(line)
        self.lines += 1

    def _drop_older_half(self) -> None:
        self.file.seek(max(0, self.size - self.limit // 2))
        tail = self.file.read()
        start = tail.find(b"\n") + 1  # the first whole line (none: keep nothing)
        kept = tail[start:]
        kept_lines = kept.count(b"\n")
        self.dropped += self.lines - kept_lines
        self.lines = kept_lines
        note = (f"[velkari train: {self.dropped} earlier lines not kept; this file keeps the "
                f"last lines within {self.limit} bytes]\n").encode()
        self.file.seek(0)
        self.file.write(note + kept)
        self.file.truncate()
        self.size = len(note) + len(kept)

    def close(self) -> None:
        self.file.close()
