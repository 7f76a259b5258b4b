"""The README's main job, examples/demo.py, runs as written: both trainings on its corpus, each
row's round trip whole, and its files where it says."""

import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).parent.parent / "examples" / "demo.py"


def test_demo_trains_both_ways_and_round_trips(tmp_path):
    result = subprocess.run([sys.executable, str(DEMO), "--dir", str(tmp_path / "demo")],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    rows = [line for line in result.stdout.splitlines() if line.startswith(("chunked", "whole"))]
    assert [row.split("  ")[0] for row in rows] == [
        "chunked (velkari train --chunked)", "whole corpus, same size",
        "whole corpus (velkari train)"]
    assert all(row.endswith("  OK") for row in rows), result.stdout
    demo = tmp_path / "demo"
    assert sorted(path.name for path in demo.iterdir()) == ["chunked", "corpus.txt", "whole",
                                                             "whole-default"]
    assert sorted(path.name for path in (demo / "chunked").iterdir()) == [
        "console.txt", "tokenizer", "train.log"]
    for name in ("whole", "whole-default"):
        assert sorted(path.name for path in (demo / name).iterdir()) == ["tokenizer",
                                                                         "tokenizer.json"]
