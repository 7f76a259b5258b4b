"""The README's quick start runs as written: its command lines one after the other, then its
Python block, on a small corpus of the names it uses."""

import gzip
import json
import random
import shlex
import subprocess
import sys
from pathlib import Path

README = (Path(__file__).parent.parent / "README.md").read_text()
BIN = Path(sys.executable).parent


def quick_start_blocks():
    section = README.split("## Quick start", 1)[1].split("\n## ", 1)[0]
    shell = section.split("```sh\n", 1)[1].split("```", 1)[0]
    python = section.split("```python\n", 1)[1].split("```", 1)[0]
    return shell, python


def test_quick_start_runs_as_written(tmp_path):
    rng = random.Random(5)
    words = "the quick brown fox jumps over a lazy dog near our home today".split()
    lines = [json.dumps({"text": " ".join(rng.choices(words, k=30)) + " na\u00efve \U0001f600"})
             for _ in range(2000)]
    for name in ("docs.jsonl", "a.jsonl"):
        (tmp_path / name).write_text("\n".join(lines) + "\n")
    with gzip.open(tmp_path / "b.txt.gz", "wt") as file:
        file.write("Hello, world. " * 1000)
    shell, python = quick_start_blocks()
    commands = [line.split("#", 1)[0].strip() for line in shell.splitlines()]
    for command in filter(None, commands):
        args = shlex.split(command)
        result = subprocess.run([str(BIN / args[0]), *args[1:]], cwd=tmp_path,
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, (command, result.stderr)
    assert (tmp_path / "shards" / "manifest.json").exists()
    result = subprocess.run([sys.executable, "-c", python], cwd=tmp_path, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "my.model").exists()
