#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer into .venv-asan and runs
# the whole test suite under it. Any sanitizer report fails the run.
# Usage: bash scripts/sanitize.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
python -m venv .venv-asan
.venv-asan/bin/python -m pip install -q scikit-build-core cmake ninja
.venv-asan/bin/python -m pip install -q --no-build-isolation \
    -C cmake.define.VELKARI_SANITIZE=ON -C cmake.build-type=RelWithDebInfo \
    -C build-dir=build/sanitize ".[test]"
# The interpreter itself is not instrumented, so the ASan runtime must be loaded first (and the C++
# runtime with it, or ASan cannot intercept exceptions thrown from the module); CPython's own
# allocations at exit are not ours to chase, so leaks are checked by the reference and memory tests.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONMALLOC=malloc
.venv-asan/bin/python -m pytest -q -p no:cacheprovider "$@"
