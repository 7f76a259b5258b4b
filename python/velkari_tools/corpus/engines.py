"""Running the shards: in this process, on a pool of local processes or on a Dask cluster; and
the whole run, from the plan to the manifest."""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import json
import os
import signal
import sys
import threading
import time
import uuid
from collections.abc import Callable, Iterable, Iterator, Sequence
from pathlib import Path
from typing import Any

from ..model import Model, ModelError, native_encoder
from .plan import (DEFAULT_SHARD_BYTES, ENCODINGS, MANIFEST, MAX_DOCUMENT_BYTES, SPLITS,
                   UNICODE_VERSION, CorpusError, Input, ShardTask, list_inputs, plan_shards)
from .shards import (COUNTS, INPUT_COUNTS, encode_shard, finished_record, json_bytes,
                     manifest_entry, remove_dead_temporaries, write_files)

_WORKER_MODEL: Model | None = None
_PR_SET_PDEATHSIG = 1  # from <linux/prctl.h>


def _die_with(parent: int) -> None:
    """Ends this worker when its parent ends, however the parent ends (a kill -9 included): a
    worker left behind would go on writing shards into a directory that is no longer its."""
    if sys.platform.startswith("linux"):
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) == 0:
            if os.getppid() != parent:  # the parent ended before the request was made
                os._exit(1)
            return

    def watch() -> None:
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(1)

    threading.Thread(target=watch, name="velkari-parent-watch", daemon=True).start()


def _start_worker(model: Model, parent: int) -> None:
    global _WORKER_MODEL
    _die_with(parent)
    # A Ctrl-C in the terminal reaches the whole process group: the parent alone handles it,
    # letting the shards in progress finish and starting no more.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _WORKER_MODEL = model
    native_encoder(model)  # loaded once, before the first task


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

    from concurrent.futures.process import BrokenProcessPool

    # Fresh interpreters rather than forks: the parent may run threads (the progress bar's).
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(
            max_workers=processes, mp_context=context, initializer=_start_worker,
            initargs=(model, os.getpid())) as pool:
        def wait_one(futures: set[Any]) -> Iterable[Any]:
            done, _ = concurrent.futures.wait(futures, return_when=concurrent.futures.FIRST_COMPLETED)
            return done

        try:
            _run_all(tasks, lambda task: pool.submit(_pool_task, task), wait_one, 2 * processes,
                     finish)
        except BrokenProcessPool:
            pool.shutdown(wait=True, cancel_futures=True)
            raise RuntimeError(_WORKER_ENDED) from None
        except BaseException:
            pool.shutdown(wait=True, cancel_futures=True)
            raise


_WORKER_ENDED = ("a worker process ended before its shard was done (killed, out of memory, or "
                 "started from a script that calls encode_corpus outside "
                 '`if __name__ == "__main__":`); finished shards are kept')
_IMPORTED_BY_A_WORKER = (
    "encode_corpus was called while a worker process was starting: worker processes import the "
    "main script again, so a script must call encode_corpus under "
    '`if __name__ == "__main__":`')


@contextlib.contextmanager
def dask_client(address: Any, processes: int) -> Iterator[Any]:
    """A client of the Dask cluster at `address` ("tcp://host:port" of a scheduler, "local" for a
    LocalCluster of `processes` worker processes of one thread each, or a distributed.Client,
    which is used as it is and left open), closed with its cluster when the block ends."""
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
        yield client
    finally:
        if own_client:
            client.close()
        if cluster is not None:
            cluster.close()


def _run_dask(tasks: list[ShardTask], model: Model, address: Any, processes: int,
              finish: Callable[[ShardTask, dict[str, Any]], None]) -> None:
    with dask_client(address, processes) as client:
        import distributed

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


# ---------------------------------------------------------------------------------------------
# The whole run


def _default_processes() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


_LOCK = ".encode.lock"


def _lock(out: Path) -> int:
    """Locks the output directory for this run: a second run into it is refused before it
    touches anything. Returns the lock file's descriptor, which holds the lock until closed."""
    path = out / _LOCK
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
    except OSError as error:
        raise CorpusError(str(out), 0, f"cannot write in it: {error.strerror}") from None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise CorpusError(str(out), 0, "in use by another encode run: wait for it to end, or "
                                       "use another output directory") from None
    return fd


def _load(model: Model | str | os.PathLike[str]) -> Model:
    """The model, loaded: whatever fails is reported as a ModelError naming the file, before any
    worker starts."""
    name = model.path if isinstance(model, Model) else os.fspath(model)
    try:
        if not isinstance(model, Model):
            model = Model(model)
        model.data
        native_encoder(model)
        if model.oov_id is None:
            # Training always adds it; without it every document holding a cluster that the
            # model does not know fails, which is the model's fault, not the documents'.
            raise ModelError(f'{name}: the model has no "oov" entry: every text with a grapheme '
                             "cluster that it does not know would fail")
        return model
    except KeyboardInterrupt:
        raise
    except OSError as error:
        raise ModelError(f"{name}: cannot read it: {error.strerror or error}") from None
    except MemoryError:
        raise ModelError(f"{name}: cannot load it: out of memory") from None
    except Exception as error:  # noqa: BLE001 - a message, whatever the loader raises
        reason = str(error) or type(error).__name__
        raise ModelError(reason if reason.startswith(f"{name}:") else f"{name}: {reason}") \
            from None


def encode_corpus(model: Model | str | os.PathLike[str],
                  inputs: Sequence[str | os.PathLike[str]],
                  out: str | os.PathLike[str],
                  processes: int | None = None,
                  dask: Any = None,
                  *,
                  field: str = "text",
                  skip_bad: bool = False,
                  shard_bytes: int = DEFAULT_SHARD_BYTES,
                  progress: bool = False,
                  max_document_bytes: int = MAX_DOCUMENT_BYTES,
                  ranked: bool = False,
                  split: str = "none") -> dict[str, Any]:
    """Encodes every document of `inputs` with `model` into shards in the directory `out` and
    returns the manifest (also written to out/manifest.json).

    `processes`: worker processes (default: the usable cores; 1 encodes in this process).
    `dask`: "tcp://host:port" of a Dask scheduler, "local" for a LocalCluster of `processes`
    workers, or a distributed.Client to use (and leave open); inputs and `out` must then be paths
    that every worker can open.
    `ranked`: the rank-order encoding (Model.encode_ranked) instead of the module's `encode`;
    the manifest and every shard record which one made them ("encoding"), and a run into a
    directory that holds the other one's shards raises CorpusError.
    `split`: how a .txt input (also .txt.gz) is cut into documents: "none" (the whole file is
    one document), "paragraphs" (runs of lines that are not blank; lines of nothing but spaces,
    tabs and line ends separate them and belong to no document; a paragraph's text is its lines
    as they stand, without the line end of its last one) or "lines" (every line that is not
    blank, without its line end). A .jsonl input is always one document per line.
    A rerun into the same `out` keeps the shards already finished. A bad document raises
    CorpusError naming its file and line (its first line), unless `skip_bad` counts it in the
    manifest instead; a document (a .txt file, decompressed, a paragraph or a line) larger than
    `max_document_bytes` is a bad document. The run locks `out`: another run into it meanwhile
    raises CorpusError, as does an input that changes during the run.
    """
    import multiprocessing

    if getattr(multiprocessing.current_process(), "_inheriting", False):
        raise RuntimeError(_IMPORTED_BY_A_WORKER)
    if processes is None:
        processes = _default_processes()
    if processes < 1:
        raise ValueError("processes must be at least 1")
    if shard_bytes < 1:
        raise ValueError("shard_bytes must be at least 1")
    if max_document_bytes < 1:
        raise ValueError("max_document_bytes must be at least 1")
    if not inputs:
        raise ValueError("no inputs")
    if split not in SPLITS:
        raise ValueError(f"split must be one of {', '.join(SPLITS)}, not {split!r}")
    model = _load(model)
    listed = list_inputs(inputs, split)
    out_path = Path(out)
    try:
        out_path.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise CorpusError(str(out_path), 0, f"cannot create it: {error.strerror}") from None
    lock = _lock(out_path)
    try:
        return _encode(model, listed, out_path, processes, dask, field, skip_bad, shard_bytes,
                       progress, max_document_bytes, bool(ranked), split)
    finally:
        os.close(lock)


def _encode(model: Model, listed: list[Input], out_path: Path, processes: int, dask: Any,
            field: str, skip_bad: bool, shard_bytes: int, progress: bool,
            max_document_bytes: int, ranked: bool, split: str) -> dict[str, Any]:
    remove_dead_temporaries(out_path)
    # Inputs are known by their size, modification time and inode: a rerun after any of them
    # changed is another run, and a change during this run is found at its end.
    run = hashlib.sha256(json.dumps({
        "model": model.sha256, "shard_bytes": shard_bytes, "field": field,
        "max_document_bytes": max_document_bytes, "encoding": ENCODINGS[ranked], "split": split,
        "inputs": [[item.name, *item.identity] for item in listed],
    }).encode()).hexdigest()
    tasks = plan_shards(listed, shard_bytes, os.path.abspath(out_path), field, skip_bad, run,
                        max_document_bytes, ranked)

    records: dict[int, dict[str, Any]] = {}
    to_do = []
    for task in tasks:
        record = finished_record(task)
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

    for item in listed:
        try:
            status = os.stat(item.name)
            now = (status.st_size, status.st_mtime_ns, status.st_ino)
        except OSError:
            now = None
        if now != item.identity:
            raise CorpusError(item.name, 0, "changed while it was being encoded, so the shards "
                                            "may hold old and new text: no manifest written; "
                                            "encode it again into an empty output directory")
    shards = [records[task.index] for task in tasks]
    by_input = [dict.fromkeys(INPUT_COUNTS, 0) for _ in listed]
    for shard in shards:
        for entry in shard["by_input"]:
            for key in INPUT_COUNTS:
                by_input[entry["input"]][key] += entry[key]
    manifest = {
        "model": {"path": model.path, "sha256": model.sha256, "size": len(model.file_bytes)},
        "unicode_version": UNICODE_VERSION,
        "encoding": ENCODINGS[ranked],
        "field": field,
        "split": split,
        "shard_bytes": shard_bytes,
        "inputs": [{"path": item.name, "size": item.size, **counts}
                   for item, counts in zip(listed, by_input)],
        **{key: sum(shard[key] for shard in shards) for key in COUNTS},
        "shards": [manifest_entry(shard) for shard in shards],
    }
    write_files(str(out_path), [(MANIFEST, [json_bytes(manifest)])])
    return manifest
