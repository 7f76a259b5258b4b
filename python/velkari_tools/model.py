"""A model handle that pickles as the model file's bytes and loads the model once per process
while handles need it."""

from __future__ import annotations

import hashlib
import os
import tempfile
import threading
import weakref
from collections import OrderedDict
from collections.abc import Iterable
from typing import Any

from . import _native
from .errors import ModelError

__all__ = ["Model", "ModelError", "is_fatal_error"]


def is_fatal_error(error: BaseException) -> bool:
    """The module's FatalError derives from BaseException and cannot be imported: it is known
    by its name."""
    return type(error).__name__ == "FatalError" and not isinstance(error, Exception)


class _Loaded:
    """A loaded model (a native Encoder), in a holder that can be referred to
    weakly (neither can)."""

    __slots__ = ("data", "__weakref__")

    def __init__(self, data: Any) -> None:
        self.data = data


class _Cache:
    """Loaded models live as long as a handle holds them. Handles of the same bytes in one process
    (a pickled copy, a handle built again from the same file) share the one loaded model while
    any of them holds it, and the few used last stay loaded after their handles are gone, for the
    worker that receives a fresh copy of the same handle with every task. A forked child inherits
    the entries, which stay usable: neither kind keeps a thread or a file open."""

    RECENT_MAX = 4

    def __init__(self) -> None:
        self._shared: "weakref.WeakValueDictionary[str, _Loaded]" = weakref.WeakValueDictionary()
        self._recent: "OrderedDict[str, _Loaded]" = OrderedDict()
        self._lock = threading.Lock()

    def get(self, digest: str, load: Any) -> _Loaded:
        with self._lock:
            loaded = self._shared.get(digest)
        if loaded is None:
            loaded = _Loaded(load())
        with self._lock:
            self._shared[digest] = loaded
            self._recent[digest] = loaded
            self._recent.move_to_end(digest)
            while len(self._recent) > self.RECENT_MAX:
                self._recent.popitem(last=False)
        return loaded


_NATIVE_ENCODERS = _Cache()  # velkari_tools._native.Encoder


def load_bytes(data: bytes) -> Any:
    """A velkari.Data for a model file's bytes, for the module's own training. The module loads only from a path, so the bytes go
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


def native_encoder(model: "Model") -> Any:
    """The velkari_tools._native.Encoder of a handle in this process (made on first use)."""
    return model._native


# The methods that a handle, once its encoder is loaded, calls on the encoder itself: the handle's
# own attribute is then the native method, with no Python call in between.
_NATIVE_METHODS = ("encode", "encode_ranked", "encode_batch", "vocab", "id_to_token", "token_to_id")


class Model:
    """A velkari model that can travel to other processes and machines.

    The handle holds the model file's bytes, read only as far as the model goes (bytes after it
    are ignored, as the module ignores them); pickling it carries the bytes, not a path, so a
    worker needs no shared file system. The model is read by the native module, once per process
    for all handles of the same bytes, and freed when no handle holds it any more (a few used
    last stay loaded). A file that cannot be read or is not a model raises ModelError, naming the
    file and where it ends; so does every failure of the model afterwards.
    """

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self._path = os.fspath(path)
        encoder = _native.load_model(self._path)
        self._bytes = encoder.file_bytes
        self._digest = hashlib.sha256(self._bytes).hexdigest()
        self._hold(_NATIVE_ENCODERS.get(self._digest, lambda: encoder))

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
        """The native encoder of this process (a velkari_tools._native.Encoder), loaded on first
        use."""
        return self._native

    def encode(self, text: str) -> list[int]:
        """The text's ids, as velkari.Data.encode gives them."""
        return self._native.encode(text)

    def decode(self, ids: Iterable[int] | bytes | bytearray) -> str:
        if hasattr(ids, "tolist"):
            ids = ids.tolist()  # a numpy array, as read_shards gives: plain ints are read fastest
        return self._native.decode(ids)

    def vocab(self) -> list[int]:
        return self._native.vocab()

    @property
    def vocab_size(self) -> int:
        """The number of ids the model holds (its tokens, id 0 included)."""
        return self._native.vocab_size

    @property
    def oov_id(self) -> int | None:
        """The id of the out-of-vocabulary token (the "oov" key), None in a model without one."""
        return self._native.oov_id

    def id_to_token(self, token_id: int) -> bytes:
        """The bytes of token `token_id` (not always whole UTF-8 characters: a byte token of a
        byte-fallback model is one byte). KeyError for an id the model does not hold."""
        return self._native.id_to_token(token_id)

    def token_to_id(self, text: str | bytes) -> int | None:
        """The id of the token whose bytes are `text` (UTF-8 for a str), or None. When training
        learned the same string more than once (over several chunks), the lowest id, the one
        learned first."""
        return self._native.token_to_id(text)

    def save(self, path: str | os.PathLike[str], *, overwrite: bool = False) -> None:
        """Writes the model file's bytes to `path`, whole or not at all. An existing file is kept
        (FileExistsError) unless `overwrite`."""
        from .files import write_atomically

        write_atomically(path, self._bytes, overwrite=overwrite)

    def encode_ranked(self, text: str) -> list[int]:
        """The text's clusters as `encode` maps them, then merged in the order the model learned
        its merges (the smallest merged id first). With a model that has byte tokens, a cluster
        it has no id for becomes the tokens of its UTF-8 bytes, so `decode` gives the text back."""
        return self._native.encode_ranked(text)

    def encode_batch(self, texts: Iterable[str], ranked: bool = True, threads: int | None = None) -> list[list[int]]:
        """The ids of each text, `encode_ranked` (or `encode` when `ranked` is false), in input
        order, encoded on up to `threads` threads (None: one per core the process may use)."""
        return self._native.encode_batch(texts, ranked, threads)

    @property
    def _native(self) -> Any:
        """The native encoder of this process, made on first use."""
        loaded = self.__dict__.get("_encoder")
        if loaded is None:
            loaded = _NATIVE_ENCODERS.get(self._digest,
                                          lambda: _native.Encoder(self._bytes, os.fsdecode(self._path)))
            self._hold(loaded)
        return loaded.data

    def _hold(self, loaded: _Loaded) -> None:
        # The native methods as the handle's own attributes: later calls reach them directly.
        self.__dict__["_encoder"] = loaded
        for name in _NATIVE_METHODS:
            self.__dict__[name] = getattr(loaded.data, name)
