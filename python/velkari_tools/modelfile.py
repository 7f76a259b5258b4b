"""The model file as Python needs it: the writer (`pack_model`) for tests and tools, the maps of a
model as dicts, and token bytes made readable. Reading is the native module's (the one reader,
so that one bad file gets one message everywhere): fields strictly in order, a later entry with
the same key replaces an earlier one, nothing checked across the maps, bytes after the last
entry ignored, and from a file only as far as the maps go.
"""

from __future__ import annotations

import os
import struct
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

from . import _native
from .errors import ModelError

__all__ = ["ModelFile", "ModelFormatError", "escape_token", "pack_model", "parse_model",
           "model_maps", "read_model",
           "read_model_file"]

_COUNT = struct.Struct("<Q")
_ID = struct.Struct("<H")
_ENTRY_HEAD = struct.Struct("<HQ")
_MERGE = struct.Struct("<HHH")

# The name callers catch for a file that is not a model: the tools' one error for models.
ModelFormatError = ModelError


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


def parse_model(data: bytes, name: str = "<bytes>") -> ModelFile:
    """The three maps of a model file's bytes, read by the native module; ModelError (naming
    `name` and where the bytes end) for bytes that the module would refuse to load."""
    return ModelFile(*_native.Encoder(data, name).maps())


def read_model(path: str | os.PathLike[str]) -> tuple[ModelFile | None, bytes,
                                                       ModelError | None]:
    """Reads a model file only as far as its maps go: (the maps, the model's bytes, None), or
    (None, b"", the ModelError) for a file that cannot be read or is not a model."""
    try:
        encoder = _native.load_model(path)
    except ModelError as error:
        return None, b"", error
    return ModelFile(*encoder.maps()), encoder.file_bytes, None


def model_maps(model: Any) -> ModelFile:
    """The maps of a velkari_tools.Model, as its native encoder holds them."""
    return ModelFile(*model.data.maps())


def read_model_file(path: str | os.PathLike[str]) -> ModelFile:
    """The maps of the model file at `path`, read only as far as they go; ModelError for a file
    that cannot be read or is not a model."""
    return ModelFile(*_native.load_model(path).maps())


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

