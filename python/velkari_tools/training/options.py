"""What a training is asked to do (the command's arguments, as TrainOptions), and the checks
that refuse options that cannot go together before anything is read or written."""

from __future__ import annotations

import os
from dataclasses import dataclass

from ..errors import ModelError, TrainError
from ..model import Model, native_encoder
from ..vocab import BYTE_TOKENS, has_byte_fallback

__all__ = ["CONSOLE_LIMIT", "TrainOptions", "check_options", "load_start_model"]

# console.txt keeps the last lines of the console within this many bytes: a chunk prints some
# 250 KB (mostly the merges it re-applies), so a long corpus would otherwise fill the disk.
CONSOLE_LIMIT = 32 << 20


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


def load_start_model(path: str) -> Model:
    """The start model, read and checked as every command reads a model: a file that is not one
    is refused here, before a directory, a training text or a progress bar."""
    try:
        model = Model(path)
        native_encoder(model)
    except OSError as error:
        raise ModelError(f"{path}: cannot read it: {error.strerror or error}") from None
    except ModelError as error:
        reason = str(error)
        raise ModelError(reason if reason.startswith(f"{path}:") else f"{path}: {reason}") \
            from None
    return model


def check_options(options: TrainOptions) -> Model | None:
    """Refuses options that cannot go together, before anything is written; returns the start
    model given by --model, loaded."""
    if not options.inputs:
        raise TrainError("no input to train on")
    if options.byte_fallback and options.model is not None:
        raise TrainError("--byte-fallback starts from the byte-fallback model, so it cannot go "
                         "with --model (a start model keeps the ids it has)")
    size = options.vocab_size
    if size is not None and (not isinstance(size, int) or isinstance(size, bool)):
        raise TypeError(f"vocab_size must be a whole number (int), not {type(size).__name__}")
    if size is not None and size < 2:
        raise TrainError(f"--vocab-size must be at least 2 (id 0 and one token), not {size}")
    start = None
    if options.model is not None:
        if not os.path.isfile(options.model):
            reason = ("not a regular file" if os.path.exists(options.model)
                      else "no such model file")
            raise TrainError(f"{options.model}: {reason}")
        start = load_start_model(options.model)
    if size is not None and size <= BYTE_TOKENS:
        fallback = options.byte_fallback
        if start is not None:
            from ..modelfile import parse_model

            fallback = has_byte_fallback(parse_model(start.file_bytes))
        if fallback:
            what = "--byte-fallback" if options.byte_fallback else f"{options.model} (byte fallback)"
            raise TrainError(f"--vocab-size {size} with {what}: a byte-fallback model needs its "
                             f"first {BYTE_TOKENS + 1} ids (id 0 and the {BYTE_TOKENS} byte "
                             f"tokens), so the size must be at least {BYTE_TOKENS + 1}")
    return start
