"""Encoding a corpus into shards of little-endian uint16 ids, on local processes or a Dask cluster.

Layout of the work. The inputs are laid end to end, by their sizes on disk, into one stream of
bytes, and the stream is cut every `shard_bytes` bytes. A shard holds the documents that start in
its part of the stream: a .txt file, or a compressed file, is one unit that starts at its first
byte; a plain .jsonl file has a document starting at every line. Since the cuts depend only on
the inputs and `shard_bytes`, every shard's content is fixed before any work starts, and the
output is the same bytes whatever the number of workers or the engine. Parts of the stream where
no document can start (inside a large .txt file) make no shard.

A shard is written as shard-NNNNN.bin (the ids), shard-NNNNN.idx (uint64 offsets, counted in ids,
one per document plus the end) and shard-NNNNN.json (its counts), each under a temporary name
first and then renamed; the .json comes last and marks the shard finished, so a rerun skips it.
"""

from __future__ import annotations

import codecs
import gzip
import hashlib
import json
import os
import signal
import sys
import threading
import uuid
from array import array
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .model import Model, ModelError
from .modelfile import parse_model

__all__ = ["CorpusError", "encode_corpus", "read_shards", "UNICODE_VERSION", "DEFAULT_SHARD_BYTES"]

# The Unicode version of the module's grapheme-cluster tables: the same text and model give the
# same ids only under the same version, so the manifest records it.
UNICODE_VERSION = "17.0.0"
# A shard is one task and costs three fsyncs; 4 MiB of input is a fraction of a second of work,
# large enough that neither the syncs nor a cluster's scheduling weigh, small enough to resume.
DEFAULT_SHARD_BYTES = 4 << 20
MANIFEST = "manifest.json"
_TEMPORARY_SUFFIX = ".tmp"


class CorpusError(Exception):
    """A document that cannot be encoded, named by its file and line (line 0: the whole file)."""

    def __init__(self, path: str, line: int, reason: str) -> None:
        super().__init__(path, line, reason)
        self.path = path
        self.line = line
        self.reason = reason

    def __str__(self) -> str:
        where = f"{self.path}:{self.line}" if self.line else self.path
        return f"{where}: {self.reason}"


@dataclass(frozen=True)
class Input:
    """One input file: its path as given, the absolute path that workers open, its kind."""

    name: str
    path: str
    size: int
    offset: int  # where it starts in the stream of all inputs
    lines: bool  # .jsonl: one document per line; .txt: the whole file is one document
    compressed: bool

    @property
    def splittable(self) -> bool:
        return self.lines and not self.compressed


@dataclass(frozen=True)
class ShardTask:
    index: int
    start: int  # the stream bytes [start, end) where the shard's documents start
    end: int
    span: int  # stream bytes up to the next shard: what the progress bar advances by
    inputs: tuple[Input, ...]
    out: str
    field: str
    skip_bad: bool
    run: str

    @property
    def name(self) -> str:
        return f"shard-{self.index:05d}"


def _kind(name: str) -> tuple[bool, bool]:
    lower = name.lower()
    compressed = lower.endswith(".gz")
    if compressed:
        lower = lower[:-3]
    if lower.endswith(".jsonl"):
        return True, compressed
    if lower.endswith(".txt"):
        return False, compressed
    raise CorpusError(name, 0, "unknown kind of input: the name must end in .txt, .jsonl, "
                               ".txt.gz or .jsonl.gz")


def _inputs(names: Sequence[str | os.PathLike[str]]) -> list[Input]:
    inputs = []
    offset = 0
    for raw in names:
        name = os.fspath(raw)
        lines, compressed = _kind(name)
        try:
            size = os.stat(name).st_size
        except OSError as error:
            raise CorpusError(name, 0, f"cannot read it: {error.strerror}") from None
        if not os.path.isfile(name):
            raise CorpusError(name, 0, "not a regular file")
        inputs.append(Input(name, os.path.abspath(name), size, offset, lines, compressed))
        offset += size
    return inputs


def _plan(inputs: list[Input], shard_bytes: int, out: str, field: str, skip_bad: bool,
          run: str) -> list[ShardTask]:
    """The shards: the parts of the stream in which some document can start."""
    parts = set()
    for item in inputs:
        parts.add(item.offset // shard_bytes)
        if item.splittable and item.size:
            parts.update(range(item.offset // shard_bytes,
                               (item.offset + item.size - 1) // shard_bytes + 1))
    starts = [part * shard_bytes for part in sorted(parts)]
    total = sum(item.size for item in inputs)
    tasks = []
    for index, start in enumerate(starts):
        end = start + shard_bytes
        following = starts[index + 1] if index + 1 < len(starts) else total
        inside = tuple(item for item in inputs
                       if start <= item.offset < end
                       or (item.splittable and item.offset < end and start < item.offset + item.size))
        tasks.append(ShardTask(index, start, end, max(0, following - start), inside, out, field,
                               skip_bad, run))
    return tasks


# ---------------------------------------------------------------------------------------------
# Reading documents

_counted = threading.local()


def _count_replaced(error: UnicodeError) -> tuple[str, int]:
    # One U+FFFD per maximal ill-formed subpart, as training decodes; the bytes are counted.
    assert isinstance(error, UnicodeDecodeError)
    _counted.bytes += error.end - error.start
    return "\ufffd", error.end


codecs.register_error("velkari-count-replace", _count_replaced)


def _decode_counting(raw: bytes) -> tuple[str, int]:
    """Text from bytes with replacement, and the number of bytes that were not UTF-8."""
    _counted.bytes = 0
    text = raw.decode("utf-8", "velkari-count-replace")
    return text, _counted.bytes


@dataclass
class _Document:
    path: str  # as the user named it
    line: int  # 1-based; 0 for a whole-file document
    start: int  # byte offset of the line in its file, for naming the line of an error later
    raw: bytes
    whole_file: bool


_JSON_TYPES = {dict: "an object", list: "an array", str: "a string", bool: "a boolean",
               int: "a number", float: "a number", type(None): "null"}


def _line_number(path: str, start: int) -> int:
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


def _documents(task: ShardTask) -> Iterator[tuple[Input, int, int, bytes]]:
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


def _text_of_line(line: bytes, field: str) -> str:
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


# ---------------------------------------------------------------------------------------------
# Encoding one shard (runs in a worker)

_LITTLE_ENDIAN = sys.byteorder == "little"
_OOV_IDS: dict[str, int] = {}


def _oov_id(model: Model) -> int:
    oov = _OOV_IDS.get(model.sha256)
    if oov is None:
        oov = _OOV_IDS[model.sha256] = parse_model(model.file_bytes).unicode_lookup.get("oov", 0)
    return oov


def _write_atomically(path: Path, chunks: Iterable[bytes]) -> Path:
    """Writes the bytes under a temporary name in the same directory, flushed to disk; returns
    that name, to be renamed into place by the caller."""
    temporary = path.with_name(f".{path.name}.{uuid.uuid4().hex}{_TEMPORARY_SUFFIX}")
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
    for item, line, start, raw in _documents(task):
        if item.splittable:
            counts["bytes"] += len(raw)
        try:
            if not item.lines:
                text, invalid = _decode_counting(raw)
                counts["invalid_utf8_bytes"] += invalid
                text_bytes = len(raw) if not invalid else len(text.encode("utf-8"))
            else:
                if not raw.strip():
                    continue  # a blank line holds no document
                text = _text_of_line(raw, task.field)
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
                line = _line_number(item.path, start)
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
        (out / f"{task.name}.bin", _write_atomically(out / f"{task.name}.bin", ids_out)),
        (out / f"{task.name}.idx", _write_atomically(out / f"{task.name}.idx", [_le(offsets)])),
        (out / f"{task.name}.json", _write_atomically(out / f"{task.name}.json", [_json(record)])),
    ]
    for final, temporary in files:  # the .json last: it marks the shard finished
        os.replace(temporary, final)
    return record


def _json(value: Any) -> bytes:
    return (json.dumps(value, indent=1, ensure_ascii=False) + "\n").encode("utf-8")


def _finished(task: ShardTask) -> dict[str, Any] | None:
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


# ---------------------------------------------------------------------------------------------
# Engines

_WORKER_MODEL: Model | None = None


def _start_worker(model: Model) -> None:
    global _WORKER_MODEL
    # A Ctrl-C in the terminal reaches the whole process group: the parent alone handles it,
    # letting the shards in progress finish and starting no more.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _WORKER_MODEL = model
    model.data  # loaded once, before the first task


def _pool_task(task: ShardTask) -> dict[str, Any]:
    assert _WORKER_MODEL is not None
    return encode_shard(_WORKER_MODEL, task)


def _dask_task(model: Model, task: ShardTask) -> dict[str, Any]:
    return encode_shard(model, task)


def _run_all(tasks: list[ShardTask], submit: Callable[[ShardTask], Any],
             wait_one: Callable[[set[Any]], Iterable[Any]], window: int,
             finish: Callable[[ShardTask, dict[str, Any]], None]) -> None:
    """Keeps `window` shards in flight. On a bad document, starts nothing more, lets the shards in
    flight finish (nothing done is lost) and raises the error of the earliest shard."""
    queue = iter(tasks)
    running: dict[Any, ShardTask] = {}
    errors: list[tuple[int, BaseException]] = []
    try:
        while True:
            while not errors and len(running) < window:
                task = next(queue, None)
                if task is None:
                    break
                running[submit(task)] = task
            if not running:
                break
            for future in wait_one(set(running)):
                task = running.pop(future)
                try:
                    finish(task, future.result())
                except Exception as error:  # noqa: BLE001 - reported after the others finish
                    errors.append((task.index, error))
    finally:
        for future in running:
            future.cancel()
    if errors:
        raise min(errors, key=lambda pair: pair[0])[1]


def _run_local(tasks: list[ShardTask], model: Model, processes: int,
               finish: Callable[[ShardTask, dict[str, Any]], None]) -> None:
    if processes == 1 or len(tasks) <= 1:
        for task in tasks:
            finish(task, encode_shard(model, task))
        return
    import concurrent.futures
    import multiprocessing

    # Fresh interpreters rather than forks: the parent may run threads (the progress bar's).
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(
            max_workers=processes, mp_context=context, initializer=_start_worker,
            initargs=(model,)) as pool:
        def wait_one(futures: set[Any]) -> Iterable[Any]:
            done, _ = concurrent.futures.wait(futures, return_when=concurrent.futures.FIRST_COMPLETED)
            return done

        try:
            _run_all(tasks, lambda task: pool.submit(_pool_task, task), wait_one, 2 * processes,
                     finish)
        except BaseException:
            pool.shutdown(wait=True, cancel_futures=True)
            raise


def _run_dask(tasks: list[ShardTask], model: Model, address: Any, processes: int,
              finish: Callable[[ShardTask, dict[str, Any]], None]) -> None:
    try:
        import distributed
    except ImportError:
        raise RuntimeError("--dask needs the distributed scheduler: "
                           "pip install 'dask[distributed]' (the velkari[dask] extra)") from None
    import logging

    cluster = None
    own_client = True
    if isinstance(address, distributed.Client):
        client, own_client = address, False
    elif address == "local":
        # The worker processes start with Ctrl-C ignored (an ignored signal stays ignored in the
        # processes they start): a Ctrl-C in the terminal reaches the whole process group, and
        # only this process should handle it.
        main_thread = threading.current_thread() is threading.main_thread()
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN) if main_thread else None
        try:
            cluster = distributed.LocalCluster(n_workers=processes, threads_per_worker=1,
                                               processes=True, host="127.0.0.1",
                                               dashboard_address="127.0.0.1:0",
                                               silence_logs=logging.ERROR)
        finally:
            if main_thread:
                signal.signal(signal.SIGINT, previous)
        client = distributed.Client(cluster)
    else:
        client = distributed.Client(address)
    try:
        # The model travels once to every worker, as the file's bytes; each worker process loads
        # it on its first shard.
        shared = client.scatter(model, broadcast=True, hash=False)
        workers = max(1, len(client.scheduler_info().get("workers", {})) or processes)
        run_id = uuid.uuid4().hex[:8]

        def submit(task: ShardTask) -> Any:
            return client.submit(_dask_task, shared, task, key=f"velkari-{run_id}-{task.name}",
                                 pure=False, retries=0)

        def wait_one(futures: set[Any]) -> Iterable[Any]:
            done, _ = distributed.wait(list(futures), return_when="FIRST_COMPLETED")
            return done

        _run_all(tasks, submit, wait_one, 2 * workers, finish)
    finally:
        if own_client:
            client.close()
        if cluster is not None:
            cluster.close()


# ---------------------------------------------------------------------------------------------
# The whole run


def _default_processes() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _remove_temporaries(out: Path) -> None:
    for leftover in out.glob(f".shard-*{_TEMPORARY_SUFFIX}"):
        leftover.unlink(missing_ok=True)
    for leftover in out.glob(f".{MANIFEST}.*{_TEMPORARY_SUFFIX}"):
        leftover.unlink(missing_ok=True)


def encode_corpus(model: Model | str | os.PathLike[str],
                  inputs: Sequence[str | os.PathLike[str]],
                  out: str | os.PathLike[str],
                  processes: int | None = None,
                  dask: Any = None,
                  *,
                  field: str = "text",
                  skip_bad: bool = False,
                  shard_bytes: int = DEFAULT_SHARD_BYTES,
                  progress: bool = False) -> dict[str, Any]:
    """Encodes every document of `inputs` with `model` into shards in the directory `out` and
    returns the manifest (also written to out/manifest.json).

    `processes`: worker processes (default: the usable cores; 1 encodes in this process).
    `dask`: "tcp://host:port" of a Dask scheduler, "local" for a LocalCluster of `processes`
    workers, or a distributed.Client to use (and leave open); inputs and `out` must then be paths
    that every worker can open.
    A rerun into the same `out` keeps the shards already finished. A bad document raises
    CorpusError naming its file and line, unless `skip_bad` counts it in the manifest instead.
    """
    if not isinstance(model, Model):
        model = Model(model)
    if processes is None:
        processes = _default_processes()
    if processes < 1:
        raise ValueError("processes must be at least 1")
    if shard_bytes < 1:
        raise ValueError("shard_bytes must be at least 1")
    if not inputs:
        raise ValueError("no inputs")
    try:
        model.data  # a bad model file is reported here, before any worker starts
    except ModelError as error:
        raise ModelError(f"{model.path}: {error}") from None

    listed = _inputs(inputs)
    out_path = Path(out)
    out_path.mkdir(parents=True, exist_ok=True)
    _remove_temporaries(out_path)
    run = hashlib.sha256(json.dumps({
        "model": model.sha256, "shard_bytes": shard_bytes, "field": field,
        "inputs": [[item.name, item.size] for item in listed],
    }).encode()).hexdigest()
    tasks = _plan(listed, shard_bytes, os.path.abspath(out_path), field, skip_bad, run)

    records: dict[int, dict[str, Any]] = {}
    to_do = []
    for task in tasks:
        record = _finished(task)
        if record is None:
            to_do.append(task)
        else:
            records[task.index] = record

    total = sum(item.size for item in listed)
    bar = None
    if progress:
        from tqdm import tqdm

        done_bytes = sum(task.span for task in tasks if task.index in records)
        bar = tqdm(total=total, initial=done_bytes, unit="B", unit_scale=True, desc="encode",
                   dynamic_ncols=True, smoothing=0.1)

    def finish(task: ShardTask, record: dict[str, Any]) -> None:
        records[task.index] = record
        if bar is not None:
            bar.update(task.span)

    try:
        if dask is not None and not (isinstance(dask, str) and not dask):
            _run_dask(to_do, model, dask, processes, finish)
        else:
            _run_local(to_do, model, processes, finish)
    finally:
        if bar is not None:
            bar.close()

    shards = [records[task.index] for task in tasks]
    totals = {key: sum(shard[key] for shard in shards)
              for key in ("documents", "bad_documents", "bytes", "text_bytes", "tokens",
                          "oov_tokens", "invalid_utf8_bytes")}
    manifest = {
        "model": {"path": model.path, "sha256": model.sha256, "size": len(model.file_bytes)},
        "unicode_version": UNICODE_VERSION,
        "field": field,
        "shard_bytes": shard_bytes,
        "inputs": [{"path": item.name, "size": item.size} for item in listed],
        **totals,
        "shards": [{key: value for key, value in shard.items() if key != "run"}
                   for shard in shards],
    }
    manifest_path = out_path / MANIFEST
    os.replace(_write_atomically(manifest_path, [_json(manifest)]), manifest_path)
    return manifest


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
