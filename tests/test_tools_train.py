"""`velkari train`: the training runs in a child process whose console lines the command keeps and
reads for its progress bar; Ctrl-C ends it at once with a whole checkpoint; failures end with the
module's message."""

import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import velkari

VELKARI = str(Path(sys.executable).parent / "velkari")
CHUNK = 3_067_833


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
    result = subprocess.run([VELKARI, "train", str(three_chunks)], cwd=caller,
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


def test_ctrl_c_ends_the_training_at_once_with_a_whole_checkpoint(tmp_path, three_chunks):
    job = subprocess.Popen([VELKARI, "train", str(three_chunks), "--dir", "run"], cwd=tmp_path,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    console = tmp_path / "run" / "console.txt"
    deadline = time.monotonic() + 60
    while not (console.exists() and b" Saved Successfully " in console.read_bytes()):
        assert job.poll() is None and time.monotonic() < deadline
        time.sleep(0.002)
    # Hold the training wherever it is in the second chunk (a checkpoint write included): the
    # command must not wait for it.
    (child,) = children_of(job.pid)
    os.kill(child, signal.SIGSTOP)
    job.send_signal(signal.SIGINT)
    stdout, stderr = job.communicate(timeout=30)

    assert job.returncode == 130
    assert not Path(f"/proc/{child}").exists()  # killed and reaped
    # The banner follows the checkpoint's rename, so the checkpoint may be one chunk ahead.
    banners = console.read_bytes().count(b" Saved Successfully ")
    assert 1 <= banners < 3
    assert stderr.splitlines()[-1] in [
        f"velkari train: interrupted: run/tokenizer holds the model after chunk {chunk} of 3"
        for chunk in (banners, banners + 1)]
    assert velkari.load_from_file(str(tmp_path / "run" / "tokenizer")).vocab()
    assert sorted(path.name for path in (tmp_path / "run").iterdir()) == [
        "console.txt", "tokenizer", "train.log"]


@pytest.mark.parametrize(("args", "message"), [
    (["missing.txt"], "Train File Not Existed: os error 2 (not found): No such file or directory"),
    (["corpus.txt", "--model", "short.model"], "Should work: "),
], ids=["no-corpus", "bad-start-model"])
def test_failed_training_ends_with_the_modules_message(tmp_path, args, message):
    (tmp_path / "corpus.txt").write_text("abc " * 100)
    (tmp_path / "short.model").write_bytes(bytes(23))
    result = subprocess.run([VELKARI, "train", *args, "--dir", "run", "--quiet"], cwd=tmp_path,
                            capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1].startswith(message)
    assert result.stdout == ""
