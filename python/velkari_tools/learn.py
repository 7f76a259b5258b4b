"""The whole-corpus learner from Python: a model of the vocabulary size asked for, learned from
the counts of the distinct pieces of every input (never the whole text in memory), written
atomically with a small JSON file of its settings beside it.

    learn(inputs, path, *, texts=None, vocab_size, transition=None, min_cluster_count=50,
          pieces="words1", threads=None, dask=None, field="text", skip_bad=False, progress=True,
          on_message=None) -> Model

Inputs are read by the training's input reading (.txt whole, .jsonl one document a line, either
gzip-compressed as .gz), through `_input_texts`, the one place that knows it. A model learned
within pieces names its rule in the key "\\x00velkari:pieces=NAME" (id 0, so the module loads it
unchanged); every encoder that reads the model then encodes within the same pieces. With
`transition`, merges may cross pieces once the vocabulary holds that many tokens, and the model
says "\\x00velkari:pieces=none": it is encoded in rank order over the whole text.

With `dask`, counting runs on the workers of a Dask cluster: each input file is one task, read
and counted by a worker (so the workers must see the files under the same absolute paths), the
texts go in batches, and each task's counts come back packed (`Learner.pack_counts`) to be added
up here. Counts are sums, so the model's bytes are the same as a local run's.
"""

from __future__ import annotations

import json
import os
import re
import sys
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import asdict, dataclass
from typing import TYPE_CHECKING, Any, TypeVar

from . import _native
from .errors import CorpusError, TrainError
from .files import write_atomically
from .model import Model

if TYPE_CHECKING:
    from .inputs import Input

__all__ = ["DEFAULT_MIN_CLUSTER_COUNT", "DEFAULT_PIECES", "LearnSettings", "learn", "settings_path"]

PIECE_RULES = ("words1", "words1_lead")
DEFAULT_PIECES = "words1"
MIN_VOCAB_SIZE = 257  # oov and the 256 byte tokens
# A cluster becomes a base symbol from this many occurrences: fewer, and rare characters (most of
# a multilingual text's clusters) take ids that merges would use better. On held-out paragraphs
# (bench/bench_learn.py): multilingual at 6,074 tokens 4.13 bytes per token with 2, 4.66 with 50;
# English at 2,863 tokens 3.02 with 2, 3.04 with 50; at 32,768 tokens within 1 % either way.
DEFAULT_MIN_CLUSTER_COUNT = 50
MAX_VOCAB_SIZE = 65536
# Texts are handed to the native counter in batches of about this many bytes: large enough that
# the threads have work, small enough that the batch is a few percent of a machine's memory.
_BATCH_BYTES = 16 << 20
_MERGES_PER_STEP = 256


@dataclass(frozen=True)
class LearnSettings:
    """What a learned model was made with; written beside the model as JSON."""
    vocab_size: int
    transition: int | None
    min_cluster_count: int
    pieces: str
    field: str


def settings_path(path: str | os.PathLike[str]) -> str:
    """Where the settings of the model at `path` go: beside it, `<path>.json`."""
    return os.fspath(path) + ".json"


def _check(settings: LearnSettings, threads: int | None) -> None:
    if isinstance(settings.vocab_size, bool) or not isinstance(settings.vocab_size, int):
        raise TrainError(f"vocab_size must be an int, not {type(settings.vocab_size).__name__}")
    if not MIN_VOCAB_SIZE <= settings.vocab_size <= MAX_VOCAB_SIZE:
        raise TrainError(f"vocab_size must be between {MIN_VOCAB_SIZE} and {MAX_VOCAB_SIZE}, "
                         f"not {settings.vocab_size}")
    if settings.transition is not None and (
            isinstance(settings.transition, bool) or not isinstance(settings.transition, int)
            or settings.transition < MIN_VOCAB_SIZE):
        raise TrainError(f"transition must be None or an int of at least {MIN_VOCAB_SIZE}, "
                         f"not {settings.transition!r}")
    if (isinstance(settings.min_cluster_count, bool) or not isinstance(settings.min_cluster_count, int)
            or settings.min_cluster_count < 1):
        raise TrainError(f"min_cluster_count must be an int of at least 1, not {settings.min_cluster_count!r}")
    if settings.pieces not in PIECE_RULES:
        raise TrainError(f"pieces must be one of {', '.join(PIECE_RULES)}, not {settings.pieces!r}")
    if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int) or threads < 1):
        raise TrainError(f"threads must be None or an int of at least 1, not {threads!r}")


_T = TypeVar("_T")


def _present(value: _T | None) -> _T:
    """A state the learner has once counting (or learning) has started."""
    assert value is not None
    return value


def _check_dask(dask: object) -> None:
    if dask is None or (isinstance(dask, str) and dask):
        return
    if not isinstance(dask, str):
        client_type: Any = None
        try:
            from distributed import Client as client_type
        except ImportError:
            pass
        if client_type is not None and isinstance(dask, client_type):
            return
    raise TrainError(f'dask must be a scheduler address, "local" or a distributed.Client, not {dask!r}')


# --- Reading the inputs: the one adapter over the training's input reading ------------------------

def _input_texts(names: Sequence[str | os.PathLike[str]], field: str, skip_bad: bool,
                 raw: bool = False) -> Iterator[tuple[str | bytes, bool]]:
    """(text, goes_on) for every document of the inputs, in order: a .jsonl line's text, or a
    block of a .txt file, which goes on in the next one (`goes_on`) until the file's last. With
    `raw`, a .txt file's blocks are its bytes, for the native counter to decode. Inputs are checked
    first, all of them, as the training checks them (CorpusError naming the file)."""
    from .inputs import JSON_LINES, check_input, list_inputs
    from .training import text as training_text

    inputs = list_inputs(names)
    for item in inputs:
        check_input(item)
    written = training_text.Written()
    for item in inputs:
        if item.kind == JSON_LINES:
            for text in training_text._line_texts(item, field, skip_bad, written):
                yield text, False
        elif raw:
            yield from _file_bytes(item)
        else:
            pending: str | None = None
            for block in training_text._file_text(item):
                if pending is not None:
                    yield pending, True
                pending = block
            yield pending or "", False


def _file_bytes(item: Input) -> Iterator[tuple[bytes, bool]]:
    """A text file's bytes in blocks of _BATCH_BYTES, the last (empty for an empty file) with
    goes_on False; read and decompression errors as the training's reading reports them."""
    from .inputs import DECOMPRESSION_ERRORS, open_input

    try:
        with open_input(item) as file:
            block = file.read(_BATCH_BYTES)
            while True:
                following = file.read(_BATCH_BYTES) if block else b""
                yield block, bool(following)
                if not following:
                    break
                block = following
    except DECOMPRESSION_ERRORS as error:
        raise CorpusError(item.name, 0, f"cannot decompress it: {error}") from None
    except OSError as error:
        raise CorpusError(item.name, 0, f"cannot read it: {error.strerror or error}") from None


# --- Counting on a Dask cluster --------------------------------------------------------------------

# A plain text file larger than this is counted in ranges of about this many bytes, one task each,
# so that one large file keeps many workers busy.
_RANGE_BYTES = 64 << 20
# Where a text may be cut without changing its pieces, as the native counter cuts a long text:
# after a line feed that an ASCII letter or digit follows (a line feed ends its cluster and its
# whitespace under every rule, the letter starts a piece, and no UTF-8 sequence spans either).
_SAFE_CUT = re.compile(rb"\n[A-Za-z0-9]")


def _safe_cut(file: Any, at: int) -> int | None:
    """The first safe cut at or after byte `at` of the open file (0 at 0), or None before its end."""
    if at == 0:
        return 0
    file.seek(at - 1)  # the line feed may stand just before `at`
    offset = at - 1
    while chunk := file.read(1 << 16):
        if found := _SAFE_CUT.search(chunk):
            return offset + found.start() + 1
        offset += len(chunk) - 1  # a line feed at the chunk's end is looked at again
        if len(chunk) == 1:
            break
        file.seek(offset)
    return None


def _count_range(learner: object, path: str, start: int, end: int | None) -> None:
    """Counts bytes [start, end) of a plain text file, both moved on to the next safe cut (end None:
    the file's end), so that the ranges of one file count as the whole file."""
    with open(path, "rb") as file:
        first = _safe_cut(file, start)
        last = None if end is None else _safe_cut(file, end)
        if first is None or (last is not None and last <= first):
            return
        file.seek(first)
        left = None if last is None else last - first
        while True:
            block = file.read(_BATCH_BYTES if left is None else min(_BATCH_BYTES, left))
            if left is not None:
                left -= len(block)
            final = not block or left == 0
            learner.count_bytes(block, final=final, threads=1)  # type: ignore[attr-defined]
            if final:
                return


def _count_share(kind: str, payload: Any, pieces: str, keep_texts: bool, field: str,
                 skip_bad: bool) -> bytes:
    """One task on a worker: the packed counts of one input file (its absolute path), of a range
    of a plain text file ((path, start, end)), or of a batch of texts, counted on one thread (the
    cluster's workers are the parallelism)."""
    learner = _native.Learner(pieces=pieces, keep_texts=keep_texts)
    if kind == "range":
        path, start, end = payload
        try:
            _count_range(learner, path, start, end)
        except OSError as error:
            raise CorpusError(path, 0, f"cannot read it: {error.strerror or error}") from None
        return learner.pack_counts()  # type: ignore[no-any-return]
    if kind == "file":
        documents: Iterable[tuple[str | bytes, bool]] = _input_texts(
            [payload], field, skip_bad, raw=not keep_texts)
    else:
        documents = ((text, False) for text in payload)
    _count(learner, documents, 1, False)
    return learner.pack_counts()  # type: ignore[no-any-return]


def _count_on_dask(learner: object, address: object, workers: int | None, names: Sequence[str | os.PathLike[str]],
                   texts: Iterable[str] | None, field: str, skip_bad: bool, pieces: str, keep_texts: bool,
                   progress: bool) -> None:
    from .corpus.engines import dask_client
    from .inputs import JSON_LINES, check_input, list_inputs

    inputs = list_inputs(names)
    for item in inputs:  # every input checked here first, as a local run checks them
        check_input(item)
    local_workers = workers or len(os.sched_getaffinity(0))
    with dask_client(address, local_workers, TrainError) as client, \
            _bar(progress, desc="counting", unit="task") as bar:  # type: ignore[attr-defined]
        import distributed

        in_flight = 2 * max(1, len(client.scheduler_info().get("workers", {})) or local_workers)
        pending: set[object] = set()

        def collect(wait_for: int) -> None:
            nonlocal pending
            while len(pending) > wait_for:
                done, rest = distributed.wait(list(pending), return_when="FIRST_COMPLETED")  # type: ignore[no-untyped-call]
                pending = set(rest)
                for future in done:
                    learner.add_counts(future.result())  # type: ignore[attr-defined]
                    bar.update(1)  # type: ignore[attr-defined]

        def submit(kind: str, payload: Any) -> None:
            collect(in_flight - 1)
            pending.add(client.submit(_count_share, kind, payload, pieces, keep_texts, field, skip_bad,
                                      pure=False, retries=0))

        for item in inputs:
            if item.kind == JSON_LINES or item.compressed or keep_texts or item.size <= _RANGE_BYTES:
                submit("file", item.path)
                continue
            starts = list(range(0, item.size, _RANGE_BYTES))
            for start, end in zip(starts, starts[1:] + [None]):
                submit("range", (item.path, start, end))
        if texts is not None:
            batch: list[str] = []
            size = 0
            for text, _ in _checked_texts(texts):
                batch.append(text)
                size += len(text)
                if size >= _BATCH_BYTES:
                    submit("texts", batch)
                    batch, size = [], 0
            if batch:
                submit("texts", batch)
        collect(0)


def _checked_texts(texts: Iterable[str]) -> Iterator[tuple[str, bool]]:
    if isinstance(texts, str):
        raise TrainError("texts must be an iterable of str, not a str")
    for number, text in enumerate(texts):
        if not isinstance(text, str):
            raise TrainError(f"texts[{number}] must be str, not {type(text).__name__}")
        yield text, False


# --- Learning ------------------------------------------------------------------------------------

class _NoBar:
    """What _bar gives without progress: nothing shown, and tqdm (some 30 ms to import) not loaded."""

    def __enter__(self) -> "_NoBar":
        return self

    def __exit__(self, *exc: object) -> None:
        return None

    def update(self, count: int) -> None:
        return None


def _bar(progress: bool, **options: object) -> object:
    if not progress:
        return _NoBar()
    from tqdm import tqdm

    return tqdm(file=sys.stderr, leave=False, dynamic_ncols=True, **options)  # type: ignore[call-overload]


def _count(learner: object, documents: Iterable[tuple[str | bytes, bool]], threads: int | None,
           progress: bool) -> None:
    """Counts the documents: texts in batches of about _BATCH_BYTES (a batch whose last text goes
    on, a block of a file, is cut there, and the counter's held-back piece is put in front of the
    next block); a file's raw blocks straight to the native counter, which decodes them."""
    batch: list[str] = []
    size = 0
    carry = ""
    with _bar(progress, desc="counting", unit="B", unit_scale=True) as bar:  # type: ignore[attr-defined]

        def flush(goes_on: bool) -> None:
            nonlocal batch, size, carry
            if not batch:
                return
            if carry:
                batch[0] = carry + batch[0]
            held = learner.count(batch, hold_last=goes_on, threads=threads)  # type: ignore[attr-defined]
            carry = batch[-1][len(batch[-1]) - held:] if held else ""
            bar.update(sum(len(text) for text in batch) - len(carry))  # type: ignore[attr-defined]
            batch, size = [], 0

        for document, goes_on in documents:
            if isinstance(document, bytes):
                flush(False)
                learner.count_bytes(document, final=not goes_on, threads=threads)  # type: ignore[attr-defined]
                bar.update(len(document))  # type: ignore[attr-defined]
                continue
            batch.append(document)
            size += len(document)
            if goes_on or size >= _BATCH_BYTES:
                flush(goes_on)
        flush(False)
    if carry:  # a file that ended in the middle of a batch's last text cannot leave one
        learner.count([carry], threads=threads)  # type: ignore[attr-defined]


def learn(inputs: str | os.PathLike[str] | Sequence[str | os.PathLike[str]] | None, path: str | os.PathLike[str], *,
          texts: Iterable[str] | None = None, vocab_size: int, transition: int | None = None,
          min_cluster_count: int = DEFAULT_MIN_CLUSTER_COUNT, pieces: str = DEFAULT_PIECES, threads: int | None = None,
          dask: object = None, field: str = "text", skip_bad: bool = False, progress: bool = True,
          on_message: Callable[[str], None] | None = None) -> Model:
    """Learns a model of `vocab_size` tokens (oov and the 256 byte tokens included) from the input
    files and/or `texts` (an iterable of str, one document each), writes it to `path` and its
    settings to `path` + ".json", and returns it.

    Base symbols: the byte tokens (ids 1..256 = bytes 0x00..0xFF) and every multi-byte grapheme
    cluster seen at least `min_cluster_count` times (the most frequent first; rarer ones are their
    bytes). Then merges, most frequent adjacent pair first (equal counts: the smaller left id, then
    the smaller right id), within the pieces of `pieces`, or across them from `transition` tokens
    on. When the text cannot give `vocab_size` tokens the model has fewer, and `on_message` (by
    default a line on standard error) says so. Counting runs on `threads` threads (None: every
    core); the model's bytes are the same for any number. With `dask` ("tcp://host:port" of a
    scheduler, "local", or a distributed.Client), counting runs on the cluster's workers instead
    (with "local", `threads` worker processes; None: one per core), with the same model bytes.

    Refused with TrainError, nothing written: bad settings, no input, or `path` (or its settings
    file) already there. A bad input raises CorpusError; Ctrl-C or any failure leaves no file."""
    settings = LearnSettings(vocab_size, transition, min_cluster_count, pieces, field)
    _check(settings, threads)
    _check_dask(dask)
    names = [inputs] if isinstance(inputs, (str, os.PathLike)) else list(inputs or [])
    if not names and texts is None:
        raise TrainError("nothing to learn from: give input files or texts")
    target = os.fspath(path)
    for existing in (target, settings_path(target)):
        if os.path.lexists(existing):
            raise TrainError(f"{existing} exists; the learner writes no file over another")
    if not os.path.isdir(os.path.dirname(os.path.abspath(target))):
        raise TrainError(f"{target}: its directory does not exist")

    across = transition is not None and transition < vocab_size
    learner = _native.Learner(pieces=pieces, keep_texts=across)

    def documents() -> Iterator[tuple[str | bytes, bool]]:
        if names:
            # Within pieces, a file's blocks of bytes go to the native counter as they are: only
            # across pieces are its blocks the texts learned from, cut as they always have been.
            yield from _input_texts(names, field, skip_bad, raw=not across)
        if texts is not None:
            yield from _checked_texts(texts)

    if dask is not None:
        _count_on_dask(learner, dask, threads, names, texts, field, skip_bad, pieces, across, progress)
    else:
        _count(learner, documents(), threads, progress)
    counted_bytes, counted_texts, distinct_pieces = _present(learner.counted)
    learner.start(vocab_size, transition=transition, min_cluster_count=min_cluster_count)
    tokens, clusters, _, _ = _present(learner.state)
    with _bar(progress, desc="merges", unit="tok", total=vocab_size, initial=tokens) as bar:  # type: ignore[attr-defined]
        while learner.step(_MERGES_PER_STEP):
            now = _present(learner.state)[0]
            bar.update(now - tokens)  # type: ignore[attr-defined]
            tokens = now
    tokens, clusters, _, crossed = _present(learner.state)
    message = None
    if tokens < vocab_size:
        message = (f"the text gives only {tokens} tokens: no adjacent pair is left to merge "
                   f"({vocab_size} were asked for)")
        (on_message or (lambda line: print(line, file=sys.stderr)))(message)

    model_bytes = learner.model_bytes()
    record = {
        **asdict(settings),
        "tokens": tokens,
        "clusters": clusters,
        "merges": tokens - 1 - 256 - clusters,
        "pieces_key": pieces if not across else "none",
        "threads": threads,
        "dask": None if dask is None else dask if isinstance(dask, str) else "client",
        "inputs": [os.fspath(name) for name in names],
        "texts": texts is not None,
        "counted_bytes": counted_bytes,
        "counted_texts": counted_texts,
        "distinct_pieces": distinct_pieces,
        "crossed": crossed,
        "message": message,
    }
    try:
        write_atomically(target, model_bytes)
    except FileExistsError:
        raise TrainError(f"{target} exists; the learner writes no file over another") from None
    try:
        write_atomically(settings_path(target), (json.dumps(record, indent=2) + "\n").encode())
    except BaseException:
        os.unlink(target)  # the model and its settings come together or not at all
        raise
    return Model(target)
