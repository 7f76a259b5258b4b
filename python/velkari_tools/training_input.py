"""What `velkari train` trains on: a plain text file in place, or the documents of the inputs that
`velkari encode` reads (.txt, .jsonl, .gz) written into one training file.

The module trains on a text file, so documents are written one after the other, each text followed
by a blank line ("\\n\\n"): training on a .txt file made the same way gives the same model, byte
for byte. A file named .txt is checked first: one that is compressed or binary would train on its
raw bytes, learning tokens of U+FFFD.
"""

from __future__ import annotations

import codecs
import gzip
import os
import zlib
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass

from .corpus.documents import shard_documents, text_of_line
from .corpus.plan import MAX_DOCUMENT_BYTES, CorpusError, Input, ShardTask, stat_input

__all__ = ["DOCUMENT_END", "TRAINING_TEXT", "NotTextError", "Written", "check_input",
           "check_text_file", "document_bytes", "input_kind", "list_inputs", "trains_in_place", "what_it_looks_like",
           "write_training_text"]

# The file in the training directory that the documents of the inputs are written into.
TRAINING_TEXT = "training-text.txt"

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


def check_text_file(path: str | os.PathLike[str], compressed: bool = False) -> None:
    """Raises NotTextError for a file whose first megabyte (decompressed, for a gzip file) is
    compressed, binary, or mostly not UTF-8; OSError if it cannot be read (gzip.BadGzipFile, an
    OSError too, or zlib.error / EOFError if it cannot be decompressed)."""
    with (gzip.open if compressed else open)(path, "rb") as file:
        sample = file.read(_SAMPLE_BYTES)
    looks = what_it_looks_like(sample)
    if looks is not None:
        what = "once decompressed, " if compressed else ""
        raise NotTextError(f"{os.fspath(path)}: not a text file: {what}it looks like {looks}")


def document_bytes(text: str) -> bytes:
    """One document as the training text holds it: the text's UTF-8, then a blank line. Unpaired
    surrogates (from JSON escapes) become U+FFFD, as training would read them."""
    try:
        return (text + DOCUMENT_END).encode("utf-8")
    except UnicodeEncodeError:
        return (_without_surrogates(text) + DOCUMENT_END).encode("utf-8")


def _without_surrogates(text: str) -> str:
    # Through UTF-16, which keeps unpaired surrogates as code units, and back with replacement.
    return text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")


# --- The inputs of a training ---------------------------------------------------------------------

def input_kind(name: str) -> tuple[bool, bool]:
    """(one document per JSON line, gzip-compressed). Any other name is plain text, as a training
    file has always been; what it holds is checked before it is used."""
    lower = name.lower()
    compressed = lower.endswith(".gz")
    if compressed:
        lower = lower[:-3]
    return lower.endswith(".jsonl"), compressed


def list_inputs(names: Sequence[str | os.PathLike[str]]) -> list[Input]:
    """The inputs, each a regular file (CorpusError naming it otherwise), in the corpus
    encoder's terms, each at offset 0 of a stream of its own."""
    inputs = []
    for index, raw in enumerate(names):
        name = os.fspath(raw)
        json, compressed = input_kind(name)
        status = stat_input(name)
        inputs.append(Input(name, os.path.abspath(name), status.st_size, 0, json,
                            "lines" if json else "none", compressed, status.st_mtime_ns,
                            status.st_ino, index))
    return inputs


def trains_in_place(inputs: Sequence[Input]) -> bool:
    """One plain text file is trained on as it is; anything else is written into a training
    text first."""
    return len(inputs) == 1 and not inputs[0].lines and not inputs[0].compressed


_DECOMPRESSION_ERRORS = (zlib.error, EOFError, gzip.BadGzipFile)


def check_input(item: Input) -> None:
    """CorpusError naming the input if it cannot be read, cannot be decompressed, or its head
    is not text (JSON lines are text too): training on such bytes learns tokens of U+FFFD."""
    try:
        check_text_file(item.path, item.compressed)
    except NotTextError as error:
        raise CorpusError(item.name, 0, str(error).removeprefix(f"{item.path}: ")) from None
    except _DECOMPRESSION_ERRORS as error:
        raise CorpusError(item.name, 0, f"cannot decompress it: {error}") from None
    except OSError as error:
        raise CorpusError(item.name, 0, f"cannot read it: {error.strerror or error}") from None


@dataclass
class Written:
    documents: int = 0
    bad_documents: int = 0
    bytes: int = 0


def _file_text(item: Input) -> Iterator[str]:
    """A whole text file as one document, read in blocks (a training text can be far larger
    than memory), bytes that are not UTF-8 replaced as training reads them."""
    decoder = codecs.getincrementaldecoder("utf-8")("replace")
    try:
        with (gzip.open if item.compressed else open)(item.path, "rb") as file:
            while block := file.read(1 << 20):
                yield decoder.decode(block)
    except _DECOMPRESSION_ERRORS as error:
        raise CorpusError(item.name, 0, f"cannot decompress it: {error}") from None
    except OSError as error:
        raise CorpusError(item.name, 0, f"cannot read it: {error.strerror or error}") from None
    yield decoder.decode(b"", final=True)


def _line_texts(item: Input, field: str, skip_bad: bool, written: Written) -> Iterator[str]:
    """The texts of a JSON-lines file, read by the corpus encoder's reader (bounded lines,
    bounded decompression); blank lines hold no document. A bad line is counted with
    `skip_bad`, else a CorpusError names it by file and line."""
    whole = ShardTask(0, 0, item.size + 1, item.size, (item,), 0, "", field, skip_bad, "",
                      MAX_DOCUMENT_BYTES, ranked=False)
    for number, document in enumerate(shard_documents(whole), 1):
        try:
            if document.problem is not None:
                raise ValueError(document.problem)
            if not document.raw.strip():
                continue
            text = text_of_line(document.raw, field)
        except ValueError as error:
            if skip_bad:
                written.bad_documents += 1
                continue
            raise CorpusError(item.name, number, str(error)) from None
        yield text


def _documents(inputs: Sequence[Input], field: str, skip_bad: bool,
               written: Written) -> Iterator[bytes]:
    """The bytes of the training text: each document's text, then DOCUMENT_END."""
    for item in inputs:
        if item.lines:
            for text in _line_texts(item, field, skip_bad, written):
                raw = document_bytes(text)
                written.documents += 1
                written.bytes += len(raw)
                yield raw
        else:
            for piece in _file_text(item):
                raw = piece.encode("utf-8")
                written.bytes += len(raw)
                yield raw
            written.documents += 1
            written.bytes += len(DOCUMENT_END)
            yield DOCUMENT_END.encode()


def write_training_text(inputs: Sequence[Input], target: str | os.PathLike[str], field: str,
                        skip_bad: bool, on_bytes: Callable[[int], None] | None = None) -> Written:
    """Writes the documents of the inputs, in order, each followed by a blank line, into
    `target`: under a temporary name beside it, renamed into place once whole. A bad document
    (CorpusError, by file and line) or any failure leaves `target` as it was."""
    from .files import write_atomically

    written = Written()

    def chunks() -> Iterator[bytes]:
        pending: list[bytes] = []
        size = 0
        for chunk in _documents(inputs, field, skip_bad, written):
            pending.append(chunk)
            size += len(chunk)
            if size >= 1 << 20:  # a few large writes rather than one per short document
                yield b"".join(pending)
                if on_bytes is not None:
                    on_bytes(size)
                pending, size = [], 0
        yield b"".join(pending)
        if on_bytes is not None:
            on_bytes(size)

    write_atomically(target, chunks(), overwrite=True)
    return written
