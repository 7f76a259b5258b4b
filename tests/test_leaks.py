"""Every call, on its successful and its failing paths, repeated many times: the process's memory,
its Python allocations, its open files and the reference counts of the arguments and the object
stay where they were after a warm-up.

The default counts keep each case to a second or two. VELKARI_LONG_CHECKS=1 multiplies them by
ten (200,000 calls for the cheap ones) and prints the figures.
"""

import contextlib
import gc
import os
import sys

import pytest

import velkari
from conftest import pack_model, write_model

LONG = os.environ.get("VELKARI_LONG_CHECKS") == "1"
# Under AddressSanitizer (scripts/sanitize.sh) freed memory waits in a quarantine, so the resident
# size grows whatever the code does: only the exact counts are compared there, over fewer calls.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
SCALE = 10 if LONG else 0.2 if UNDER_ASAN else 1
CHEAP = int(20_000 * SCALE)  # calls that take a few microseconds
FILES = int(5_000 * SCALE)  # calls that open files
TRAININGS = int(100 * SCALE)  # complete training calls on a tiny file

# Allowed growth over a whole run, well below one leaked small object per call.
RSS_SLACK = 1 << 20
BLOCK_SLACK = 100

SMALL = dict(
    lookup={0: b"", 1: "a", 2: "b", 3: "ab", 4: "abab"},
    merges={(1, 2): 3, (3, 3): 4},
    unicode_lookup={"oov": 0, "a": 1, "b": 2},
)


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def open_fd_count():
    return len(os.listdir("/proc/self/fd"))


@contextlib.contextmanager
def stderr_silenced():
    """Every fault writes a report on standard error; thousands of them are not worth keeping."""
    sys.stderr.flush()
    saved = os.dup(2)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 2)
    os.close(null)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def swallowing(call):
    """`call`, with whatever it raises (FatalError included) caught and dropped."""

    def run():
        try:
            call()
        except BaseException:  # noqa: BLE001 - the failure path is what is measured
            pass

    return run


class Environment:
    """The objects that the cases use, made once per test in a temporary directory."""

    def __init__(self, tmp_path):
        self.dir = tmp_path
        self.model_file = write_model(tmp_path / "model", **SMALL)
        self.model = velkari.load_from_file(self.model_file)
        self.no_oov = velkari.load_from_file(
            write_model(tmp_path / "no-oov", lookup={1: "a"}, unicode_lookup={"a": 1}))
        self.missing_file = str(tmp_path / "missing")
        self.truncated_file = str(tmp_path / "truncated")
        (tmp_path / "truncated").write_bytes(pack_model(**SMALL)[:-1])
        self.bad_key_file = str(tmp_path / "bad-key")
        (tmp_path / "bad-key").write_bytes(pack_model(unicode_lookup={b"ok\xff": 1}))
        self.text = "abab" * 4 + "a\u0301b\r\nx"
        self.long_text = ("ab" * 40 + "ba" * 30 + "x") * 3
        self.tokens = [1, 2, 3, 4, 0, 2]
        self.unknown_tokens = [1, 2, 999]
        self.train_file = str(tmp_path / "train.txt")
        (tmp_path / "train.txt").write_text("abab aab bba\n" * 20)
        self.logs_file = str(tmp_path / "logs.txt")
        self.no_dir_logs = str(tmp_path / "no-such-dir" / "logs.txt")
        self.surrogate = "a\udc80b"
        self.not_text = object()

        class Failing:
            def __len__(self):
                return 3

            def __getitem__(self, i):
                raise KeyError(i)

        self.failing_sequence = Failing()


ANY = "either"  # a one-cluster text: whether it encodes or faults is the encoder's business

# id, the call (given the environment), the attributes of the environment it passes, the number of
# calls, and what the call ends with: None for a result, else the name of the exception's type.
CASES = [
    ("load", lambda e: velkari.load_from_file(e.model_file), ["model_file"], FILES, None),
    ("load-missing", lambda e: velkari.load_from_file(e.missing_file), ["missing_file"], FILES, "FatalError"),
    ("load-truncated", lambda e: velkari.load_from_file(e.truncated_file), ["truncated_file"], FILES, "FatalError"),
    ("load-bad-key", lambda e: velkari.load_from_file(e.bad_key_file), ["bad_key_file"], FILES, "FatalError"),
    ("load-not-text", lambda e: velkari.load_from_file(e.not_text), ["not_text"], CHEAP, "TypeError"),
    ("load-surrogate", lambda e: velkari.load_from_file(e.surrogate), ["surrogate"], CHEAP, "UnicodeEncodeError"),
    ("load-no-argument", lambda e: velkari.load_from_file(), [], CHEAP, "TypeError"),
    ("encode", lambda e: e.model.encode(e.text), ["model", "text"], CHEAP, None),
    ("encode-long", lambda e: e.model.encode(e.long_text), ["model", "long_text"], CHEAP // 4, None),
    ("encode-no-oov", lambda e: e.no_oov.encode(e.text), ["no_oov", "text"], CHEAP, "FatalError"),
    ("encode-one-cluster", lambda e: e.model.encode("a"), ["model"], CHEAP, ANY),
    ("encode-not-text", lambda e: e.model.encode(e.not_text), ["model", "not_text"], CHEAP, "TypeError"),
    ("encode-surrogate", lambda e: e.model.encode(e.surrogate), ["model", "surrogate"], CHEAP, "UnicodeEncodeError"),
    ("encode-bad-keyword", lambda e: e.model.encode(text=e.text), ["model", "text"], CHEAP, "TypeError"),
    ("decode", lambda e: e.model.decode(e.tokens), ["model", "tokens"], CHEAP, None),
    ("decode-unknown-id", lambda e: e.model.decode(e.unknown_tokens), ["model", "unknown_tokens"], CHEAP, "FatalError"),
    ("decode-out-of-range", lambda e: e.model.decode([1, 70000]), ["model"], CHEAP, "OverflowError"),
    ("decode-bad-item", lambda e: e.model.decode([1, e.text]), ["model", "text"], CHEAP, "TypeError"),
    ("decode-str", lambda e: e.model.decode(e.text), ["model", "text"], CHEAP, "TypeError"),
    ("decode-failing-sequence", lambda e: e.model.decode(e.failing_sequence), ["model", "failing_sequence"], CHEAP,
     "KeyError"),
    ("vocab", lambda e: e.model.vocab(), ["model"], CHEAP, None),
    ("train", lambda e: e.model.train(e.train_file, False, e.logs_file), ["model", "train_file", "logs_file"],
     TRAININGS, None),
    ("train-missing-file", lambda e: e.model.train(e.missing_file, False, e.logs_file),
     ["model", "missing_file", "logs_file"], FILES, "FatalError"),
    ("train-logs-dir-missing", lambda e: e.model.train(e.train_file, False, e.no_dir_logs),
     ["model", "train_file", "no_dir_logs"], FILES, "FatalError"),
    ("train-bad-print-logs", lambda e: e.model.train(e.train_file, 1, e.logs_file),
     ["model", "train_file", "logs_file"], CHEAP, "TypeError"),
]


def outcome_of(call):
    try:
        call()
    except BaseException as error:  # noqa: BLE001
        return type(error).__name__
    return None


@pytest.mark.parametrize(("call", "tracked", "count", "expected"), [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_repeated_calls_keep_memory_and_references_flat(tmp_path, monkeypatch, call, tracked, count, expected):
    monkeypatch.chdir(tmp_path)  # training writes "tokenizer" here
    env = Environment(tmp_path)
    with stderr_silenced():
        outcome = outcome_of(lambda: call(env))
    if expected != ANY:
        assert outcome == expected  # the path that the case means to measure
    run = swallowing(lambda: call(env))
    objects = [getattr(env, name) for name in tracked]

    with stderr_silenced():
        for _ in range(max(count // 10, 20)):
            run()
        gc.collect()
        references = [sys.getrefcount(o) for o in objects]
        blocks, fds, rss = sys.getallocatedblocks(), open_fd_count(), rss_bytes()
        for _ in range(count):
            run()
        gc.collect()
        after = ([sys.getrefcount(o) for o in objects], sys.getallocatedblocks(), open_fd_count(), rss_bytes())

    if LONG:
        print(f"\n{count} calls: RSS {rss / 1e6:.2f} MB -> {after[3] / 1e6:.2f} MB, "
              f"Python blocks {blocks} -> {after[1]}, open files {fds} -> {after[2]}")
    assert after[0] == references
    assert after[2] == fds
    assert after[1] - blocks < BLOCK_SLACK
    if not UNDER_ASAN:
        assert after[3] - rss < RSS_SLACK
