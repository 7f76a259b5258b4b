"""Training under failing storage and sudden death: a checkpoint that cannot be written fails the
call with "Should work: <OS error>" and leaves the previous "tokenizer" whole, with no temporary
file behind; a log that cannot be written fails with the log's message; a process killed at any
moment leaves a "tokenizer" that loads (or none before its first checkpoint); a training file
that is unlinked, cut short or unreadable while it is read never crashes the process.

Full and read-only file systems are small tmpfs mounts, which need the right to mount (skipped
otherwise); the file-size limit and /dev/full work for anyone.
"""

import contextlib
import errno
import os
import random
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

import velkari
from conftest import CHUNK, CONVERTED, START, fatal_error_of, tmpfs, words_text

SAVED = "Saved Successfully"


def os_error_message(prefix, number):
    """The fault message for an OS error: the step's text, ": " and the error's rendering."""
    return re.compile(rf"^{re.escape(prefix)}: os error {number} \([a-z /-]+\): {re.escape(os.strerror(number))}$")


def listing(directory):
    return sorted(os.listdir(directory))


def run_python(code, *args, cwd, **kwargs):
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], cwd=cwd, capture_output=True, text=True,
                          **kwargs)


@pytest.fixture
def empty_model_file(tmp_path):
    path = tmp_path / "empty-model"
    path.write_bytes(bytes(24))
    return str(path)


def train_in(directory, train_file, empty_model_file, logs_file):
    """Trains a new model in `directory` (which receives "tokenizer"); returns the object."""
    model = velkari.load_from_file(empty_model_file)
    previous = os.getcwd()
    os.chdir(directory)
    try:
        model.train(str(train_file), False, str(logs_file))
    finally:
        os.chdir(previous)
    return model


# --- Checkpoint storage that fails -------------------------------------------------------------

def fill(directory):
    """Writes a file into `directory` until its file system has no room left."""
    fd = os.open(directory / "filler", os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        block = bytes(4096)
        while True:
            os.write(fd, block)
    except OSError as error:
        assert error.errno == errno.ENOSPC
    finally:
        os.close(fd)
    # A byte less than a block may still fit: take that too.
    with contextlib.suppress(OSError):
        fd = os.open(directory / "filler", os.O_WRONLY | os.O_APPEND)
        try:
            while os.write(fd, b"x"):
                pass
        finally:
            os.close(fd)


@contextlib.contextmanager
def checkpoint_directory(tmp_path, kind):
    """A directory for "tokenizer" and a function that makes writing into it fail, returning the
    error number that the checkpoint then meets."""
    if kind == "full":
        with tmpfs(tmp_path / "disk", "256k") as disk:
            yield disk, lambda: (fill(disk), errno.ENOSPC)[1]
    elif os.geteuid() == 0:
        # Root writes through any permission bits: only a read-only mount stops it.
        def remount_read_only():
            remounted = subprocess.run(["mount", "-o", "remount,ro", str(disk)], capture_output=True, text=True)
            assert remounted.returncode == 0, remounted.stderr
            return errno.EROFS

        with tmpfs(tmp_path / "disk", "256k") as disk:
            yield disk, remount_read_only
    else:
        disk = tmp_path / "disk"
        disk.mkdir()
        try:
            yield disk, lambda: (os.chmod(disk, 0o555), errno.EACCES)[1]
        finally:
            os.chmod(disk, 0o755)


@pytest.mark.parametrize("kind", ["full", "read-only"])
def test_checkpoint_that_cannot_be_written_keeps_the_previous_one(tmp_path, monkeypatch, empty_model_file, kind):
    monkeypatch.chdir(tmp_path)  # the call below runs inside the mount; the test leaves from here
    (tmp_path / "small.txt").write_text(words_text(1, 5_000))
    # New clusters make the second model larger than the first.
    (tmp_path / "more.txt").write_text(words_text(2, 5_000, alphabet="\u3041\u3042\u3043\u3044\u3045abc"))
    with checkpoint_directory(tmp_path, kind) as (disk, make_writes_fail):
        model = train_in(disk, tmp_path / "small.txt", empty_model_file, tmp_path / "logs")
        previous = (disk / "tokenizer").read_bytes()
        number = make_writes_fail()
        before = listing(disk)

        os.chdir(disk)
        try:
            error = fatal_error_of(lambda: model.train(str(tmp_path / "more.txt"), False, str(tmp_path / "logs")))
        finally:
            os.chdir(tmp_path)
        assert os_error_message("Should work", number).match(str(error)), str(error)
        assert listing(disk) == before  # no temporary file left behind
        assert (disk / "tokenizer").read_bytes() == previous
        assert velkari.load_from_file(str(disk / "tokenizer")).vocab()


CHILD_WITH_FILE_SIZE_LIMIT = """
import resource, signal, sys, velkari
limit, model_file, train_file, logs_file = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG instead
model = velkari.load_from_file(model_file)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    model.train(train_file, False, logs_file)
except BaseException as error:
    print("FAULT:" + str(error))
"""


def previous_from_training(tmp_path, work, empty_model_file):
    """A checkpoint trained before, continued from itself on text with new clusters (so that the
    next model is larger), with a limit just above its size."""
    (tmp_path / "small.txt").write_text(words_text(1, 5_000))
    (tmp_path / "more.txt").write_text(words_text(2, 5_000, alphabet="\u3041\u3042\u3043\u3044\u3045abc"))
    train_in(work, tmp_path / "small.txt", empty_model_file, tmp_path / "logs")
    previous = (work / "tokenizer").read_bytes()
    return previous, len(previous) + 1, work / "tokenizer", tmp_path / "more.txt", None


def previous_of_any_content(tmp_path, work, empty_model_file):
    """Any file under the checkpoint's name, an empty model trained on 2,000 new clusters (a model
    of about 15 KB) and a limit of 8 KiB: the one chunk's lines, then the fault."""
    (work / "tokenizer").write_bytes(b"previous model")
    (tmp_path / "cjk.txt").write_text("".join(chr(0x4E00 + i) for i in range(2000)))
    return b"previous model", 8192, empty_model_file, tmp_path / "cjk.txt", START + CONVERTED


@pytest.mark.parametrize("make_previous", [previous_from_training, previous_of_any_content],
                         ids=["trained-checkpoint", "any-previous-file"])
def test_checkpoint_over_the_file_size_limit_keeps_the_previous_one(tmp_path, empty_model_file, make_previous):
    work = tmp_path / "work"
    work.mkdir()
    previous, limit, model_file, train_file, lines_before = make_previous(tmp_path, work, empty_model_file)

    child = run_python(CHILD_WITH_FILE_SIZE_LIMIT, limit, model_file, train_file, tmp_path / "logs",
                       cwd=work, timeout=120)
    assert child.returncode == 0, child.stderr
    fault = [line for line in child.stdout.splitlines() if line.startswith("FAULT:")]
    assert len(fault) == 1, child.stdout[-2000:]
    assert os_error_message("Should work", errno.EFBIG).match(fault[0][len("FAULT:"):]), fault[0]
    assert fault[0] == "FAULT:Should work: os error 27 (file too large): File too large"
    if lines_before is not None:
        assert child.stdout == lines_before + fault[0] + "\n"
    assert listing(work) == ["tokenizer"]  # no temporary file left behind
    assert (work / "tokenizer").read_bytes() == previous


# --- Logs that cannot be written ------------------------------------------------------------------

LOG_FAULTS = [
    # The chunk separator goes to the file named by logs_file after the first checkpoint.
    ("separator", False, "/dev/full", None, "To Work"),
    # The start-of-log text is written to logs_file before anything is read.
    ("start-of-log", True, "/dev/full", None, "Logs File throws an error To Work"),
    # The merge lines go to "log.txt", here a link to the full device.
    ("merge-line", True, "logs", "/dev/full", "To Work"),
]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize(("print_logs", "logs_file", "log_txt_target", "prefix"), [f[1:] for f in LOG_FAULTS],
                         ids=[f[0] for f in LOG_FAULTS])
def test_log_on_a_full_device(tmp_path, monkeypatch, empty_model_file, print_logs, logs_file, log_txt_target, prefix):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "train.txt").write_text(words_text(3, 20_000))
    if log_txt_target:
        os.symlink(log_txt_target, tmp_path / "log.txt")
    model = velkari.load_from_file(empty_model_file)
    error = fatal_error_of(lambda: model.train("train.txt", print_logs, logs_file))
    assert os_error_message(prefix, errno.ENOSPC).match(str(error)), str(error)
    # The object stays usable, and what was checkpointed before the failure loads.
    assert model.vocab()
    if Path("tokenizer").exists():
        assert velkari.load_from_file("tokenizer").vocab()
    assert not [name for name in os.listdir() if name.startswith("tokenizer.")]


# --- The training file under attack ---------------------------------------------------------------

# Reading /proc/self/mem at offset 0, an address that is never mapped, fails with EIO: a real read
# error after a good open.
READ_ERRORS = [
    ("training-file", lambda m: m.train("/proc/self/mem", False, "logs"), "To Work", START,
     ["empty-model", "logs"], [0]),
    ("training-file-print-logs", lambda m: m.train("/proc/self/mem", True, "logs"), "To Work", START,
     ["empty-model", "log.txt", "logs"], [0]),
    ("model-file", lambda m: velkari.load_from_file("/proc/self/mem"), "Should work", "", ["empty-model"], []),
]


@pytest.mark.parametrize(("call", "prefix", "printed", "files", "vocab"), [c[1:] for c in READ_ERRORS],
                         ids=[c[0] for c in READ_ERRORS])
def test_read_error_fails_cleanly(tmp_path, monkeypatch, capfd, empty_model_file, call, prefix, printed, files,
                                  vocab):
    monkeypatch.chdir(tmp_path)
    model = velkari.load_from_file(empty_model_file)
    error = fatal_error_of(lambda: call(model))
    assert os_error_message(prefix, errno.EIO).match(str(error)), str(error)
    assert str(error) == prefix + ": os error 5 (input/output error): Input/output error"
    assert capfd.readouterr().out == printed
    assert listing(tmp_path) == files  # no checkpoint
    assert sorted(model.vocab()) == vocab


TRAIN_CHILD = """
import sys, velkari
velkari.load_from_file(sys.argv[1]).train(sys.argv[2], False, "logs")
"""


@pytest.fixture(scope="module")
def two_chunk_training(tmp_path_factory):
    """An ASCII training file of two chunks (so a prefix of one chunk is exactly the first chunk),
    the checkpoint after each chunk from undisturbed runs, and the number of lines that a whole
    run prints."""
    base = tmp_path_factory.mktemp("two-chunks")
    empty = base / "empty-model"
    empty.write_bytes(bytes(24))
    text = words_text(4, CHUNK + 400_000).encode()
    train_file = base / "train.txt"
    train_file.write_bytes(text)
    (base / "first-chunk.txt").write_bytes(text[:CHUNK])
    checkpoints = []
    for name in ("first-chunk.txt", "train.txt"):
        run_dir = base / f"run-{name}"
        run_dir.mkdir()
        child = run_python(TRAIN_CHILD, empty, base / name, cwd=run_dir, timeout=600)
        assert child.returncode == 0, child.stderr[-2000:]
        checkpoints.append((run_dir / "tokenizer").read_bytes())
    assert checkpoints[0] != checkpoints[1]
    return dict(base=base, empty=empty, train_file=train_file, checkpoints=checkpoints,
                lines=len(child.stdout.splitlines()))


def start_training(setup, cwd):
    return subprocess.Popen([sys.executable, "-c", TRAIN_CHILD, str(setup["empty"]), str(setup["train_file"])],
                            cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for_first_checkpoint(process):
    for line in process.stdout:
        if SAVED in line:
            return
    pytest.fail("training ended before its first checkpoint")


def test_sigkill_at_random_moments_leaves_a_loadable_checkpoint(two_chunk_training, tmp_path):
    """Each kill comes after a random number of the run's output lines and a random few
    milliseconds more, so that kills spread over both chunks and the checkpoint writes between
    them, not over the interpreter's start-up."""
    setup = two_chunk_training
    rng = random.Random(20_240_601)
    outcomes = {"none": 0, "chunk 1": 0, "chunk 2": 0}
    leftovers = []
    for trial in range(20):
        work = tmp_path / f"trial-{trial}"
        work.mkdir()
        lines, delay = rng.randint(0, setup["lines"]), rng.uniform(0, 0.005)
        process = start_training(setup, work)
        for _ in range(lines):
            if not process.stdout.readline():
                break
        time.sleep(delay)
        process.kill()
        _, stderr = process.communicate()
        assert process.returncode in (0, -9), stderr[-2000:]
        tokenizer = work / "tokenizer"
        if not tokenizer.exists():
            outcomes["none"] += 1
        else:
            data = tokenizer.read_bytes()
            assert data in setup["checkpoints"], f"trial {trial}: a checkpoint that no run wrote"
            assert velkari.load_from_file(str(tokenizer)).vocab()
            outcomes["chunk 1" if data == setup["checkpoints"][0] else "chunk 2"] += 1
        # The new checkpoint has no name until it is complete. Only a kill between naming it and
        # renaming it over "tokenizer" (a window of two system calls) leaves a file, named after
        # the dead process, which the next checkpoint saved in the directory removes.
        left = [name for name in os.listdir(work) if name.startswith("tokenizer.")]
        assert all(name.startswith(f"tokenizer.tmp.{process.pid}.") for name in left), left
        if left:
            (work / "tiny.txt").write_text("ab " * 100)
            subprocess.run([sys.executable, "-c", TRAIN_CHILD, str(setup["empty"]), "tiny.txt"], cwd=work,
                           check=True, capture_output=True)
            leftovers += [f"trial {trial}: {name}" for name in os.listdir(work) if name.startswith("tokenizer.")]
    # The premise: kills landed after a checkpoint, not only during start-up.
    assert outcomes["chunk 1"] + outcomes["chunk 2"] > 0, outcomes
    assert leftovers == [], outcomes


@pytest.mark.parametrize("attack", ["unlink", "truncate"])
def test_training_file_changed_while_it_is_read(two_chunk_training, tmp_path, attack):
    """Unlinked: reading goes on from the open descriptor, and the result is the undisturbed one.
    Cut short: the run ends early or not, depending on what was read already; either way it
    succeeds with the checkpoint of an undisturbed run."""
    setup = dict(two_chunk_training)
    victim = tmp_path / "train.txt"
    shutil.copyfile(setup["train_file"], victim)
    setup["train_file"] = victim
    process = start_training(setup, tmp_path)
    wait_for_first_checkpoint(process)
    if attack == "unlink":
        victim.unlink()
    else:
        os.truncate(victim, 0)
    process.stdout.read()
    stderr = process.stderr.read()
    assert process.wait(timeout=600) == 0, stderr[-2000:]
    data = (tmp_path / "tokenizer").read_bytes()
    if attack == "unlink":
        assert data == setup["checkpoints"][1]
    else:
        assert data in setup["checkpoints"]
