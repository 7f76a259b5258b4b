"""Reading the documents that start in a shard, and the text of a JSON line."""

from __future__ import annotations

import codecs
import gzip
import json
import threading
from collections.abc import Iterator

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


def shard_documents(task: ShardTask) -> Iterator[tuple[Input, int, int, bytes]]:
    """(input, line number or 0 if not yet known, byte offset in the file, raw bytes) of every
    line or file that starts in the shard, in stream order. Blank lines are included."""
    for item in task.inputs:
        if not item.splittable:
            if not task.start <= item.offset < task.end:
                continue
            opener = gzip.open if item.compressed else open
            try:
                with opener(item.path, "rb") as file:
                    if not item.lines:
                        yield item, 0, 0, file.read()
                        continue
                    for number, line in enumerate(file, 1):
                        yield item, number, 0, line
            except (OSError, EOFError, gzip.BadGzipFile) as error:
                raise CorpusError(item.name, 0, f"cannot read it: {error}") from None
            continue
        low = max(task.start - item.offset, 0)
        high = min(task.end - item.offset, item.size)
        try:
            with open(item.path, "rb") as file:
                position = 0
                if low > 0:
                    file.seek(low - 1)
                    if file.read(1) != b"\n":
                        file.readline()  # the line that started before this shard
                    position = file.tell()
                while position < high:
                    line = file.readline()
                    if not line:
                        break
                    yield item, 1 if position == 0 else 0, position, line
                    position += len(line)
        except OSError as error:
            raise CorpusError(item.name, 0, f"cannot read it: {error.strerror}") from None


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
