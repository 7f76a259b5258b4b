"""The tools' one error base and its areas. The command catches VelkariError once and prints its
message as one line; anything else escaping a command is our bug, and shows as one."""

from __future__ import annotations

__all__ = ["CorpusError", "ModelError", "ShowError", "SpecialTokenError", "TrainError", "VelkariError"]


class VelkariError(Exception):
    """A failure the tools report to their caller as a message: bad input, a file that cannot be
    used, a run that cannot go on."""


class ModelError(VelkariError):
    """A model that cannot be read or used (named by its file), or a failure of the velkari
    module (its FatalError) as an ordinary exception."""


class CorpusError(VelkariError):
    """A document that cannot be encoded, or a file that cannot be used (an input, a shard, the
    manifest), named by its file and line (line 0: the whole file)."""

    def __init__(self, path: str, line: int, reason: str) -> None:
        super().__init__(path, line, reason)
        self.path = path
        self.line = line
        self.reason = reason

    def __str__(self) -> str:
        where = f"{self.path}:{self.line}" if self.line else self.path
        return f"{where}: {self.reason}"


class TrainError(VelkariError):
    """A training refused before it started (a bad input, option or directory, a corpus that
    training would overwrite, a model that would be replaced; nothing was written), or one that
    failed (the message says what the checkpoint holds)."""


class ShowError(VelkariError):
    """A failure `velkari show` reports as a message: bad input, a model that cannot be used."""


class SpecialTokenError(VelkariError):
    """A special token that cannot be added (its text or id refused; nothing was written), or
    one a caller names that the model does not have."""
