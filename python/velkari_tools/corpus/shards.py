"""Encoding one shard into its three files (in a worker), and reading finished shards back."""

from __future__ import annotations

import json
import os
import sys
import uuid
from array import array
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import Any

from ..model import Model, ModelError
from ..modelfile import parse_model
from .documents import decode_counting, line_number, shard_documents, text_of_line
from .plan import MANIFEST, TEMPORARY_SUFFIX, CorpusError, ShardTask

_LITTLE_ENDIAN = sys.byteorder == "little"
_OOV_IDS: dict[str, int] = {}


def _oov_id(model: Model) -> int:
    oov = _OOV_IDS.get(model.sha256)
    if oov is None:
        oov = _OOV_IDS[model.sha256] = parse_model(model.file_bytes).unicode_lookup.get("oov", 0)
    return oov


def write_atomically(path: Path, chunks: Iterable[bytes]) -> Path:
    """Writes the bytes under a temporary name in the same directory, flushed to disk; returns
    that name, to be renamed into place by the caller."""
    temporary = path.with_name(f".{path.name}.{uuid.uuid4().hex}{TEMPORARY_SUFFIX}")
    try:
        with open(temporary, "wb") as file:
            for chunk in chunks:
                file.write(chunk)
            file.flush()
            os.fsync(file.fileno())
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
    return temporary


def _le(values: array) -> bytes:
    if not _LITTLE_ENDIAN:
        values = array(values.typecode, values)
        values.byteswap()
    return values.tobytes()


def encode_shard(model: Model, task: ShardTask) -> dict[str, Any]:
    """Encodes the documents of one shard and writes its three files; returns its counts."""
    model.data  # loaded before the first document, so that a bad model is not blamed on one
    oov = _oov_id(model)
    ids_out: list[bytes] = []
    offsets = array("Q", [0])
    counts = dict(documents=0, bad_documents=0, bytes=0, text_bytes=0, tokens=0, oov_tokens=0,
                  invalid_utf8_bytes=0)

    # Input bytes as stored: a compressed file counts its size on disk, in the shard where it
    # starts, so that the shards' bytes add up to the sizes of the inputs.
    counts["bytes"] = sum(item.size for item in task.inputs
                          if not item.splittable and task.start <= item.offset < task.end)
    for item, line, start, raw in shard_documents(task):
        if item.splittable:
            counts["bytes"] += len(raw)
        try:
            if not item.lines:
                text, invalid = decode_counting(raw)
                counts["invalid_utf8_bytes"] += invalid
                text_bytes = len(raw) if not invalid else len(text.encode("utf-8"))
            else:
                if not raw.strip():
                    continue  # a blank line holds no document
                text = text_of_line(raw, task.field)
                try:
                    text_bytes = len(text.encode("utf-8"))
                except UnicodeEncodeError as error:
                    raise ValueError(f"the text holds an unpaired surrogate "
                                     f"(\\u{ord(text[error.start]):04x})") from None
            ids = model.encode(text)  # the module's FatalError arrives as ModelError
        except (ValueError, ModelError) as error:
            if task.skip_bad:
                counts["bad_documents"] += 1
                continue
            if item.lines and line == 0:
                line = line_number(item.path, start)
            reason = f"cannot encode it: {error}" if isinstance(error, ModelError) else str(error)
            raise CorpusError(item.name, line, reason) from None
        encoded = array("H", ids)
        ids_out.append(_le(encoded))
        counts["documents"] += 1
        counts["text_bytes"] += text_bytes
        counts["tokens"] += len(encoded)
        counts["oov_tokens"] += ids.count(oov)
        offsets.append(counts["tokens"])

    out = Path(task.out)
    record = dict(name=task.name, run=task.run, **counts)
    files = [
        (out / f"{task.name}.bin", write_atomically(out / f"{task.name}.bin", ids_out)),
        (out / f"{task.name}.idx", write_atomically(out / f"{task.name}.idx", [_le(offsets)])),
        (out / f"{task.name}.json", write_atomically(out / f"{task.name}.json", [json_bytes(record)])),
    ]
    for final, temporary in files:  # the .json last: it marks the shard finished
        os.replace(temporary, final)
    return record


def json_bytes(value: Any) -> bytes:
    return (json.dumps(value, indent=1, ensure_ascii=False) + "\n").encode("utf-8")


def finished_record(task: ShardTask) -> dict[str, Any] | None:
    """The counts of a shard that an earlier run finished, or None."""
    out = Path(task.out)
    try:
        record = json.loads((out / f"{task.name}.json").read_bytes())
    except FileNotFoundError:
        return None
    except (OSError, ValueError):
        return None  # damaged: encode it again
    if record.get("run") != task.run:
        raise CorpusError(task.out, 0, f"{task.name} belongs to another encode run (another "
                                       "model, other inputs or another shard size): use an empty "
                                       "output directory")
    try:
        sizes = ((out / f"{task.name}.bin").stat().st_size,
                 (out / f"{task.name}.idx").stat().st_size)
    except OSError:
        return None
    if sizes != (2 * record.get("tokens", -1), 8 * (record.get("documents", -1) + 1)):
        return None  # cut short (a crash of the machine before the data reached the disk)
    return record


def read_shards(out: str | os.PathLike[str]) -> Iterator[Any]:
    """One numpy uint16 array of ids per document of a finished encode run, in input order."""
    import numpy as np

    out_path = Path(out)
    try:
        manifest = json.loads((out_path / MANIFEST).read_bytes())
    except FileNotFoundError:
        raise FileNotFoundError(f"{out_path / MANIFEST}: no manifest; the encode run into "
                                f"{out_path} has not finished") from None
    for shard in manifest["shards"]:
        ids = np.fromfile(out_path / f"{shard['name']}.bin", dtype="<u2").astype(np.uint16,
                                                                                copy=False)
        offsets = np.fromfile(out_path / f"{shard['name']}.idx", dtype="<u8")
        if len(offsets) != shard["documents"] + 1 or int(offsets[-1]) != len(ids):
            raise ValueError(f"{shard['name']}: the .idx and .bin files do not agree with the "
                             "manifest")
        for begin, end in zip(offsets[:-1].tolist(), offsets[1:].tolist()):
            yield ids[begin:end]
