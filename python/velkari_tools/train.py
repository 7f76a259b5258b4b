"""`velkari train`: training in a child process, with its console lines kept and read for a
progress bar.

The module writes its console lines to file descriptor 1 and holds the interpreter lock for the
whole training call, so a keyboard interrupt inside the training process would wait for the end of
the call. The training therefore runs in a child process of its own session, whose fd 1 is a
pipe: the parent reads the lines as they come, keeps the last of them in DIR/console.txt, and on
Ctrl-C (or SIGTERM) kills the child at once.

The steps, each its own function: check the options and the inputs, refuse a corpus that
training would overwrite and a directory's model that it would replace, prepare the directory,
write the documents of the inputs into DIR/training-text.txt (one plain text file is trained on
as it is), run the child (`_run_child`, stopped early once a vocabulary size is full), cut the
model to that size, and tell what the directory holds afterwards (`TrainResult`) and, after an
interruption, how to go on (`continuing_commands`). `run_training` serves the command, `train`
Python callers.
"""

from __future__ import annotations

import collections
import contextlib
import json
import math
import os
import signal
import stat
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any

from .errors import CorpusError, TrainError
from ._train_child import BYTE_FALLBACK, FATAL_MARK, FATAL_STATUS, MODEL_MARK
from .constants import (CHECKPOINT, CHUNK_BYTES, CONSOLE, CONVERTED_LINE, MERGE_PREFIX,
                        SAVED_LINE, TRAIN_LOG)
from .inputs import TEXT, Input, check_input, input_kind, list_inputs
from .model import Model
from .modelfile import ModelFormatError, read_model
from .training_input import TRAINING_TEXT, Written, trains_in_place, write_training_text
from .vocab import BYTE_TOKENS, cut_model, has_byte_fallback

__all__ = ["CONSOLE_LIMIT", "TrainError", "TrainOptions", "TrainResult", "continuing_commands",
           "default_directory", "run_training", "train"]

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


@dataclass(frozen=True)
class TrainOptions:
    """What a training is asked to do: the command's arguments."""

    inputs: tuple[str, ...]
    directory: str | None = None
    model: str | None = None
    field: str = "text"
    skip_bad: bool = False
    byte_fallback: bool = False
    vocab_size: int | None = None
    overwrite: bool = False
    quiet: bool = False
    console_limit: int = CONSOLE_LIMIT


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
    signal: int | None = None  # SIGINT or SIGTERM, when interrupted
    text_bytes: int = 0  # the size of the file trained on
    training_text: Path | None = None  # DIR/training-text.txt, when the inputs were written there
    written: Written | None = None
    vocabulary_full: bool = False  # stopped once the rest could not change the cut model
    trained_tokens: int | None = None  # tokens of the checkpoint before the cut
    writing: bool = False  # interrupted while the training text was written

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
    return _free_directory(f"{stem or 'corpus'}-train")


def _free_directory(name: str) -> Path:
    """NAME, or NAME-2, NAME-3, ... whichever does not exist yet."""
    candidate = Path(name)
    number = 2
    while os.path.lexists(candidate):
        candidate = Path(f"{name}-{number}")
        number += 1
    return candidate


def _check_options(options: TrainOptions) -> None:
    """Refuses options that cannot go together, before anything is read or written."""
    if not options.inputs:
        raise TrainError("no input to train on")
    if options.byte_fallback and options.model is not None:
        raise TrainError("--byte-fallback starts from the byte-fallback model, so it cannot go "
                         "with --model (a start model keeps the ids it has)")
    size = options.vocab_size
    if size is not None and size < 2:
        raise TrainError(f"--vocab-size must be at least 2 (id 0 and one token), not {size}")
    if options.model is not None and not os.path.isfile(options.model):
        reason = "not a regular file" if os.path.exists(options.model) else "no such model file"
        raise TrainError(f"{options.model}: {reason}")
    if size is not None and size <= BYTE_TOKENS:
        fallback = options.byte_fallback
        if options.model is not None:
            try:
                start = read_model(options.model)[0]
            except OSError:
                start = None  # the training names the model that cannot be read
            fallback = start is not None and has_byte_fallback(start)
        if fallback:
            what = "--byte-fallback" if options.byte_fallback else f"{options.model} (byte fallback)"
            raise TrainError(f"--vocab-size {size} with {what}: a byte-fallback model needs its "
                             f"first {BYTE_TOKENS + 1} ids (id 0 and the {BYTE_TOKENS} byte "
                             f"tokens), so the size must be at least {BYTE_TOKENS + 1}")


def _refuse_replaced_model(workdir: Path, options: TrainOptions) -> None:
    """A directory's model is replaced only when asked (--overwrite) or when training goes on
    from it in place (--model from that directory)."""
    checkpoint = workdir / CHECKPOINT
    if options.overwrite or not os.path.lexists(checkpoint):
        return
    if options.model is not None:
        try:
            if os.path.samefile(os.path.dirname(os.path.abspath(options.model)), workdir):
                return
        except OSError:
            pass
    raise TrainError(f"{workdir} already holds a model ({checkpoint}); give --overwrite to "
                     f"replace it, or --model {checkpoint} to go on training it in place")


def _prepare_directory(workdir: Path) -> bool:
    """Makes the directory; True if it was made now."""
    created = not os.path.lexists(workdir)
    try:
        workdir.mkdir(parents=True, exist_ok=True)
    except FileExistsError:
        raise TrainError(f"{workdir}: not a directory") from None
    except OSError as error:
        raise TrainError(f"{workdir}: cannot create the directory: {error.strerror}") from None
    if not os.access(workdir, os.W_OK | os.X_OK):
        raise TrainError(f"{workdir}: not writable")
    return created


def _refuse_overwritten_corpus(corpus: str, workdir: Path,
                               written: tuple[str, ...] = WRITTEN) -> None:
    """Refuses a corpus that is one of the files training writes in `workdir`: the same file
    (device and inode, whatever the name, link or symbolic link), or, for a corpus that does not
    exist yet, the same path."""
    try:
        corpus_stat: os.stat_result | None = os.stat(corpus)
    except OSError:
        corpus_stat = None
    for name in written:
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


def _list_inputs(options: TrainOptions, workdir: Path) -> list[Input]:
    """The inputs, each refused (named) if training would overwrite it, if it cannot be read,
    or if it is compressed or binary data where text is expected."""
    names = list(options.inputs)
    in_place = len(names) == 1 and input_kind(names[0]) == (TEXT, False)
    written = WRITTEN if in_place else (*WRITTEN, TRAINING_TEXT)
    for name in names:
        _refuse_overwritten_corpus(name, workdir, written)
    try:
        inputs = list_inputs(names)
        for item in inputs:
            check_input(item)
    except CorpusError as error:
        raise TrainError(str(error)) from None
    return inputs


def _write_training_text(inputs: list[Input], workdir: Path,
                         options: TrainOptions) -> tuple[Path, Written]:
    """The documents of the inputs, written into DIR/training-text.txt, with a progress bar."""
    target = workdir / TRAINING_TEXT
    bar = None
    if not options.quiet:
        from tqdm import tqdm

        bar = tqdm(unit="B", unit_scale=True, dynamic_ncols=True, file=sys.stderr,
                   desc=f"writing {target}")
    try:
        return target, write_training_text(inputs, target, options.field, options.skip_bad,
                                           None if bar is None else bar.update)
    except CorpusError as error:
        raise TrainError(str(error)) from None
    except OSError as error:
        raise TrainError(f"cannot write {target}: {error.strerror or error}") from None
    finally:
        if bar is not None:
            bar.close()


def _training_file(corpus: str) -> str:
    """The text file that the child trains on, by a path that holds in the child's directory."""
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
    stopped: bool = False  # ended by the parent once the rest could change nothing
    signal: int | None = None  # SIGINT or SIGTERM, when interrupted


class _Interrupted(KeyboardInterrupt):
    def __init__(self, number: int = signal.SIGINT) -> None:
        super().__init__()
        self.signal = number


@contextlib.contextmanager
def _signals_interrupt() -> Iterator[dict[str, bool]]:
    """Within: Ctrl-C and SIGTERM raise _Interrupted, once (a second one must not break off the
    cleaning up), until the returned state's "ended" is set. Outside the main thread, where
    no handler can be set and no KeyboardInterrupt arrives, nothing changes."""
    state = {"interrupted": False, "ended": False}

    def on_signal(number: int, frame: Any) -> None:
        if not state["interrupted"] and not state["ended"]:
            state["interrupted"] = True
            raise _Interrupted(number)

    if threading.current_thread() is not threading.main_thread():
        yield state
        return
    previous = {number: signal.signal(number, on_signal)
                for number in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield state
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def _read_stderr(stream: IO[bytes], sink: collections.deque[bytes]) -> None:
    for line in stream:
        sink.append(line[:4096])


def _run_child(command: list[str], workdir: Path,
               on_line: Callable[[bytes], bool]) -> _ChildOutcome:
    """Runs `command` in `workdir` in a session of its own, giving each line of its standard
    output to `on_line`, which returns True when the rest of the training can change nothing.
    Ctrl-C or SIGTERM kill it at once, and so do an OSError of `on_line` (console.txt cannot be
    written) and its True; the child is reaped whatever happens."""
    stderr_lines: collections.deque[bytes] = collections.deque(maxlen=STDERR_LINES)
    failure = None
    stopped = False
    stopped_by = None
    child = None
    reader = None
    main_thread = threading.current_thread() is threading.main_thread()
    signals = {signal.SIGINT, signal.SIGTERM}
    with _signals_interrupt() as state:
        try:
            try:
                # In a session of its own, so that the terminal's Ctrl-C reaches only this
                # process, which then ends the child without waiting for the training call. The
                # signals wait until the child is known, so that none can leave it running.
                if main_thread:
                    signal.pthread_sigmask(signal.SIG_BLOCK, signals)
                try:
                    child = subprocess.Popen(command, cwd=workdir, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                             start_new_session=True)
                except OSError as error:
                    return _ChildOutcome(None, False, "", f"cannot start the training process: "
                                                          f"{error.strerror}")
                finally:
                    if main_thread:
                        signal.pthread_sigmask(signal.SIG_UNBLOCK, signals)
                reader = threading.Thread(target=_read_stderr, args=(child.stderr, stderr_lines),
                                          daemon=True)
                reader.start()
                assert child.stdout is not None
                try:
                    for line in child.stdout:
                        if on_line(line) and not stopped:
                            stopped = True
                            child.kill()
                except OSError as error:
                    failure = f"cannot write {workdir / CONSOLE}: {error.strerror}"
                    child.kill()
                child.wait()
                state["ended"] = True
            except _Interrupted as interrupted:
                stopped_by = interrupted.signal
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
            if child is not None:
                _remove_checkpoint_temporaries(workdir, child.pid)
    stderr = b"".join(stderr_lines).decode("utf-8", "replace")
    status = child.returncode if child is not None else None
    return _ChildOutcome(status, state["interrupted"], stderr, failure, stopped and
                         not state["interrupted"], stopped_by)


def run_training(options: TrainOptions) -> TrainResult:
    """Trains the start model (the empty one, the byte-fallback one, or --model) on the inputs
    inside the directory, in a child process, and cuts the result to the vocabulary size. Raises
    TrainError, with nothing written, when the training cannot start."""
    _check_options(options)
    workdir = (Path(options.directory) if options.directory is not None
               else default_directory(options.inputs[0]))
    inputs = _list_inputs(options, workdir)
    _refuse_replaced_model(workdir, options)
    created = _prepare_directory(workdir)
    training_text = written = None
    try:
        if trains_in_place(inputs):
            corpus_path = _training_file(inputs[0].path)
        else:
            with _signals_interrupt():
                training_text, written = _write_training_text(inputs, workdir, options)
            corpus_path = _training_file(str(training_text))
    except BaseException as error:
        if isinstance(error, _Interrupted):
            # A signal between the temporary's creation and the writer's own clean-up leaves it.
            for leftover in workdir.glob(f".{TRAINING_TEXT}.*.tmp"):
                with contextlib.suppress(OSError):
                    leftover.unlink()
        if created:
            with contextlib.suppress(OSError):
                workdir.rmdir()  # made for this training, and empty: nothing left behind
        if isinstance(error, _Interrupted):
            return TrainResult(directory=workdir, chunks=0, total_chunks=0, merges=0,
                               tokens=None, seconds=0.0, interrupted=True, signal=error.signal,
                               checkpoint_before=os.path.lexists(workdir / CHECKPOINT),
                               training_text=workdir / TRAINING_TEXT, writing=True)
        raise
    try:
        corpus_bytes = os.stat(corpus_path).st_size
    except OSError:
        corpus_bytes = 0  # the training reports the failure in its own words
    command = [sys.executable, "-m", "velkari_tools._train_child", corpus_path]
    start_tokens = 0
    if options.model is not None:
        command.append(os.path.abspath(options.model))
        start_tokens = _checkpoint_tokens(options.model) or 0
    elif options.byte_fallback:
        command.append(BYTE_FALLBACK)
        start_tokens = BYTE_TOKENS + 1
    checkpoint_before = (workdir / CHECKPOINT).exists()

    try:
        console = _Console(workdir / CONSOLE, options.console_limit)
    except OSError as error:
        raise TrainError(f"cannot write {workdir / CONSOLE}: {error.strerror}") from None
    progress = _Progress(workdir, corpus_bytes, start_tokens, options.quiet)
    started = time.monotonic()
    vocab_size = options.vocab_size

    def keep(line: bytes) -> bool:
        console.write(line)
        progress.line(line)
        # Ids only grow: once a checkpoint holds vocab_size tokens, every later id is at or above
        # the cut, and the model cut to the ids below it can no longer change.
        return (vocab_size is not None and line == _SAVED and progress.chunks < progress.total
                and progress.tokens_at_checkpoint >= vocab_size)

    try:
        outcome = _run_child(command, workdir, keep)
    finally:
        progress.close()
        try:
            console.close()
        except OSError:
            pass
    result = _result(workdir, outcome, progress, console.lines + console.dropped,
                     time.monotonic() - started, checkpoint_before, options.model)
    result.text_bytes = corpus_bytes
    result.training_text = training_text
    result.written = written
    if vocab_size is not None and result.chunks and result.error is None \
            and not result.interrupted:
        _cut_checkpoint(result, vocab_size)
    return result


def _cut_checkpoint(result: TrainResult, vocab_size: int) -> None:
    """DIR/tokenizer becomes the model cut to its ids below `vocab_size`."""
    checkpoint = result.checkpoint
    try:
        cut_result = cut_model(checkpoint, checkpoint, vocab_size, overwrite=True)
    except (OSError, ModelFormatError, ValueError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else error
        result.error = f"cannot cut {checkpoint} to {vocab_size} ids: {reason}"
        return
    result.trained_tokens = cut_result.tokens + cut_result.removed_tokens
    result.tokens = cut_result.tokens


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
    if error is None and not outcome.interrupted and not outcome.stopped and outcome.status != 0:
        error = _failure_message(outcome.status, outcome.stderr, start_model)
    return TrainResult(directory=workdir, chunks=chunks, total_chunks=max(progress.total, chunks),
                       merges=progress.merges,
                       tokens=_checkpoint_tokens(checkpoint) if chunks else None,
                       seconds=seconds, interrupted=outcome.interrupted, error=error,
                       lines=lines, stderr=outcome.stderr, checkpoint_before=checkpoint_before,
                       signal=outcome.signal, vocabulary_full=outcome.stopped)


# --- How to go on after an interruption -----------------------------------------------------------

def _argument(name: str | os.PathLike[str]) -> str:
    """A file name as a shell word that no option parser takes for an option."""
    import shlex

    text = os.fspath(name)
    if text.startswith("-"):
        text = os.path.join(".", text)
    return shlex.quote(text)


def continuing_commands(options: TrainOptions, result: TrainResult) -> list[tuple[str, str]]:
    """After an interruption: (what it gives, the command) for going on from the checkpoint this
    training wrote, and for starting again. A training call always reads its text from the
    start, so going on trains on the whole text again, from the checkpoint's model; its first
    chunk does not apply the merges the checkpoint knows, so the model is not the one an
    uninterrupted run gives. Starting again gives that one (training is deterministic)."""
    commands = []
    workdir = result.directory
    checkpoint = workdir / CHECKPOINT
    extra = []
    if options.vocab_size is not None:
        extra += ["--vocab-size", str(options.vocab_size)]
    if options.console_limit != CONSOLE_LIMIT:
        extra += ["--console-size", str(options.console_limit)]
    if result.chunks and not result.writing:
        text = [result.training_text] if result.training_text is not None else options.inputs
        words = ["velkari", "train", *map(_argument, text), "--model", _argument(checkpoint),
                 "--dir", _argument(_free_directory(f"{workdir}-continued")), *extra]
        commands.append(("to go on from this checkpoint (a new pass over the whole text, "
                         "starting from its model; not the model an uninterrupted run gives)",
                         " ".join(words)))
    start_gone = options.model is not None and os.path.realpath(options.model) == \
        os.path.realpath(checkpoint)
    if not start_gone:
        words = ["velkari", "train", *map(_argument, options.inputs)]
        if options.field != "text":
            words += ["--field", _argument(options.field)]
        if options.skip_bad:
            words.append("--skip-bad")
        if options.model is not None:
            words += ["--model", _argument(options.model)]
        if options.byte_fallback:
            words.append("--byte-fallback")
        words += [*extra, "--dir", _argument(workdir)]
        if os.path.lexists(checkpoint):
            words.append("--overwrite")
        commands.append(("to start again (the model an uninterrupted run gives)",
                         " ".join(words)))
    return commands


# --- From Python ----------------------------------------------------------------------------------

def train(inputs: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
          directory: str | os.PathLike[str] | None = None, *,
          model: str | os.PathLike[str] | None = None, field: str = "text",
          progress: bool = True, byte_fallback: bool = False, vocab_size: int | None = None,
          overwrite: bool = False, skip_bad: bool = False) -> Model:
    """Trains a model as `velkari train` does and returns it.

    `inputs`: one path or a list of them: .txt (one document), .jsonl (one document per line,
    its text in `field`), and .gz versions of both. A single plain text file is trained on as it
    is; otherwise the documents' texts, in input order, each followed by a blank line, are
    written into `directory`/training-text.txt and training runs on that.

    `directory` (default: a new NAME-train in the current directory) receives the checkpoint
    `tokenizer`, train.log and console.txt. A directory that already holds a `tokenizer` is
    refused unless `overwrite`, or unless `model` is in that directory (going on in place).

    `model`: the model to start from (default: the empty model); `byte_fallback`: start from
    the model whose ids 1 to 256 are the bytes (not with `model`). `vocab_size`: the result is
    cut to its ids below this number; training stops as soon as later chunks could not change
    that cut. `progress`: progress bars on standard error. `skip_bad`: leave out JSON lines
    that cannot be read instead of failing.

    Returns the trained model (a velkari_tools.Model of `directory`/tokenizer). Raises
    TrainError for a training that is refused (nothing written) or fails, or whose text is
    empty. Ctrl-C stops the training process and raises KeyboardInterrupt; the checkpoint then
    holds the last finished chunk.
    """
    names = [inputs] if isinstance(inputs, (str, os.PathLike)) else list(inputs)
    options = TrainOptions(
        inputs=tuple(os.fspath(name) for name in names),
        directory=None if directory is None else os.fspath(directory),
        model=None if model is None else os.fspath(model), field=field, skip_bad=skip_bad,
        byte_fallback=byte_fallback, vocab_size=vocab_size, overwrite=overwrite,
        quiet=not progress)
    result = run_training(options)
    if result.interrupted:
        if result.signal == signal.SIGTERM:
            signal.raise_signal(signal.SIGTERM)  # as it would have come without the training
        raise KeyboardInterrupt
    if result.error is not None:
        raise TrainError(f"{result.error}; {result.checkpoint_state()}")
    if not result.chunks:
        raise TrainError(f"the training text is empty: nothing trained, no checkpoint written in "
                         f"{result.directory}")
    return Model(result.checkpoint)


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
