"""Reading the documents that start in a shard, and the text of a JSON line."""

from __future__ import annotations

import codecs
import json
import threading
from collections.abc import Iterator
from typing import BinaryIO, NamedTuple

from ..inputs import DECOMPRESSION_ERRORS, JSON_LINES, Input, open_input
from .plan import NOT_BLANK, CorpusError, ShardTask, is_blank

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
    line: int  # 1-based, of its first line; 0: a whole file, or not yet known (in a plain file)
    start: int  # byte offset of a plain file's line, to find its number for an error
    raw: bytes  # a .jsonl line as it stands, or the bytes of a text document
    size: int  # the bytes of its lines (decompressed in a compressed file, where it is not counted)
    problem: str | None  # why it cannot be read; its bytes are then left out
    blank: bool = False  # a blank line: no document, only bytes of the file


# A line as the readers give it, a plain tuple (a paragraph's reading makes one per line):
# (number: 1-based, or 0 for a line of a plain file, found only when needed;
#  start: its byte offset in a plain file;
#  raw: with its line end, b"" for a line longer than the bound, which is not kept;
#  size; long: longer than the bound; blank: nothing but spaces, a long line too;
#  problem: None, or why a compressed file cannot be read from this line on)
_Line = tuple[int, int, bytes, int, bool, bool, "str | None"]


def _read_line(file: BinaryIO, limit: int) -> tuple[bytes, int, bool, bool]:
    """The next line (b"" at the end), its length, whether it is longer than `limit` bytes
    without its newline (such a line is read through in blocks and not kept), and whether it
    is blank."""
    line = file.readline(limit + 1)
    if len(line) <= limit or line.endswith(b"\n"):
        return line, len(line), False, is_blank(line)
    size, blank = _read_through(file, line)
    return b"", size, True, blank


def _read_through(file: BinaryIO, line: bytes) -> tuple[int, bool]:
    """Reads the rest of a line of which `line` is the start, in blocks: its size and whether it
    is blank."""
    size, blank = len(line), is_blank(line)
    while not line.endswith(b"\n"):
        line = file.readline(1 << 20)
        if not line:
            break
        size += len(line)
        blank = blank and is_blank(line)
    return size, blank


def _without_line_end(raw: bytes) -> bytes:
    if raw.endswith(b"\r\n"):
        return raw[:-2]
    return raw[:-1] if raw.endswith(b"\n") else raw


def _too_long(what: str, limit: int) -> str:
    return f"the {what} is longer than {limit} bytes, the bound on one document"


def _whole_file(item: Input, limit: int) -> Document:
    with open_input(item) as file:
        larger = (f"larger than {limit} bytes once decompressed" if item.compressed
                  else f"larger than {limit} bytes")
        larger += ", the bound on one document"
        if not item.compressed and item.size > limit:
            return Document(item, 0, 0, b"", item.size, larger)
        try:
            raw = file.read(limit + 1)
        except DECOMPRESSION_ERRORS as error:
            return Document(item, 0, 0, b"", item.size, f"cannot decompress it: {error}")
        if len(raw) > limit:
            return Document(item, 0, 0, b"", item.size, larger)
        return Document(item, 0, 0, raw, item.size, None)


def _compressed_lines(item: Input, limit: int) -> Iterator[_Line]:
    with open_input(item) as file:
        number = 0
        while True:
            number += 1
            try:
                line, size, long, blank = _read_line(file, limit)
            except DECOMPRESSION_ERRORS as error:
                # Nothing after a damaged place of a compressed stream can be read: the rest of
                # the file is one bad document, named by the line where it begins.
                yield (number, 0, b"", 0, False, False,
                       f"cannot decompress it from this line on: {error}")
                return
            if not size:
                return
            yield number, 0, line, size, long, blank, None


def _plain_lines(item: Input, position: int, high: int, limit: int) -> Iterator[_Line]:
    """The lines of a plain file that start at or after `position` and before `high`."""
    with open(item.path, "rb") as file:
        file.seek(position)
        readline, not_blank = file.readline, NOT_BLANK.search
        while position < high:
            line = readline(limit + 1)
            size = len(line)
            if size <= limit or line.endswith(b"\n"):  # all but overlong lines, read at once
                if not size:
                    break
                blank, long = not_blank(line) is None, False
            else:
                size, blank = _read_through(file, line)
                line, long = b"", True
            yield 1 if position == 0 else 0, position, line, size, long, blank, None
            position += size


def _line_documents(item: Input, lines: Iterator[_Line], limit: int) -> Iterator[Document]:
    """Every line a document (a blank one only bytes of the file): a .jsonl line as it stands,
    a line of text without its line end."""
    for number, start, raw, size, long, blank, problem in lines:
        if problem is not None:
            yield Document(item, number, start, b"", size, problem)
            return
        yield Document(item, number, start, raw if item.kind == JSON_LINES else _without_line_end(raw), size,
                       _too_long("line", limit) if long else None, blank)


def _paragraphs(item: Input, lines: Iterator[_Line], limit: int,
                high: int | None = None) -> Iterator[Document]:
    """The paragraphs of the lines, each with the bytes of the blank lines after it, and the
    blank lines before the first one as bytes of the file; with `high`, up to the last paragraph
    that starts before it (read to its end, wherever that is)."""
    first: tuple[int, int] | None = None  # (number, start) of the paragraph in progress
    parts: list[bytes] = []
    kept = size = 0
    long = False
    ended = False  # the paragraph in progress has met a blank line

    def paragraph() -> Document:
        assert first is not None
        raw = _without_line_end(b"".join(parts))
        too_long = long or len(raw) > limit
        return Document(item, first[0], first[1], b"" if too_long else raw, size,
                        _too_long("paragraph", limit) if too_long else None)

    for number, start, raw, line_size, line_long, blank, problem in lines:
        if problem is not None:
            where = first or (number, start)
            yield Document(item, where[0], where[1], b"", size, problem)
            return
        if blank:
            if first is None:
                yield Document(item, number, start, b"", line_size, None, True)
            else:
                size += line_size
                ended = True
            continue
        if first is None or ended:
            if first is not None:
                yield paragraph()
            if high is not None and start >= high:
                return  # a paragraph of a later shard
            first, parts, kept, size, long, ended = (number, start), [], 0, 0, False, False
        size += line_size
        # Kept up to the bound and the line end that is dropped; past it, only counted.
        if line_long or kept + len(raw) > limit + 2:
            long, parts = True, []
        elif not long:
            parts.append(raw)
            kept += len(raw)
    if first is not None:
        yield paragraph()


def shard_documents(task: ShardTask, limit: int) -> Iterator[Document]:
    """Every document, and every blank line of a file cut into lines or paragraphs, that starts
    in the shard, in stream order. A file that began in an earlier shard is read from the
    document start that the plan found; a paragraph that starts in the shard is read to its
    end, also past the shard's end. A document larger than `limit` bytes is a bad one."""
    for item in task.inputs:
        starts_here = task.start <= item.offset < task.end
        try:
            if item.one_document:
                if starts_here:
                    yield _whole_file(item, limit)
                continue
            if item.compressed:
                if not starts_here:
                    continue
                lines = _compressed_lines(item, limit)
                high = None
            else:
                position = task.resume if item.offset < task.start else 0
                high = min(task.end - item.offset, item.size)
                paragraphs = item.split == "paragraphs"
                lines = _plain_lines(item, position, item.size if paragraphs else high, limit)
            if item.split == "paragraphs":
                yield from _paragraphs(item, lines, limit, high)
            else:
                yield from _line_documents(item, lines, limit)
        except OSError as error:
            raise CorpusError(item.name, 0, f"cannot read it: {error.strerror or error}") from None


def _quoted(name: str) -> str:
    return json.dumps(name, ensure_ascii=False)


# A line may have thousands of fields: the message names the first few.
_FIELDS_NAMED = 8


def _field_list(value: dict[str, object]) -> str:
    names = [_quoted(name) for name in list(value)[:_FIELDS_NAMED]]
    more = len(value) - len(names)
    return ("the field " if len(value) == 1 else "the fields ") + ", ".join(names) + (
        f" and {more} more" if more else "")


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
        raise ValueError(f"no field {_quoted(field)} (the field --field names); the line has "
                         + (_field_list(value) if value else "no fields"))
    text = value[field]
    if not isinstance(text, str):
        raise ValueError(f'the field "{field}" is {_JSON_TYPES.get(type(text), "a value")}, '
                         f"not a string")
    return text
