"""Reading the documents that start in a shard, and the text of a JSON line."""

from __future__ import annotations

import codecs
import gzip
import json
import threading
import zlib
from collections.abc import Iterator
from typing import BinaryIO, NamedTuple

from .plan import CorpusError, Input, ShardTask

_counted = threading.local()


def _count_replaced(error: UnicodeError) -> tuple[str, int]:
    # One U+FFFD per maximal ill-formed subpart, as training decodes; the bytes are counted.
    assert isinstance(error, UnicodeDecodeError)
    _counted.bytes += error.end - error.start
    return "\ufffd", error.end


codecs.register_error("velkari-count-replace", _count_replaced)


def decode_counting(raw: bytes) -> tuple[str, int]:
    """Text from bytes with replacement, and the number of bytes that were not UTF-8."""
    _counted.bytes = 0
    text = raw.decode("utf-8", "velkari-count-replace")
    return text, _counted.bytes


_JSON_TYPES = {dict: "an object", list: "an array", str: "a string", bool: "a boolean",
               int: "a number", float: "a number", type(None): "null"}


def line_number(path: str, start: int) -> int:
    """The 1-based number of the line that starts at byte `start` of a plain file."""
    lines = 1
    with open(path, "rb") as file:
        remaining = start
        while remaining > 0:
            block = file.read(min(remaining, 1 << 20))
            if not block:
                break
            lines += block.count(b"\n")
            remaining -= len(block)
    return lines


class Document(NamedTuple):
    item: Input
    line: int  # 1-based; 0 for a whole file, or for a line of a plain file until it is needed
    start: int  # byte offset of a plain file's line, to find its number for an error
    raw: bytes
    size: int  # the bytes it takes in its file (a plain file's line)
    problem: str | None  # why it cannot be read; its bytes are then left out


# What a damaged compressed file raises while it is read (BadGzipFile is an OSError).
_DECOMPRESSION_ERRORS = (zlib.error, EOFError, gzip.BadGzipFile)


def _read_line(file: BinaryIO | gzip.GzipFile, limit: int) -> tuple[bytes, int, bool]:
    """The next line (b"" at the end), its length, and whether it is longer than `limit` bytes
    without its newline; such a line is read through in blocks and not kept."""
    line = file.readline(limit + 1)
    if len(line) <= limit or line.endswith(b"\n"):
        return line, len(line), False
    size = len(line)
    while not line.endswith(b"\n"):
        line = file.readline(1 << 20)
        if not line:
            break
        size += len(line)
    return b"", size, True


def _too_long(limit: int) -> str:
    return f"the line is longer than {limit} bytes, the bound on one document"


def _whole_file(item: Input, limit: int) -> Document:
    opener = gzip.open if item.compressed else open
    with opener(item.path, "rb") as file:
        larger = (f"larger than {limit} bytes once decompressed" if item.compressed
                  else f"larger than {limit} bytes")
        larger += ", the bound on one document"
        if not item.compressed and item.size > limit:
            return Document(item, 0, 0, b"", item.size, larger)
        try:
            raw = file.read(limit + 1)
        except _DECOMPRESSION_ERRORS as error:
            return Document(item, 0, 0, b"", item.size, f"cannot decompress it: {error}")
        if len(raw) > limit:
            return Document(item, 0, 0, b"", item.size, larger)
        return Document(item, 0, 0, raw, item.size, None)


def _compressed_lines(item: Input, limit: int) -> Iterator[Document]:
    with gzip.open(item.path, "rb") as file:
        number = 0
        while True:
            number += 1
            try:
                line, size, long = _read_line(file, limit)
            except _DECOMPRESSION_ERRORS as error:
                # Nothing after a damaged place of a compressed stream can be read: the rest of
                # the file is one bad document, named by the line where it begins.
                yield Document(item, number, 0, b"", 0,
                               f"cannot decompress it from this line on: {error}")
                return
            if not size:
                return
            yield Document(item, number, 0, line, size, _too_long(limit) if long else None)


def _plain_lines(item: Input, task: ShardTask) -> Iterator[Document]:
    """The lines of a plain .jsonl file that start in the shard, each read once: a file that
    began in an earlier shard is read from the line start that the plan found."""
    limit = task.max_document_bytes
    position = task.resume if item.offset < task.start else 0
    high = min(task.end - item.offset, item.size)
    with open(item.path, "rb") as file:
        file.seek(position)
        while position < high:
            line, size, long = _read_line(file, limit)
            if not size:
                break
            yield Document(item, 1 if position == 0 else 0, position, line, size,
                           _too_long(limit) if long else None)
            position += size


def shard_documents(task: ShardTask) -> Iterator[Document]:
    """Every line or file that starts in the shard, in stream order; blank lines included."""
    for item in task.inputs:
        starts_here = task.start <= item.offset < task.end
        try:
            if not item.lines:
                if starts_here:
                    yield _whole_file(item, task.max_document_bytes)
            elif item.compressed:
                if starts_here:
                    yield from _compressed_lines(item, task.max_document_bytes)
            else:
                yield from _plain_lines(item, task)
        except OSError as error:
            raise CorpusError(item.name, 0, f"cannot read it: {error.strerror or error}") from None


def text_of_line(line: bytes, field: str) -> str:
    """The document text of one JSON line; raises ValueError with the reason."""
    try:
        decoded = line.rstrip(b"\r\n").decode("utf-8")
    except UnicodeDecodeError as error:
        raise ValueError(f"the line is not UTF-8 (byte {error.start + 1})") from None
    try:
        value = json.loads(decoded)
    except json.JSONDecodeError as error:
        raise ValueError(f"malformed JSON: {error.msg} (column {error.colno})") from None
    except RecursionError:
        raise ValueError("the JSON is nested too deeply") from None
    if not isinstance(value, dict):
        raise ValueError(f"the line is {_JSON_TYPES.get(type(value), 'a value')}, "
                         f"not an object")
    if field not in value:
        raise ValueError(f'no field "{field}"')
    text = value[field]
    if not isinstance(text, str):
        raise ValueError(f'the field "{field}" is {_JSON_TYPES.get(type(text), "a value")}, '
                         f"not a string")
    return text
