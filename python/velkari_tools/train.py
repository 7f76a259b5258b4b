"""`velkari train`: training in a child process, with its console lines kept and read for a
progress bar.

The module writes its console lines to file descriptor 1 and holds the interpreter lock for the
whole training call, so a keyboard interrupt inside the training process would wait for the end of
the call. The training therefore runs in a child process of its own session, whose fd 1 is a
pipe: the parent reads the lines as they come, keeps the last of them in DIR/console.txt, and on
Ctrl-C (or SIGTERM) kills the child at once.

The steps, each its own function: prepare the directory, refuse a corpus that training would
overwrite, run the child (`_run_child`), and tell what the directory holds afterwards
(`TrainResult`).
"""

from __future__ import annotations

import collections
import json
import math
import os
import signal
import stat
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any

from ._train_child import FATAL_MARK, FATAL_STATUS, MODEL_MARK
from .constants import (CHECKPOINT, CHUNK_BYTES, CONSOLE, CONVERTED_LINE, MERGE_PREFIX,
                        SAVED_LINE, TRAIN_LOG)

__all__ = ["CONSOLE_LIMIT", "TrainError", "TrainResult", "train", "default_directory"]

# console.txt keeps the last lines of the console within this many bytes: a chunk prints some
# 250 KB (mostly the merges it re-applies), so a long corpus would otherwise fill the disk.
CONSOLE_LIMIT = 32 << 20
# The files a training writes into its directory: a corpus that is one of them would be
# overwritten while it is read.
WRITTEN = (CONSOLE, CHECKPOINT, TRAIN_LOG)
# The child's standard error kept for a failure's message: its last lines.
STDERR_LINES = 200

_SAVED = SAVED_LINE.encode()
_CONVERTED = CONVERTED_LINE.encode()
_MERGE = MERGE_PREFIX.encode()


class TrainError(Exception):
    """A training that cannot start: a bad directory, or a corpus that training would overwrite.
    Nothing was written."""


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
    checkpoint_before: bool = False  # DIR/tokenizer existed before the training

    @property
    def checkpoint(self) -> Path:
        return self.directory / CHECKPOINT

    def checkpoint_state(self) -> str:
        """What DIR/tokenizer holds after a training that stopped early."""
        if self.chunks:
            return (f"{self.checkpoint} holds the model after chunk {self.chunks} of "
                    f"{self.total_chunks}")
        if self.checkpoint_before and self.checkpoint.exists():
            return f"{self.checkpoint} is the one that was there before"
        return f"no checkpoint in {self.directory}"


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


def _prepare_directory(directory: str | os.PathLike[str] | None, corpus: str) -> Path:
    workdir = Path(directory) if directory is not None else default_directory(corpus)
    try:
        workdir.mkdir(parents=True, exist_ok=True)
    except FileExistsError:
        raise TrainError(f"{workdir}: not a directory") from None
    except OSError as error:
        raise TrainError(f"{workdir}: cannot create the directory: {error.strerror}") from None
    if not os.access(workdir, os.W_OK | os.X_OK):
        raise TrainError(f"{workdir}: not writable")
    return workdir


def _refuse_overwritten_corpus(corpus: str, workdir: Path) -> None:
    """Refuses a corpus that is one of the files training writes in `workdir`: the same file
    (device and inode, whatever the name, link or symbolic link), or, for a corpus that does not
    exist yet, the same path."""
    try:
        corpus_stat: os.stat_result | None = os.stat(corpus)
    except OSError:
        corpus_stat = None
    for name in WRITTEN:
        target = workdir / name
        if corpus_stat is not None:
            try:
                target_stat = os.stat(target)
            except OSError:
                continue
            same = (target_stat.st_dev, target_stat.st_ino) == (corpus_stat.st_dev,
                                                                corpus_stat.st_ino)
        else:
            same = os.path.realpath(corpus) == os.path.realpath(target)
        if same:
            raise TrainError(f"{corpus}: the corpus is {target}, which training writes; train in "
                             f"another directory (--dir) or move the corpus")


def _training_file(corpus: str) -> str:
    """The text file that the child trains on, by a path that holds in the child's directory:
    the corpus itself. (Inputs of other kinds would become such a file here.)"""
    return os.path.abspath(corpus)


def _regular_file(path: str | Path) -> bool:
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def _checkpoint_tokens(path: str | Path) -> int | None:
    """The number of tokens of a model file: its first 8 bytes (read from regular files only: a
    pipe would lose them)."""
    if not _regular_file(path):
        return None
    try:
        with open(path, "rb") as file:
            head = file.read(8)
    except OSError:
        return None
    return int.from_bytes(head, "little") if len(head) == 8 else None


def _signature(path: Path) -> tuple[int, int, int, int] | None:
    """Which file is at `path`: a checkpoint is renamed into place, so a new one is a new inode."""
    try:
        info = path.stat()
    except OSError:
        return None
    return info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns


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
        self.checkpoint = _signature(directory / CHECKPOINT)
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
        elif line == _SAVED:
            self.chunks += 1
            if self.chunks > self.total:  # a character carried over a boundary made one more
                self.total = self.chunks
            checkpoint = self.directory / CHECKPOINT
            self.tokens_at_checkpoint = _checkpoint_tokens(checkpoint) or 0
            self.checkpoint = _signature(checkpoint)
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


class _Console:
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


@dataclass
class _ChildOutcome:
    status: int | None  # the child's exit status (negative: the signal that ended it)
    interrupted: bool  # stopped by Ctrl-C or SIGTERM
    stderr: str  # its last lines of standard error
    failure: str | None = None  # the parent's own, which ended the child (console.txt)


class _Interrupted(KeyboardInterrupt):
    pass


def _read_stderr(stream: IO[bytes], sink: collections.deque[bytes]) -> None:
    for line in stream:
        sink.append(line[:4096])


def _run_child(command: list[str], workdir: Path, on_line: Callable[[bytes], None]) -> _ChildOutcome:
    """Runs `command` in `workdir` in a session of its own, giving each line of its standard
    output to `on_line`. Ctrl-C or SIGTERM kill it at once, and so does an OSError of `on_line`
    (console.txt cannot be written); the child is reaped whatever happens."""
    state = {"interrupted": False, "ended": False}

    def on_signal(number: int, frame: Any) -> None:
        # Once: the second Ctrl-C must not break off the cleaning up. After the training has
        # ended, there is nothing left to stop.
        if not state["interrupted"] and not state["ended"]:
            state["interrupted"] = True
            raise _Interrupted()

    stderr_lines: collections.deque[bytes] = collections.deque(maxlen=STDERR_LINES)
    failure = None
    previous = {number: signal.signal(number, on_signal)
                for number in (signal.SIGINT, signal.SIGTERM)}
    child = None
    reader = None
    try:
        try:
            # In a session of its own, so that the terminal's Ctrl-C reaches only this process,
            # which then ends the child without waiting for the training call. The signals wait
            # until the child is known, so that none can leave it running.
            signal.pthread_sigmask(signal.SIG_BLOCK, previous.keys())
            try:
                child = subprocess.Popen(command, cwd=workdir, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         start_new_session=True)
            except OSError as error:
                return _ChildOutcome(None, False, "", f"cannot start the training process: "
                                                      f"{error.strerror}")
            finally:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, previous.keys())
            reader = threading.Thread(target=_read_stderr, args=(child.stderr, stderr_lines),
                                      daemon=True)
            reader.start()
            assert child.stdout is not None
            try:
                for line in child.stdout:
                    on_line(line)
            except OSError as error:
                failure = f"cannot write {workdir / CONSOLE}: {error.strerror}"
                child.kill()
            child.wait()
            state["ended"] = True
        except _Interrupted:
            if child is not None:
                child.kill()
                child.wait()
                assert child.stdout is not None
                try:
                    for line in child.stdout:  # what the child wrote before it died
                        on_line(line)
                except OSError:
                    pass
        if reader is not None:
            reader.join(timeout=5)
    finally:
        if child is not None and child.poll() is None:
            child.kill()
            child.wait()
        for number, handler in previous.items():
            signal.signal(number, handler)
        if child is not None:
            _remove_checkpoint_temporaries(workdir, child.pid)
    stderr = b"".join(stderr_lines).decode("utf-8", "replace")
    status = child.returncode if child is not None else None
    return _ChildOutcome(status, state["interrupted"], stderr, failure)


def train(corpus: str, directory: str | os.PathLike[str] | None = None,
          start_model: str | None = None, quiet: bool = False,
          console_limit: int = CONSOLE_LIMIT) -> TrainResult:
    """Trains START (default: the empty model) on CORPUS inside DIRECTORY, in a child process.
    Raises TrainError, with nothing written, when the training cannot start."""
    workdir = _prepare_directory(directory, corpus)
    _refuse_overwritten_corpus(corpus, workdir)
    corpus_path = _training_file(corpus)
    try:
        corpus_bytes = os.stat(corpus_path).st_size
    except OSError:
        corpus_bytes = 0  # the training reports the failure in its own words
    command = [sys.executable, "-m", "velkari_tools._train_child", corpus_path]
    start_tokens = 0
    if start_model is not None:
        command.append(os.path.abspath(start_model))
        start_tokens = _checkpoint_tokens(start_model) or 0
    checkpoint_before = (workdir / CHECKPOINT).exists()

    try:
        console = _Console(workdir / CONSOLE, console_limit)
    except OSError as error:
        raise TrainError(f"cannot write {workdir / CONSOLE}: {error.strerror}") from None
    progress = _Progress(workdir, corpus_bytes, start_tokens, quiet)
    started = time.monotonic()

    def keep(line: bytes) -> None:
        console.write(line)
        progress.line(line)

    try:
        outcome = _run_child(command, workdir, keep)
    finally:
        progress.close()
        try:
            console.close()
        except OSError:
            pass
    return _result(workdir, outcome, progress, console.lines + console.dropped,
                   time.monotonic() - started, checkpoint_before, start_model)


def _result(workdir: Path, outcome: _ChildOutcome, progress: _Progress, lines: int,
            seconds: float, checkpoint_before: bool, start_model: str | None) -> TrainResult:
    chunks = progress.chunks
    checkpoint = workdir / CHECKPOINT
    stopped_early = outcome.interrupted or outcome.failure is not None or outcome.status != 0
    if stopped_early and _signature(checkpoint) != progress.checkpoint:
        # Ended after the checkpoint of the next chunk was renamed into place but before its
        # banner was read: a new checkpoint file is the next chunk's.
        chunks += 1
    error = outcome.failure
    if error is None and not outcome.interrupted and outcome.status != 0:
        error = _failure_message(outcome.status, outcome.stderr, start_model)
    return TrainResult(directory=workdir, chunks=chunks, total_chunks=max(progress.total, chunks),
                       merges=progress.merges,
                       tokens=_checkpoint_tokens(checkpoint) if chunks else None,
                       seconds=seconds, interrupted=outcome.interrupted, error=error,
                       lines=lines, stderr=outcome.stderr, checkpoint_before=checkpoint_before)


def _failure_message(status: int | None, stderr: str, start_model: str | None) -> str:
    if status == FATAL_STATUS:
        for line in reversed(stderr.splitlines()):
            if line.startswith(FATAL_MARK):
                return json.loads(line[len(FATAL_MARK):])
            if line.startswith(MODEL_MARK):
                return f"{start_model}: cannot load the model: {json.loads(line[len(MODEL_MARK):])}"
    if status is None:
        return "the training process could not be started"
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
