"""Shared fixtures: model files packed by hand (with the tools' own writer of the format), so each
test states the model it needs."""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pytest

import velkari
from velkari_tools.constants import BANNER, SEPARATOR, START_OF_LOG  # noqa: F401
from velkari_tools.constants import CHUNK_BYTES as CHUNK  # noqa: F401
from velkari_tools.constants import CONVERTED_LINE as CONVERTED  # noqa: F401
from velkari_tools.constants import START_LINE as START  # noqa: F401
from velkari_tools.modelfile import pack_model


def write_model(path, lookup=None, merges=None, unicode_lookup=None):
    """Writes a model file at `path` and returns the path as a str."""
    Path(path).write_bytes(pack_model(lookup, merges, unicode_lookup))
    return str(path)


def train_module_model(directory, lookup, text):
    """The model file that the module's training writes, from a start of `lookup` and "oov", on
    `text`, in `directory`: its path."""
    start = velkari.load_from_file(write_model(directory / "start", lookup, {}, {"oov": 0}))
    (directory / "train.txt").write_text(text)
    previous = os.getcwd()
    os.chdir(directory)  # training writes "tokenizer" here
    try:
        start.train("train.txt", False, "train.log")
    finally:
        os.chdir(previous)
    return directory / "tokenizer"


def load_model(tmp_path, lookup=None, merges=None, unicode_lookup=None, name="model"):
    """A Data object holding exactly the given maps."""
    return velkari.load_from_file(write_model(tmp_path / name, lookup, merges, unicode_lookup))


@pytest.fixture
def empty_model(tmp_path):
    """24 zero bytes: the smallest valid model file."""
    (tmp_path / "empty-model").write_bytes(bytes(24))
    return velkari.load_from_file(str(tmp_path / "empty-model"))


UNICODE_VERSION = "17.0.0"


def unicode_data_dir():
    """The repository's own copy of the Unicode data files that the segmenter's tables and the
    conformance tests come from."""
    return Path(__file__).resolve().parents[1] / "data" / "unicode" / UNICODE_VERSION


@contextlib.contextmanager
def tmpfs(path, size):
    """A tmpfs of `size` mounted at `path`, or a skipped test where mounting is not allowed."""
    path.mkdir()
    if shutil.which("mount") is None:
        pytest.skip("no mount command")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(path)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], capture_output=True)


def fatal_error_of(call):
    """Runs `call`, which must fail with the module's FatalError; returns the exception."""
    with pytest.raises(BaseException) as raised:
        call()
    assert type(raised.value).__name__ == "FatalError"
    assert not isinstance(raised.value, Exception)
    return raised.value


# --- Shared by several test files -------------------------------------------------------------

# Training's fixed chunk size and its exact console and log texts (CHUNK, START, CONVERTED,
# BANNER, SEPARATOR, START_OF_LOG) are imported above from their one home, for the test files
# that take them from here.

# A small trained model: two letters and their merge.
SMALL = dict(
    lookup={0: b"", 1: "a", 2: "b", 3: "ab"},
    merges={(1, 2): 3},
    unicode_lookup={"oov": 0, "a": 1, "b": 2},
)


@pytest.fixture
def small_model(tmp_path):
    """SMALL, loaded from a file in tmp_path."""
    return load_model(tmp_path, **SMALL)


class CallingBack:
    """A `tokens` sequence of `ids` that runs `action` before giving each item, while `decode`
    holds the object shared: Python code that calls back into the module mid-call."""

    def __init__(self, action, ids=(1, 2)):
        self.action = action
        self.ids = tuple(ids)

    def __len__(self):
        return len(self.ids)

    def __getitem__(self, i):
        if i >= len(self.ids):
            raise IndexError(i)
        self.action()
        return self.ids[i]


def words_text(seed, size, alphabet="abcdefghijklmnopqrstuvwxyz"):
    """Deterministic text of about `size` characters: words over `alphabet`, so that training
    finds frequent pairs to merge."""
    import random

    rng = random.Random(seed)
    syllables = ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 3))) for _ in range(60)]
    words = ["".join(rng.choice(syllables) for _ in range(rng.randint(1, 4))) for _ in range(3000)]
    out, length = [], 0
    while length < size:
        line = " ".join(rng.choice(words) for _ in range(12)) + "\n"
        out.append(line)
        length += len(line)
    return "".join(out)[:size]


# --- Commands run under bounds ----------------------------------------------------------------

UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")

# The bounded command is started by this small launcher rather than by the test process: a child's
# peak resident size (ru_maxrss) counts the memory of the process it was forked from, which for a
# test process under the sanitizer is most of a gigabyte. The launcher forks the command, limits
# its address space (not under the sanitizer, whose runtime reserves terabytes of it) and writes
# its exit status and peak to the file named first.
_LAUNCHER = """
import os, resource, sys
report, limit, args = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
pid = os.fork()
if pid == 0:
    if limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    os.execvp(args[0], args)
_, status, usage = os.wait4(pid, 0)
with open(report, "w") as out:
    out.write(f"{os.waitstatus_to_exitcode(status)} {usage.ru_maxrss * 1024}")
"""


@dataclass
class Bounded:
    status: int
    stdout: str
    stderr: str
    peak: int  # the command's peak resident bytes


def run_bounded(args, cwd, memory=None, timeout=60):
    """Runs the command `args` in `cwd` with its address space limited to `memory` bytes and its
    time to `timeout` seconds (the test fails beyond it, the command and what it started killed);
    stdin is empty."""
    limit = 0 if memory is None or UNDER_SANITIZER else memory
    with tempfile.TemporaryDirectory() as scratch:
        report = Path(scratch) / "report"
        with open(Path(scratch) / "out", "w+b") as out, open(Path(scratch) / "err", "w+b") as err:
            launcher = subprocess.Popen(
                [sys.executable, "-S", "-c", _LAUNCHER, str(report), str(limit), *map(str, args)],
                cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
            try:
                launcher.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(launcher.pid, signal.SIGKILL)
                launcher.wait()
                pytest.fail(f"{list(map(str, args[:3]))} still ran after {timeout} s")
            out.seek(0)
            err.seek(0)
            stdout = out.read().decode("utf-8", "replace")
            stderr = err.read().decode("utf-8", "replace")
        status, peak = map(int, report.read_text().split())
    return Bounded(status, stdout, stderr, peak)
