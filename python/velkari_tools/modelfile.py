"""The model file, read and written directly: three maps one after the other, little-endian counts,
16-bit ids and length-prefixed byte strings, no header.

The reader mirrors the module's own: fields are consumed strictly in order, a later entry with the
same key replaces an earlier one, nothing is checked across the maps, and bytes after the last
entry are ignored. From a file, it reads only as far as the maps go, in blocks: a count or a length
is the file's claim, never an amount to allocate, so /dev/zero, a pipe or a huge file with a model
at its head cost only the model's bytes.
"""

from __future__ import annotations

import os
import stat
import struct
from collections.abc import Mapping
from dataclasses import dataclass, field

__all__ = ["ModelFile", "ModelFormatError", "escape_token", "pack_model", "parse_model",
           "read_model",
           "read_model_file"]

_COUNT = struct.Struct("<Q")
_ID = struct.Struct("<H")
_ENTRY_HEAD = struct.Struct("<HQ")
_MERGE = struct.Struct("<HHH")

# Reading a file: the first block is the file's size within these bounds (a whole model of a few
# megabytes takes one read), and each further block doubles, up to the largest.
_FIRST_BLOCK_MIN = 64 << 10
_FIRST_BLOCK_MAX = 4 << 20
_BLOCK_MAX = 64 << 20


class ModelFormatError(ValueError):
    """The bytes are not a model file: they end early or hold a key that is not UTF-8."""


@dataclass
class ModelFile:
    lookup: dict[int, bytes] = field(default_factory=dict)
    merges: dict[tuple[int, int], int] = field(default_factory=dict)
    unicode_lookup: dict[str, int] = field(default_factory=dict)


def pack_model(lookup: Mapping[int, bytes | str] | None = None,
               merges: Mapping[tuple[int, int], int] | None = None,
               unicode_lookup: Mapping[str | bytes, int] | None = None) -> bytes:
    """The bytes of a model file holding the maps, entries in the maps' order. A token's bytes or a
    key may be given as str (written as UTF-8); a key given as bytes is written as it is, UTF-8 or
    not."""
    lookup, merges, unicode_lookup = lookup or {}, merges or {}, unicode_lookup or {}
    out = bytearray(_COUNT.pack(len(lookup)))
    for token_id, value in lookup.items():
        raw = value.encode() if isinstance(value, str) else bytes(value)
        out += _ENTRY_HEAD.pack(token_id, len(raw)) + raw
    out += _COUNT.pack(len(merges))
    for (left, right), merged in merges.items():
        out += _MERGE.pack(left, right, merged)
    out += _COUNT.pack(len(unicode_lookup))
    for key, token_id in unicode_lookup.items():
        raw = key.encode() if isinstance(key, str) else bytes(key)
        out += _COUNT.pack(len(raw)) + raw + _ID.pack(token_id)
    return bytes(out)


class _Reader:
    """Fields in order, from bytes in memory or from a file descriptor read on as far as the
    fields go."""

    def __init__(self, data: bytes = b"", fd: int | None = None, first_block: int = 0) -> None:
        self.data = bytearray(data) if fd is not None else data
        self.pos = 0
        self.fd = fd
        self.block = first_block
        self.ended = fd is None

    def _has(self, n: int) -> bool:
        # Reads on in blocks until n more bytes are there or the file ends; never asks for n
        # itself, which the file may claim to be anything.
        while n > len(self.data) - self.pos and not self.ended:
            assert self.fd is not None
            try:
                piece = os.read(self.fd, self.block)
            except MemoryError:
                raise ModelFormatError("the file does not fit in memory") from None
            if not piece:
                self.ended = True
                break
            self.data += piece
            self.block = min(2 * self.block, _BLOCK_MAX)
        return n <= len(self.data) - self.pos

    def take(self, n: int, what: str) -> bytes:
        if not self._has(n):
            raise ModelFormatError(
                f"the file ends at byte {len(self.data)} inside {what} (at byte {self.pos}, "
                f"{n} bytes needed)")
        piece = bytes(self.data[self.pos:self.pos + n])
        self.pos += n
        return piece

    def count(self, what: str) -> int:
        return _COUNT.unpack(self.take(8, what))[0]

    def token_id(self, what: str) -> int:
        return _ID.unpack(self.take(2, what))[0]


def _parse(reader: _Reader) -> ModelFile:
    model = ModelFile()
    for index in range(reader.count("the lookup count")):
        token_id = reader.token_id(f"lookup entry {index}")
        length = reader.count(f"lookup entry {index}")
        model.lookup[token_id] = reader.take(length, f"the bytes of token {token_id}")

    for index in range(reader.count("the merges count")):
        left, right, merged = _MERGE.unpack(reader.take(6, f"merges entry {index}"))
        model.merges[(left, right)] = merged

    for index in range(reader.count("the unicode_lookup count")):
        length = reader.count(f"unicode_lookup entry {index}")
        raw = reader.take(length, f"the key of unicode_lookup entry {index}")
        try:
            key = raw.decode("utf-8")
        except UnicodeDecodeError as error:
            raise ModelFormatError(
                f"the key of unicode_lookup entry {index} is not UTF-8 ({error.reason} "
                f"at byte {error.start} of the key)") from None
        model.unicode_lookup[key] = reader.token_id(f"unicode_lookup entry {index}")
    return model


def parse_model(data: bytes) -> ModelFile:
    """The three maps of a model file's bytes; raises ModelFormatError for bytes that the module
    would refuse to load."""
    return _parse(_Reader(data))


def read_model(path: str | os.PathLike[str]) -> tuple[ModelFile | None, bytes,
                                                       ModelFormatError | None]:
    """Reads a model file only as far as its maps go: (the maps, the model's bytes, None), or, for
    a file that is not a model, (None, the bytes read until that showed, the error), so that
    loading those bytes fails as loading the file does. Raises OSError when the file cannot be
    opened or read."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        info = os.fstat(fd)
        size = info.st_size if stat.S_ISREG(info.st_mode) else 0
        reader = _Reader(fd=fd, first_block=min(max(size, _FIRST_BLOCK_MIN), _FIRST_BLOCK_MAX))
        try:
            model = _parse(reader)
        except ModelFormatError as error:
            return None, bytes(reader.data), error
        return model, bytes(reader.data[:reader.pos]), None
    finally:
        os.close(fd)


def read_model_file(path: str | os.PathLike[str]) -> ModelFile:
    """The maps of the model file at `path`, read only as far as they go; ModelFormatError for a
    file that is not a model, OSError for one that cannot be read."""
    model, _, error = read_model(path)
    if error is not None:
        raise error
    assert model is not None
    return model


_ESCAPES = {"\\": "\\\\", "\"": "\\\"", "\n": "\\n", "\t": "\\t", "\r": "\\r"}


def escape_token(raw: bytes) -> str:
    """A token's bytes as readable text: printable characters as they are, other characters as
    \\n, \\t, \\r, \\xNN, \\uNNNN or \\UNNNNNNNN, a backslash doubled, and bytes that are not
    UTF-8 as \\xNN, so that different tokens never show alike."""
    out = []
    for char in raw.decode("utf-8", "surrogateescape"):
        code = ord(char)
        if 0xDC80 <= code <= 0xDCFF:  # a byte that is not part of valid UTF-8
            out.append(f"\\x{code - 0xDC00:02x}")
        elif char in _ESCAPES:
            out.append(_ESCAPES[char])
        elif char.isprintable():
            out.append(char)
        elif code < 0x100:
            out.append(f"\\x{code:02x}")
        elif code < 0x10000:
            out.append(f"\\u{code:04x}")
        else:
            out.append(f"\\U{code:08x}")
    return "".join(out)

