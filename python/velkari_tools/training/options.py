"""What a training is asked to do (the command's arguments, as TrainOptions), and the checks
that refuse options that cannot go together before anything is read or written."""

from __future__ import annotations

import os
from dataclasses import dataclass

from ..errors import TrainError
from ..model import Model
from ..vocab import BYTE_TOKENS, has_byte_fallback

__all__ = ["CONSOLE_LIMIT", "DEFAULT_VOCAB_SIZE", "TrainOptions", "check_options",
           "check_special", "load_start_model"]

# console.txt keeps the last lines of the console within this many bytes: a chunk prints some
# 250 KB (mostly the merges it re-applies), so a long corpus would otherwise fill the disk.
CONSOLE_LIMIT = 32 << 20
# The whole-corpus learner's vocabulary when none is asked for: a size language models commonly
# use, and within the 16-bit ids with room for special tokens.
DEFAULT_VOCAB_SIZE = 32768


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
    console_limit: int | None = None  # the chunked training's; None: CONSOLE_LIMIT
    chunked: bool = False  # the module's training in chunks; else the whole-corpus learner
    transition: int | None = None  # the learner's
    min_cluster_count: int | None = None  # the learner's; None: its default
    special: tuple[str, ...] = ()  # special tokens added to the trained model
    texts: bool = False  # documents given as texts (Python callers), beside the inputs

    @property
    def console_size(self) -> int:
        return CONSOLE_LIMIT if self.console_limit is None else self.console_limit


def load_start_model(path: str) -> Model:
    """The start model, read and checked as every command reads a model: a file that is not one
    is refused here, before a directory, a training text or a progress bar."""
    return Model(path)  # the reader's one message names the file


# Options that only one training has: (the option, is it given).
_CHUNKED_ONLY = (("--model", lambda options: options.model is not None),
                 ("--console-size", lambda options: options.console_limit is not None))
_LEARNER_ONLY = (("--transition", lambda options: options.transition is not None),
                 ("--min-cluster-count", lambda options: options.min_cluster_count is not None))


def check_special(special: tuple[str, ...], start: Model | None, vocab_size: int | None) -> None:
    """Refuses special tokens that could not be added to the trained model, before the training
    (which may take long) rather than after it."""
    from ..errors import SpecialTokenError
    from ..special import ID_LIMIT, _refusal, _wanted

    lookup: dict[str, int] = {}
    if start is not None:
        from ..modelfile import parse_model

        lookup = dict(parse_model(start.file_bytes).unicode_lookup)
    for text, _ in _wanted(list(special)):
        reason = _refusal(text, lookup)
        if reason is not None:
            raise SpecialTokenError(reason)
    if vocab_size is not None and vocab_size + len(special) > ID_LIMIT:
        raise TrainError(f"--vocab-size {vocab_size} leaves no room for {len(special)} special "
                         f"tokens: ids are 16-bit, so the size is at most "
                         f"{ID_LIMIT - len(special)}")


def check_options(options: TrainOptions) -> Model | None:
    """Refuses options that cannot go together, before anything is written; returns the start
    model given by --model, loaded."""
    if not options.inputs and not options.texts:
        raise TrainError("no input to train on")
    wrong = _LEARNER_ONLY if options.chunked else _CHUNKED_ONLY
    for flag, given in wrong:
        if given(options):
            raise TrainError(f"{flag} belongs to the whole-corpus training, not to --chunked"
                             if options.chunked else
                             f"{flag} belongs to the chunked training: give --chunked with it")
    if not options.chunked:
        size = options.vocab_size
        if size is not None and (not isinstance(size, int) or isinstance(size, bool)):
            raise TypeError(f"vocab_size must be a whole number (int), not {type(size).__name__}")
        if size is not None and not BYTE_TOKENS + 1 <= size <= 1 << 16:
            raise TrainError(f"--vocab-size must be between {BYTE_TOKENS + 1} (id 0 and the "
                             f"{BYTE_TOKENS} byte tokens) and {1 << 16}, not {size}")
        for flag, value in (("--transition", options.transition),
                            ("--min-cluster-count", options.min_cluster_count)):
            if value is not None and (not isinstance(value, int) or isinstance(value, bool)):
                raise TypeError(f"{flag.lstrip('-').replace('-', '_')} must be a whole number "
                                f"(int), not {type(value).__name__}")
        if options.transition is not None and options.transition <= BYTE_TOKENS:
            raise TrainError(f"--transition must be at least {BYTE_TOKENS + 1} (id 0 and the "
                             f"{BYTE_TOKENS} byte tokens), not {options.transition}")
        if options.min_cluster_count is not None and options.min_cluster_count < 1:
            raise TrainError(f"--min-cluster-count must be at least 1, not "
                             f"{options.min_cluster_count}")
        check_special(options.special, None, size if size is not None else DEFAULT_VOCAB_SIZE)
        return None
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
    check_special(options.special, start, size)
    return start
