"""Checks of the C++ core itself, compiled with AddressSanitizer and UndefinedBehaviorSanitizer:
faults that the module's own use of the core hides (a vector with room to spare) show there."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
SANITIZE = ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined", "-fno-omit-frame-pointer"]

# Each check: its program in tests/core and the core sources it needs.
CHECKS = {
    "pair_index_check": ["src/tokenize/pair_index.cpp"],
    "ranked_encoder_check": ["src/tokenize/ranked_encoder.cpp", "src/tokenize/ranked_merge.cpp",
                             "src/model/data.cpp", "src/model/text_hash.cpp", "src/text/utf8.cpp",
                             "src/text/utf8_avx2.cpp"],
}


@pytest.mark.parametrize("name", sorted(CHECKS))
def test_core_check_passes_under_the_sanitizers(tmp_path, name):
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    # Under scripts/sanitize.sh the runtime is preloaded for the interpreter; the compiler and the
    # program, which link it themselves, run without that.
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    program = tmp_path / name
    sources = [str(REPO / "tests" / "core" / f"{name}.cpp"), *(str(REPO / s) for s in CHECKS[name])]
    subprocess.run([compiler, "-std=c++20", "-O1", "-g", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
                    *SANITIZE, f"-I{REPO / 'src'}", *sources, "-o", str(program)],
                   check=True, env=env, timeout=300)
    env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:halt_on_error=1"
    result = subprocess.run([str(program)], capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
