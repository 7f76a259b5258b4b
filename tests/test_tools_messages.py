"""What the commands say about the same bad input: one line each, the model's fault in the same
words from every command that reads the model through a Model, no fault report lines, no
traceback, nothing written; and messages that quote what the user typed never echo it raw."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import SMALL, pack_model

VELKARI = str(Path(sys.executable).parent / "velkari")

BAD_MODELS = {
    "short": bytes(23),
    "text": b"# velkari\n\nA subword tokenizer for Python, and the tools beside it.\n" * 20,
    "empty": b"",
}


def velkari(*args, cwd, stdin=None):
    return subprocess.run([VELKARI, *args], cwd=cwd, capture_output=True, text=True,
                          timeout=120, input=stdin)


@pytest.mark.parametrize("kind", BAD_MODELS)
def test_a_bad_model_gets_one_line_from_every_command_and_nothing_is_written(tmp_path, kind):
    (tmp_path / "bad.model").write_bytes(BAD_MODELS[kind])
    (tmp_path / "corpus.txt").write_text("some text to train on " * 500)
    (tmp_path / "more.txt").write_text("more text " * 50)
    said = {}
    for command, args in [("train", ["--chunked", "corpus.txt", "more.txt", "--model", "bad.model",
                                     "--dir", "run"]),
                          ("encode", ["bad.model", "corpus.txt", "--out", "out"]),
                          ("show", ["bad.model", "hi"]),
                          ("inspect", ["bad.model"])]:
        result = velkari(command, *args, cwd=tmp_path)
        assert (result.returncode, result.stdout) == (1, ""), result.stderr
        [line] = result.stderr.splitlines()  # no progress bar, no fault report, no traceback
        assert line.startswith(f"velkari {command}: bad.model: ")
        said[command] = line.removeprefix(f"velkari {command}: ")
    assert said["train"] == said["encode"]
    assert sorted(os.listdir(tmp_path)) == ["bad.model", "corpus.txt", "more.txt"]


def test_show_takes_its_text_after_dashes_and_never_echoes_escapes(tmp_path):
    (tmp_path / "small.model").write_bytes(pack_model(**SMALL))
    result = velkari("show", "small.model", "--ranked", "--ids", "--", "--ab", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "0", "3"]
    wrong = velkari("show", "small.model", "a", "\x1b[31mred", cwd=tmp_path)
    assert wrong.returncode == 2
    assert "\x1b" not in wrong.stderr
    assert "\\x1b[31mred" in wrong.stderr
