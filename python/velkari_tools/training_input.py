"""What `velkari train` trains on: a plain text file in place, or the documents of the inputs that
`velkari encode` reads (.txt, .jsonl, .gz) written into one training file.

The module trains on a text file, so documents are written one after the other, each text followed
by a blank line ("\\n\\n"): training on a .txt file made the same way gives the same model, byte
for byte. A file named .txt is checked first: one that is compressed or binary would train on its
raw bytes, learning tokens of U+FFFD.
"""

from __future__ import annotations

import codecs
import os
from collections.abc import Iterable

__all__ = ["DOCUMENT_END", "NotTextError", "check_text_file", "what_it_looks_like",
           "write_documents"]

DOCUMENT_END = "\n\n"
_SAMPLE_BYTES = 1 << 20
# Text in a legacy 8-bit encoding has a few invalid bytes per word at most; compressed or random
# bytes decode as UTF-8 only here and there.
_INVALID_SHARE = 0.3

_MAGIC = [
    (b"\x1f\x8b", "gzip-compressed data (name it .gz to train on what it holds)"),
    (b"BZh", "bzip2-compressed data"),
    (b"\xfd7zXZ\x00", "xz-compressed data"),
    (b"\x28\xb5\x2f\xfd", "zstd-compressed data"),
    (b"\x04\x22\x4d\x18", "lz4-compressed data"),
    (b"PK\x03\x04", "a zip archive"),
    (b"%PDF-", "a PDF document"),
]


class NotTextError(ValueError):
    """A training file that is not text, with what it looks like."""


def what_it_looks_like(sample: bytes) -> str | None:
    """None for text; else what the bytes look like: compressed data, binary data, or bytes
    that are mostly not UTF-8."""
    for magic, name in _MAGIC:
        if sample.startswith(magic):
            return name
    if b"\x00" in sample:
        return f"binary data (a NUL byte at byte {sample.index(b'\x00')})"
    if not sample:
        return None
    decoder = codecs.getincrementaldecoder("utf-8")("replace")
    # A sequence cut by the end of the sample is left in the decoder, not counted as invalid.
    text = decoder.decode(sample, final=False)
    replaced = text.count("\ufffd") - sample.count("\ufffd".encode())
    if replaced > _INVALID_SHARE * max(1, len(text)):
        share = 100 * replaced / max(1, len(text))
        return f"mostly not UTF-8 text ({share:.0f} % of the first {len(sample)} bytes invalid)"
    return None


def check_text_file(path: str | os.PathLike[str]) -> None:
    """Raises NotTextError for a file whose first megabyte is compressed, binary, or mostly not
    UTF-8; OSError if it cannot be read."""
    with open(path, "rb") as file:
        sample = file.read(_SAMPLE_BYTES)
    looks = what_it_looks_like(sample)
    if looks is not None:
        raise NotTextError(f"{os.fspath(path)}: not a text file: it looks like {looks}")


def write_documents(texts: Iterable[str], file: object) -> tuple[int, int]:
    """Writes each text followed by a blank line into the binary `file`; returns (documents,
    bytes written). Unpaired surrogates (from JSON escapes) become U+FFFD, as training would read
    them."""
    documents = written = 0
    write = file.write  # type: ignore[attr-defined]
    for text in texts:
        try:
            raw = (text + DOCUMENT_END).encode("utf-8")
        except UnicodeEncodeError:
            raw = (_without_surrogates(text) + DOCUMENT_END).encode("utf-8")
        write(raw)
        documents += 1
        written += len(raw)
    return documents, written


def _without_surrogates(text: str) -> str:
    # Through UTF-16, which keeps unpaired surrogates as code units, and back with replacement.
    return text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")
