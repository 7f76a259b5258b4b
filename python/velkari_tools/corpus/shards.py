"""Encoding one shard into its three files (in a worker), checking a finished shard, and reading
the shards of a finished run back.

Every file is written under a temporary name that holds the writer's pid and is locked (flock)
while it is written, then renamed into place: a later run removes only the temporaries that no
live writer holds. A shard's .json records the sha256 of its .bin and .idx files and a sha256 of
itself: a rerun encodes again a shard whose files do not match it, and read_shards refuses
files that do not match the manifest.
"""

from __future__ import annotations

import errno
import fcntl
import hashlib
import json
import os
import re
import stat
import sys
import uuid
from array import array
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import Any

from ..model import Model, ModelError, native_encoder
from .documents import Document, decode_counting, line_number, shard_documents, text_of_line
from ..inputs import JSON_LINES
from .plan import ENCODINGS, MANIFEST, RECORDED, TEMPORARY_SUFFIX, CorpusError, EncodeSettings, ShardTask

_LITTLE_ENDIAN = sys.byteorder == "little"
COUNTS = ("documents", "bad_documents", "bytes", "text_bytes", "tokens", "oov_tokens",
          "invalid_utf8_bytes")
# What a shard's record and the manifest count for each input (its "by_input" and "inputs").
INPUT_COUNTS = ("documents", "bad_documents", "text_bytes", "tokens", "oov_tokens")
_SHARD_NAME = re.compile(r"shard-[0-9]{5,}")
_SHA256 = re.compile(r"[0-9a-f]{64}")
# A shard's .json is a few hundred bytes; anything much larger is not one.
_LARGEST_RECORD = 1 << 16


def _oov_id(model: Model) -> int:
    oov = model.oov_id
    return 0 if oov is None else oov


def _le(values: array) -> bytes:
    if not _LITTLE_ENDIAN:
        values = array(values.typecode, values)
        values.byteswap()
    return values.tobytes()


def json_bytes(value: Any) -> bytes:
    # A file name that is not UTF-8 arrives with its bytes as lone surrogates (U+DC80 to
    # U+DCFF, Python's surrogateescape); each is kept as its JSON escape "\udcXX", which
    # json.loads reads back and os.fsencode turns into the original byte.
    return (json.dumps(value, indent=1, ensure_ascii=False) + "\n").encode("utf-8",
                                                                           "backslashreplace")


# ---------------------------------------------------------------------------------------------
# Temporaries


def temporary_file(directory: int, name: str) -> tuple[str, int]:
    """A new temporary file for `name` in the directory, opened and locked: (its name, its fd)."""
    while True:
        temporary = f".{name}.{os.getpid()}-{uuid.uuid4().hex[:12]}{TEMPORARY_SUFFIX}"
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666, dir_fd=directory)
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            if os.stat(temporary, dir_fd=directory).st_ino == os.fstat(fd).st_ino:
                return temporary, fd
        except FileNotFoundError:
            pass  # a cleaner removed it between its creation and the lock: take another name
        os.close(fd)


def write_files(directory: str, files: Iterable[tuple[str, Iterable[bytes]]]) -> None:
    """Writes every file under a locked temporary name, flushed to disk, then renames them into
    place in order: the last one marks the whole as finished. The directory is opened once, so a
    writer whose directory was removed writes nowhere rather than into a new one of that name."""
    folder = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    written: list[tuple[str, str, int]] = []
    try:
        for name, chunks in files:
            temporary, fd = temporary_file(folder, name)
            written.append((name, temporary, fd))
            with open(fd, "wb", closefd=False) as file:
                for chunk in chunks:
                    file.write(chunk)
                file.flush()
                os.fsync(fd)
        for name, temporary, _ in written:
            os.replace(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)
    except BaseException:
        for _, temporary, _ in written:
            try:
                os.unlink(temporary, dir_fd=folder)
            except FileNotFoundError:
                pass
        raise
    finally:
        for _, _, fd in written:
            os.close(fd)
        os.close(folder)


def remove_dead_temporaries(out: Path, names: Iterable[str] = ("shard-*", MANIFEST, "model")) -> None:
    """Removes the temporaries (of the files `names`, glob patterns) of writers that are gone: a
    live writer holds its lock."""
    for leftover in [path for name in names for path in out.glob(f".{name}.*{TEMPORARY_SUFFIX}")]:
        try:
            fd = os.open(leftover, os.O_RDWR | os.O_NOFOLLOW)
        except OSError:
            continue  # renamed or removed meanwhile
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        try:
            leftover.unlink(missing_ok=True)
        finally:
            os.close(fd)


# ---------------------------------------------------------------------------------------------
# One shard


# Documents are encoded in batches of one input's documents, one native call each: a call costs
# some microseconds whatever the text's length, which weighs on short documents (lines of text).
_BATCH_DOCUMENTS = 256
_BATCH_BYTES = 1 << 20


def _text(document: Document, field: str, counts: dict[str, int]) -> tuple[str, int]:
    """The text of a document and its length in UTF-8; ValueError with the reason."""
    if document.problem is not None:
        raise ValueError(document.problem)
    if document.item.kind != JSON_LINES:
        text, invalid = decode_counting(document.raw)
        counts["invalid_utf8_bytes"] += invalid
        return text, len(document.raw) if not invalid else len(text.encode("utf-8"))
    text = text_of_line(document.raw, field)
    try:
        return text, len(text.encode("utf-8"))
    except UnicodeEncodeError as error:
        raise ValueError(f"the text holds an unpaired surrogate "
                         f"(\\u{ord(text[error.start]):04x})") from None


class _ShardIds:
    """The ids of a shard's documents as they are encoded, batch by batch, with the counts."""

    def __init__(self, model: Model, settings: EncodeSettings, task: ShardTask) -> None:
        # Loaded before the first document, so that a bad model is not blamed on one.
        self.encoder = native_encoder(model)
        self.oov = _oov_id(model)
        self.skip_bad = settings.skip_bad
        self.ranked = settings.ranked
        self.bos, self.eos = settings.bos, settings.eos
        self.chunks: list[bytes] = []
        self.offsets = array("Q", [0])
        self.counts = dict.fromkeys(COUNTS, 0)
        self.by_input: dict[int, dict[str, int]] = {}
        self.batch: list[tuple[Document, str, int]] = []  # (document, text, its UTF-8 length)
        self.batch_bytes = 0

    def _input_counts(self, document: Document) -> dict[str, int]:
        index = document.item.index
        if index not in self.by_input:
            self.by_input[index] = dict.fromkeys(INPUT_COUNTS, 0)
        return self.by_input[index]

    def add(self, document: Document, text: str, text_bytes: int) -> None:
        if self.batch and self.batch[0][0].item is not document.item:
            self.flush()
        self.batch.append((document, text, text_bytes))
        self.batch_bytes += text_bytes
        if len(self.batch) >= _BATCH_DOCUMENTS or self.batch_bytes >= _BATCH_BYTES:
            self.flush()

    def bad(self, document: Document, error: Exception) -> None:
        """Counts a document that cannot be read or encoded, or raises its error."""
        if self.skip_bad:
            self.counts["bad_documents"] += 1
            self._input_counts(document)["bad_documents"] += 1
            return
        item, line = document.item, document.line
        if item.splittable and line == 0:
            line = line_number(item.path, document.start)
        reason = f"cannot encode it: {error}" if isinstance(error, ModelError) else str(error)
        raise CorpusError(item.name, line, reason) from None

    def flush(self) -> None:
        """Encodes the batch; a batch that fails is encoded again one document at a time, to
        find the document at fault."""
        from .. import _native

        batch, self.batch, self.batch_bytes = self.batch, [], 0
        if not batch:
            return
        ranked = self.ranked
        try:
            done = [(self.encoder.encode_packed([text for _, text, _ in batch], ranked, 1), batch)]
        except _native.EncodeError:
            done = []
            for entry in batch:
                try:
                    done.append((self.encoder.encode_packed([entry[1]], ranked, 1), [entry]))
                except _native.EncodeError as error:
                    self.bad(entry[0], ModelError(str(error)))
        for (packed, lengths), entries in done:
            self._append(packed, lengths, entries)

    def _append(self, packed: bytes, lengths: list[int],
                entries: list[tuple[Document, str, int]]) -> None:
        import numpy as np

        oov = int(np.count_nonzero(np.frombuffer(packed, dtype="<u2") == self.oov))
        if self.bos is not None or self.eos is not None:
            packed, lengths = _with_specials(packed, lengths, self.bos, self.eos)
        self.chunks.append(packed)
        counts, mine = self.counts, self._input_counts(entries[0][0])
        text_bytes = sum(entry[2] for entry in entries)
        for key, value in (("documents", len(entries)), ("text_bytes", text_bytes),
                           ("tokens", len(packed) // 2), ("oov_tokens", oov)):
            counts[key] += value
            mine[key] += value
        total = self.offsets[-1]
        for length in lengths:
            total += length
            self.offsets.append(total)


def _with_specials(packed: bytes, lengths: list[int], bos: int | None,
                   eos: int | None) -> tuple[bytes, list[int]]:
    """The packed ids of documents with `bos` put before and `eos` after each one."""
    import numpy as np

    ids = np.frombuffer(packed, dtype="<u2")
    extra = (bos is not None) + (eos is not None)
    sizes = np.asarray(lengths, dtype=np.int64)
    ends = np.cumsum(sizes + extra)
    out = np.empty(len(ids) + extra * len(sizes), dtype="<u2")
    shift = np.arange(len(sizes), dtype=np.int64) * extra + (bos is not None)
    out[np.arange(len(ids), dtype=np.int64) + np.repeat(shift, sizes)] = ids
    if bos is not None:
        out[ends - sizes - extra] = bos
    if eos is not None:
        out[ends - 1] = eos
    return out.tobytes(), (sizes + extra).tolist()


def encode_shard(model: Model, settings: EncodeSettings, task: ShardTask) -> dict[str, Any]:
    """Encodes the documents of one shard and writes its three files; returns its record."""
    shard = _ShardIds(model, settings, task)
    counts = shard.counts
    # Input bytes as stored: a compressed file counts its size on disk, in the shard where it
    # starts, so that the shards' bytes add up to the sizes of the inputs.
    counts["bytes"] = sum(item.size for item in task.inputs
                          if not item.splittable and task.start <= item.offset < task.end)
    for document in shard_documents(task, settings.max_document_bytes):
        if document.item.splittable:
            counts["bytes"] += document.size
        if document.blank:
            continue
        try:
            text, text_bytes = _text(document, settings.field, counts)
        except ValueError as error:
            shard.flush()  # the documents before it first: the first bad one is reported
            shard.bad(document, error)
            continue
        shard.add(document, text, text_bytes)
    shard.flush()

    bin_sha256 = hashlib.sha256()
    for chunk in shard.chunks:
        bin_sha256.update(chunk)
    idx_bytes = _le(shard.offsets)
    record: dict[str, Any] = dict(
        name=task.name, run=settings.run_digest, encoding=settings.encoding, **counts,
        by_input=[{"input": index, **shard.by_input[index]} for index in sorted(shard.by_input)],
        bin_sha256=bin_sha256.hexdigest(), idx_sha256=hashlib.sha256(idx_bytes).hexdigest())
    record["record_sha256"] = _seal(record)
    try:
        write_files(settings.out, [(f"{task.name}.bin", shard.chunks),
                                   (f"{task.name}.idx", [idx_bytes]),
                                   (f"{task.name}.json", [json_bytes(record)])])
    except OSError as error:
        raise CorpusError(settings.out, 0, f"cannot write {task.name}: "
                                           f"{error.strerror or error}") from None
    return record


def _seal(record: dict[str, Any]) -> str:
    """The sha256 of a shard's record without its seal: an edited count does not pass for one."""
    body = {key: value for key, value in record.items() if key != "record_sha256"}
    return hashlib.sha256(json.dumps(body, sort_keys=True).encode()).hexdigest()


def manifest_entry(record: dict[str, Any]) -> dict[str, Any]:
    return {key: value for key, value in record.items() if key not in ("run", "record_sha256")}


def _file_sha256(path: Path) -> tuple[int, str] | None:
    """(size, sha256) of a regular file, read in blocks; None if it cannot be read."""
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as file:
            if not stat.S_ISREG(os.fstat(file.fileno()).st_mode):
                return None
            size = 0
            while block := file.read(1 << 20):
                digest.update(block)
                size += len(block)
    except OSError:
        return None
    return size, digest.hexdigest()


# How messages name the recorded encodings, and the word that asks for each.
_ENCODING_NAMES = {"encode": 'module\'s encoding ("encode")', "ranked": 'rank-order encoding ("ranked")'}
_WORDS = {recorded: word for word, recorded in RECORDED.items()}


def check_encoding(out: str, found: Any, asked: str, holder: str) -> None:
    """Refuses to add to a directory that holds the ids of the other encoding: its shards would
    mix two kinds of ids that no reader could tell apart."""
    if found in ENCODINGS and found != asked:
        raise CorpusError(out, 0, f"{holder} ids of the {_ENCODING_NAMES[found]}, not of the "
                                  f"{_ENCODING_NAMES[asked]} asked for: use another output "
                                  f"directory, or ask for the {_WORDS[found]} encoding (--encoding "
                                  f"{_WORDS[found]}) to go on with this one")


def _valid_by_input(record: dict[str, Any]) -> bool:
    entries = record.get("by_input")
    return isinstance(entries, list) and all(
        isinstance(entry, dict) and all(isinstance(entry.get(key), int)
                                        for key in ("input", *INPUT_COUNTS))
        for entry in entries)


def finished_record(settings: EncodeSettings, task: ShardTask) -> dict[str, Any] | None:
    """The record of a shard that an earlier run of the same plan finished, checked against its
    files; None if it has to be encoded (again)."""
    out = Path(settings.out)
    try:
        with open(out / f"{task.name}.json", "rb") as file:
            raw = file.read(_LARGEST_RECORD + 1)
        record = json.loads(raw) if len(raw) <= _LARGEST_RECORD else None
    except FileNotFoundError:
        return None
    except (OSError, ValueError, RecursionError):
        return None  # damaged: encode it again
    if not isinstance(record, dict):
        return None
    check_encoding(settings.out, record.get("encoding"), settings.encoding, f"{task.name} holds")
    run = record.get("run")
    if isinstance(run, str) and run != settings.run_digest:
        raise CorpusError(settings.out, 0, f"{task.name} belongs to another encode run (another "
                                       "model, other or changed inputs, another shard size, "
                                       "field or split): use an empty output directory")
    if run != settings.run_digest or record.get("record_sha256") != _seal(record):
        return None  # damaged or edited
    if not all(isinstance(record.get(key), int) for key in COUNTS) or not _valid_by_input(record):
        return None
    expected = {"bin": (2 * record["tokens"], record.get("bin_sha256")),
                "idx": (8 * (record["documents"] + 1), record.get("idx_sha256"))}
    for extension, wanted in expected.items():
        if _file_sha256(out / f"{task.name}.{extension}") != wanted:
            return None  # cut short by a crash of the machine, or damaged since
    return record


# ---------------------------------------------------------------------------------------------
# Reading a finished run


def _open_regular(path: Path) -> Any:
    """A file opened for reading only if it is a regular file (OSError otherwise, or
    CorpusError naming it): opened without blocking, so that a FIFO in its place neither blocks
    the open nor is read."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise CorpusError(str(path), 0, "not a regular file")
        os.set_blocking(fd, True)
        return open(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _manifest_shards(path: Path) -> list[dict[str, Any]]:
    """The shard entries of a manifest, checked enough to be used."""
    def damaged(reason: str, line: int = 0) -> CorpusError:
        return CorpusError(str(path), line, f"not a usable manifest: {reason}")

    try:
        with _open_regular(path) as file:
            raw = file.read()
    except FileNotFoundError:
        raise CorpusError(str(path), 0, f"no manifest: the encode run into {path.parent} has "
                                        "not finished") from None
    except OSError as error:
        raise CorpusError(str(path), 0, f"cannot read it: {error.strerror}") from None
    try:
        manifest = json.loads(raw)
    except json.JSONDecodeError as error:
        raise damaged(f"{error.msg} (column {error.colno})", error.lineno) from None
    except (ValueError, RecursionError):
        raise damaged("not UTF-8 JSON") from None
    if not isinstance(manifest, dict) or not isinstance(manifest.get("shards"), list):
        raise damaged('no list of "shards"')
    seen = set()
    for number, shard in enumerate(manifest["shards"]):
        if not isinstance(shard, dict):
            raise damaged(f"shard {number} is not an object")
        name = shard.get("name")
        if not isinstance(name, str) or not _SHARD_NAME.fullmatch(name):
            raise damaged(f"shard {number} has no valid name")
        if name in seen:  # its documents would be read twice
            raise damaged(f"{name} is listed more than once")
        seen.add(name)
        for key in ("documents", "tokens"):
            value = shard.get(key)
            if not isinstance(value, int) or isinstance(value, bool) or value < 0:
                raise damaged(f'{name} has no valid "{key}"')
        for key in ("bin_sha256", "idx_sha256"):
            value = shard.get(key)
            if not isinstance(value, str) or not _SHA256.fullmatch(value):
                raise damaged(f'{name} has no valid "{key}"')
    return manifest["shards"]


def _read_checked(path: Path, size: int, sha256: str) -> bytearray:
    """The bytes of a shard file whose size and sha256 the manifest gives."""
    try:
        with _open_regular(path) as file:
            status = os.fstat(file.fileno())
            if status.st_size != size:
                raise CorpusError(str(path), 0, f"damaged: {status.st_size} bytes where the "
                                                f"manifest says {size}")
            data = bytearray(size)
            if file.readinto(data) != size:
                raise CorpusError(str(path), 0, "damaged: shorter than the manifest says")
    except OSError as error:
        reason = "missing" if error.errno == errno.ENOENT else f"cannot read it: {error.strerror}"
        raise CorpusError(str(path), 0, reason) from None
    if hashlib.sha256(data).hexdigest() != sha256:
        raise CorpusError(str(path), 0, "damaged: its sha256 is not the manifest's")
    return data


def read_shards(out: str | os.PathLike[str]) -> Iterator[Any]:
    """One numpy uint16 array of ids per document of a finished encode run, in input order.
    Raises CorpusError, naming the file, for a damaged manifest or shard."""
    import numpy as np

    out_path = Path(out)
    for shard in _manifest_shards(out_path / MANIFEST):
        name = shard["name"]
        ids = np.frombuffer(_read_checked(out_path / f"{name}.bin", 2 * shard["tokens"],
                                          shard["bin_sha256"]), dtype="<u2")
        ids = ids.astype(np.uint16, copy=False)
        idx_path = out_path / f"{name}.idx"
        offsets = np.frombuffer(_read_checked(idx_path, 8 * (shard["documents"] + 1),
                                              shard["idx_sha256"]), dtype="<u8")
        if offsets[0] != 0 or offsets[-1] != len(ids) or (offsets[1:] < offsets[:-1]).any():
            raise CorpusError(str(idx_path), 0, "damaged: its offsets do not start at 0, go "
                                                "back or do not end at the length of the .bin")
        for begin, end in zip(offsets[:-1].tolist(), offsets[1:].tolist()):
            yield ids[begin:end]
