"""`velkari train`: the training runs in a child process whose console lines the command keeps and
reads for its progress bar; Ctrl-C ends it at once with a whole checkpoint; a corpus that training
would overwrite and a directory that cannot be used are refused with every file untouched;
failures (the module's, a full disk) end with a message and what the checkpoint holds, never a
traceback."""

import contextlib
import os
import random
import resource
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import velkari
from conftest import BANNER, CHUNK, tmpfs, words_text

VELKARI = str(Path(sys.executable).parent / "velkari")


@pytest.fixture(scope="module")
def three_chunks(tmp_path_factory):
    """About 7.6 MB of words over a small alphabet, the same every time: three chunks."""
    rng = random.Random(11)
    letters = "abcdefghijklmnopqrstuvwxyz\u00e9\u00fc"
    words = ["".join(rng.choice(letters) for _ in range(rng.randint(1, 8))) for _ in range(3000)]
    path = tmp_path_factory.mktemp("corpus") / "corpus.txt"
    path.write_text(" ".join(rng.choices(words, k=1_300_000)))
    assert 2 * CHUNK < path.stat().st_size <= 3 * CHUNK
    return path


def test_train_equals_a_direct_training_and_keeps_its_console_lines(tmp_path, three_chunks,
                                                                     capfd, monkeypatch):
    caller = tmp_path / "caller"
    caller.mkdir()
    result = subprocess.run([VELKARI, "train", "--chunked", str(three_chunks)], cwd=caller,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    workdir = caller / "corpus-train"  # named after the corpus; nothing else in the caller's
    assert sorted(path.name for path in caller.iterdir()) == ["corpus-train"]
    assert sorted(path.name for path in workdir.iterdir()) == ["console.txt", "tokenizer",
                                                               "train.log"]
    assert "chunk 3 of 3: 100%" in result.stderr.replace("\r", "\n")
    assert result.stdout.startswith("trained 3 of 3 chunks in ")

    direct = tmp_path / "direct"
    direct.mkdir()
    monkeypatch.chdir(direct)
    (direct / "empty").write_bytes(bytes(24))
    velkari.load_from_file("empty").train(str(three_chunks), False, "train.log")
    console = capfd.readouterr().out.encode()
    assert console.count(b" Saved Successfully \n") == 3
    assert (workdir / "console.txt").read_bytes() == console
    assert (workdir / "train.log").read_bytes() == (direct / "train.log").read_bytes()
    # Checkpoints are written in a fixed entry order, so equal models give equal files.
    assert (workdir / "tokenizer").read_bytes() == (direct / "tokenizer").read_bytes()


def children_of(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as file:
        return [int(child) for child in file.read().split()]


def interrupt_after_first_chunk(command, cwd, console):
    """Starts `command`, holds its training process once the first checkpoint is written, and
    sends SIGINT; returns (status, stdout, stderr) and the training process's id."""
    job = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
    deadline = time.monotonic() + 60
    while not (console.exists() and b" Saved Successfully " in console.read_bytes()):
        assert job.poll() is None and time.monotonic() < deadline
        time.sleep(0.002)
    (child,) = children_of(job.pid)
    os.kill(child, signal.SIGSTOP)
    job.send_signal(signal.SIGINT)
    stdout, stderr = job.communicate(timeout=30)
    return job.returncode, stdout, stderr, child


def test_ctrl_c_ends_the_training_at_once_with_a_whole_checkpoint(tmp_path, three_chunks):
    # The training is held wherever it is in the second chunk (a checkpoint write included): the
    # command must not wait for it.
    console = tmp_path / "run" / "console.txt"
    status, stdout, stderr, child = interrupt_after_first_chunk(
        [VELKARI, "train", "--chunked", str(three_chunks), "--dir", "run"], tmp_path, console)

    assert status == 130
    assert not Path(f"/proc/{child}").exists()  # killed and reaped
    # The banner follows the checkpoint's rename, so the checkpoint may be one chunk ahead.
    banners = console.read_bytes().count(b" Saved Successfully ")
    assert 1 <= banners < 3
    assert next(line for line in stderr.splitlines() if line.startswith("velkari")) in [
        f"velkari train: interrupted: run/tokenizer holds the model after chunk {chunk} of 3"
        for chunk in (banners, banners + 1)]
    assert velkari.load_from_file(str(tmp_path / "run" / "tokenizer")).vocab()
    assert sorted(path.name for path in (tmp_path / "run").iterdir()) == [
        "console.txt", "tokenizer", "train.log"]


def velkari_train(*args, cwd, timeout=120, **kwargs):
    return subprocess.run([VELKARI, "train", "--chunked", *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout, **kwargs)


def snapshot(*roots):
    """Every file under the roots (links as links), with its bytes or its link's target."""
    found = {}
    for root in roots:
        for path in sorted(Path(root).rglob("*")):
            if path.is_symlink():
                found[str(path)] = ("link", os.readlink(path))
            elif path.is_file():
                found[str(path)] = ("file", path.read_bytes())
            else:
                found[str(path)] = ("dir", None)
    return found


@pytest.mark.parametrize(("failure", "args", "lines"), [
    ("no-corpus", ["missing.txt"],
     ["velkari train: missing.txt: cannot read it: No such file or directory"]),
])
def test_failed_training_names_what_failed_and_the_checkpoint(tmp_path, failure, args, lines):
    (tmp_path / "corpus.txt").write_text("abc " * 100)
    (tmp_path / "short.model").write_bytes(bytes(23))
    result = velkari_train(*args, "--dir", "run", "--quiet", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.splitlines() == lines
    assert result.stdout == ""


# --- A corpus that training would overwrite ------------------------------------------------------

# (how the corpus and DIR meet, the corpus argument, DIR, the file of DIR it is): the corpus given
# as one of the files training writes, or reached through a hard or a symbolic link.
ALIASES = [
    ("console.txt", "run/console.txt", "run", "console.txt"),
    ("tokenizer", "run/tokenizer", "run", "tokenizer"),
    ("train.log", "run/train.log", "run", "train.log"),
    ("dot-dir", "console.txt", ".", "console.txt"),
    ("hard-link-as-tokenizer", "corpus.txt", "run", "tokenizer"),
    ("symbolic-link-as-console", "corpus.txt", "run", "console.txt"),
    ("corpus-is-a-symbolic-link", "link.txt", "run", "train.log"),
    ("console-not-there-yet", "run/console.txt", "run", None),
]


@pytest.mark.parametrize(("case", "corpus", "directory", "name"), ALIASES,
                         ids=[case[0] for case in ALIASES])
def test_corpus_that_training_writes_is_refused_untouched(tmp_path, case, corpus, directory, name):
    text = words_text(3, 1 << 20)
    work = tmp_path / "work"
    (work / "run").mkdir(parents=True)
    if case == "hard-link-as-tokenizer":
        (work / "corpus.txt").write_text(text)
        os.link(work / "corpus.txt", work / "run" / name)
    elif case == "symbolic-link-as-console":
        (work / "corpus.txt").write_text(text)
        os.symlink(work / "corpus.txt", work / "run" / name)
    elif case == "corpus-is-a-symbolic-link":
        (work / "run" / name).write_text(text)
        os.symlink(work / "run" / name, work / "link.txt")
    elif name is not None:
        (work / directory / name).write_text(text)
    before = snapshot(work)
    result = velkari_train(corpus, "--dir", directory, "--quiet", cwd=work, timeout=60)
    assert result.returncode == 1
    target = Path(directory) / (name or "console.txt")
    assert result.stderr == (f"velkari train: {corpus}: the corpus is {target}, which training "
                             f"writes; train in another directory (--dir) or move the corpus\n")
    assert result.stdout == ""
    assert snapshot(work) == before


# --- A directory that cannot be used, a disk that fills -------------------------------------------

@pytest.fixture
def unwritable(tmp_path):
    """A directory that this process cannot write into: read-only mounted for root, whom no
    permission bits stop."""
    if os.geteuid() == 0:
        with tmpfs(tmp_path / "disk", "64k") as disk:
            remounted = subprocess.run(["mount", "-o", "remount,ro", str(disk)],
                                       capture_output=True, text=True)
            assert remounted.returncode == 0, remounted.stderr
            yield disk
    else:
        disk = tmp_path / "disk"
        disk.mkdir()
        os.chmod(disk, 0o555)
        try:
            yield disk
        finally:
            os.chmod(disk, 0o755)


@pytest.mark.parametrize(("case", "message"), [
    ("a-file", "velkari train: afile: not a directory"),
    ("under-a-file", "velkari train: afile/run: cannot create the directory: Not a directory"),
    ("console-is-a-directory", "velkari train: cannot write run/console.txt: Is a directory"),
    ("unwritable", "velkari train: {disk}: not writable"),
    ("under-unwritable", "velkari train: {disk}/run: cannot create the directory: {reason}"),
], ids=lambda value: value if "velkari" not in value else "")
def test_directory_that_cannot_be_used_is_refused_with_a_message(tmp_path, request, case, message):
    (tmp_path / "corpus.txt").write_text("abc " * 100)
    (tmp_path / "afile").write_text("mine")
    (tmp_path / "run" / "console.txt").mkdir(parents=True)
    directory = {"a-file": "afile", "under-a-file": "afile/run",
                 "console-is-a-directory": "run"}.get(case)
    disk = reason = None
    if directory is None:
        disk = request.getfixturevalue("unwritable")
        directory = str(disk) if case == "unwritable" else f"{disk}/run"
        reason = "Read-only file system" if os.geteuid() == 0 else "Permission denied"
    before = snapshot(tmp_path)
    result = velkari_train("corpus.txt", "--dir", directory, "--quiet", cwd=tmp_path, timeout=60)
    assert result.returncode == 1
    assert result.stderr == message.format(disk=disk, reason=reason) + "\n"
    assert snapshot(tmp_path) == before


def limit_file_size(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


@pytest.mark.parametrize(("case", "error"), [
    ("tmpfs-96k", "cannot write {run}/console.txt: No space left on device"),
    ("tmpfs-160k", "Should work: os error 28 (storage full): No space left on device"),
    ("file-size-limit-100k", "cannot write {run}/console.txt: File too large"),
], ids=lambda value: value if " " not in value else "")
def test_disk_that_fills_during_training_says_which_chunk_the_checkpoint_holds(
        tmp_path, three_chunks, case, error):
    # The first chunk's console lines and checkpoint fit, the later ones do not: with 96 KiB the
    # console lines meet the full disk first, with 160 KiB the second checkpoint does.
    disk = tmp_path / "disk"
    if case.startswith("tmpfs"):
        context = tmpfs(disk, case.removeprefix("tmpfs-"))
        preexec = None
    else:
        disk.mkdir()
        context = contextlib.nullcontext()
        preexec = limit_file_size(100 << 10)
    run = disk / "run"
    with context:
        result = velkari_train(three_chunks, "--dir", run, "--quiet", cwd=tmp_path,
                               preexec_fn=preexec)
        banners = (run / "console.txt").read_bytes().count(b" Saved Successfully \n")
        assert result.returncode == 1
        assert result.stderr.splitlines() == [
            f"velkari train: {error.format(run=run)}",
            f"velkari train: stopped: {run}/tokenizer holds the model after chunk {banners} of 3"]
        assert banners >= 1
        assert velkari.load_from_file(str(run / "tokenizer")).vocab()
        assert sorted(path.name for path in run.iterdir()) == ["console.txt", "tokenizer",
                                                               "train.log"]


# --- console.txt stays bounded --------------------------------------------------------------------

def test_console_keeps_its_last_lines_within_the_size_given(tmp_path, capfd, monkeypatch):
    corpus = tmp_path / "corpus.txt"
    corpus.write_text(words_text(5, CHUNK + 200_000))  # two chunks
    result = velkari_train(corpus, "--dir", "run", "--quiet", "--console-size", "16K",
                           cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    kept = (tmp_path / "run" / "console.txt").read_bytes()

    monkeypatch.chdir(tmp_path)
    (tmp_path / "empty").write_bytes(bytes(24))
    velkari.load_from_file("empty").train(str(corpus), False, "direct.log")
    console = capfd.readouterr().out.encode()
    assert len(console) > 64 << 10

    note, rest = kept.split(b"\n", 1)
    dropped = console[:len(console) - len(rest)]
    assert console.endswith(rest) and dropped.endswith(b"\n")  # whole lines, the last ones
    dropped_lines = dropped.count(b"\n")
    assert note.decode() == (f"[velkari train: {dropped_lines} earlier lines not kept; "
                             f"this file keeps the last lines within 16384 bytes]")
    assert 8 << 10 <= len(rest) <= 16 << 10
    assert rest.endswith(BANNER.encode())


@pytest.mark.parametrize("where", ["new-directory", "existing-directory"])
def test_a_training_that_fails_before_its_first_chunk_leaves_no_new_directory(
        tmp_path, three_chunks, where):
    """The training process dies before its first checkpoint: a directory made for this training
    is removed with what it wrote (no empty console.txt); one that was there keeps its files."""
    if where == "existing-directory":
        (tmp_path / "run").mkdir()
        (tmp_path / "run" / "notes.txt").write_text("mine")
    job = subprocess.Popen([VELKARI, "train", "--chunked", str(three_chunks), "--dir", "run", "--quiet"],
                           cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not (tmp_path / "run" / "console.txt").exists() or not children_of(job.pid):
        assert job.poll() is None and time.monotonic() < deadline
        time.sleep(0.001)
    (child,) = children_of(job.pid)
    os.kill(child, signal.SIGKILL)
    stdout, stderr = job.communicate(timeout=30)
    assert (job.returncode, stdout) == (1, "")
    assert stderr.splitlines() == ["velkari train: the training process died of signal SIGKILL",
                                   "velkari train: stopped: no checkpoint in run"]
    if where == "new-directory":
        assert os.listdir(tmp_path) == []
    else:  # the log is there once the training process has opened it
        assert {"console.txt", "notes.txt"} <= set(os.listdir(tmp_path / "run")) <= {
            "console.txt", "notes.txt", "train.log"}
