"""`velkari train`: training in a child process, with its console lines kept and read for a
progress bar.

The module writes its console lines to file descriptor 1 and holds the interpreter lock for the
whole training call, so a keyboard interrupt inside the training process would wait for the end of
the call. The training therefore runs in a child process of its own session, whose fd 1 is a
pipe: the parent reads the lines as they come, keeps them in DIR/console.txt, and on Ctrl-C kills
the child at once.
"""

from __future__ import annotations

import json
import math
import os
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any

from ._train_child import FATAL_MARK, FATAL_STATUS

__all__ = ["CHUNK_BYTES", "TrainResult", "train", "default_directory"]

CHUNK_BYTES = 3_067_833
SAVED_LINE = b" Saved Successfully \n"
CONVERTED_LINE = b"Finish converting new read chunk to tokens\n"
MERGE_PREFIX = b"Token "
CHECKPOINT = "tokenizer"


@dataclass
class TrainResult:
    directory: Path
    chunks: int  # chunks whose checkpoint was written
    total_chunks: int
    merges: int  # new merges learned
    tokens: int | None  # tokens of the checkpoint, None without one
    seconds: float
    interrupted: bool = False
    error: str | None = None
    lines: int = 0
    stderr: str = field(default="", repr=False)


def default_directory(corpus: str) -> Path:
    """A new directory in the current one, named after the corpus: NAME-train, or NAME-train-2,
    NAME-train-3, ... when taken."""
    stem = Path(corpus).name
    for suffix in (".gz", ".txt", ".jsonl"):
        stem = stem.removesuffix(suffix)
    stem = stem or "corpus"
    candidate = Path(f"{stem}-train")
    number = 2
    while candidate.exists():
        candidate = Path(f"{stem}-train-{number}")
        number += 1
    return candidate


def _checkpoint_tokens(path: Path) -> int | None:
    """The number of tokens of a model file: its first 8 bytes."""
    try:
        with open(path, "rb") as file:
            head = file.read(8)
    except OSError:
        return None
    return int.from_bytes(head, "little") if len(head) == 8 else None


def _checkpoint_size(path: Path) -> int | None:
    try:
        return path.stat().st_size
    except OSError:
        return None


class _Progress:
    """What the console lines tell: finished chunks, merges, the chunk in progress."""

    def __init__(self, directory: Path, corpus_bytes: int, start_tokens: int,
                 quiet: bool) -> None:
        self.directory = directory
        self.corpus_bytes = corpus_bytes
        self.total = max(1, math.ceil(corpus_bytes / CHUNK_BYTES))
        self.chunks = 0
        self.merges = 0
        # Tokens: exact at every checkpoint (its first 8 bytes), plus one per new merge since.
        self.tokens_at_checkpoint = start_tokens
        self.merges_at_checkpoint = 0
        self.highest_new_id = -1
        self.checkpoint_size = _checkpoint_size(directory / CHECKPOINT)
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
        if line.startswith(MERGE_PREFIX) and b" | Merge (" in line:
            self.merges += 1
            new_id = line[len(MERGE_PREFIX):line.index(b" ", len(MERGE_PREFIX))]
            if new_id.isdigit():
                self.highest_new_id = max(self.highest_new_id, int(new_id))
        elif line == SAVED_LINE:
            self.chunks += 1
            if self.chunks > self.total:  # a character carried over a boundary made one more
                self.total = self.chunks
            checkpoint = self.directory / CHECKPOINT
            self.tokens_at_checkpoint = _checkpoint_tokens(checkpoint) or 0
            self.checkpoint_size = _checkpoint_size(checkpoint)
            self.merges_at_checkpoint = self.merges
            if self.bar is not None:
                self.bar.set_description_str(self._description(), refresh=False)
                self._postfix()
                self.bar.update(min(self.chunks * CHUNK_BYTES, self.corpus_bytes) - self.bar.n)
            return
        elif line != CONVERTED_LINE:
            return
        now = time.monotonic()
        if self.bar is not None and now - self.last_refresh > 0.1:
            self.last_refresh = now
            self._postfix()
            self.bar.refresh()

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _read_stderr(stream: IO[bytes], sink: list[bytes]) -> None:
    for line in stream:
        sink.append(line)


class _Interrupted(KeyboardInterrupt):
    pass


def train(corpus: str, directory: str | os.PathLike[str] | None = None,
          start_model: str | None = None, quiet: bool = False) -> TrainResult:
    """Trains START (default: the empty model) on CORPUS inside DIRECTORY, in a child process."""
    corpus_path = os.path.abspath(corpus)
    workdir = Path(directory) if directory is not None else default_directory(corpus)
    workdir.mkdir(parents=True, exist_ok=True)
    try:
        corpus_bytes = os.stat(corpus_path).st_size
    except OSError:
        corpus_bytes = 0  # the training reports the failure in its own words
    command = [sys.executable, "-m", "velkari_tools._train_child", corpus_path]
    start_tokens = 0
    if start_model is not None:
        command.append(os.path.abspath(start_model))
        start_tokens = _checkpoint_tokens(Path(start_model)) or 0

    progress = _Progress(workdir, corpus_bytes, start_tokens, quiet)
    started = time.monotonic()
    stderr_lines: list[bytes] = []
    state = {"lines": 0, "interrupted": False, "ended": False}

    def on_signal(number: int, frame: Any) -> None:
        # Once: the second Ctrl-C must not break off the cleaning up. After the training has
        # ended, there is nothing left to stop.
        if not state["interrupted"] and not state["ended"]:
            state["interrupted"] = True
            raise _Interrupted()

    previous = {number: signal.signal(number, on_signal)
                for number in (signal.SIGINT, signal.SIGTERM)}
    child = None
    try:
        with open(workdir / "console.txt", "wb") as console:

            def keep(line: bytes) -> None:
                console.write(line)
                console.flush()  # console.txt can be followed while training runs
                state["lines"] += 1
                progress.line(line)

            try:
                # In a session of its own, so that the terminal's Ctrl-C reaches only this
                # process, which then ends the child without waiting for the training call. The
                # signals wait until the child is known, so that none can leave it running.
                signal.pthread_sigmask(signal.SIG_BLOCK, previous.keys())
                try:
                    child = subprocess.Popen(command, cwd=workdir, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                             start_new_session=True)
                finally:
                    signal.pthread_sigmask(signal.SIG_UNBLOCK, previous.keys())
                reader = threading.Thread(target=_read_stderr, args=(child.stderr, stderr_lines),
                                          daemon=True)
                reader.start()
                assert child.stdout is not None
                for line in child.stdout:
                    keep(line)
                child.wait()
                state["ended"] = True
            except _Interrupted:
                if child is not None:
                    child.kill()
                    child.wait()
                    assert child.stdout is not None
                    for line in child.stdout:  # what the child wrote before it died
                        keep(line)
            if child is not None:
                reader.join(timeout=5)
    finally:
        if child is not None and child.poll() is None:
            child.kill()
            child.wait()
        for number, handler in previous.items():
            signal.signal(number, handler)
        progress.close()
        if child is not None:
            _remove_checkpoint_temporaries(workdir, child.pid)

    interrupted = state["interrupted"]
    chunks = progress.chunks
    checkpoint = workdir / CHECKPOINT
    if interrupted and _checkpoint_size(checkpoint) != progress.checkpoint_size:
        # Killed after the checkpoint of the next chunk was renamed into place but before its
        # banner was printed: a changed checkpoint is the next chunk's.
        chunks += 1
    stderr = b"".join(stderr_lines).decode("utf-8", "replace")
    error = None
    if not interrupted and child is not None and child.returncode != 0:
        error = _failure_message(child.returncode, stderr)
    tokens = _checkpoint_tokens(checkpoint) if chunks else None
    return TrainResult(directory=workdir, chunks=chunks, total_chunks=max(progress.total, chunks),
                       merges=progress.merges, tokens=tokens, seconds=time.monotonic() - started,
                       interrupted=bool(interrupted), error=error, lines=int(state["lines"]),
                       stderr=stderr)


def _failure_message(status: int, stderr: str) -> str:
    if status == FATAL_STATUS:
        for line in reversed(stderr.splitlines()):
            if line.startswith(FATAL_MARK):
                return json.loads(line[len(FATAL_MARK):])
    if status < 0:
        return f"the training process died of signal {signal.Signals(-status).name}"
    return f"the training process failed (status {status}):\n{stderr.rstrip()}"


def _remove_checkpoint_temporaries(workdir: Path, pid: int) -> None:
    """A checkpoint is written under a temporary name carrying the writer's process id and then
    renamed; a process killed meanwhile leaves that file behind."""
    for leftover in workdir.glob(f"{CHECKPOINT}.tmp.{pid}.*"):
        try:
            leftover.unlink()
        except FileNotFoundError:
            pass
