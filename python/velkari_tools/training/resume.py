"""After an interruption: the commands that go on from the checkpoint, or start again."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING

from ..constants import CHECKPOINT
from .directory import free_directory
from .options import CONSOLE_LIMIT, TrainOptions

if TYPE_CHECKING:
    from .run import TrainResult

__all__ = ["continuing_commands"]


def argument(name: str | os.PathLike[str]) -> str:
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
    if options.console_limit is not None and options.console_limit != CONSOLE_LIMIT:
        extra += ["--console-size", str(options.console_limit)]
    if options.special:
        extra += ["--special", *map(argument, options.special)]
    if result.chunks and not result.interrupted_while_writing:
        text = [result.training_text] if result.training_text is not None else options.inputs
        words = ["velkari", "train", "--chunked", *map(argument, text), "--model", argument(checkpoint),
                 "--dir", argument(free_directory(f"{workdir}-continued")), *extra]
        commands.append(("to go on from this checkpoint (a new pass over the whole text, "
                         "starting from its model; not the model an uninterrupted run gives)",
                         " ".join(words)))
    start_gone = options.model is not None and os.path.realpath(options.model) == \
        os.path.realpath(checkpoint)
    if not start_gone:
        words = ["velkari", "train", "--chunked", *map(argument, options.inputs)]
        if options.field != "text":
            words += ["--field", argument(options.field)]
        if options.skip_bad:
            words.append("--skip-bad")
        if options.model is not None:
            words += ["--model", argument(options.model)]
        if options.byte_fallback:
            words.append("--byte-fallback")
        words += [*extra, "--dir", argument(workdir)]
        if os.path.lexists(checkpoint):
            words.append("--overwrite")
        commands.append(("to start again (the model an uninterrupted run gives)",
                         " ".join(words)))
    return commands
