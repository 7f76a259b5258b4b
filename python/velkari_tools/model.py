"""A model handle that pickles as the model file's bytes and loads the model once per process
while handles need it."""

from __future__ import annotations

import hashlib
import os
import tempfile
import threading
import weakref
from collections import OrderedDict
from collections.abc import Collection, Iterable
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
# own attribute is then the native method, with no Python call in between. The public methods
# whose keywords only Python handles (special tokens, offsets, the encoding's name) take their
# plain path through the `_fast_*` names, which the loaded encoder's methods replace the same way.
_NATIVE_METHODS = {"id_to_token": "id_to_token", "token_to_id": "token_to_id",
                   "_fast_ranked": "encode_ranked", "_fast_module": "encode",
                   "_fast_batch": "encode_batch", "_fast_decode": "decode"}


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

    def encode(self, text: str, *, encoding: str = "ranked",
               allowed_special: Collection[str] | str | None = None) -> list[int]:
        """The ids of `text`. `encoding`: "ranked", the rank-order encoding (`encode_ranked`, the
        one to use), or "module", the velkari module's own `Data.encode` (most frequent pair
        first, kept for ids made that way). `allowed_special`: the special tokens recognised in
        the text, as in `encode_ranked`; anywhere else a special token's text is ordinary text."""
        ranked = _ranked_of(encoding)
        if allowed_special is not None:
            return self._encode_with(text, ranked, allowed_special)
        if ranked:
            return self._fast_ranked(text)
        return self._fast_module(text)

    def decode(self, ids: Iterable[int] | bytes | bytearray, *, skip_special: bool = False) -> str:
        """The text of `ids` (a list, a numpy array, any iterable of ints): their bytes joined and
        read as UTF-8, ill-formed parts replaced by U+FFFD. A special token gives its text back,
        or nothing with `skip_special`. An id the model does not hold raises ModelError."""
        if hasattr(ids, "tolist"):
            ids = ids.tolist()  # a numpy array, as read_shards gives: plain ints are read fastest
        if skip_special:
            ids = self._without_special(ids)
        return self._fast_decode(ids)

    def vocab(self) -> list[int]:
        """The ids the model holds, in increasing order."""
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

    def _maps(self) -> Any:
        """The model's maps (lookup, merges, unicode_lookup), read once from the native encoder."""
        maps = self.__dict__.get("_parsed")
        if maps is None:
            from .modelfile import model_maps

            maps = self.__dict__["_parsed"] = model_maps(self)
        return maps

    def encode_ranked(self, text: str, *, allowed_special: Collection[str] | str | None = None,
                      offsets: bool = False) -> Any:
        """The text's clusters as `encode` maps them, then merged in the order the model learned
        its merges (the smallest merged id first). With a model that has byte tokens, a cluster
        it has no id for becomes the tokens of its UTF-8 bytes, so `decode` gives the text back.

        `allowed_special`: None (no special token is recognised: their texts are ordinary text),
        "all" (every special token of the model) or a collection of special texts (each must be
        one of the model's, else SpecialTokenError). The text is cut at the allowed texts, which
        become their ids, and the parts between are encoded on their own.

        With `offsets`, the result is (ids, spans): each id's (start, end) in the text's
        characters, `text[start:end]` being what it stands for; a byte token inside a cluster
        spans its whole cluster."""
        if allowed_special is not None or offsets:
            return self._encode_with(text, True, allowed_special, offsets)
        return self._fast_ranked(text)

    def encode_batch(self, texts: Iterable[str], ranked: bool | None = None, threads: int | None = None,
                     *, encoding: str | None = None,
                     allowed_special: Collection[str] | str | None = None) -> list[list[int]]:
        """The ids of each text in input order, encoded on up to `threads` threads (None: one per
        core the process may use) in one native call. `encoding` as in `encode` ("ranked" unless
        told); `ranked=False` still means "module". `allowed_special` as in `encode_ranked`."""
        ranked = _ranked_of(encoding, ranked)
        if allowed_special is not None:
            return self._batch_with(texts, ranked, threads, allowed_special)
        return self._fast_batch(texts, ranked, threads)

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
        for name, native_name in _NATIVE_METHODS.items():
            self.__dict__[name] = getattr(loaded.data, native_name)

    # Until a handle that travelled loads its encoder, these load it; then the handle's own
    # attributes (see _hold) are the native methods.
    def _fast_ranked(self, text: str) -> list[int]:
        return self._native.encode_ranked(text)

    def _fast_module(self, text: str) -> list[int]:
        return self._native.encode(text)

    def _fast_batch(self, texts: Iterable[str], ranked: bool, threads: int | None) -> list[list[int]]:
        return self._native.encode_batch(texts, ranked, threads)

    def _fast_decode(self, ids: Any) -> str:
        return self._native.decode(ids)
    def _native_call(self, name: str, *args: Any) -> Any:
        return getattr(self._native, name)(*args)

    # Special tokens, counting, truncation and offsets: the calls a language-model user makes
    # besides encoding.

    @property
    def special_tokens(self) -> dict[str, int]:
        """The model's special tokens, text to id (empty for a model without any); see
        velkari_tools.add_special_tokens."""
        specials = self.__dict__.get("_specials")
        if specials is None:
            from .special import special_tokens_of

            specials = self.__dict__["_specials"] = special_tokens_of(self._maps().unicode_lookup)
        return dict(specials)

    def count(self, text: str, *, allowed_special: Collection[str] | str | None = None) -> int:
        """The number of ids `encode(text)` gives (the default, rank-order encoding), without
        making them. `allowed_special` as in `encode_ranked`."""
        if allowed_special is None:
            return self._native.count_ranked(text)
        parts, ids, _ = self._splitter(allowed_special).split(text)
        if not ids:
            return self._native_call("count_ranked", text)
        _, lengths = self._native_call("encode_packed", parts, True, 1)
        return sum(lengths) + len(ids)

    def truncate(self, text: str, max_tokens: int, *,
                 allowed_special: Collection[str] | str | None = None) -> str:
        """The longest prefix of `text` that the first `max_tokens` ids of `encode(text)` cover
        whole: the text itself when it has no more ids, and never a cut inside a grapheme cluster
        (a cluster that byte tokens cover only in part is left out). Encoding the prefix gives at
        most `max_tokens` ids. `allowed_special` as in `encode_ranked`."""
        if not isinstance(text, str):
            raise TypeError(f"truncate() argument must be str, not {type(text).__name__}")
        if isinstance(max_tokens, bool) or not isinstance(max_tokens, int):
            raise TypeError(f"max_tokens must be an int, not {type(max_tokens).__name__}")
        if max_tokens < 0:
            raise ValueError(f"max_tokens must be at least 0, not {max_tokens}")
        if allowed_special is None and 4 * len(text) <= max_tokens:
            return text  # an id stands for one UTF-8 byte at least, a character for four at most
        ids, spans = self._encode_with(text, True, allowed_special, True, max_tokens)
        if len(ids) <= max_tokens:
            return text
        return text[:spans[max_tokens - 1][2]] if max_tokens else ""

    def _splitter(self, allowed_special: Collection[str] | str) -> Any:
        """The Splitter of the special tokens a caller allows, kept for the few sets used."""
        cache = self.__dict__.get("_splitters")
        if cache is None:
            cache = self.__dict__["_splitters"] = {}
        key = allowed_special if isinstance(allowed_special, str) else frozenset(allowed_special)
        splitter = cache.get(key)
        if splitter is None:
            from .special import Splitter, allowed_tokens

            splitter = Splitter(allowed_tokens(self.special_tokens, allowed_special))
            if len(cache) < 16:
                cache[key] = splitter
        return splitter

    def _encode_with(self, text: str, ranked: bool, allowed_special: Collection[str] | str | None,
                     offsets: bool = False, limit: int | None = None) -> Any:
        """encode / encode_ranked with special tokens cut out (the parts in one native call)
        and, with `offsets`, (ids, spans): (start, end) per id, or, with a `limit`, (start,
        end, cut) for the first `limit` + 1 ids only, `cut` the end of the last cluster they
        cover whole."""
        if not isinstance(text, str):
            raise TypeError(f"encode_ranked() argument must be str, not {type(text).__name__}")
        if allowed_special is None:
            parts, specials, bounds = [text], [], [(0, len(text))]
        else:
            splitter = self._splitter(allowed_special)
            if not offsets and not splitter.occurs(text):
                return self._native_call("encode_ranked" if ranked else "encode", text)
            parts, specials, bounds = splitter.split(text)
        encoded = self._native_call("encode_batch", parts, ranked, 1)
        ids: list[int] = encoded[0]
        if specials:
            ids = list(ids)
            for special_id, part_ids in zip(specials, encoded[1:]):
                ids.append(special_id)
                ids.extend(part_ids)
        if not offsets:
            return ids
        with_cut = limit is not None
        if not specials and not with_cut:
            return ids, self._native_call("token_spans", text, ids)
        spans: list[Any] = []
        want = len(ids) if limit is None else min(limit + 1, len(ids))
        for index, (part, (start, _)) in enumerate(zip(parts, bounds)):
            if index:
                special_start = bounds[index - 1][1]  # the special token before this part
                spans.append((special_start, start, start) if with_cut else (special_start, start))
            if len(spans) >= want:
                break
            part_spans = self._native_call("token_spans", part, encoded[index][:want - len(spans)], with_cut)
            if start:
                part_spans = [tuple(position + start for position in span) for span in part_spans]
            spans.extend(part_spans)
            if len(spans) >= want:
                break
        return ids, spans

    def _batch_with(self, texts: Iterable[str], ranked: bool, threads: int | None,
                    allowed_special: Collection[str] | str) -> list[list[int]]:
        """encode_batch with special tokens cut out: the parts of every text in one native call."""
        if isinstance(texts, str):
            raise TypeError("texts must be an iterable of str, not a str")
        splitter = self._splitter(allowed_special)
        split = [splitter.split(text) if isinstance(text, str) else ([text], [], None)
                 for text in texts]
        parts = [part for text_parts, _, _ in split for part in text_parts]
        encoded = iter(self._native_call("encode_batch", parts, ranked, threads))
        results = []
        for _, specials, _ in split:
            ids = next(encoded)
            if not specials:
                results.append(ids)
                continue
            ids = list(ids)
            for special_id in specials:
                ids.append(special_id)
                ids.extend(next(encoded))
            results.append(ids)
        return results

    def _without_special(self, ids: Any) -> list[int]:
        """The ids that are not special tokens. An id the model does not hold stays, so that
        decoding refuses it by name: skipping never hides it."""
        specials = set(self.special_tokens.values())
        return [token_id for token_id in ids if token_id not in specials]


def _ranked_of(encoding: str | None, ranked: bool | None = None) -> bool:
    """Whether a call's `encoding` (and the older `ranked` flag of encode_batch) asks for the
    rank-order encoding: "ranked" (the default) or "module"."""
    if encoding is None:
        return True if ranked is None else bool(ranked)
    if encoding not in ("ranked", "module"):
        raise ValueError(f'encoding must be "ranked" or "module", not {encoding!r}')
    if ranked is not None and bool(ranked) != (encoding == "ranked"):
        raise ValueError(f"ranked={ranked!r} contradicts encoding={encoding!r}")
    return encoding == "ranked"
