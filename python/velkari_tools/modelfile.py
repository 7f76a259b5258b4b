"""Reading a model file directly: three maps written one after the other, little-endian counts,
16-bit ids and length-prefixed byte strings, no header.

The reader mirrors the module's own: fields are consumed strictly in order, a later entry with the
same key replaces an earlier one, nothing is checked across the maps, and bytes after the last
entry are ignored.
"""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass, field

__all__ = ["ModelFile", "ModelFormatError", "pack_model", "parse_model", "read_model_file",
           "escape_token"]

_COUNT = struct.Struct("<Q")
_ID = struct.Struct("<H")
_MERGE = struct.Struct("<HHH")


class ModelFormatError(ValueError):
    """The bytes are not a model file: they end early or hold a key that is not UTF-8."""


@dataclass
class ModelFile:
    lookup: dict[int, bytes] = field(default_factory=dict)
    merges: dict[tuple[int, int], int] = field(default_factory=dict)
    unicode_lookup: dict[str, int] = field(default_factory=dict)
    size: int = 0


class _Reader:
    def __init__(self, data: bytes) -> None:
        self.data = memoryview(data)
        self.pos = 0

    def take(self, n: int, what: str) -> memoryview:
        if n > len(self.data) - self.pos:
            raise ModelFormatError(
                f"the file ends at byte {len(self.data)} inside {what} (at byte {self.pos}, "
                f"{n} bytes needed)")
        piece = self.data[self.pos:self.pos + n]
        self.pos += n
        return piece

    def count(self, what: str) -> int:
        return _COUNT.unpack(self.take(8, what))[0]

    def token_id(self, what: str) -> int:
        return _ID.unpack(self.take(2, what))[0]


def parse_model(data: bytes) -> ModelFile:
    """The three maps of a model file's bytes; raises ModelFormatError for bytes that the module
    would refuse to load."""
    reader = _Reader(data)
    model = ModelFile(size=len(data))

    for index in range(reader.count("the lookup count")):
        token_id = reader.token_id(f"lookup entry {index}")
        length = reader.count(f"lookup entry {index}")
        model.lookup[token_id] = bytes(reader.take(length, f"the bytes of token {token_id}"))

    merges = reader.count("the merges count")
    for index in range(merges):
        left, right, merged = _MERGE.unpack(reader.take(6, f"merges entry {index}"))
        model.merges[(left, right)] = merged

    for index in range(reader.count("the unicode_lookup count")):
        length = reader.count(f"unicode_lookup entry {index}")
        raw = bytes(reader.take(length, f"the key of unicode_lookup entry {index}"))
        try:
            key = raw.decode("utf-8")
        except UnicodeDecodeError as error:
            raise ModelFormatError(
                f"the key of unicode_lookup entry {index} is not UTF-8 ({error.reason} "
                f"at byte {error.start} of the key)") from None
        model.unicode_lookup[key] = reader.token_id(f"unicode_lookup entry {index}")
    return model


def pack_model(lookup: dict[int, bytes | str] | None = None,
               merges: dict[tuple[int, int], int] | None = None,
               unicode_lookup: dict[str | bytes, int] | None = None) -> bytes:
    """The bytes of a model file holding the maps, entries in the dicts' order."""
    out = bytearray()
    lookup = lookup or {}
    merges = merges or {}
    unicode_lookup = unicode_lookup or {}
    out += _COUNT.pack(len(lookup))
    for token_id, value in lookup.items():
        raw = value.encode() if isinstance(value, str) else bytes(value)
        out += _ID.pack(token_id) + _COUNT.pack(len(raw)) + raw
    out += _COUNT.pack(len(merges))
    for (left, right), merged in merges.items():
        out += _MERGE.pack(left, right, merged)
    out += _COUNT.pack(len(unicode_lookup))
    for key, token_id in unicode_lookup.items():
        raw = key.encode() if isinstance(key, str) else bytes(key)
        out += _COUNT.pack(len(raw)) + raw + _ID.pack(token_id)
    return bytes(out)


def read_model_file(path: str | os.PathLike[str]) -> ModelFile:
    """The maps of the model file at `path`."""
    with open(path, "rb") as file:
        return parse_model(file.read())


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
