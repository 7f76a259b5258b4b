"""Running the shards: in this process, on a pool of local processes or on a Dask cluster; and
the whole run, from the plan to the manifest."""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import json
import os
import re
import signal
import sys
import threading
import time
import uuid
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import replace
from pathlib import Path
from typing import Any

from ..errors import VelkariError
from ..inputs import check_input
from ..model import Model, ModelError, native_encoder
from .plan import (DEFAULT_SHARD_BYTES, MANIFEST, RECORDED, MAX_DOCUMENT_BYTES, SPLITS,
                   TEMPORARY_SUFFIX, UNICODE_VERSION, CorpusError, EncodeSettings, Input,
                   ShardTask, list_inputs, plan_shards)
from .shards import (COUNTS, INPUT_COUNTS, encode_shard, finished_record, json_bytes,
                     manifest_entry, remove_dead_temporaries, temporary_file, write_files)

_WORKER_MODEL: Model | None = None
_WORKER_SETTINGS: EncodeSettings | None = None
_PR_SET_PDEATHSIG = 1  # from <linux/prctl.h>
# How often the loop that waits for shards looks at whether a stop was asked for.
_POLL_SECONDS = 0.05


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


def _start_worker(model_file: str, settings: EncodeSettings, parent: int) -> None:
    """A pool worker's start: the model comes as the name of a file that the parent wrote and
    holds until the pool ends, never as bytes in the start arguments, which go through a pipe
    that a large model would fill while the worker dies before it reads them (a script that
    calls encode_corpus outside its main guard)."""
    global _WORKER_MODEL, _WORKER_SETTINGS
    _die_with(parent)
    # A Ctrl-C in the terminal reaches the whole process group: the parent alone handles it,
    # letting the shards in progress finish and starting no more.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _WORKER_MODEL = Model(model_file)
    _WORKER_SETTINGS = settings
    native_encoder(_WORKER_MODEL)  # loaded once, before the first task


def _pool_task(task: ShardTask) -> dict[str, Any]:
    assert _WORKER_MODEL is not None and _WORKER_SETTINGS is not None
    return encode_shard(_WORKER_MODEL, _WORKER_SETTINGS, task)


def _dask_task(model: Model, settings: EncodeSettings, task: ShardTask) -> dict[str, Any]:
    return encode_shard(model, settings, task)


class _Stop:
    """A stop asked for by Ctrl-C or SIGTERM while shards run: the signal handler only sets the
    flag, and the loop that submits shards looks at it between waits. Raising from the handler
    would raise inside the pool's own code (its shutdown, its queues' locks), which then never
    ends."""

    def __init__(self) -> None:
        self.signal: int | None = None

    def __bool__(self) -> bool:
        return self.signal is not None


@contextlib.contextmanager
def _stop_on_signals() -> Iterator[_Stop]:
    """Within: Ctrl-C and SIGTERM set the returned flag. On leaving after a stop, the handlers
    are put back and the signal raised again, so that the caller meets it as it would have
    come without the run (KeyboardInterrupt for Ctrl-C). Outside the main thread, where no
    handler can be set, nothing changes."""
    stop = _Stop()
    if threading.current_thread() is not threading.main_thread():
        yield stop
        return

    def on_signal(number: int, frame: Any) -> None:
        if stop.signal is None:
            stop.signal = number

    numbers = (signal.SIGINT, signal.SIGTERM)
    previous = {number: signal.signal(number, on_signal) for number in numbers}
    try:
        yield stop
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
    if stop.signal is not None:
        signal.raise_signal(stop.signal)
        raise KeyboardInterrupt  # a handler that ignores the signal: the run still stopped


def _run_all(tasks: list[ShardTask], submit: Callable[[ShardTask], Any],
             wait_some: Callable[[set[Any], float], Iterable[Any]], window: int,
             finish: Callable[[ShardTask, dict[str, Any]], None], stop: _Stop) -> None:
    """Keeps `window` shards in flight. On a bad document or a stop, starts nothing more, lets
    the shards in flight finish (nothing done is lost) and raises the error of the earliest
    shard (after a stop, the caller raises the signal)."""
    queue = iter(tasks)
    running: dict[Any, ShardTask] = {}
    errors: list[tuple[int, BaseException]] = []
    try:
        while True:
            while not errors and not stop and len(running) < window:
                task = next(queue, None)
                if task is None:
                    break
                running[submit(task)] = task
            if not running:
                break
            for future in wait_some(set(running), _POLL_SECONDS):
                task = running.pop(future)
                try:
                    finish(task, future.result())
                except VelkariError as error:  # reported after the others finish
                    errors.append((task.index, error))
    finally:
        for future in running:
            future.cancel()
    if errors:
        raise min(errors, key=lambda pair: pair[0])[1]


def _run_local(tasks: list[ShardTask], model: Model, settings: EncodeSettings, processes: int,
               finish: Callable[[ShardTask, dict[str, Any]], None], stop: _Stop) -> None:
    if processes == 1 or len(tasks) <= 1:
        for task in tasks:
            if stop:
                return
            finish(task, encode_shard(model, settings, task))
        return
    import concurrent.futures
    import multiprocessing

    from concurrent.futures.process import BrokenProcessPool

    # Fresh interpreters rather than forks: the parent may run threads (the progress bar's).
    context = multiprocessing.get_context("spawn")
    with _model_file(model, settings.out) as model_file, \
            concurrent.futures.ProcessPoolExecutor(
                max_workers=processes, mp_context=context, initializer=_start_worker,
                initargs=(model_file, settings, os.getpid())) as pool:
        def wait_some(futures: set[Any], timeout: float) -> Iterable[Any]:
            done, _ = concurrent.futures.wait(futures, timeout=timeout,
                                              return_when=concurrent.futures.FIRST_COMPLETED)
            return done

        try:
            _run_all(tasks, lambda task: pool.submit(_pool_task, task), wait_some,
                     2 * processes, finish, stop)
        except BrokenProcessPool:
            pool.shutdown(wait=True, cancel_futures=True)
            raise CorpusError(settings.out, 0, _WORKER_ENDED) from None
        except BaseException:
            pool.shutdown(wait=True, cancel_futures=True)
            raise


_MODEL_TEMPORARY = "model"


@contextlib.contextmanager
def _model_file(model: Model, out: str) -> Iterator[str]:
    """The model's bytes in a temporary file of the output directory for the workers to read,
    locked while this run lives: removed when the pool ends, or by the next run if this one is
    killed."""
    folder = os.open(out, os.O_RDONLY | os.O_DIRECTORY)
    try:
        name, fd = temporary_file(folder, _MODEL_TEMPORARY)
        try:
            with open(fd, "wb", closefd=False) as file:
                file.write(model.file_bytes)
            yield os.path.join(out, name)
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(name, dir_fd=folder)
            os.close(fd)
    finally:
        os.close(folder)


_WORKER_ENDED = ("a worker process ended before its shard was done (killed, out of memory, or "
                 "started from a script that calls encode_corpus outside "
                 '`if __name__ == "__main__":`); finished shards are kept')
_IMPORTED_BY_A_WORKER = (
    "encode_corpus was called while a worker process was starting: worker processes import the "
    "main script again, so a script must call encode_corpus under "
    '`if __name__ == "__main__":`')


@contextlib.contextmanager
def dask_client(address: Any, processes: int,
                missing: Callable[[str], Exception] = RuntimeError) -> Iterator[Any]:
    """A client of the Dask cluster at `address` ("tcp://host:port" of a scheduler, "local" for a
    LocalCluster of `processes` worker processes of one thread each, or a distributed.Client,
    which is used as it is and left open), closed with its cluster when the block ends. Without
    the distributed package, raises what `missing` makes of the message."""
    try:
        import distributed
    except ImportError:
        raise missing("--dask needs the distributed scheduler: "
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


def _run_dask(tasks: list[ShardTask], model: Model, settings: EncodeSettings, address: Any,
              processes: int, finish: Callable[[ShardTask, dict[str, Any]], None],
              stop: _Stop) -> None:
    def missing(message: str) -> Exception:
        return CorpusError(settings.out, 0, message)

    with dask_client(address, processes, missing) as client:
        import distributed

        # The model travels once to every worker, as the file's bytes; each worker process loads
        # it on its first shard.
        shared = client.scatter(model, broadcast=True, hash=False)
        workers = max(1, len(client.scheduler_info().get("workers", {})) or processes)
        run_id = uuid.uuid4().hex[:8]

        def submit(task: ShardTask) -> Any:
            return client.submit(_dask_task, shared, settings, task,
                                 key=f"velkari-{run_id}-{task.name}", pure=False, retries=0)

        def wait_some(futures: set[Any], timeout: float) -> Iterable[Any]:
            try:
                done, _ = distributed.wait(list(futures), timeout=timeout,
                                           return_when="FIRST_COMPLETED")
            except TimeoutError:
                return ()
            return done

        _run_all(tasks, submit, wait_some, 2 * workers, finish, stop)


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
    """The model, loaded: a ModelError naming the file for whatever fails, before any worker
    starts."""
    # The reader names the file in its one message; a handle that travelled loads here.
    if not isinstance(model, Model):
        model = Model(model)
    native_encoder(model)
    if model.oov_id is None:
        # Training always adds it; without it every document holding a cluster that the
        # model does not know fails, which is the model's fault, not the documents'.
        raise ModelError(f'{model.path}: the model has no "oov" entry: every text with a '
                         "grapheme cluster that it does not know would fail")
    return model


# The names an encode run leaves in its output directory (the shards, the manifest, the lock,
# the temporaries of writers): a directory that holds anything else is the user's own.
_RUN_FILE = re.compile(r"shard-[0-9]{5,}\.(bin|idx|json)|" + re.escape(MANIFEST) + "|"
                       + re.escape(_LOCK) + r"|\..+" + re.escape(TEMPORARY_SUFFIX))


def _check_output(out: Path) -> None:
    """The output directory must be new, empty, or one that an encode run wrote: shards that
    land among the user's own files could not be told from them, and a rerun's clean-up must
    never touch those. Nothing is written when it is refused."""
    try:
        names = os.listdir(out)
    except FileNotFoundError:
        return
    except NotADirectoryError:
        raise CorpusError(str(out), 0, "not a directory") from None
    except OSError as error:
        raise CorpusError(str(out), 0, f"cannot read it: {error.strerror}") from None
    foreign = sorted(name for name in names if not _RUN_FILE.fullmatch(name))
    if foreign:
        more = f" and {len(foreign) - 1} more" if len(foreign) > 1 else ""
        raise CorpusError(str(out), 0, f"holds files that no encode run wrote ({foreign[0]!r}"
                                       f"{more}): the output directory must be new, empty, or "
                                       "one that an earlier encode run wrote")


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
                  ranked: bool | None = None,
                  split: str = "none",
                  encoding: str | None = None,
                  eos: str | None = None,
                  bos: str | None = None) -> dict[str, Any]:
    """Encodes every document of `inputs` with `model` into shards in the directory `out` and
    returns the manifest (also written to out/manifest.json).

    `processes`: worker processes (default: the usable cores; 1 encodes in this process).
    `dask`: "tcp://host:port" of a Dask scheduler, "local" for a LocalCluster of `processes`
    workers, or a distributed.Client to use (and leave open); inputs and `out` must then be paths
    that every worker can open.
    `encoding`: "ranked", the rank-order encoding (Model.encode_ranked, within the model's
    pieces; the default), or "module", the velkari module's own `encode` (kept for ids made that
    way); `ranked=True`/`False` is the older way to say the same. The manifest and every shard
    record which one made them ("encoding": "ranked" or "encode", the module's), and a run into
    a directory that holds the other one's shards raises CorpusError.
    `eos`, `bos`: the text of a special token of the model (Model.special_tokens) whose id is put
    after (before) every document; SpecialTokenError for one the model does not have. A special
    token's text inside a document is ordinary text. The manifest records the model's
    "special_tokens" (text to id), "eos" and "bos" (the texts, or null).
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
        # A worker importing a script that calls us outside its main guard: one line on its
        # standard error, no traceback; its parent then reports the worker's end.
        # One write: the workers share standard error, and a write of a line this short to a
        # pipe is never interleaved with another's.
        sys.stderr.flush()
        os.write(2, f"velkari_tools.encode_corpus: {_IMPORTED_BY_A_WORKER}\n".encode())
        raise SystemExit(1)
    for name, value in (("processes", processes), ("shard_bytes", shard_bytes),
                        ("max_document_bytes", max_document_bytes)):
        if value is not None and (not isinstance(value, int) or isinstance(value, bool)):
            raise TypeError(f"{name} must be a whole number (int), not {type(value).__name__}")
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
    from ..model import _ranked_of
    from ..special import check_special

    ranked_run = _ranked_of(encoding, ranked)
    model = _load(model)
    specials = model.special_tokens
    bos_id = None if bos is None else check_special(specials, bos)
    eos_id = None if eos is None else check_special(specials, eos)
    listed = list_inputs(inputs, split)
    for item in listed:
        check_input(item, whole_head=False)
    out_path = Path(out)
    _check_output(out_path)
    try:
        out_path.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise CorpusError(str(out_path), 0, f"cannot create it: {error.strerror}") from None
    settings = EncodeSettings(out=os.path.abspath(out_path), field=field, skip_bad=skip_bad,
                              shard_bytes=shard_bytes, max_document_bytes=max_document_bytes,
                              encoding=RECORDED["ranked" if ranked_run else "module"],
                              split=split, bos=bos_id, eos=eos_id)
    lock = _lock(out_path)
    try:
        with _stop_on_signals() as stop:
            return _encode(model, listed, settings, processes, dask, progress, stop)
    finally:
        os.close(lock)


def _special_text(model: Model, token_id: int | None) -> str | None:
    if token_id is None:
        return None
    return next(text for text, number in model.special_tokens.items() if number == token_id)


def _run_digest(model: Model, listed: list[Input], settings: EncodeSettings) -> str:
    """What makes a run, as a sha256: the shards of a rerun with the same one are kept. Inputs
    are known by their size, modification time and inode: a rerun after any of them changed is
    another run, and a change during this run is found at its end."""
    return hashlib.sha256(json.dumps({
        "model": model.sha256, "shard_bytes": settings.shard_bytes, "field": settings.field,
        "max_document_bytes": settings.max_document_bytes, "encoding": settings.encoding,
        "split": settings.split, "inputs": [[item.name, *item.identity] for item in listed],
        # Only when set: the runs without them keep the digest they always had.
        **{key: value for key, value in (("bos", settings.bos), ("eos", settings.eos))
           if value is not None},
    }).encode()).hexdigest()


def _encode(model: Model, listed: list[Input], settings: EncodeSettings, processes: int,
            dask: Any, progress: bool, stop: _Stop) -> dict[str, Any]:
    out_path = Path(settings.out)
    remove_dead_temporaries(out_path)
    settings = replace(settings, run_digest=_run_digest(model, listed, settings))
    tasks = plan_shards(listed, settings.shard_bytes)

    records: dict[int, dict[str, Any]] = {}
    to_do = []
    for task in tasks:
        record = finished_record(settings, task)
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
            _run_dask(to_do, model, settings, dask, processes, finish, stop)
        else:
            _run_local(to_do, model, settings, processes, finish, stop)
    finally:
        if bar is not None:
            bar.close()
    if stop:
        return {}  # the caller meets the signal once the handlers are back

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
        # Every id in the shards is below it: the size of an embedding table for them.
        "vocab_size": max(model.vocab(), default=0) + 1,
        "unicode_version": UNICODE_VERSION,
        "encoding": settings.encoding,
        "special_tokens": model.special_tokens,
        "bos": _special_text(model, settings.bos),
        "eos": _special_text(model, settings.eos),
        "field": settings.field,
        "split": settings.split,
        "shard_bytes": settings.shard_bytes,
        "inputs": [{"path": item.name, "size": item.size, **counts}
                   for item, counts in zip(listed, by_input)],
        **{key: sum(shard[key] for shard in shards) for key in COUNTS},
        "shards": [manifest_entry(shard) for shard in shards],
    }
    try:
        write_files(settings.out, [(MANIFEST, [json_bytes(manifest)])])
    except OSError as error:
        raise CorpusError(settings.out, 0, f"cannot write {MANIFEST}: "
                                           f"{error.strerror or error}") from None
    return manifest
