"""velkari_tools type-checks in mypy's default mode, the tools' native module through its stub
(python/velkari_tools/_native.pyi): a wrong call into it is an error, not an Any."""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).parent.parent


def mypy(tmp_path, *targets):
    return subprocess.run([sys.executable, "-m", "mypy", "--config-file",
                           str(ROOT / "tests" / "mypy.ini"), "--cache-dir", str(tmp_path / "cache"),
                           *map(str, targets)], cwd=ROOT / "python", capture_output=True,
                          text=True, timeout=300)


def test_the_tools_type_check(tmp_path):
    result = mypy(tmp_path, "velkari_tools")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("Success: no issues found")


def test_the_stub_of_the_native_module_is_used(tmp_path):
    (tmp_path / "misuse.py").write_text(
        "from velkari_tools._native import Encoder, cluster_lengths\n"
        "ids: list[int] = Encoder(b'').encode_ranked('text')\n"
        "Encoder(b'').encode_ranked(5)\n"
        "lengths: str = cluster_lengths('text')\n")
    result = mypy(tmp_path, tmp_path / "misuse.py")
    errors = [line.split(": error: ")[1] for line in result.stdout.splitlines()
              if ": error: " in line]
    assert len(errors) == 2, result.stdout
    assert errors[0].startswith('Argument 1 to "encode_ranked" of "Encoder" has incompatible '
                                'type "int"; expected "str"')
    assert errors[1].startswith('Incompatible types in assignment')
