"""A model handle that pickles as the model file's bytes and loads the model once per process."""

from __future__ import annotations

import hashlib
import os
import tempfile
from collections.abc import Iterable
from pathlib import Path
from typing import Any

__all__ = ["Model", "ModelError", "is_fatal_error"]


class ModelError(Exception):
    """A failure of the velkari module (its FatalError), as an ordinary exception."""


def is_fatal_error(error: BaseException) -> bool:
    """The module's FatalError derives from BaseException and cannot be imported: it is known
    by its name."""
    return type(error).__name__ == "FatalError" and not isinstance(error, Exception)


# One loaded model per model file content and process, whatever number of handles or pickled
# copies of a handle the process holds. A forked child inherits the entries, which stay usable:
# the module keeps no thread and no file open.
_LOADED: dict[str, Any] = {}


def load_bytes(data: bytes) -> Any:
    """A velkari.Data for a model file's bytes. The module loads only from a path, so the bytes go
    to a private temporary file that is removed at once."""
    import velkari

    handle, path = tempfile.mkstemp(prefix="velkari-model-")
    try:
        with os.fdopen(handle, "wb") as file:
            file.write(data)
        try:
            return velkari.load_from_file(path)
        except BaseException as error:
            if is_fatal_error(error):
                raise ModelError(f"cannot load the model: {error}") from None
            raise
    finally:
        os.unlink(path)


# One native encoder per model file content and process, made at its first use, like _LOADED.
_ENCODERS: dict[str, Any] = {}


def native_encoder(digest: str, data: bytes) -> Any:
    """The velkari_tools._native.Encoder of a model file's bytes in this process."""
    from . import _native

    encoder = _ENCODERS.get(digest)
    if encoder is None:
        try:
            encoder = _ENCODERS[digest] = _native.Encoder(data)
        except ValueError as error:
            raise ModelError(f"cannot load the model: {error}") from None
    return encoder


class Model:
    """A velkari model that can travel to other processes and machines.

    The handle holds the model file's bytes; pickling it carries the bytes, not a path, so a worker
    needs no shared file system. The model itself is loaded the first time a process uses it, and
    once per process. Failures of the module reach the caller as ModelError, an Exception.
    """

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self._path = os.fspath(path)
        self._bytes = Path(path).read_bytes()
        self._digest = hashlib.sha256(self._bytes).hexdigest()

    @classmethod
    def from_bytes(cls, data: bytes, name: str = "<bytes>") -> "Model":
        model = cls.__new__(cls)
        model.__setstate__({"path": name, "bytes": bytes(data)})
        return model

    def __getstate__(self) -> dict[str, Any]:
        return {"path": self._path, "bytes": self._bytes}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._path = state["path"]
        self._bytes = state["bytes"]
        self._digest = hashlib.sha256(self._bytes).hexdigest()

    def __repr__(self) -> str:
        return f"Model({self._path!r}, {len(self._bytes)} bytes, sha256 {self._digest[:12]}…)"

    @property
    def path(self) -> str:
        """Where the bytes were read from (only a name once the handle has travelled)."""
        return self._path

    @property
    def file_bytes(self) -> bytes:
        return self._bytes

    @property
    def sha256(self) -> str:
        return self._digest

    @property
    def data(self) -> Any:
        """The velkari.Data of this process, loaded on first use."""
        loaded = _LOADED.get(self._digest)
        if loaded is None:
            loaded = _LOADED[self._digest] = load_bytes(self._bytes)
        return loaded

    def encode(self, text: str) -> list[int]:
        return self._call(self.data.encode, text)

    def decode(self, ids: Iterable[int] | bytes | bytearray) -> str:
        if hasattr(ids, "tolist"):
            ids = ids.tolist()  # a numpy array, as read_shards gives: plain ints are read fastest
        elif not isinstance(ids, (list, tuple, bytes, bytearray)):
            ids = list(ids)
        return self._call(self.data.decode, ids)

    def vocab(self) -> list[int]:
        return self._call(self.data.vocab)

    @staticmethod
    def _call(method: Any, *args: Any) -> Any:
        try:
            return method(*args)
        except BaseException as error:
            if is_fatal_error(error):
                raise ModelError(str(error)) from None
            raise

    def encode_ranked(self, text: str) -> list[int]:
        """The text's clusters as `encode` maps them, then merged in the order the model learned
        its merges (the smallest merged id first). With a model that has byte tokens, a cluster
        it has no id for becomes the tokens of its UTF-8 bytes, so `decode` gives the text back."""
        return self._native_call("encode_ranked", text)

    def encode_batch(self, texts: Iterable[str], ranked: bool = True, threads: int | None = None) -> list[list[int]]:
        """The ids of each text, `encode_ranked` (or `encode` when `ranked` is false), in input
        order, encoded on up to `threads` threads (None: one per core the process may use)."""
        return self._native_call("encode_batch", texts, ranked, threads)

    def _native_call(self, name: str, *args: Any) -> Any:
        from . import _native

        try:
            return getattr(native_encoder(self._digest, self._bytes), name)(*args)
        except _native.EncodeError as error:
            raise ModelError(str(error)) from None
