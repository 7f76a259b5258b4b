"""The training from start to end: the checks, the training text, the child, the cut to the
vocabulary size, and what the directory holds afterwards (TrainResult); `train` for Python
callers."""

from __future__ import annotations

import contextlib
import os
import signal
import sys
import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path

from .._train_child import BYTE_FALLBACK
from ..constants import CHECKPOINT, CONSOLE, SETTINGS, TRAIN_LOG
from ..errors import CorpusError, TrainError, VelkariError
from ..inputs import Input
from ..model import Model
from ..vocab import BYTE_TOKENS, cut_model
from .child import ChildOutcome, Interrupted, failure_message, run_child, signals_interrupt
from .console import Console
from .directory import (default_directory, list_inputs_to_train, prepare_directory,
                        refuse_replaced_model, remove_dead_writers_files)
from .options import TrainOptions, check_options
from .progress import SAVED, Progress, checkpoint_tokens, signature
from .text import TRAINING_TEXT, Written, trains_in_place, write_training_text

__all__ = ["TrainResult", "run_training", "train"]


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
    interrupted_while_writing: bool = False  # while the training text was written
    special_tokens: dict[str, int] = field(default_factory=dict)  # added after the training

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


def write_training_text_with_bar(inputs: list[Input], workdir: Path, options: TrainOptions,
                                 texts: Iterable[str] | None = None) -> tuple[Path, Written]:
    """The documents of the inputs, written into DIR/training-text.txt, with a progress bar."""
    target = workdir / TRAINING_TEXT
    bar = None
    if not options.quiet:
        from tqdm import tqdm

        bar = tqdm(unit="B", unit_scale=True, dynamic_ncols=True, file=sys.stderr,
                   desc=f"writing {target}")
    try:
        return target, write_training_text(inputs, target, options.field, options.skip_bad,
                                           None if bar is None else bar.update, texts)
    except CorpusError as error:
        raise TrainError(str(error)) from None
    except OSError as error:
        raise TrainError(f"cannot write {target}: {error.strerror or error}") from None
    finally:
        if bar is not None:
            bar.close()


def _child_path(path: str, workdir: Path, link_name: str, links: list[Path]) -> str:
    """A path for the training process, which runs in `workdir` and hands its paths to the
    module as UTF-8: a name that is not UTF-8 is reached through a symbolic link of an ASCII
    name in `workdir` (removed after the training)."""
    absolute = os.path.abspath(path)
    try:
        absolute.encode("utf-8")
        return absolute
    except UnicodeEncodeError:
        link = workdir / link_name
        with contextlib.suppress(FileNotFoundError):
            link.unlink()
        os.symlink(absolute, link)
        links.append(link)
        return link_name


def _all_ids_below(ids: list[int] | None, vocab_size: int) -> bool:
    return ids is not None and len({token_id for token_id in ids if token_id < vocab_size}) \
        == vocab_size


def run_training(options: TrainOptions, texts: Iterable[str] | None = None) -> TrainResult:
    """Trains the start model (the empty one, the byte-fallback one, or --model) on the inputs
    (and `texts`, written into the training text after their documents) inside the directory,
    in a child process, cuts the result to the vocabulary size and adds the special tokens.
    Raises TrainError (or ModelError for a start model that cannot be used), with nothing
    written, when the training cannot start."""
    start_model = check_options(options)
    workdir = (Path(options.directory) if options.directory is not None
               else default_directory(options.inputs[0] if options.inputs else "texts"))
    inputs = list_inputs_to_train(options, workdir)
    refuse_replaced_model(workdir, options)
    created = prepare_directory(workdir)
    remove_dead_writers_files(workdir)
    training_text = written = None
    links: list[Path] = []
    try:
        if trains_in_place(inputs, texts is not None):
            corpus_path = _child_path(inputs[0].path, workdir, ".training-input", links)
        else:
            with signals_interrupt():
                training_text, written = write_training_text_with_bar(inputs, workdir, options,
                                                                      texts)
            corpus_path = TRAINING_TEXT  # the training process runs in workdir
    except BaseException as error:
        remove_dead_writers_files(workdir)  # a signal may have come before the writer's clean-up
        if created:
            with contextlib.suppress(OSError):
                workdir.rmdir()  # made for this training, and empty: nothing left behind
        if isinstance(error, Interrupted):
            return TrainResult(directory=workdir, chunks=0, total_chunks=0, merges=0,
                               tokens=None, seconds=0.0, interrupted=True, signal=error.signal,
                               checkpoint_before=os.path.lexists(workdir / CHECKPOINT),
                               training_text=workdir / TRAINING_TEXT,
                               interrupted_while_writing=True)
        raise
    try:
        return _train_in(workdir, options, corpus_path, start_model, training_text, written,
                         created, links)
    finally:
        for link in links:
            with contextlib.suppress(OSError):
                link.unlink()


def _train_in(workdir: Path, options: TrainOptions, corpus_path: str, start_model: Model | None,
              training_text: Path | None, written: Written | None, created: bool,
              links: list[Path]) -> TrainResult:
    """The training process on `corpus_path` (a path that holds in `workdir`), its console lines
    kept and read, stopped once the vocabulary size is full, and the result cut to it."""
    try:
        corpus_bytes = os.stat(os.path.join(workdir, corpus_path)).st_size
    except OSError:
        corpus_bytes = 0  # the training reports the failure in its own words
    command = [sys.executable, "-m", "velkari_tools._train_child", corpus_path]
    start_tokens = 0
    if options.model is not None and start_model is not None:
        command.append(_child_path(options.model, workdir, ".start-model", links))
        start_tokens = start_model.vocab_size
    elif options.byte_fallback:
        command.append(BYTE_FALLBACK)
        start_tokens = BYTE_TOKENS + 1
    checkpoint_before = (workdir / CHECKPOINT).exists()

    try:
        console = Console(workdir / CONSOLE, options.console_size)
    except OSError as error:
        raise TrainError(f"cannot write {workdir / CONSOLE}: {error.strerror}") from None
    progress = Progress(workdir, corpus_bytes, start_tokens, options.quiet)
    started = time.monotonic()
    vocab_size = options.vocab_size

    def take_line(line: bytes) -> bool:
        """Keeps and reads one console line; True once the rest of the training cannot change
        the model cut to the vocabulary size."""
        console.write(line)
        progress.line(line)
        # A new cluster takes the lowest free id, a new merge the next id above all: once every
        # id below vocab_size is taken, every later id is at or above the cut, and the model cut
        # to the ids below it can no longer change. (A checkpoint with vocab_size tokens is not
        # enough: a start model with holes in its ids has free ids below the cut.)
        return (vocab_size is not None and line == SAVED and progress.chunks < progress.total
                and progress.tokens_at_checkpoint >= vocab_size
                and _all_ids_below(progress.ids_at_checkpoint, vocab_size))

    try:
        outcome = run_child(command, workdir, take_line)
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
    if options.special and result.chunks and result.error is None and not result.interrupted:
        _add_special(result, options.special)
    if result.chunks:
        # The whole-corpus training's settings describe a model that this training replaced.
        with contextlib.suppress(FileNotFoundError):
            (workdir / SETTINGS).unlink()
    if created and result.error is not None and not result.chunks:
        # A failed training in a directory made for it leaves nothing behind: no empty
        # console.txt, no training text that trained nothing.
        for name in (CONSOLE, TRAIN_LOG, TRAINING_TEXT):
            with contextlib.suppress(FileNotFoundError):
                (workdir / name).unlink()
        with contextlib.suppress(OSError):
            workdir.rmdir()
        result.training_text = None
    return result


def _cut_checkpoint(result: TrainResult, vocab_size: int) -> None:
    """DIR/tokenizer becomes the model cut to its ids below `vocab_size`."""
    checkpoint = result.checkpoint
    try:
        cut_result = cut_model(checkpoint, checkpoint, vocab_size, overwrite=True)
    except (OSError, VelkariError, ValueError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else error
        result.error = f"cannot cut {checkpoint} to {vocab_size} ids: {reason}"
        return
    result.trained_tokens = cut_result.tokens + cut_result.removed_tokens
    result.tokens = cut_result.tokens


def _add_special(result: TrainResult, special: tuple[str, ...]) -> None:
    """DIR/tokenizer becomes the trained model with the special tokens (the lowest free ids)."""
    from ..special import add_special_tokens

    checkpoint = result.checkpoint
    staged = checkpoint.with_name(f".{CHECKPOINT}.special.{os.getpid()}")
    try:
        with contextlib.suppress(FileNotFoundError):
            staged.unlink()
        model = add_special_tokens(checkpoint, staged, list(special))
        os.replace(staged, checkpoint)
    except (OSError, VelkariError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else error
        result.error = f"cannot add the special tokens to {checkpoint}: {reason}"
        return
    finally:
        with contextlib.suppress(FileNotFoundError):
            staged.unlink()
    result.special_tokens = model.special_tokens
    result.tokens = (result.tokens or 0) + len(special)


def _result(workdir: Path, outcome: ChildOutcome, progress: Progress, lines: int,
            seconds: float, checkpoint_before: bool, start_model: str | None) -> TrainResult:
    chunks = progress.chunks
    checkpoint = workdir / CHECKPOINT
    stopped_early = outcome.interrupted or outcome.failure is not None or outcome.status != 0
    if stopped_early and signature(checkpoint) != progress.checkpoint:
        # Ended after the checkpoint of the next chunk was renamed into place but before its
        # banner was read: a new checkpoint file is the next chunk's.
        chunks += 1
    error = outcome.failure
    if error is None and not outcome.interrupted and not outcome.stopped and outcome.status != 0:
        error = failure_message(outcome.status, outcome.stderr, start_model)
    return TrainResult(directory=workdir, chunks=chunks, total_chunks=max(progress.total, chunks),
                       merges=progress.merges,
                       tokens=checkpoint_tokens(checkpoint) if chunks else None,
                       seconds=seconds, interrupted=outcome.interrupted, error=error,
                       lines=lines, stderr=outcome.stderr, checkpoint_before=checkpoint_before,
                       signal=outcome.signal, vocabulary_full=outcome.stopped)


def train(inputs: str | os.PathLike[str] | Sequence[str | os.PathLike[str]] | None = None,
          directory: str | os.PathLike[str] | None = None, *,
          texts: Iterable[str] | None = None, chunked: bool = False,
          vocab_size: int | None = None, transition: int | None = None,
          min_cluster_count: int | None = None, special: Sequence[str] | None = None,
          model: str | os.PathLike[str] | None = None, field: str = "text",
          progress: bool = True, byte_fallback: bool = False,
          overwrite: bool = False, skip_bad: bool = False) -> Model:
    """Trains a model as `velkari train` does and returns it (a velkari_tools.Model of
    `directory`/tokenizer).

    `inputs`: one path or a list of them: .jsonl (one document per line, its text in `field`),
    any other name a text file (one document), and .gz versions of both. `texts`: an iterable of
    str, one document each, after the inputs' (either may be left out, not both).

    The whole-corpus training (the default) learns a model of `vocab_size` tokens (default
    32768; fewer, with a line on standard error, when the text cannot give that many) from the
    counts of the whole text, within pieces, or across them from `transition` tokens on;
    clusters seen fewer than `min_cluster_count` times (default 50) are their byte tokens. Its
    models always have the 256 byte tokens, so `byte_fallback` changes nothing there. The
    settings go to `directory`/tokenizer.json.

    `chunked=True` runs the module's training as it always has: the documents (the texts too)
    written into `directory`/training-text.txt unless a single plain text file is trained on as
    it is, in chunks, from `model` (default: the empty model) or the byte-fallback model
    (`byte_fallback`), with train.log and console.txt; `vocab_size` cuts the result to its ids
    below it, and training stops as soon as later chunks could not change that cut.
    `model` belongs to the chunked training, `transition` and `min_cluster_count` to the
    whole-corpus one: given to the other, they are refused.

    `special`: texts such as "<|endoftext|>" added as special tokens (the lowest free ids) to
    the trained model before it is put in place. `directory` (default: a new NAME-train in the
    current directory, "texts-train" for texts alone) must not hold a model already, unless
    `overwrite` (or, chunked, unless `model` is in it). `progress`: progress bars on standard
    error. `skip_bad`: leave out JSON lines that cannot be read instead of failing.

    Raises TrainError for a training that is refused (nothing written) or fails, or whose text
    is empty, SpecialTokenError for a special token that cannot be added (before training),
    ModelError for a `model` that cannot be used, TypeError for a `vocab_size` that is not an
    int. Ctrl-C (or SIGTERM, raised again) stops the training: the whole-corpus training leaves
    no model; the chunked one's checkpoint holds the last finished chunk.
    """
    if inputs is None:
        names: list[str | os.PathLike[str]] = []
    elif isinstance(inputs, (str, os.PathLike)):
        names = [inputs]
    else:
        names = list(inputs)
    if special is not None and isinstance(special, (str, bytes)):
        raise TypeError("special must be a list of texts, not a single "
                        f"{type(special).__name__}")
    options = TrainOptions(
        inputs=tuple(os.fspath(name) for name in names),
        directory=None if directory is None else os.fspath(directory),
        model=None if model is None else os.fspath(model), field=field, skip_bad=skip_bad,
        byte_fallback=byte_fallback, vocab_size=vocab_size, overwrite=overwrite,
        quiet=not progress, chunked=chunked, transition=transition,
        min_cluster_count=min_cluster_count, special=tuple(special or ()),
        texts=texts is not None)
    if not chunked:
        from .whole import run_learning

        learned = run_learning(options, texts)
        if learned.interrupted:
            if learned.signal == signal.SIGTERM:
                signal.raise_signal(signal.SIGTERM)
            raise KeyboardInterrupt
        if learned.empty:
            raise TrainError(f"the text is empty: nothing learned, no model written in "
                             f"{learned.directory}")
        return Model(learned.checkpoint)
    result = run_training(options, texts)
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
