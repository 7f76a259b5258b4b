#!/usr/bin/env bash
# Builds every fuzz target and replays its seed corpus and its past findings (fuzz/regressions),
# under AddressSanitizer and UndefinedBehaviorSanitizer: a target that no longer builds, or an
# input that fails again, fails this script. No fuzzing: that is fuzz/run.sh, with clang.
#
# The targets are built with a plain main() that replays files (fuzz/replay_main.cpp), so any
# C++20 compiler with the sanitizers does (CXX, default g++), libFuzzer not needed.
# Usage: scripts/fuzz_replay.sh
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=${CXX:-g++}
out=build/fuzz-replay
make -s -j"$(nproc)" -f fuzz/Makefile replay CXX="$CXX"
rm -rf "$out/seeds"
python3 fuzz/make_seeds.py "$out/seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for target in model_reader utf8 grapheme encode_decode train ranked; do
    inputs=("$PWD/$out/seeds/$target")
    [[ -d fuzz/regressions/$target ]] && inputs+=("$PWD/fuzz/regressions/$target")
    # Absolute paths: the train target works in a temporary directory of its own.
    "$PWD/$out/$target" "${inputs[@]}"
done
