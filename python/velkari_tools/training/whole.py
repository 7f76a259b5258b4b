"""The whole-corpus training behind `velkari train` (without --chunked): the learner of
velkari_tools.learn run on the inputs (and texts), its model and settings published into the
training directory only once whole, special tokens added before that.

The learner runs in this process: its native calls are short (a batch of text counted, a few
hundred merges learned), so Ctrl-C and SIGTERM stop it between two of them. It writes into a
hidden directory of its own inside DIR, and nothing reaches DIR/tokenizer or DIR/tokenizer.json
until the model is whole; an interruption or a failure leaves DIR as it was.
"""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import signal
import tempfile
import threading
import time
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from pathlib import Path

from ..constants import CHECKPOINT, SETTINGS
from ..errors import CorpusError, TrainError
from ..files import write_atomically
from .child import Interrupted, signals_interrupt
from .directory import (default_directory, prepare_directory, refuse_overwritten_corpus)
from .options import DEFAULT_VOCAB_SIZE, TrainOptions, check_options

__all__ = ["LearnResult", "SETTINGS", "run_learning"]

_WRITTEN = (CHECKPOINT, SETTINGS)


@dataclass
class LearnResult:
    directory: Path
    seconds: float = 0.0
    tokens: int = 0
    clusters: int = 0
    merges: int = 0
    counted_bytes: int = 0
    counted_texts: int = 0
    message: str | None = None  # the learner's: fewer tokens than asked for
    special_tokens: dict[str, int] = field(default_factory=dict)
    interrupted: bool = False
    signal: int | None = None
    empty: bool = False  # nothing to learn from: no model written

    @property
    def checkpoint(self) -> Path:
        return self.directory / CHECKPOINT

    @property
    def settings(self) -> Path:
        return self.directory / SETTINGS


_SCRATCH = ".learning-"


def _remove_dead_scratch(workdir: Path) -> None:
    """The scratch directories of learners that were killed (SIGKILL leaves one behind, with
    the model it was writing): the next training in the directory removes them."""
    for leftover in workdir.glob(f"{_SCRATCH}*-*"):
        try:
            pid = int(leftover.name[len(_SCRATCH):].split("-", 1)[0])
            os.kill(pid, 0)
        except ValueError:
            continue  # not one of ours
        except ProcessLookupError:
            shutil.rmtree(leftover, ignore_errors=True)
        except OSError:
            continue  # a live process of someone else


def _refuse_replaced_model(workdir: Path, options: TrainOptions) -> None:
    if options.overwrite:
        return
    for name in _WRITTEN:
        if os.path.lexists(workdir / name):
            raise TrainError(f"{workdir} already holds a model ({workdir / name}); give "
                             f"--overwrite to replace it")


@contextlib.contextmanager
def _signals_held() -> Iterator[None]:
    """Ctrl-C and SIGTERM wait while the model and its settings are put in place, so that the
    two always come together."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    stopping = {signal.SIGINT, signal.SIGTERM}
    signal.pthread_sigmask(signal.SIG_BLOCK, stopping)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, stopping)


def _publish(model: Path, settings: bytes, workdir: Path, overwrite: bool) -> None:
    target = workdir / CHECKPOINT
    with _signals_held():
        write_atomically(workdir / SETTINGS, settings, overwrite=overwrite)
        try:
            if overwrite:
                os.replace(model, target)
            else:
                os.link(model, target)  # never over a model that came meanwhile
        except BaseException:
            if not overwrite:
                with contextlib.suppress(OSError):
                    os.unlink(workdir / SETTINGS)
            raise


def run_learning(options: TrainOptions, texts: Iterable[str] | None = None) -> LearnResult:
    """Learns a model of the inputs (and `texts`) into the training directory. Raises TrainError
    (or CorpusError's message as TrainError, SpecialTokenError) for what is refused or fails,
    with nothing of DIR changed; returns interrupted=True after Ctrl-C or SIGTERM, likewise."""
    from ..learn import DEFAULT_MIN_CLUSTER_COUNT, learn
    from ..special import add_special_tokens

    check_options(options)
    workdir = (Path(options.directory) if options.directory is not None
               else default_directory(options.inputs[0] if options.inputs else "texts"))
    for name in options.inputs:
        refuse_overwritten_corpus(name, workdir, _WRITTEN)
    _refuse_replaced_model(workdir, options)
    if options.inputs:
        from ..inputs import check_input, list_inputs

        try:
            for item in list_inputs(list(options.inputs)):
                check_input(item)
        except CorpusError as error:
            raise TrainError(str(error)) from None
    created = prepare_directory(workdir)
    result = LearnResult(directory=workdir)
    messages: list[str] = []
    started = time.monotonic()
    _remove_dead_scratch(workdir)
    try:
        scratch = Path(tempfile.mkdtemp(prefix=f"{_SCRATCH}{os.getpid()}-", dir=workdir))
    except OSError as error:
        if created:
            with contextlib.suppress(OSError):
                workdir.rmdir()
        raise TrainError(f"cannot write in {workdir}: {error.strerror or error}") from None
    # Within, a first Ctrl-C or SIGTERM raises Interrupted and later ones are ignored, so that
    # none breaks off the clean-up.
    with signals_interrupt() as state:
        try:
            learned = scratch / CHECKPOINT
            try:
                learn(list(options.inputs), learned, texts=texts,
                      vocab_size=options.vocab_size or DEFAULT_VOCAB_SIZE,
                      transition=options.transition,
                      min_cluster_count=(DEFAULT_MIN_CLUSTER_COUNT
                                         if options.min_cluster_count is None
                                         else options.min_cluster_count),
                      field=options.field, skip_bad=options.skip_bad,
                      progress=not options.quiet, on_message=messages.append)
            except CorpusError as error:
                raise TrainError(str(error)) from None
            except OSError as error:
                raise TrainError(f"cannot write the model in {workdir}: "
                                 f"{error.strerror or error}") from None
            record = json.loads((scratch / SETTINGS).read_text())
            result.tokens, result.clusters = record["tokens"], record["clusters"]
            result.merges = record["merges"]
            result.counted_bytes, result.counted_texts = (record["counted_bytes"],
                                                          record["counted_texts"])
            result.message = messages[-1] if messages else None
            if not result.counted_bytes:
                result.empty = True
                return result
            final = learned
            if options.special:
                final = scratch / "special"
                special = add_special_tokens(learned, final, list(options.special))
                result.special_tokens = special.special_tokens
                record["special_tokens"] = result.special_tokens
            record["chunked"] = False
            settings = (json.dumps(record, indent=2) + "\n").encode()
            # From here the model is put in place: a signal that comes now is held until it is,
            # then ignored, so that the model and the message agree.
            state["ended"] = True
            try:
                _publish(final, settings, workdir, options.overwrite)
            except FileExistsError:
                raise TrainError(f"{workdir} already holds a model ({workdir / CHECKPOINT}); "
                                 f"give --overwrite to replace it") from None
            except OSError as error:
                raise TrainError(f"cannot write {workdir / CHECKPOINT}: "
                                 f"{error.strerror or error}") from None
        except Interrupted as interrupted:
            result.interrupted = True
            result.signal = interrupted.signal
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
            if created and not os.path.lexists(workdir / CHECKPOINT):
                with contextlib.suppress(OSError):
                    workdir.rmdir()  # made for this training, and empty: nothing left behind
            result.seconds = time.monotonic() - started
    return result
